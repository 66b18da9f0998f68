// What deleting and cleaning up attachments need of sync and of the
// assistant's conversations: the queue of attachment tombstones in
// "pending-attachment-tombstones", the corpus proof from the sync state, and
// the attachment ids the saved conversations mention.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "attachment_rig.hpp"
#include "kelo/rng.hpp"
#include "kelo_core/chats.hpp"
#include "kelo_core/sync_cycle.hpp"
#include "plugins/chats/attachment_refs.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/cycle/attachment_queue.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/records/chats_blob.hpp"
#include "protocol/records/chats_catalog_blob.hpp"

namespace attachment_neighbours_test {
namespace {

namespace fs = std::filesystem;
namespace queue = kelo_core::plugins::sync::attachment_queue;
using attachment_rig::Rig;

// Nonces 0x01.., 0x02.., ... in call order, or a failing source.
struct CountingRng final : kelo_core::rng::RandomSource {
  std::uint8_t next = 1;
  bool fail = false;
  kelo::Result<void, kelo_core::rng::OsRngError> try_fill_bytes(std::span<std::uint8_t> out) override {
    if (fail) return kelo::err(kelo_core::rng::OsRngError{});
    // The counter advances once per call, not per byte, and a failed call leaves it alone. After
    // one draw next is 2, which lets a test see whether a nonce was drawn.
    std::fill(out.begin(), out.end(), next++);
    return {};
  }
};

// Ids differ in the first byte alone, so that byte decides how their lines sort.
std::array<std::uint8_t, 32> id_of(std::uint8_t first) {
  std::array<std::uint8_t, 32> id{};
  id.fill(0xA0);
  id[0] = first;
  return id;
}

std::string line_of(std::uint8_t first, std::uint8_t nonce) {
  const auto id = id_of(first);
  std::array<std::uint8_t, 24> n{};
  n.fill(nonce);
  // A line is the id's first 16 bytes, the whole id and the nonce, all in lower-case hex: 32, 64
  // and 48 digits. With two spaces that makes 146 characters.
  return kelo::hex::encode_lower(std::span(id).first<16>()) + " " + kelo::hex::encode_lower(id) + " " +
         kelo::hex::encode_lower(n);
}

TEST(AttachmentTombstoneQueue, AddsSortedLinesOncePerIdOwnerOnly) {
  Rig rig;
  CountingRng rng;
  const auto file = rig.root() / "pending-attachment-tombstones";
  ASSERT_TRUE(queue::add_pending_attachment_tombstone(rig.disk, rig.root(), id_of(0x30), rng));
  EXPECT_EQ(testkit::read_text(file), line_of(0x30, 1));
  // The exact length also rules out a newline after the last line.
  EXPECT_EQ(testkit::read_text(file).size(), 32u + 1 + 64 + 1 + 48);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Again: the first nonce stays and nothing is drawn.
  ASSERT_TRUE(queue::add_pending_attachment_tombstone(rig.disk, rig.root(), id_of(0x30), rng));
  EXPECT_EQ(rng.next, 2);
  ASSERT_TRUE(queue::add_pending_attachment_tombstone(rig.disk, rig.root(), id_of(0xF0), rng));
  ASSERT_TRUE(queue::add_pending_attachment_tombstone(rig.disk, rig.root(), id_of(0x05), rng));
  // The ids went in as 0x30, 0xF0 and 0x05 with nonces 1, 2 and 3. The file is sorted by id, and
  // each line keeps the nonce it was given when added.
  EXPECT_EQ(testkit::read_text(file), line_of(0x05, 3) + "\n" + line_of(0x30, 1) + "\n" + line_of(0xF0, 2));
  const auto entries = queue::read_pending_attachment_tombstones(rig.disk, rig.root());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].attachment_id, id_of(0x05));
}

TEST(AttachmentTombstoneQueue, DropsMalformedLinesAndRefusesToLoseAnUnreadableQueue) {
  Rig rig;
  CountingRng rng;
  const auto file = rig.root() / "pending-attachment-tombstones";
  std::string upper = line_of(0x40, 9);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  // Four cases in one file: upper-case hex, too few words, a good line with extra words, and an
  // empty line. Adding an entry rewrites the file, which drops the others and keeps the third, cut
  // to its first three words.
  testkit::put_file(file, upper + "\n" + "onlytwo words\n" + line_of(0x50, 7) + " extra words\n\n");
  ASSERT_TRUE(queue::add_pending_attachment_tombstone(rig.disk, rig.root(), id_of(0x10), rng));
  EXPECT_EQ(testkit::read_text(file), line_of(0x10, 1) + "\n" + line_of(0x50, 7));

  // Not UTF-8: its entries cannot be seen, so it is not rewritten.
  const std::string binary = "\xff\xfe" + line_of(0x60, 2);
  testkit::put_file(file, binary);
  EXPECT_FALSE(queue::add_pending_attachment_tombstone(rig.disk, rig.root(), id_of(0x11), rng));
  // Failing the call is what preserves the content: a rewrite would keep just the lines that could
  // be read and lose the rest.
  EXPECT_EQ(testkit::read_text(file), binary);

  fs::remove(file);
  rng.fail = true;
  EXPECT_FALSE(queue::add_pending_attachment_tombstone(rig.disk, rig.root(), id_of(0x12), rng));
  // Without a nonce there is no line to write, so the failure must not leave even an empty queue
  // file.
  EXPECT_FALSE(fs::exists(file));
}

TEST(AttachmentTombstoneQueue, ConcurrentAddsKeepEveryEntry) {
  Rig rig;
  std::vector<std::thread> threads;
  for (std::uint8_t t = 0; t < 4; ++t)
    threads.emplace_back([&rig, t] {
      kelo_core::rng::OsRng rng;
      // The ids t * 8 + i run from 0 to 31 without repeats, so a lost update shows up as a count
      // below 32. Adding reads, changes and rewrites the whole file, which concurrent callers must
      // not interleave.
      for (std::uint8_t i = 0; i < 8; ++i)
        EXPECT_TRUE(queue::add_pending_attachment_tombstone(rig.disk, rig.root(), id_of(t * 8 + i), rng));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(queue::read_pending_attachment_tombstones(rig.disk, rig.root())->size(), 32u);
}

TEST(AttachmentTombstoneQueue, CorpusStateFromTheSyncState) {
  using kelo_core::plugins::attachments::CorpusState;
  struct Row {
    const char* name;
    std::optional<std::string> device;
    bool complete;
    queue::CorpusState want;
  } rows[] = {
      {"never synced", std::nullopt, false, queue::CorpusState::LocalOnly},
      {"synced, proven", std::string(32, 'a'), true, queue::CorpusState::Complete},
      {"synced, not proven", std::string(32, 'a'), false, queue::CorpusState::NotProvenComplete},
  };
  for (const auto& r : rows) {
    // A fresh rig per row keeps one row's sync state from reaching the next.
    Rig rig;
    kelo_format::sync_state::SyncState record;
    record.device_id_hex = r.device;
    record.corpus_complete = r.complete;
    ASSERT_TRUE(kelo_core::plugins::sync::state::write_record(rig.disk, rig.root(), record));
    EXPECT_EQ(queue::corpus_state(rig.disk, rig.root()), r.want) << r.name;
    queue::SyncAttachmentQueue neighbour;
    // The neighbour reduces three states to two: a vault that never synced counts as proven, since
    // its own records are the whole corpus.
    EXPECT_EQ(neighbour.corpus_state(rig.disk, rig.root()),
              r.want == queue::CorpusState::NotProvenComplete ? CorpusState::NotProven : CorpusState::Proven)
        << r.name;
  }
  Rig rig;
  EXPECT_EQ(queue::corpus_state(rig.disk, rig.root()), queue::CorpusState::LocalOnly);  // no sync state
  testkit::put_file(rig.root() / "sync-state.json", "{not json");
  // A state file that cannot be read differs from a missing one: it may belong to a synced vault,
  // so nothing is proven.
  EXPECT_EQ(queue::corpus_state(rig.disk, rig.root()), queue::CorpusState::NotProvenComplete);
}

// --- Conversations -----------------------------------------------------------

struct ChatRig : Rig {
  kelo_core::SharedSingletonKey shared{kelo_core::SingletonTier::Owner, attachment_rig::vault().root_key};

  void put_catalog(std::string_view plaintext) const {
    // The catalog and the conversations are sealed with keys for different purposes, so the two
    // helpers cannot share one.
    const auto key = shared.derive(generation, protocol::subkey::VaultPurpose::ChatsCatalogKey);
    put(root() / "vault.chats", *protocol::chats_catalog_blob::encode_chats_catalog_blob_versioned(
                                    generation, key.span(), attachment_rig::kHash, attachment_rig::bytes_of(plaintext)));
  }
  void put_conversation(std::uint8_t n, std::string_view plaintext) const {
    std::array<std::uint8_t, 16> id{};
    id.fill(n);
    const auto key = shared.derive(generation, protocol::subkey::VaultPurpose::ChatsKey);
    fs::create_directories(root() / "chats");
    // The id is n repeated 16 times. It names the file as 32 hex digits and is also passed to the
    // encoder, so the two have to match.
    put(root() / "chats" / kelo::hex::encode_lower(id),
        *protocol::chats_blob::encode_chats_blob_versioned(generation, key.span(), attachment_rig::kHash, id,
                                                           attachment_rig::bytes_of(plaintext)));
  }
  kelo::Result<std::set<std::string>, std::string> scan() const {
    const auto material = state.peek_unlocked_attachment_material();
    // The material is dereferenced directly, so the rig must be unlocked when this is called.
    return kelo_core::plugins::chats::referenced_attachment_ids_with_dir(disk, root(), *material);
  }
};

TEST(ConversationReferences, EveryRunOfSixtyFourHexDigitsInEveryConversation) {
  ChatRig rig;
  auto none = rig.scan();  // no conversations at all
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const std::string a(64, 'a');
  const std::string b = std::string(63, '0') + "1";
  // The catalog lists no conversations, yet those stored below are still searched: the scan goes
  // by the files in the directory.
  rig.put_catalog("{}");
  rig.put_conversation(1, "see " + a + ", and " + std::string(65, 'c') + " is too long");
  // The run of "B" is found and returned in lower case, while "g" is not a hex digit. A run of 65
  // digits, as in the first conversation, does not count as 64 plus one.
  rig.put_conversation(2, "[\"" + std::string(64, 'B') + "\"] " + b + "\n" + std::string(64, 'g'));
  // The name is not a conversation id, so the file is skipped rather than treated as damaged.
  testkit::put_file(rig.root() / "chats" / "notes.txt", "not a conversation " + std::string(64, 'e'));
  const auto found = rig.scan();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (std::set<std::string>{a, b, std::string(64, 'b')}));

  // This name does look like an id. One conversation that cannot be opened fails the whole scan,
  // because a shorter set would pass off its attachments as unreferenced.
  testkit::put_file(rig.root() / "chats" / std::string(32, '3'), "damaged");
  auto failed = rig.scan();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "ConversationUnreadable");
  // The damaged conversation has to go first, so that the next error can come from the catalog
  // alone.
  fs::remove_all(rig.root() / "chats");
  testkit::put_file(rig.root() / "vault.chats", "damaged");
  failed = rig.scan();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "CatalogUnreadable");
}

}  // namespace
}  // namespace attachment_neighbours_test
