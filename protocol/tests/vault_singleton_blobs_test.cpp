// The twelve per-vault record and singleton blob kinds, as one table.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/records/agent_memory_catalog_blob.hpp"
#include "protocol/records/agent_memory_entry_blob.hpp"
#include "protocol/records/agent_personality_blob.hpp"
#include "protocol/records/chats_blob.hpp"
#include "protocol/records/chats_catalog_blob.hpp"
#include "protocol/records/dictionary_blob.hpp"
#include "protocol/records/graph_layout_blob.hpp"
#include "protocol/records/person_profile_blob.hpp"
#include "protocol/records/search_blob.hpp"
#include "protocol/records/themes_blob.hpp"
#include "protocol/records/vault_indices_blob.hpp"
#include "protocol/records/attachment_refs_blob.hpp"
#include "protocol/records/workspace_blob.hpp"
#include "vault_fixtures.hpp"

namespace vault_singleton_blobs_test {

using protocol::aead::AadVersion;

using fixtures::Bytes;
using protocol::blob_envelope::EnvelopeError;
using Id = std::array<std::uint8_t, 16>;
using Key = std::array<std::uint8_t, 32>;
using VaultId = protocol::types::AccountNumberHash;

namespace {

// Decides which ids and version reach a module and what byte 4 holds. Singleton calls pass a
// version but no record id, Envelope rows exist in one version only, and Record calls pass both
// and bind the record id.
enum class Framing { Singleton, Envelope, Record };
// What opening does with bytes past the declared ciphertext length. The two refusing cases differ
// only in order: RefusedAfterOpen authenticates first, so a damaged tag is reported ahead of the
// extra bytes, while RefusedBeforeOpen reports the extra bytes without reaching the tag.
enum class Trailing { Ignored, RefusedAfterOpen, RefusedBeforeOpen };

using Plain = std::span<const std::uint8_t>;
using Seal = std::function<kelo::Result<Bytes, EnvelopeError>(AadVersion, const Key&, const VaultId&, const Id&, Plain)>;
using Open = std::function<kelo::Result<kelo::SecretBytes, EnvelopeError>(AadVersion, const Key&, const VaultId&, const Id&,
                                                                          std::span<const std::uint8_t>)>;

// One row of expectations plus the two calls that exercise it. Rows are aggregate-initialised by
// position, so a new field must be added at the same place in each row.
struct Kind {
  const char* name;
  Framing framing;
  const char* magic_v0_1;  // nullptr: no such version
  const char* magic_v0_2;
  // Byte 5 of a freshly sealed blob. It can be narrower than what opening accepts: the personal
  // dictionary writes 2 but still opens 1.
  std::uint8_t format_written;
  std::vector<std::uint8_t> formats_accepted;
  // A view, not a copy, so it must refer to storage that outlives the static table.
  std::string_view label;
  // Length in bytes of the whole associated data: version prefix, label and ids. It is a literal
  // so that a changed label or prefix shows up even if sealing and opening still agree with each
  // other. For a chat conversation, 32 of the 55 bytes are the two 16-byte ids.
  std::size_t aad_len;
  // Largest plaintext in bytes that may be sealed. The declared ciphertext length may reach cap +
  // 32, because sealing adds 32 bytes.
  std::size_t cap;
  Trailing trailing;
  Seal seal;
  Open open;
};

// The associated data each kind is expected to bind, built here from the
// layout (version prefix, label, ids) independently of the modules.
Bytes expected_aad(const Kind& k, AadVersion version, const VaultId& vid, const Id& id) {
  // The pushes below are order-sensitive: the same ids in another order give different associated
  // data, and opening then fails.
  auto aad = protocol::aead::aad_begin(version, k.label);
  // Record kinds put their own id ahead of the vault id; the person profile puts it after.
  if (k.framing == Framing::Record) protocol::aead::aad_push_bytes(aad, id);
  protocol::aead::aad_push_bytes(aad, vid.bytes);
  // Selected by the row's name, not its framing, so renaming that row would silently drop the id
  // from the expected bytes.
  if (std::string_view(k.name) == "person profile") protocol::aead::aad_push_bytes(aad, id);
  return aad;
}

// Expands to two lambdas separated by a comma, which fill the seal and open fields of a row in
// that order. The record id is accepted to fit the common signature and then dropped.
#define SINGLETON(ns, enc, dec)                                                                           \
  [](AadVersion v, const Key& key, const VaultId& vid, const Id&, Plain p) { return ns::enc(v, key, vid, p); }, \
      [](AadVersion v, const Key& key, const VaultId& vid, const Id&, std::span<const std::uint8_t> b) { return ns::dec(v, key, vid, b); }
// As above, but the version is dropped too, since these functions take none. Passing a different
// version to such a row therefore changes nothing.
#define ENVELOPE(ns, enc, dec)                                                                           \
  [](AadVersion, const Key& key, const VaultId& vid, const Id&, Plain p) { return ns::enc(key, vid, p); }, \
      [](AadVersion, const Key& key, const VaultId& vid, const Id&, std::span<const std::uint8_t> b) { return ns::dec(key, vid, b); }
#define RECORD(ns, enc, dec)                                                                                   \
  [](AadVersion v, const Key& key, const VaultId& vid, const Id& id, Plain p) { return ns::enc(v, key, vid, id, p); }, \
      [](AadVersion v, const Key& key, const VaultId& vid, const Id& id, std::span<const std::uint8_t> b) { return ns::dec(v, key, vid, id, b); }

constexpr std::size_t KiB = 1024, MiB = 1024 * 1024;
namespace L = protocol::labels;

// The row position is the test parameter, so reordering rows changes which index runs which kind.
// The table is built on the first call and lives until exit, which keeps returned references
// valid.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"chats catalog", Framing::Singleton, "KLM1", "KLM5", 1, {1}, L::AAD_CHATS_CATALOG, 42, 4 * MiB, Trailing::RefusedAfterOpen,
       SINGLETON(protocol::chats_catalog_blob, encode_chats_catalog_blob_versioned, decode_chats_catalog_blob_versioned)},
      {"agent memory catalog", Framing::Singleton, "KLN1", "KLN5", 1, {1}, L::AAD_AGENT_MEMORY_CATALOG, 49, 1 * MiB, Trailing::RefusedAfterOpen,
       SINGLETON(protocol::agent_memory_catalog_blob, encode_agent_memory_catalog_blob_versioned, decode_agent_memory_catalog_blob_versioned)},
      {"agent personality", Framing::Singleton, "KLZ1", "KLZ5", 1, {1}, L::AAD_AGENT_PERSONALITY, 45, 256 * KiB, Trailing::RefusedAfterOpen,
       SINGLETON(protocol::agent_personality_blob, encode_agent_personality_blob_versioned, decode_agent_personality_blob_versioned)},
      {"personal dictionary", Framing::Singleton, "KLD1", "KLD5", 2, {1, 2}, L::AAD_PERSONAL_DICTIONARY, 53, 4 * MiB, Trailing::Ignored,
       SINGLETON(protocol::dictionary_blob, encode_dictionary_blob_versioned, decode_dictionary_blob_versioned)},
      {"custom themes", Framing::Singleton, "KLT1", "KLT5", 1, {1}, L::AAD_CUSTOM_THEMES, 47, 4 * MiB, Trailing::Ignored,
       SINGLETON(protocol::themes_blob, encode_themes_blob_versioned, decode_themes_blob_versioned)},
      {"chat conversation", Framing::Record, "KLJ1", "KLJ5", 1, {1}, L::AAD_CHAT_CONVERSATION, 55, 16 * MiB, Trailing::RefusedBeforeOpen,
       RECORD(protocol::chats_blob, encode_chats_blob_versioned, decode_chats_blob_versioned)},
      {"agent memory entry", Framing::Record, "KLX1", "KLX5", 1, {1}, L::AAD_AGENT_MEMORY_ENTRY, 62, 256 * KiB, Trailing::RefusedAfterOpen,
       RECORD(protocol::agent_memory_entry_blob, encode_agent_memory_blob_versioned, decode_agent_memory_blob_versioned)},
      {"graph layout", Framing::Envelope, "KLG1", nullptr, 1, {1}, L::AAD_GRAPH_LAYOUT, 46, 16 * MiB, Trailing::Ignored,
       ENVELOPE(protocol::graph_layout_blob, encode_graph_layout_blob, decode_graph_layout_blob)},
      {"search index snapshot", Framing::Envelope, "KLS1", nullptr, 1, {1}, L::AAD_SEARCH_INDEX, 46, 256 * MiB, Trailing::Ignored,
       ENVELOPE(protocol::search_blob, encode_search_index_blob, decode_search_index_blob)},
      {"workspace", Framing::Envelope, "KLW1", nullptr, 2, {2}, L::AAD_WORKSPACE, 43, 1 * MiB, Trailing::Ignored,
       ENVELOPE(protocol::workspace_blob, encode_workspace_blob, decode_workspace_blob)},
      {"vault indices snapshot", Framing::Envelope, "KLI1", nullptr, 3, {3}, L::AAD_VAULT_INDICES, 47, 256 * MiB, Trailing::Ignored,
       ENVELOPE(protocol::vault_indices_blob, encode_vault_indices_blob, decode_vault_indices_blob)},
      {"attachment reference index", Framing::Envelope, "KLR1", nullptr, 1, {1}, L::AAD_ATTACHMENT_REFS, 49, 64 * MiB, Trailing::Ignored,
       ENVELOPE(protocol::attachment_refs_blob, encode_attachment_refs_blob, decode_attachment_refs_blob)},
      {"person profile", Framing::Envelope, nullptr, "KLY5", 1, {1}, L::AAD_PERSON_PROFILE, 64, 16 * MiB, Trailing::Ignored,
       [](AadVersion, const Key& key, const VaultId& vid, const Id& id, Plain p) {
         // Written out by hand because no macro fits: the function takes no version and wants the
         // record id before the vault id. Both ids are 16 bytes, so their order deserves care
         // here.
         return protocol::person_profile_blob::encode_person_profile_blob(key, id, vid, p);
       },
       [](AadVersion, const Key& key, const VaultId& vid, const Id& id, std::span<const std::uint8_t> b) {
         return protocol::person_profile_blob::decode_person_profile_blob(key, id, vid, b);
       }},
  };
  return k;
}

const Key kKey = fixtures::filled<32>(0x7E);
const Id kRecordId = fixtures::filled<16>(0x6D);

// Overwrites the declared ciphertext length, stored big-endian in bytes 30 to 33, and leaves the
// rest alone. For example 262177 (0x00040021) is written as 00 04 00 21. The blob must have at
// least 34 bytes, as the index is not checked.
Bytes set_declared(Bytes b, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) b[30 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return b;
}

class SingletonKinds : public ::testing::TestWithParam<std::size_t> {
 protected:
  const Kind& kind() const { return kinds()[GetParam()]; }
  // Each version the kind exists in, with its magic.
  std::vector<std::pair<AadVersion, const char*>> versions() const {
    // Older version first, so back() is the newest one a kind has, and a size of 2 means it exists
    // in both.
    std::vector<std::pair<AadVersion, const char*>> v;
    if (kind().magic_v0_1) v.push_back({AadVersion::V0_1, kind().magic_v0_1});
    if (kind().magic_v0_2) v.push_back({AadVersion::V0_2, kind().magic_v0_2});
    return v;
  }
  // ASSERT macros need a void function, so a failed seal is recorded without stopping the test and
  // an empty buffer comes back.
  Bytes seal(AadVersion version, const Bytes& p) const {
    auto b = kind().seal(version, kKey, fixtures::vault_id(), kRecordId, p);
    EXPECT_TRUE(b) << kind().name;
    return b ? *b : Bytes{};
  }
  kelo::Result<kelo::SecretBytes, EnvelopeError> open(AadVersion version, std::span<const std::uint8_t> b) const {
    return kind().open(version, kKey, fixtures::vault_id(), kRecordId, b);
  }
};

}  // namespace

TEST_P(SingletonKinds, HeaderAndAssociatedData) {
  const Bytes plaintext = fixtures::bytes_of("payload of the kind");
  for (auto [version, magic] : versions()) {
    const Bytes b = seal(version, plaintext);
    // A 34-byte header plus 32 bytes added by sealing makes 66. This is fatal on mismatch because
    // the lines below index into the blob, which is empty if sealing failed.
    ASSERT_EQ(b.size(), 66 + plaintext.size());
    EXPECT_EQ(fixtures::text_of(std::span(b).first(4)), magic);
    // Only v0.2 records carry 0x02. Singletons keep 0x01 in both versions and are told apart by
    // magic alone.
    const std::uint8_t version_byte = kind().framing == Framing::Record && version == AadVersion::V0_2 ? 0x02 : 0x01;
    EXPECT_EQ(b[4], version_byte);
    EXPECT_EQ(b[5], kind().format_written);
    const Bytes aad = expected_aad(kind(), version, fixtures::vault_id(), kRecordId);
    EXPECT_EQ(aad.size(), kind().aad_len);
    // Opens the ciphertext with the AEAD directly, bypassing the module's decoder: nonce at bytes
    // 6 to 29, ciphertext from 34. Success shows that the module sealed under exactly the
    // associated data built here; a round trip alone would also pass if both its halves shared a
    // mistake.
    auto raw = protocol::aead::aead_open_ctx(kKey, std::span<const std::uint8_t, 24>(b.data() + 6, 24),
                                             std::span(b).subspan(34), aad);
    ASSERT_TRUE(raw) << "sealed under other associated data";
    EXPECT_EQ(Bytes(raw->begin(), raw->end()), plaintext);
    auto opened = open(version, b);
    ASSERT_TRUE(opened);
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), plaintext);
    // Two seals of one plaintext differ (fresh nonces) and both open.
    const Bytes again = seal(version, plaintext);
    EXPECT_NE(again, b);
    EXPECT_TRUE(open(version, again));
  }
}

TEST_P(SingletonKinds, PlaintextCap) {
  for (auto [version, magic] : versions()) {
    // Refused before a byte is read: an untouched allocation keeps the
    // 256 MiB kinds cheap.
    const auto big = std::make_unique_for_overwrite<std::uint8_t[]>(kind().cap + 1);
    // One byte over the cap is the smallest size that must be refused. The buffer is
    // uninitialised, so its contents must not matter to the result.
    auto over = kind().seal(version, kKey, fixtures::vault_id(), kRecordId, Plain(big.get(), kind().cap + 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), EnvelopeError::PlaintextTooLarge);
    // Holds 35 sealed bytes (3 + 32), far fewer than the lengths declared below. For a 1 MiB cap,
    // 1048608 is allowed and then found missing, while 1048609 is rejected on size before the
    // blob's real length is considered.
    const Bytes small = seal(version, Bytes{1, 2, 3});
    // Declared length cap + 32 passes the size test (and the blob is short);
    // cap + 33 is refused first.
    EXPECT_EQ(open(version, set_declared(small, std::uint32_t(kind().cap + 32))).error(), EnvelopeError::Truncated);
    EXPECT_EQ(open(version, set_declared(small, std::uint32_t(kind().cap + 33))).error(), EnvelopeError::CiphertextTooLarge);
  }
  // The exact cap must still work, which needs a full-size payload. The 64 MiB and 256 MiB kinds
  // skip this to avoid large buffers and real encryption over them.
  if (kind().cap <= 16 * MiB) {
    const AadVersion version = versions().back().first;
    const Bytes at_cap = seal(version, Bytes(kind().cap, 0x5A));
    ASSERT_EQ(at_cap.size(), 66 + kind().cap);
    EXPECT_TRUE(open(version, at_cap));
  }
}

TEST_P(SingletonKinds, TrailingBytes) {
  for (auto [version, magic] : versions()) {
    Bytes b = seal(version, Bytes{9, 8, 7});
    // The declared length stays at 35 while the blob grows from 69 to 70 bytes, so the new byte
    // lies outside the ciphertext. The last authenticated byte is then at index 68, size() - 2,
    // which is the one flipped further down.
    b.push_back(0);
    auto r = open(version, b);
    if (kind().trailing == Trailing::Ignored) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), EnvelopeError::Truncated);
    }
    // With a bad tag as well, the rule's place in the order shows.
    b[b.size() - 2] ^= 1;
    auto bad = open(version, b);
    ASSERT_FALSE(bad);
    // Kinds that ignore trailing bytes and kinds that refuse them after opening both fail on the
    // tag here; only the check made before opening still answers Truncated.
    EXPECT_EQ(bad.error(), kind().trailing == Trailing::RefusedBeforeOpen ? EnvelopeError::Truncated : EnvelopeError::AeadFailure);
  }
}

TEST_P(SingletonKinds, HeaderFieldsAreChecked) {
  for (auto [version, magic] : versions()) {
    const Bytes b = seal(version, Bytes{1});
    // One byte short of the 34-byte header.
    EXPECT_EQ(open(version, std::span(b).first(33)).error(), EnvelopeError::TooShort);
    EXPECT_EQ(open(version, fixtures::flip(b, 0)).error(), EnvelopeError::MagicMismatch);
    EXPECT_EQ(open(version, fixtures::flip(b, 4, 0x04)).error(), EnvelopeError::VersionMismatch);
    // Values 0 to 4 surround the accepted formats 1, 2 and 3 on both sides. An accepted value
    // still opens after the byte is changed, as when a dictionary goes from 2 to 1, because the
    // format byte is not part of the associated data.
    for (std::uint8_t f = 0; f < 5; ++f) {
      Bytes other = b;
      other[5] = f;
      const bool accepted = std::count(kind().formats_accepted.begin(), kind().formats_accepted.end(), f) > 0;
      auto r = open(version, other);
      EXPECT_EQ(bool(r), accepted) << int(f);
      if (!accepted) {
        EXPECT_EQ(r.error(), EnvelopeError::FormatNotAllowed) << int(f);
      }
    }
    EXPECT_EQ(open(version, fixtures::flip(b, 10)).error(), EnvelopeError::AeadFailure);  // nonce
    if (versions().size() == 2) {
      // For v0.2 records the version byte differs as well, so getting MagicMismatch shows that the
      // magic is compared first.
      EXPECT_EQ(open(fixtures::other_version(version), b).error(), EnvelopeError::MagicMismatch);
    }
    // Another vault never opens it.
    auto other_vault = kind().open(version, kKey, fixtures::vault_id(1), kRecordId, b);
    EXPECT_EQ(other_vault.error(), EnvelopeError::AeadFailure);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SingletonKinds, ::testing::Range<std::size_t>(0, 12),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string n = kinds()[info.param].name;
                           // GoogleTest allows only letters, digits and underscores in parameter
                           // names, so the spaces must go.
                           std::replace(n.begin(), n.end(), ' ', '_');
                           return n;
                         });

// ---- Kind-specific rules ----

TEST(SingletonBlobs, VersionByMagic) {
  const auto vid = fixtures::vault_id();
  namespace cc = protocol::chats_catalog_blob;
  namespace tb = protocol::themes_blob;
  for (const AadVersion version : {AadVersion::V0_1, AadVersion::V0_2}) {
    const Bytes c = *cc::encode_chats_catalog_blob_versioned(version, kKey, vid, fixtures::bytes_of("[]"));
    // This decoder is given no version and must find it from the magic, so one call opens blobs of
    // both versions.
    EXPECT_EQ(fixtures::text_of(*cc::decode_chats_catalog_blob(kKey, vid, c)), "[]");
    const Bytes t = *tb::encode_themes_blob_versioned(version, kKey, vid, fixtures::bytes_of("{}"));
    EXPECT_EQ(fixtures::text_of(*tb::decode_themes_blob(kKey, vid, t)), "{}");
  }
  // Forty bytes is enough for a header, so only the magic can be at fault. Cut to 3 or 20 bytes,
  // the same unknown magic gives TooShort, so length is tested first.
  Bytes unknown(40, 0x41);
  EXPECT_EQ(cc::decode_chats_catalog_blob(kKey, vid, std::span(unknown).first(3)).error(), EnvelopeError::TooShort);
  EXPECT_EQ(cc::decode_chats_catalog_blob(kKey, vid, std::span(unknown).first(20)).error(), EnvelopeError::TooShort);
  EXPECT_EQ(cc::decode_chats_catalog_blob(kKey, vid, unknown).error(), EnvelopeError::MagicMismatch);
  EXPECT_EQ(tb::decode_themes_blob(kKey, vid, unknown).error(), EnvelopeError::MagicMismatch);
}

TEST(SingletonBlobs, DictionaryFormatByte) {
  namespace db = protocol::dictionary_blob;
  const auto vid = fixtures::vault_id();
  for (std::uint8_t f : {1, 2}) {
    const Bytes b = *db::encode_dictionary_blob_versioned_with_format(AadVersion::V0_2, kKey, vid, Bytes{1}, f);
    EXPECT_EQ(b[5], f);
    EXPECT_TRUE(db::decode_dictionary_blob_versioned(AadVersion::V0_2, kKey, vid, b));
  }
  // The encoder writes the format it is handed, even 3; the refusal comes from the decoder.
  const Bytes three = *db::encode_dictionary_blob_versioned_with_format(AadVersion::V0_1, kKey, vid, Bytes{1}, 3);
  EXPECT_EQ(db::decode_dictionary_blob_versioned(AadVersion::V0_1, kKey, vid, three).error(), EnvelopeError::FormatNotAllowed);
}

TEST(SingletonBlobs, RecordsBindTheirOwnId) {
  const auto vid = fixtures::vault_id();
  const Id other = fixtures::filled<16>(0x01);
  namespace cb = protocol::chats_blob;
  namespace mb = protocol::agent_memory_entry_blob;
  namespace pp = protocol::person_profile_blob;
  const Bytes conv = *cb::encode_chats_blob_versioned(AadVersion::V0_2, kKey, vid, kRecordId, Bytes{1});
  // Key, vault and version all match; only the record id differs, and it is caught through the
  // associated data.
  EXPECT_EQ(cb::decode_chats_blob_versioned(AadVersion::V0_2, kKey, vid, other, conv).error(), EnvelopeError::AeadFailure);
  // A v0.2 record carries 0x02 in byte 4.
  EXPECT_EQ(cb::decode_chats_blob_versioned(AadVersion::V0_2, kKey, vid, kRecordId, fixtures::flip(conv, 4, 0x03)).error(),
            EnvelopeError::VersionMismatch);
  EXPECT_EQ(cb::decode_chats_blob_versioned(AadVersion::V0_1, kKey, vid, kRecordId, conv).error(), EnvelopeError::MagicMismatch);
  const Bytes raw = *cb::encode_chats_blob_v0_2_raw(kKey, vid, kRecordId, Bytes{1}, fixtures::filled<24>(4));
  // The raw encoder takes its nonce from the caller, which makes the output checkable: bytes 6 to
  // 29 must equal it.
  EXPECT_TRUE(std::equal(raw.begin() + 6, raw.begin() + 30, fixtures::filled<24>(4).begin()));
  EXPECT_TRUE(cb::decode_chats_blob_versioned(AadVersion::V0_2, kKey, vid, kRecordId, raw));
  const Bytes mem = *mb::encode_agent_memory_blob_raw(kKey, vid, kRecordId, Bytes{1}, fixtures::filled<24>(4));
  // This raw encoder produces the v0.1 form, so its blobs are opened as V0_1 below.
  EXPECT_EQ(mem[4], 0x01);
  EXPECT_EQ(mb::decode_agent_memory_blob_versioned(AadVersion::V0_1, kKey, vid, other, mem).error(), EnvelopeError::AeadFailure);
  // A stored entry of 34 bytes or more declaring 262177 sealed bytes.
  EXPECT_EQ(mb::decode_agent_memory_blob_versioned(AadVersion::V0_1, kKey, vid, kRecordId, set_declared(Bytes(mem.begin(), mem.begin() + 34), 262177)).error(),
            EnvelopeError::CiphertextTooLarge);
  // The profile's two ids swapped.
  const Bytes prof = *pp::encode_person_profile_blob(kKey, kRecordId, vid, Bytes{1});
  // Both ids are 16 bytes and convert freely, so the compiler cannot catch a swap. Because they
  // are bound in a fixed order, the swapped pair yields different associated data and the blob
  // does not open.
  EXPECT_EQ(pp::decode_person_profile_blob(kKey, Id(vid.bytes), VaultId{kRecordId}, prof).error(), EnvelopeError::AeadFailure);
}

#undef SINGLETON
#undef ENVELOPE
#undef RECORD

}  // namespace vault_singleton_blobs_test
