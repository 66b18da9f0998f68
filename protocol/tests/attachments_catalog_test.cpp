// The attachments catalog: canonical writer, strict reader, sealed blob.
#include <gtest/gtest.h>

#include <random>

#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/blob_envelope.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/vault/attachments_catalog.hpp"
#include "vault_fixtures.hpp"

namespace attachments_catalog_test {

using protocol::aead::AadVersion;

namespace ac = protocol::attachments_catalog;
using ac::AttachmentsCatalogError;
using fixtures::Bytes;

namespace {

// Feeds JSON text to the reader without a seal around it, so the tests below see the rules of the
// JSON layer alone.
kelo::Result<ac::AttachmentsCatalog, AttachmentsCatalogError> decode(std::string_view json) {
  return ac::canonical_json_decode(fixtures::bytes_of(json));
}

std::string encode(const ac::AttachmentsCatalog& c) { return fixtures::text_of(ac::canonical_json_encode(c)); }

// The four fields that the writer puts into every entry and none of the optional ones. The refusal
// tests append a byte to this valid text, so the appended byte is what gets refused.
const std::string kMinimal = R"({"a":{"content_type":"t","created_at":1,"filename":"f","size":2}})";

// Sets every field to something other than its default. A field that the writer forgets or the
// reader drops then shows up as a difference, which a default value would hide.
ac::AttachmentMeta full_entry() {
  ac::AttachmentMeta m;
  m.content_type = "image/png";
  m.created_at = 1700000000;
  m.deleted_at = 1700000500;
  m.filename = "photo.png";
  m.folder = "Trips";
  m.scope = ac::Scope::Chat;
  m.size = 12345;
  m.updated_at = 1700000100;
  m.version = 4;
  return m;
}

}  // namespace

// Ids and field names come out in ascending order, whatever order they were set in: "bb" is
// inserted first and written second. The plain entry shows which fields disappear at their
// default: deleted_at, folder, scope, updated_at and version. created_at and size are written even
// when they are 0.
TEST(AttachmentsCatalogJson, CanonicalForm) {
  EXPECT_EQ(encode({}), "{}");
  ac::AttachmentsCatalog c;
  c["bb"] = full_entry();
  ac::AttachmentMeta plain;
  plain.content_type = "text/plain";
  plain.filename = "a.txt";
  c["aa"] = plain;
  EXPECT_EQ(encode(c),
            R"({"aa":{"content_type":"text/plain","created_at":0,"filename":"a.txt","size":0},)"
            R"("bb":{"content_type":"image/png","created_at":1700000000,"deleted_at":1700000500,)"
            R"("filename":"photo.png","folder":"Trips","scope":"chat","size":12345,"updated_at":1700000100,"version":4}})");
  // Reading the text back must restore the left-out fields to the same defaults, or the two
  // catalogs would differ.
  auto back = ac::canonical_json_decode(ac::canonical_json_encode(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(AttachmentsCatalogJson, WriterNormalisesToNfc) {
  ac::AttachmentsCatalog c;
  ac::AttachmentMeta m;
  m.content_type = "t";
  // The name goes in as the letter e followed by CC 81 and comes out as the single character C3
  // A9. A catalog with decomposed text therefore does not read back byte for byte equal to what
  // was encoded.
  m.filename = "cafe\xCC\x81.txt";  // e + combining acute
  c["a"] = m;
  EXPECT_EQ(encode(c), "{\"a\":{\"content_type\":\"t\",\"created_at\":0,\"filename\":\"caf\xC3\xA9.txt\",\"size\":0}}");
}

// The reader accepts more than the writer produces: fields in any order, unknown fields with
// nested values, and a repeated field. Unknown fields let an entry with additional data still be
// read, but their values must obey the same JSON rules.
TEST(AttachmentsCatalogJson, ReaderAcceptsWhatTheRulesAllow) {
  struct Case {
    const char* name;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"empty catalog", "{}"},
      {"minimal entry", kMinimal},
      {"fields in reverse order", R"({"a":{"size":2,"filename":"f","created_at":1,"content_type":"t"}})"},
      {"size 0", R"({"a":{"content_type":"t","created_at":1,"filename":"f","size":0}})"},
      {"unknown nested object", R"({"a":{"x":{"y":[1,{"z":null}],"w":"v"},"content_type":"t","created_at":1,"filename":"f","size":2}})"},
      {"unknown scalars", R"({"a":{"p":true,"q":false,"r":null,"s":"str","t":[],"u":{},"content_type":"t","created_at":1,"filename":"f","size":2}})"},
      {"repeated field, last wins", R"({"a":{"content_type":"t","created_at":1,"filename":"f","size":2,"size":3}})"},
      {"max u64", R"({"a":{"content_type":"t","created_at":18446744073709551615,"filename":"f","size":2}})"},
  };
  for (const auto& c : cases) EXPECT_TRUE(decode(c.json)) << c.name;
  // Picks rows by position, 5 for the unknown scalars and 6 for the repeated field, so new rows
  // belong at the end of the table. The repeated size goes from 2 to 3 and the later value wins. A
  // repeated id is refused instead.
  EXPECT_EQ(decode(cases[5].json)->at("a").size, 2u);
  EXPECT_EQ(decode(cases[6].json)->at("a").size, 3u);
}

TEST(AttachmentsCatalogJson, StrictReaderRefusals) {
  // The braces of the catalog and the entry count as two levels, so 63 arrays reach level 65 and
  // are refused.
  const std::string deep_array = "{\"a\":{\"x\":" + std::string(63, '[') + std::string(63, ']') +
                                 ",\"content_type\":\"t\",\"created_at\":1,\"filename\":\"f\",\"size\":2}}";
  // With 100000 arrays the reader has to give up at its depth limit and return an error. A reader
  // that called itself for every level without a limit could exhaust the stack.
  const std::string too_deep = "{\"a\":{\"x\":" + std::string(100000, '[') + std::string(100000, ']') +
                               ",\"content_type\":\"t\",\"created_at\":1,\"filename\":\"f\",\"size\":2}}";
  EXPECT_FALSE(decode(deep_array)) << "64 levels deep in all";  // catalog, entry and 63 arrays: 65 levels
  struct Case {
    const char* name;
    std::string json;
  };
  // Each text breaks one rule. Whitespace is refused wherever it stands between tokens, even after
  // the last brace. Numbers must be unsigned, whole, without a leading zero and below 2^64, and
  // that holds for unknown fields too: x = -1 is refused although nothing uses x.
  const std::vector<Case> cases = {
      {"empty input", ""},
      {"lone brace", "{"},
      {"trailing byte", "{} "},
      {"trailing brace", kMinimal + "}"},
      {"space after colon", R"({"a": {"content_type":"t","created_at":1,"filename":"f","size":2}})"},
      {"leading space", " {}"},
      {"missing size", R"({"a":{"content_type":"t","created_at":1,"filename":"f"}})"},
      {"size as string", R"({"a":{"content_type":"t","created_at":1,"filename":"f","size":"12"}})"},
      {"size 012", R"({"a":{"content_type":"t","created_at":1,"filename":"f","size":012}})"},
      {"size 2^64", R"({"a":{"content_type":"t","created_at":1,"filename":"f","size":18446744073709551616}})"},
      {"negative unknown", R"({"a":{"x":-1,"content_type":"t","created_at":1,"filename":"f","size":2}})"},
      {"fractional unknown", R"({"a":{"x":1.5,"content_type":"t","created_at":1,"filename":"f","size":2}})"},
      {"content_type not a string", R"({"a":{"content_type":1,"created_at":1,"filename":"f","size":2}})"},
      {"entry without fields", R"({"a":{}})"},
      {"duplicate id", R"({"a":{"content_type":"t","created_at":1,"filename":"f","size":2},"a":{"content_type":"t","created_at":1,"filename":"f","size":2}})"},
      {"escaped surrogate", R"({"a":{"content_type":"\ud83d","created_at":1,"filename":"f","size":2}})"},
      {"unknown escape", R"({"a":{"content_type":"\q","created_at":1,"filename":"f","size":2}})"},
      {"invalid utf-8", "{\"a\":{\"content_type\":\"\xC3\",\"created_at\":1,\"filename\":\"f\",\"size\":2}}"},
      {"unterminated string", R"({"a":{"content_type":"t)"},
      {"trailing comma", R"({"a":{"content_type":"t","created_at":1,"filename":"f","size":2,}})"},
      {"nesting without bound", too_deep},
  };
  for (const auto& c : cases) {
    auto r = decode(c.json);
    ASSERT_FALSE(r) << c.name;
    // All these faults share one error, so a caller learns that the text is not a catalog but not
    // where it went wrong.
    EXPECT_EQ(r.error(), AttachmentsCatalogError::Malformed) << c.name;
  }
  // 62 arrays plus the two objects around them make 64 levels, the deepest nesting that is
  // accepted. Together with the 63-array case this fixes the limit from both sides.
  const std::string ok_depth = "{\"a\":{\"x\":" + std::string(62, '[') + std::string(62, ']') +
                               ",\"content_type\":\"t\",\"created_at\":1,\"filename\":\"f\",\"size\":2}}";
  EXPECT_TRUE(decode(ok_depth));
}

TEST(AttachmentsCatalogJson, ScopeFolderAndEscapes) {
  auto chat = decode(R"({"a":{"content_type":"t","created_at":1,"filename":"f","scope":"chat","size":2}})");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->at("a").scope, ac::Scope::Chat);
  EXPECT_NE(encode(*chat).find("\"scope\":\"chat\""), std::string::npos);
  auto note = decode(R"({"a":{"content_type":"t","created_at":1,"filename":"f","scope":"note","size":2}})");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->at("a").scope, ac::Scope::Note);
  // Note is the default scope, so an explicit "note" is read but not written again. Reading and
  // re-encoding a text can therefore change its bytes without changing the catalog.
  EXPECT_EQ(encode(*note).find("scope"), std::string::npos);
  auto folder = decode(R"({"a":{"content_type":"t","created_at":1,"filename":"f","folder":5,"size":2}})");
  ASSERT_TRUE(folder);
  // A folder of the wrong type reads as no folder, and the entry survives. This differs from
  // content_type and size, where a wrong type makes the whole catalog malformed.
  EXPECT_EQ(folder->at("a").folder, "");
  auto escaped = decode(R"({"a":{"content_type":"t\u00e9\/\n","created_at":1,"filename":"f","size":2}})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->at("a").content_type, "t\xC3\xA9/\n");
}

// A tombstone keeps the creation time and raises the version by one, here from 4 to 5. It clears
// the texts, size, scope and update time, and the given time replaces an earlier deleted_at. The
// id is the map key and not part of the entry, so it is unaffected.
TEST(AttachmentsCatalogJson, Tombstone) {
  auto t = full_entry().into_tombstone(1800000000);
  EXPECT_EQ(t.version, 5u);
  EXPECT_EQ(t.size, 0u);
  EXPECT_EQ(t.content_type, "");
  EXPECT_EQ(t.filename, "");
  EXPECT_EQ(t.folder, "");
  EXPECT_EQ(t.scope, ac::Scope::Note);
  EXPECT_EQ(t.deleted_at, 1800000000u);
  EXPECT_FALSE(t.updated_at);
  EXPECT_EQ(t.created_at, 1700000000u);
  ac::AttachmentsCatalog c{{"id", t}};
  // The empty content_type and filename are still written, since the writer never leaves them out.
  // The cleared folder, scope and updated_at are gone from the text.
  EXPECT_EQ(encode(c), R"({"id":{"content_type":"","created_at":1700000000,"deleted_at":1800000000,"filename":"","size":0,"version":5}})");
  EXPECT_EQ(*ac::canonical_json_decode(ac::canonical_json_encode(c)), c);
}

// Runs through both generations. The general decoder finds the generation from the magic, while
// the versioned one accepts just the one it is given and reports the other as a magic mismatch.
TEST(AttachmentsCatalogBlob, SealOpenAndVersionDispatch) {
  const auto key = fixtures::filled<32>(0x3C);
  const auto vid = fixtures::vault_id();
  const ac::AttachmentsCatalog c{{"aa", full_entry()}};
  for (const AadVersion version : {AadVersion::V0_1, AadVersion::V0_2}) {
    auto blob = ac::encode_attachments_catalog_versioned(version, key, vid, c);
    ASSERT_TRUE(blob);
    EXPECT_EQ(fixtures::text_of(std::span(*blob).first(4)), version == AadVersion::V0_2 ? "KLC5" : "KLC1");
    // Byte 4 is 01 in both generations, unlike in the attachment blob. Only the magic in the
    // header tells KLC1 from KLC5, so code must not read the generation from this byte.
    EXPECT_EQ((*blob)[4], 0x01);
    EXPECT_EQ((*blob)[5], 0x00);
    EXPECT_EQ(*ac::decode_attachments_catalog_versioned(version, key, vid, *blob), c);
    EXPECT_EQ(*ac::decode_attachments_catalog(key, vid, *blob), c);
    Bytes trailing = *blob;
    trailing.push_back(7);
    // Bytes after the sealed part are ignored, because the length in the header says where it
    // ends.
    EXPECT_TRUE(ac::decode_attachments_catalog(key, vid, trailing));
    EXPECT_EQ(ac::decode_attachments_catalog_versioned(fixtures::other_version(version), key, vid, *blob).error(),
              AttachmentsCatalogError::MagicMismatch);
    EXPECT_EQ(ac::read_or_empty_versioned(version, key, vid, *blob), c);
    // The reader that falls back to empty gives no error for the wrong generation. A caller that
    // needs to know about it has to use the decoder.
    EXPECT_TRUE(ac::read_or_empty_versioned(fixtures::other_version(version), key, vid, *blob).empty());
  }
  // A catalog whose JSON runs past 16 MiB is not sealed.
  ac::AttachmentMeta huge;
  huge.content_type = "t";
  // The name alone fills the cap, and the braces, field names and other values push the JSON past
  // it. The limit applies to the whole encoded text, not to a single field.
  huge.filename = std::string(ac::kPlaintextCap, 'n');
  EXPECT_EQ(ac::encode_attachments_catalog_versioned(AadVersion::V0_2, key, vid, {{"a", huge}}).error(), AttachmentsCatalogError::TooLarge);
  // The v0.1 associated data is 48 bytes: 29 + the 19-byte label.
  EXPECT_EQ(protocol::aead::aad_singleton_blob(protocol::labels::AAD_ATTACHMENTS_CATALOG, vid).size(), 48u);
}

TEST(AttachmentsCatalogBlob, OpeningErrors) {
  const auto key = fixtures::filled<32>(0x3C);
  const auto vid = fixtures::vault_id();
  // An empty catalog is the two bytes "{}", so the blob has 34 + 2 + 32 = 68 bytes. Its small size
  // makes the large lengths set below certain to run past the end.
  const Bytes blob = *ac::encode_attachments_catalog_versioned(AadVersion::V0_2, key, vid, {});
  auto set_n = [](Bytes b, std::uint32_t n) {
    for (int i = 0; i < 4; ++i) b[30 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return b;
  };
  using E = AttachmentsCatalogError;
  Bytes unknown = blob;
  std::copy_n("KLZZ", 4, unknown.begin());
  // Where an input breaks two rules, the table tells which is checked first. Twenty bytes with an
  // unknown magic are too short before they are a mismatch. N = 16777249 is one more than the 16
  // MiB cap plus 32 and is refused as too large, while 16777248 passes that check and fails for
  // the missing bytes.
  const std::vector<std::pair<Bytes, E>> cases = {
      {Bytes(blob.begin(), blob.begin() + 33), E::TooShort},
      {Bytes(unknown.begin(), unknown.begin() + 20), E::TooShort},
      {unknown, E::MagicMismatch},
      {fixtures::flip(blob, 4, 0x03), E::VersionMismatch},
      {fixtures::flip(blob, 5), E::FormatNotAllowed},
      {set_n(blob, 16777249), E::TooLarge},
      {set_n(blob, 16777248), E::Truncated},
      {fixtures::flip(blob, blob.size() - 1), E::AeadFailure},
  };
  for (const auto& [b, e] : cases) {
    auto r = ac::decode_attachments_catalog(key, vid, b);
    ASSERT_FALSE(r) << int(e);
    EXPECT_EQ(r.error(), e);
    // Every opening error turns into an empty catalog, and so does a missing blob below. The
    // caller cannot tell "nothing stored" from "stored but unreadable", which matters before it
    // writes the result back.
    EXPECT_TRUE(ac::read_or_empty(key, vid, b).empty());
  }
  EXPECT_TRUE(ac::read_or_empty(key, vid, std::nullopt).empty());
  // A sealed document that is not a catalog.
  auto not_catalog = protocol::blob_envelope::encode_singleton_versioned(
      AadVersion::V0_2, key, protocol::blob_envelope::make_magic("KLC1"), protocol::blob_envelope::make_magic("KLC5"), 0,
      protocol::labels::AAD_ATTACHMENTS_CATALOG, vid, ac::kPlaintextCap, fixtures::bytes_of("{ }"));
  ASSERT_TRUE(not_catalog);
  // "{ }" has a space between the braces, so the seal opens and the JSON reader refuses it.
  // Malformed therefore means that key, vault and tag were right and the content was not.
  EXPECT_EQ(ac::decode_attachments_catalog(key, vid, *not_catalog).error(), E::Malformed);
}

// A catalog the reader would refuse reads as an empty one on every device,
// so the encoder refuses it instead.
TEST(AttachmentsCatalogBlob, EncoderRefusesWhatTheReaderRefuses) {
  const auto key = fixtures::filled<32>(0x3C);
  const auto vid = fixtures::vault_id();
  // Starts from an entry that encodes well and applies one edit, so the edit is what causes a
  // refusal. The edit is a plain function pointer, which means that the lambdas passed in cannot
  // capture anything.
  auto with = [](std::string id, void (*edit)(ac::AttachmentMeta&)) {
    ac::AttachmentMeta m = full_entry();
    edit(m);
    return ac::AttachmentsCatalog{{std::move(id), m}};
  };
  const struct {
    const char* name;
    ac::AttachmentsCatalog catalog;
    bool accepted;
  } cases[] = {
      {"file name cut inside a character", with("a", [](auto& m) { m.filename = "caf\xC3"; }), false},
      {"content type with a surrogate", with("a", [](auto& m) { m.content_type = "\xED\xA0\x80"; }), false},
      {"folder with a stray byte", with("a", [](auto& m) { m.folder = "x\xFF"; }), false},
      {"id not UTF-8", with("\xC3", [](auto&) {}), false},
      {"two ids equal in NFC",
       ac::AttachmentsCatalog{{"e\xCC\x81", full_entry()}, {"\xC3\xA9", full_entry()}}, false},
      {"controls and any script", with("a", [](auto& m) { m.filename = "\x01\n\xF0\x9F\x98\x80"; }), true},
  };
  for (const auto& c : cases) {
    auto blob = ac::encode_attachments_catalog_versioned(AadVersion::V0_2, key, vid, c.catalog);
    if (c.accepted) {
      ASSERT_TRUE(blob) << c.name;
      EXPECT_EQ(*ac::decode_attachments_catalog(key, vid, *blob), c.catalog) << c.name;
      continue;
    }
    ASSERT_FALSE(blob) << c.name;
    EXPECT_EQ(blob.error(), AttachmentsCatalogError::Malformed) << c.name;
  }
}

// Whatever seals reads back as the very catalog: random entries with texts
// that include broken UTF-8, and ids that collide once normalised.
TEST(AttachmentsCatalogBlob, RandomCatalogsThatSealReadBackEqual) {
  const auto key = fixtures::filled<32>(0x3C);
  const auto vid = fixtures::vault_id();
  // A fixed seed gives the same sequence on every run, so a round number in a failure message can
  // be reproduced. Adding or removing one gen() call changes all the rounds after it.
  std::mt19937_64 gen(3);
  // The last three of the twelve pieces are broken UTF-8. No piece starts with a continuation
  // byte, so a following piece cannot repair a lone C3. The valid pieces are already in NFC, which
  // is why a sealed catalog can be compared for exact equality.
  const std::vector<std::string> pieces = {"a", "/", " ", "\"", "\\", "\n", "\x01", "\xC3\xA9",
                                           "\xF0\x9F\x93\x81", "\xC3", "\xFF", "\xED\xA0\x80"};
  auto text = [&] {
    std::string s;
    for (int n = static_cast<int>(gen() % 4); n > 0; --n) s += pieces[gen() % pieces.size()];
    return s;
  };
  const std::vector<std::string> ids = {"aa", "ab", "\xC3\xA9", "0f"};
  // Both outcomes must occur at least once. Without these flags the test would also pass if the
  // encoder refused every catalog.
  bool saw_sealed = false, saw_refused = false;
  for (int round = 0; round < 200; ++round) {
    ac::AttachmentsCatalog c;
    for (int n = static_cast<int>(gen() % 4); n > 0; --n) {
      ac::AttachmentMeta m;
      m.content_type = text();
      m.created_at = gen();
      if (gen() % 2) m.deleted_at = gen();
      m.filename = text();
      m.folder = text();
      m.scope = gen() % 2 ? ac::Scope::Chat : ac::Scope::Note;
      m.size = gen();
      if (gen() % 2) m.updated_at = gen();
      // Includes 0, the value that the writer leaves out, so the default has to come back when the
      // field is missing. An empty folder and the Note scope test the same thing.
      m.version = gen() % 3;
      // The same id can be drawn twice, and the later entry replaces the earlier one. A round
      // therefore has at most three entries here and may have none.
      c[ids[gen() % ids.size()]] = m;
    }
    // Now and then the decomposed twin of a composed id.
    if (c.contains("\xC3\xA9") && gen() % 4 == 0) c["e\xCC\x81"] = c["\xC3\xA9"];
    // The generation is random, and the general decoder below is not told which one was used.
    auto blob = ac::encode_attachments_catalog_versioned(gen() % 2 == 0 ? AadVersion::V0_2 : AadVersion::V0_1, key, vid, c);
    if (!blob) {
      // Malformed is the only refusal expected here: three short entries stay far below the size
      // cap.
      EXPECT_EQ(blob.error(), AttachmentsCatalogError::Malformed) << round;
      saw_refused = true;
      continue;
    }
    saw_sealed = true;
    auto back = ac::decode_attachments_catalog(key, vid, *blob);
    ASSERT_TRUE(back) << round;
    EXPECT_EQ(*back, c) << round;
  }
  EXPECT_TRUE(saw_sealed);
  EXPECT_TRUE(saw_refused);
}

}  // namespace attachments_catalog_test
