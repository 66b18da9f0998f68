// The sealed preference blob: header checks in their fixed order, both
// protocol versions, binding to key, version and vault, and the size cap.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "prefs_test_gen.hpp"
#include "prefs_test_records.hpp"
#include "protocol/crypto/blob_envelope.hpp"
#include "protocol/prefs/canonical.hpp"
#include "protocol/prefs/codec.hpp"

namespace prefs_blob_test {

namespace {

using namespace protocol::prefs::codec;
using protocol::prefs::PrefsView;
using protocol::types::AccountNumberHash;

// Seals preference records into blobs and opens them again, checking what comes back or which
// error is reported. Most tests build a good blob with seal() under the shared kKey and kVault,
// change one thing and pass it to a decoder that holds the same key and vault. The encoder tests
// work from the record instead: they go past the size cap or break a rule of the reader, and use a
// random source that fails to find out how far the encoder got.
std::array<std::uint8_t, 32> key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}

// Two different seeds give hashes that differ in each byte, because every byte is the seed XORed
// with its index. The vault test relies on this with seeds 9 and 10.
AccountNumberHash vault_of(std::uint8_t seed) {
  AccountNumberHash h;
  for (std::size_t i = 0; i < h.bytes.size(); ++i) h.bytes[i] = static_cast<std::uint8_t>(seed ^ i);
  return h;
}

const auto kKey = key_of(1);
const auto kVault = vault_of(9);

// Reports a failed encode with EXPECT, since ASSERT can only return from void functions, and then
// hands back an empty vector. The default view gives a 100-byte blob: 34 of header, 34 of text and
// 32 added by sealing.
std::vector<std::uint8_t> seal(PrefsVersion v, const PrefsView& view = PrefsView{}) {
  auto b = encode_prefs_blob_versioned(v, kKey, kVault, view);
  EXPECT_TRUE(b);
  return b ? *b : std::vector<std::uint8_t>{};
}

// Overwrites the big-endian length field, the last four bytes of the 34-byte header, so b must
// hold at least 34 bytes. 65569 is 0x00010021 and is stored as 00 01 00 21. The field counts the
// ciphertext together with its 32 extra bytes, so the largest valid value is 65536 + 32 = 65568.
void set_len(std::vector<std::uint8_t>& b, std::uint32_t n) {
  b[30] = static_cast<std::uint8_t>(n >> 24);
  b[31] = static_cast<std::uint8_t>(n >> 16);
  b[32] = static_cast<std::uint8_t>(n >> 8);
  b[33] = static_cast<std::uint8_t>(n);
}

// Fails each request for random bytes. It shows the order of the encoder's steps: an error other
// than CsprngUnavailable means the encoder stopped before it asked for a nonce.
struct FailingRng final : kelo_core::rng::RandomSource {
  kelo::Result<void, kelo_core::rng::OsRngError> try_fill_bytes(std::span<std::uint8_t>) override {
    return kelo::err(kelo_core::rng::OsRngError{});
  }
};

TEST(PrefsBlob, BothVersionsRoundTripWithFreshNonces) {
  const PrefsView sink = prefs_test::kitchen_sink();
  for (auto version : {PrefsVersion::V0_1, PrefsVersion::V0_2}) {
    auto a = seal(version, sink);
    auto b = seal(version, sink);
    ASSERT_EQ(a.size(), 34 + protocol::prefs::canonical_json_encode(sink).size() + 32);
    EXPECT_EQ(std::string(a.begin(), a.begin() + 4), version == PrefsVersion::V0_2 ? "KLP5" : "KLP1");
    EXPECT_EQ(a[4], 1);
    EXPECT_EQ(a[5], 0);
    // The same record, key and vault must still give different bytes, which only a new nonce for
    // each seal can bring about.
    EXPECT_NE(a, b);
    for (const auto& blob : {a, b}) {
      auto opened = decode_prefs_blob(kKey, kVault, blob);
      ASSERT_TRUE(opened);
      // The opened record is compared with a decoded copy of the text, not with sink itself.
      // Encoding sorts sets and composes text, so the stored form may differ from the record that
      // went in.
      auto again = protocol::prefs::canonical_json_decode(
          protocol::prefs::view_of(protocol::prefs::canonical_json_encode(sink)));
      ASSERT_TRUE(again);
      EXPECT_EQ(*opened, *again);
      auto versioned = decode_prefs_blob_versioned(version, kKey, kVault, blob);
      ASSERT_TRUE(versioned);
    }
  }
}

struct ErrorCase {
  const char* name;
  std::function<std::vector<std::uint8_t>()> blob;
  PrefsBlobError expected;
};

// Apart from the rows that start from filler bytes, each row takes a sealed blob and spoils one
// property. Rows with two problems fix the order of the checks: 33 bytes of 'x' are TooShort
// before their magic is looked at.
TEST(PrefsBlob, ErrorCodes) {
  const std::vector<ErrorCase> cases = {
      {"33 bytes", [] { return std::vector<std::uint8_t>(33, 0); }, PrefsBlobError::TooShort},
      {"33 bytes of a valid header",
       [] {
         auto b = seal(PrefsVersion::V0_2);
         b.resize(33);
         return b;
       },
       PrefsBlobError::TooShort},
      {"3 bytes", [] { return std::vector<std::uint8_t>{'K', 'L', 'P'}; }, PrefsBlobError::TooShort},
      {"other magic, long", [] { return std::vector<std::uint8_t>(40, 'x'); },
       PrefsBlobError::MagicMismatch},
      {"other magic, 33 bytes", [] { return std::vector<std::uint8_t>(33, 'x'); },
       PrefsBlobError::TooShort},
      {"envelope version 2",
       [] {
         auto b = seal(PrefsVersion::V0_2);
         b[4] = 2;
         return b;
       },
       PrefsBlobError::VersionMismatch},
      {"format 1",
       [] {
         auto b = seal(PrefsVersion::V0_2);
         b[5] = 1;
         return b;
       },
       PrefsBlobError::FormatMismatch},
      {"length 65569 on a short blob",
       [] {
         auto b = seal(PrefsVersion::V0_2);
         // The blob is also far shorter than 65569 bytes, so TooLarge here shows that the cap is
         // tested before the bytes are counted. One less, 65568, is within the cap and gives
         // Truncated.
         set_len(b, 65569);
         return b;
       },
       PrefsBlobError::TooLarge},
      {"length 65568 on a short blob",
       [] {
         auto b = seal(PrefsVersion::V0_2);
         set_len(b, 65568);
         return b;
       },
       PrefsBlobError::Truncated},
      {"one byte cut",
       [] {
         auto b = seal(PrefsVersion::V0_2);
         // The length field still says 66 (34 of text plus 32), but only 65 bytes follow the
         // header.
         b.pop_back();
         return b;
       },
       PrefsBlobError::Truncated},
      {"34-byte header with length 0",
       [] {
         auto b = seal(PrefsVersion::V0_2);
         b.resize(34);
         // The length now agrees with the empty body, so the blob is not Truncated. It fails on
         // opening, because the 32 bytes that sealing adds are gone.
         set_len(b, 0);
         return b;
       },
       PrefsBlobError::AeadFailure},
      {"flipped ciphertext bit",
       [] {
         auto b = seal(PrefsVersion::V0_2);
         b[40] ^= 1;
         return b;
       },
       PrefsBlobError::AeadFailure},
      {"v0.1 blob relabelled KLP5",
       [] {
         auto b = seal(PrefsVersion::V0_1);
         // Turns the magic KLP1 into KLP5. The header is then well formed for V0_2, and only the
         // opening step can tell that the blob was sealed as V0_1.
         b[3] = '5';
         return b;
       },
       PrefsBlobError::AeadFailure},
      {"sealed for another vault",
       [] {
         auto b = encode_prefs_blob_versioned(PrefsVersion::V0_2, kKey, vault_of(10), PrefsView{});
         return *b;
       },
       PrefsBlobError::AeadFailure},
      {"sealed under another key",
       [] {
         auto b = encode_prefs_blob_versioned(PrefsVersion::V0_2, key_of(2), kVault, PrefsView{});
         return *b;
       },
       PrefsBlobError::AeadFailure},
      {"plaintext that is not a preference text",
       [] {
         const std::string junk = "{\"label\":\"x\"}";
         // Seals through the envelope directly, with the right key, label and vault, because the
         // preference encoder cannot be made to write this text. Opening succeeds, and the decoder
         // then refuses the text for lack of "screen_capture_protection".
         auto b = protocol::blob_envelope::encode_singleton_versioned(
             PrefsVersion::V0_2, kKey, protocol::blob_envelope::make_magic("KLP1"),
             protocol::blob_envelope::make_magic("KLP5"), 0, kPrefsBlobLabel, kVault, 65536,
             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(junk.data()),
                                           junk.size()));
         return *b;
       },
       PrefsBlobError::InvalidJson},
  };
  for (const auto& c : cases) {
    auto r = decode_prefs_blob(kKey, kVault, c.blob());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": got " << to_string(r.error());
  }
}

TEST(PrefsBlob, VersionedReaderOpensOnlyItsVersion) {
  auto v01 = seal(PrefsVersion::V0_1);
  auto r = decode_prefs_blob_versioned(PrefsVersion::V0_2, kKey, kVault, v01);
  ASSERT_FALSE(r);
  // The reader for one version stops at the magic, before trying the key. decode_prefs_blob picks
  // the version from the magic, so it opens the same blob.
  EXPECT_EQ(r.error(), PrefsBlobError::MagicMismatch);
  EXPECT_TRUE(decode_prefs_blob_versioned(PrefsVersion::V0_1, kKey, kVault, v01));
  EXPECT_TRUE(decode_prefs_blob(kKey, kVault, v01));
}

TEST(PrefsBlob, TrailingBytesAreIgnored) {
  auto b = seal(PrefsVersion::V0_2);
  // The length field ends the body at byte 100, so the reader never takes the three extra bytes
  // for ciphertext.
  b.insert(b.end(), {1, 2, 3});
  EXPECT_TRUE(decode_prefs_blob(kKey, kVault, b));
}

TEST(PrefsBlob, PlaintextCapIsInclusive) {
  PrefsView v;
  v.label = std::string(65536 - 34 - 11, 'x');  // "label":"…", adds 11 + n
  ASSERT_EQ(canonical_plaintext_len(v), 65536u);
  auto ok = encode_prefs_blob_versioned(PrefsVersion::V0_2, kKey, kVault, v);
  ASSERT_TRUE(ok);
  // 34 of header + 65536 of text + 32 added by sealing.
  EXPECT_EQ(ok->size(), 65602u);
  auto opened = decode_prefs_blob(kKey, kVault, *ok);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, v);

  v.label->push_back('x');
  auto big = encode_prefs_blob_versioned(PrefsVersion::V0_2, kKey, kVault, v);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), PrefsBlobError::TooLarge);
  // The size is refused before any nonce is drawn.
  FailingRng broken;
  auto big2 = encode_prefs_blob_versioned(broken, PrefsVersion::V0_2, kKey, kVault, v);
  ASSERT_FALSE(big2);
  EXPECT_EQ(big2.error(), PrefsBlobError::TooLarge);
}

// A chain of "not" nodes `nesting` levels deep.
protocol::saved_view::FilterNode filter_of_nesting(std::size_t nesting) {
  namespace sv = protocol::saved_view;
  sv::FilterNode f;
  // Starts from a default node, which counts as level one, and wraps it nesting - 1 times: a
  // nesting of 3 gives Not(Not(default)). The new node is complete before it is assigned, so
  // moving f into it is sound.
  for (std::size_t i = 1; i < nesting; ++i) f = sv::FilterNode{sv::filter::Not{std::move(f)}};
  return f;
}

// Each row is a record the stored reader refuses or reads differently; the
// encoder must refuse it as the reader would, before anything is sealed.
// Rows marked as accepted are the nearest records that are fine.
TEST(PrefsBlob, EncoderRefusesWhatTheReaderRefuses) {
  namespace sv = protocol::saved_view;
  namespace mcp = protocol::prefs::mcp;
  const std::string broken = "caf\xC3";  // cut inside a character
  // Fills in id and name so that the filter alone decides whether the view is accepted.
  auto view_with = [](sv::FilterNode f) {
    sv::SavedView v;
    v.id = "v";
    v.name = "n";
    v.filters = std::move(f);
    return v;
  };
  struct Case {
    const char* name;
    std::function<void(PrefsView&)> edit;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"folders grant with write folders",
       [](PrefsView& v) {
         // The model stays at its default, under which write folders are refused. The Exclude row
         // below sets the same fields and is accepted, so it is the pairing that is wrong and not
         // the fields.
         mcp::McpConnectionGrant g;
         g.folders = {"a"};
         g.write_folders = {"a"};
         v.mcp_connections["c"] = g;
       },
       false},
      {"folders grant with disabled verbs",
       [](PrefsView& v) {
         mcp::McpConnectionGrant g;
         g.folders = {"a"};
         g.disabled_verbs = {"delete"};
         v.mcp_connections["c"] = g;
       },
       false},
      {"exclude grant with write folders and disabled verbs",
       [](PrefsView& v) {
         mcp::McpConnectionGrant g;
         g.model = mcp::McpScopeModel::Exclude;
         g.write_folders = {"a"};
         g.disabled_verbs = {"delete"};
         v.mcp_connections["c"] = g;
       },
       true},
      {"head text not UTF-8", [&](PrefsView& v) { v.active_workspace = broken; }, false},
      {"middle text not UTF-8", [&](PrefsView& v) { v.label = broken; }, false},
      {"tail text not UTF-8 (read as absent)", [&](PrefsView& v) { v.timezone = broken; }, false},
      {"tail set element not UTF-8", [&](PrefsView& v) { v.spell_languages = {broken}; }, false},
      {"map key not UTF-8", [&](PrefsView& v) { v.device_names = {{broken, "x"}}; }, false},
      {"provider key not UTF-8", [&](PrefsView& v) { v.ai_provider_key.emplace(broken); }, false},
      {"surrogate in a set", [](PrefsView& v) { v.archived_folders = {"\xED\xA0\x80"}; }, false},
      {"saved view filter 62 levels deep",
       [&](PrefsView& v) { v.saved_views = {view_with(filter_of_nesting(sv::kMaxFilterNesting))}; },
       true},
      {"saved view filter 63 levels deep",
       [&](PrefsView& v) { v.saved_views = {view_with(filter_of_nesting(sv::kMaxFilterNesting + 1))}; },
       false},
      {"colour group filter 63 levels deep",
       [](PrefsView& v) {
         v.color_groups = {{"g", "n", "red", true, filter_of_nesting(sv::kMaxFilterNesting + 1)}};
       },
       false},
      {"opaque saved view that is not JSON",
       [](PrefsView& v) { v.opaque_saved_views = {{"v", "{\"id\":\"v\""}}; }, false},
  };
  for (const auto& c : cases) {
    PrefsView v;
    c.edit(v);
    auto r = encode_prefs_blob_versioned(PrefsVersion::V0_2, kKey, kVault, v);
    if (c.accepted) {
      ASSERT_TRUE(r) << c.name;
      auto back = decode_prefs_blob(kKey, kVault, *r);
      ASSERT_TRUE(back) << c.name;
      // Opening is not enough for an accepted row. The record must come back equal, since a field
      // silently read as absent would also open.
      EXPECT_EQ(*back, v) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), PrefsBlobError::InvalidJson) << c.name << ": got " << to_string(r.error());
    // Refused before a nonce is drawn, like an oversized record.
    FailingRng broken_rng;
    // Uses V0_1 where the first attempt used V0_2, so the refusal is shown for both versions.
    // CsprngUnavailable here would mean that the record was checked too late.
    auto r2 = encode_prefs_blob_versioned(broken_rng, PrefsVersion::V0_1, kKey, kVault, v);
    ASSERT_FALSE(r2) << c.name;
    EXPECT_EQ(r2.error(), PrefsBlobError::InvalidJson) << c.name;
  }
}

// Whatever the encoder seals reads back as the very record. The records mix
// in broken UTF-8, grants that break their model and filters at the nesting
// bound and one past it; the refused ones are refused as the reader would.
TEST(PrefsBlob, RandomRecordsSealedReadBackEqual) {
  bool saw_sealed = false, saw_refused = false;
  for (std::uint64_t seed = 1; seed <= 150; ++seed) {
    prefs_test::Gen g(seed, /*stable=*/true, /*hostile=*/true);
    const PrefsView v = g.record();
    auto blob = encode_prefs_blob_versioned(PrefsVersion::V0_2, kKey, kVault, v);
    if (!blob) {
      // InvalidJson is the one refusal allowed, so a generated record that outgrew the size cap
      // would fail the test.
      EXPECT_EQ(blob.error(), PrefsBlobError::InvalidJson) << "seed " << seed;
      saw_refused = true;
      continue;
    }
    saw_sealed = true;
    auto back = decode_prefs_blob(kKey, kVault, *blob);
    ASSERT_TRUE(back) << "seed " << seed << ": "
                      << protocol::prefs::view_of(protocol::prefs::canonical_json_encode(v));
    EXPECT_TRUE(*back == v) << "seed " << seed;
  }
  // The generator must reach both sides of the rule for the test to mean anything.
  EXPECT_TRUE(saw_sealed);
  EXPECT_TRUE(saw_refused);
}

TEST(PrefsBlob, BrokenRandomSourceIsReported) {
  FailingRng broken;
  // The default record passes the size and content checks, so the encoder gets as far as the nonce
  // and must pass the failure on instead of sealing without one.
  auto r = encode_prefs_blob_versioned(broken, PrefsVersion::V0_1, kKey, kVault, PrefsView{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PrefsBlobError::CsprngUnavailable);
}

}  // namespace

}  // namespace prefs_blob_test
