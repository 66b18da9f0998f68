// Copies sealed under an items key a re-key retired: which key a pulled
// note or a downloaded attachment opens under decides whether it is moved
// to the current key, and a moved copy keeps its content and its nonce.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "kelo_core/vault_runtime_state.hpp"
#include "plugins/sync/cycle/retired_keys.hpp"
#include "protocol/vault/attachment_blob.hpp"
#include "protocol/vault/blob.hpp"

namespace sync_retired_keys_test {

namespace {

namespace rk = kelo_core::plugins::sync::retired_keys;
using Bytes = std::vector<std::uint8_t>;
using kelo_core::Key32;

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t b) {
  std::array<std::uint8_t, N> a{};
  a.fill(b);
  return a;
}

const auto kKeyId = filled<16>(0x11);
const auto kNoteId = filled<16>(0x22);
const auto kAttachmentId = filled<32>(0x33);
const std::string kType = "image/png";
const std::string kText = "written before the writer learnt of the re-key";

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Key 1 and 2 retired (2 the newer), key 3 current, key 9 never held.
Key32 key(std::uint8_t n) { return Key32(filled<32>(n)); }
bool same(const Key32& a, const Key32& b) { return std::equal(a.span().begin(), a.span().end(), b.span().begin()); }

struct Held {
  Key32 current = key(3);
  std::vector<Key32> retired;
  Held() {
    retired.push_back(key(2));
    retired.push_back(key(1));
  }
  rk::HeldKeys view() const { return {kKeyId, current.span(), retired}; }
};

const struct {
  const char* name;
  std::uint8_t sealed_under;
  bool moved;
} kCases[] = {
    {"under the newest retired key", 2, true},
    {"under an older retired key", 1, true},
    {"under the current key", 3, false},
    {"under a key never held", 9, false},
};

TEST(RetiredKeys, APulledNoteMovesToTheCurrentKeyOnlyFromARetiredOne) {
  const Held held;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto sealed = protocol::blob::encode_new_note(key(c.sealed_under).span(), kKeyId, kNoteId, bytes_of(kText));
    ASSERT_TRUE(sealed);
    const auto moved = rk::note_under_current_key(*sealed, kNoteId, held.view());
    ASSERT_EQ(moved.has_value(), c.moved);
    if (!moved) continue;
    const auto opened = protocol::blob::decode_note(*moved, kNoteId, held.current.span(), kKeyId);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->text().begin(), opened->text().end()), kText);
    EXPECT_FALSE(protocol::blob::decode_note(*moved, kNoteId, key(c.sealed_under).span(), kKeyId));
    // The content and its nonce stay: the copy is still the one listed.
    EXPECT_TRUE(std::equal(moved->begin() + 112, moved->end(), sealed->begin() + 112, sealed->end()));
  }
}

TEST(RetiredKeys, ADownloadedAttachmentMovesToTheCurrentKeyOnlyFromARetiredOne) {
  const Held held;
  const std::string content(5000, 'p');
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto sealed = protocol::attachment_blob::encode_attachment_blob_versioned(
        protocol::aead::AadVersion::V0_2, key(c.sealed_under).span(), kKeyId, kAttachmentId, bytes_of(kType),
        bytes_of(content));
    ASSERT_TRUE(sealed);
    Bytes blob = *sealed;
    ASSERT_EQ(rk::move_attachment_to_current_key(blob, kAttachmentId, held.view()), c.moved);
    if (!c.moved) {
      EXPECT_EQ(blob, *sealed);
      continue;
    }
    const auto opened = protocol::attachment_blob::decode_attachment_blob(blob, kAttachmentId, bytes_of(kType),
                                                                         held.current.span(), kKeyId);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), content);
    EXPECT_TRUE(std::equal(blob.begin() + 112, blob.end(), sealed->begin() + 112, sealed->end()));
  }
}

// The slot's list: newest first, bounded, and a key put back after a
// failed re-key is current again rather than retired.
TEST(RetiredKeys, TheSlotRetiresEachReplacedItemsKeyNewestFirst) {
  kelo_core::UnlockedVault open;
  open.items_key = key(1);
  open.retire_items_key(key(2).span());
  open.retire_items_key(key(3).span());
  open.retire_items_key(key(3).span());
  ASSERT_EQ(open.retired_items_keys.size(), 2u);
  EXPECT_TRUE(same(open.retired_items_keys[0], key(2)));
  EXPECT_TRUE(same(open.retired_items_keys[1], key(1)));
  open.retire_items_key(key(2).span());
  EXPECT_TRUE(same(open.items_key, key(2)));
  ASSERT_EQ(open.retired_items_keys.size(), 2u);
  EXPECT_TRUE(same(open.retired_items_keys[0], key(3)));
  EXPECT_TRUE(same(open.retired_items_keys[1], key(1)));
  // A member keeps the key its content moved away from; the current key
  // and one kept already are not kept twice.
  open.keep_retired_items_key(key(4).span());
  open.keep_retired_items_key(key(4).span());
  open.keep_retired_items_key(key(2).span());
  ASSERT_EQ(open.retired_items_keys.size(), 3u);
  EXPECT_TRUE(same(open.retired_items_keys[0], key(4)));
  for (std::uint8_t n = 10; n < 10 + kelo_core::kMaxRetiredItemsKeys + 3; ++n) open.retire_items_key(key(n).span());
  EXPECT_EQ(open.retired_items_keys.size(), kelo_core::kMaxRetiredItemsKeys);
}

}  // namespace

}  // namespace sync_retired_keys_test
