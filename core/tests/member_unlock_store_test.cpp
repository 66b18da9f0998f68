// The member vault's sealed credential file: the exact text the writer
// emits, the payload layout under the key-committing AEAD, and a reader
// that turns every damaged or foreign file into "no credential".
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "plugins/sync/people/member_unlock_store.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/kdf.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_fixtures.hpp"

namespace member_unlock_store_test {

namespace {

namespace fs = std::filesystem;
namespace mus = kelo_core::plugins::sync::member_unlock_store;
using protocol::person_key::PersonKeyPair;
using unlock_fixtures::filled;

// Built once on the first call and then shared, so the pair sealed by keys() is the same one later
// compared by seed bytes and by fingerprint.
const PersonKeyPair& pair() {
  static const auto p = PersonKeyPair::generate_raw(filled<64>(0x61), filled<32>(0x62), filled<32>(0x63));
  return p;
}

// The first four arrays share one type and length, so nothing but their contents can show that two
// of them were swapped. The vault id and account hash must also have a letter among their hex
// digits: the upper-case reader cases expect a refusal, and text made of digits alone would come
// out of upper() unchanged and still open.
const std::array<std::uint8_t, 16> kVault = filled<16>(0x01);
const std::array<std::uint8_t, 16> kHash = filled<16>(0x02);
const std::array<std::uint8_t, 16> kBinding = filled<16>(0x03);
const std::array<std::uint8_t, 16> kPerson = filled<16>(0x04);
const std::array<std::uint8_t, 32> kGroup = filled<32>(0x05);
const std::array<std::uint8_t, 32> kItems = filled<32>(0x06);
const std::array<std::uint8_t, 32> kWrap = filled<32>(0x07);
// Passed to write_sealed beside kWrap, which is not derived from it. Only the password test ties a
// salt to a key.
const std::array<std::uint8_t, 16> kSalt = filled<16>(0x08);
// Eight different bytes make the byte order visible in the payload. The value is also above 2^53
// and no multiple of 16, so a trip through a double would change it and fail the epoch
// comparisons.
constexpr std::uint64_t kEpoch = 0x0102030405060708ull;

// The fields are filled by position, so the order here has to follow the struct: a swap of two
// 16-byte ids, or of the group and items keys, would still compile.
mus::MemberSealKeys keys() {
  return {kVault, kHash, kBinding, kPerson, kGroup, kItems, pair(), kEpoch};
}

// Binary mode keeps the bytes as they are on disk, which the before-and-after comparisons need. A
// file that can't be opened reads as an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The stream is flushed and closed when the function returns, so a reader called next sees the
// whole text.
void write_text(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}
// The cast to unsigned char is needed because toupper is undefined for negative char values.
// Digits stay as they are.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Member order matters: io is built from rt, so rt must be declared first. Destruction runs
// backwards, so the directory outlives both.
struct Dir {
  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 1}};
  kelo_format::StdVaultIo io{rt};
  fs::path dir() const { return tmp.path(); }
  fs::path file() const { return mus::credential_path(dir()); }
};

// The whole text is compared, so a change in key order, spacing or the final newline fails here
// even where a JSON parser would see no difference. The two-letter hex values also show that
// decoding an envelope does not check field lengths; that is left to opening it.
TEST(MemberUnlockEnvelope, EncodesTheEightKeysInOrderWithTwoSpacesAndNoTrailingNewline) {
  const mus::MemberUnlockEnvelope e{1, "aa", "bb", "pin", 7, "cc", "dd", "ee"};
  EXPECT_EQ(mus::encode_envelope(e),
            "{\n"
            "  \"version\": 1,\n"
            "  \"vault_id_hex\": \"aa\",\n"
            "  \"account_hash_hex\": \"bb\",\n"
            "  \"method\": \"pin\",\n"
            "  \"group_key_epoch\": 7,\n"
            "  \"salt_hex\": \"cc\",\n"
            "  \"nonce_hex\": \"dd\",\n"
            "  \"sealed_hex\": \"ee\"\n"
            "}");
  // The span takes its pointer from one temporary string and its length from another. That works
  // because both calls give the same text and both strings live until the end of this statement,
  // so the span must not be kept beyond it.
  auto back = mus::decode_envelope(std::span(reinterpret_cast<const std::uint8_t*>(mus::encode_envelope(e).data()),
                                             mus::encode_envelope(e).size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
}

TEST(MemberUnlockStore, WritesAPrivateFileWhosePayloadHasTheFixedLayout) {
  Dir d;
  ASSERT_TRUE(mus::write_sealed(d.io, d.dir(), keys(), "pin", kSalt, kWrap));
  struct stat st {};
  ASSERT_EQ(::stat(d.file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto j = nlohmann::json::parse(read_text(d.file()));
  EXPECT_EQ(j["vault_id_hex"], kelo::hex::encode_lower(kVault));
  EXPECT_EQ(j["account_hash_hex"], kelo::hex::encode_lower(kHash));
  EXPECT_EQ(j["method"], "pin");
  EXPECT_EQ(j["group_key_epoch"], kEpoch);
  EXPECT_EQ(j["salt_hex"], kelo::hex::encode_lower(kSalt));
  const std::string sealed_hex = j["sealed_hex"];
  // 528 digits are 264 bytes: the 232-byte payload plus 32 bytes added by sealing.
  ASSERT_EQ(sealed_hex.size(), 528u);
  // 48 digits are the 24 bytes that decode_lower<24> expects. The size is asserted first because
  // the decoded result is dereferenced without a check.
  ASSERT_EQ(std::string(j["nonce_hex"]).size(), 48u);

  // Opened here with the primitive itself, not the store's reader.
  const auto nonce = *kelo::hex::decode_lower<24>(std::string(j["nonce_hex"]));
  const auto sealed = *kelo::hex::decode_lower_vec(sealed_hex);
  // The vault id and account hash are bound in as associated data, so the payload opens only with
  // the same two values. Method and epoch are not passed here, which fits the reader cases that
  // change them and still open.
  const auto aad = protocol::aead::aad_person_member_unlock_store(kVault, kHash);
  const auto plain = protocol::aead::aead_open_ctx(kWrap, nonce, sealed, aad);
  ASSERT_TRUE(plain);
  // 32 group key + 32 items key + 16 binding id + 8 epoch + 16 person id + 128 key pair bytes =
  // 232. The offsets below are the running sums: 0, 32, 64, 80, 88 and 104.
  ASSERT_EQ(plain->size(), 232u);
  const std::vector<std::uint8_t> p(plain->begin(), plain->end());
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin(), p.begin() + 32), std::vector<std::uint8_t>(kGroup.begin(), kGroup.end()));
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 32, p.begin() + 64), std::vector<std::uint8_t>(kItems.begin(), kItems.end()));
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 64, p.begin() + 80),
            std::vector<std::uint8_t>(kBinding.begin(), kBinding.end()));
  // The epoch is stored little-endian: 0x0102030405060708 has 08 as its lowest byte, so 8 comes
  // first.
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 80, p.begin() + 88),
            (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 88, p.begin() + 104),
            std::vector<std::uint8_t>(kPerson.begin(), kPerson.end()));
  const auto seeds = pair().to_plaintext_bytes();
  // Comparing through to the end also proves that nothing follows the key pair.
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 104, p.end()),
            std::vector<std::uint8_t>(seeds.span().begin(), seeds.span().end()));

  // A second write draws a fresh nonce.
  ASSERT_TRUE(mus::write_sealed(d.io, d.dir(), keys(), "pin", kSalt, kWrap));
  // All the inputs are the same as before, so only the nonce drawn inside the writer can differ.
  // Repeating a nonce under one key would break the AEAD's guarantees.
  EXPECT_NE(nlohmann::json::parse(read_text(d.file()))["nonce_hex"], j["nonce_hex"]);
}

TEST(MemberUnlockStore, OpensWhatItSealedWithEveryField) {
  Dir d;
  ASSERT_TRUE(mus::write_sealed(d.io, d.dir(), keys(), "password", kSalt, kWrap));
  const auto opened = mus::read_member_unlock_with_wrap_key(d.io, d.dir(), kVault, kWrap);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->group_key.span()[0], kGroup[0]);
  EXPECT_TRUE(std::equal(kGroup.begin(), kGroup.end(), opened->group_key.span().begin()));
  EXPECT_TRUE(std::equal(kItems.begin(), kItems.end(), opened->items_key.span().begin()));
  EXPECT_EQ(opened->binding_id, kBinding);
  EXPECT_EQ(opened->person_id, kPerson);
  EXPECT_EQ(opened->account_hash, kHash);
  EXPECT_EQ(opened->epoch, kEpoch);
  EXPECT_EQ(opened->person_keypair->fingerprint(), pair().fingerprint());
  // The profile id and profile key have no place in the 232-byte payload, so the reader has to
  // derive them: the id from person id and account hash, the key from the wrap key and that id.
  const auto profile_id = protocol::kdf::person_profile_id(kPerson, kHash);
  EXPECT_EQ(opened->profile_id, profile_id);
  const auto profile_key = protocol::kdf::derive_person_vault_profile_key_from_gate(kWrap, profile_id);
  EXPECT_TRUE(std::equal(profile_key.span().begin(), profile_key.span().end(), opened->profile_key.span().begin()));
  // The method is read without a key, so a caller can learn which kind of secret to ask for before
  // anything is opened.
  EXPECT_EQ(mus::member_unlock_method(d.io, d.dir()), "password");
}

TEST(MemberUnlockStore, PasswordWriterDerivesTheMemberUnlockKeyAndReturnsIt) {
  Dir d;
  const std::string password = "a long member password";
  // This writer takes no salt from the caller, so the test reads it back from the envelope to
  // repeat the derivation.
  auto key = mus::write_member_unlock_password(d.io, d.dir(), keys(), unlock_fixtures::kTestKdf, password);
  ASSERT_TRUE(key);
  const auto envelope = mus::read_envelope(d.io, d.dir());
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->method, "password");
  const auto salt = *kelo::hex::decode_lower<16>(envelope->salt_hex);
  auto expected = protocol::kdf::derive_person_vault_member_unlock_key(unlock_fixtures::sv(password), kHash, salt,
                                                                       unlock_fixtures::kTestKdf);
  ASSERT_TRUE(expected);
  EXPECT_TRUE(std::equal(expected->span().begin(), expected->span().end(), key->span().begin()));
  // The returned key opens the file directly, with no second run of the password derivation.
  EXPECT_TRUE(mus::read_member_unlock_with_wrap_key(d.io, d.dir(), kVault, key->span()));

  // The same salt gives the same key; the file is replaced whole.
  auto again = mus::write_member_unlock_password_with_salt(d.io, d.dir(), keys(), unlock_fixtures::kTestKdf,
                                                           password, salt);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::equal(again->span().begin(), again->span().end(), key->span().begin()));
  // Parameters Argon2id refuses fail the write and leave the file as it was.
  const auto before = read_text(d.file());
  // The old file here is the one from the salted write above, and it must survive byte for byte.
  EXPECT_FALSE(mus::write_member_unlock_password(d.io, d.dir(), keys(), {8192, 0, 1, 0x13}, password));
  EXPECT_EQ(read_text(d.file()), before);
}

TEST(MemberUnlockStore, AFailedWriteLeavesThePreviousCredential) {
  Dir d;
  ASSERT_TRUE(mus::write_sealed(d.io, d.dir(), keys(), "pin", kSalt, kWrap));
  const auto before = read_text(d.file());
  // Wraps the real io and fails just the next write, as a full disk would. The second call also
  // asks for another method, so even a partly replaced file would differ from the saved text.
  kelo_format::testing::FaultyVaultIo faulty(d.io);
  faulty.fail_next(kelo_format::testing::Op::Write, kelo_format::IoFailureKind::NoSpace);
  EXPECT_FALSE(mus::write_sealed(faulty, d.dir(), keys(), "password", kSalt, kWrap));
  EXPECT_EQ(read_text(d.file()), before);
}

// One edit of a good file and what each reader makes of it.
struct ReaderCase {
  std::string name;
  // Works on the parsed object. The ordered JSON type keeps the file's key order, which the
  // reordering case depends on.
  std::function<void(nlohmann::ordered_json&)> edit;
  // Works on the dumped text, for damage that a JSON object can't hold, such as a key given twice
  // or text after the closing brace.
  std::function<std::string(const std::string&)> raw;  // applied after the edit
  // Both other results need an envelope, but neither implies the other: an unknown method still
  // opens with the right key, while a damaged payload still reports its method.
  bool envelope;                                       // read_envelope gives one
  bool method;                                         // member_unlock_method gives one
  bool opens;                                          // read_member_unlock_with_wrap_key
};

TEST(MemberUnlockStore, ReadersTakeOnlyTheFilesTheyShould) {
  using J = nlohmann::ordered_json;
  const auto none = [](const std::string& s) { return s; };
  // The key is captured by value because the returned lambda outlives this call; the same goes for
  // delta below.
  const auto up = [](const char* key) {
    return [key](J& j) { j[key] = upper(std::string(j[key])); };
  };
  // Only the sign of delta counts: negative drops two digits, 528 to 526, and otherwise "00" is
  // added, giving 530. Both remain whole bytes of valid hex, so the length alone is at fault.
  const auto trim_sealed = [](int delta) {
    return [delta](J& j) {
      std::string s = j["sealed_hex"];
      j["sealed_hex"] = delta < 0 ? s.substr(0, s.size() - 2) : s + "00";
    };
  };
  // The epoch may be null or absent because the payload carries its own copy, but a present one
  // must be an integer, so even 7.0 is refused. Upper case is accepted in salt, nonce and sealed
  // text but not in the vault id or account hash. The size case pads with as many characters as
  // the cap itself, so the file is too large whatever the cap is; an extra key alone does no harm.
  const std::vector<ReaderCase> cases = {
      {"as written", [](J&) {}, none, true, true, true},
      {"version 2", [](J& j) { j["version"] = 2; }, none, true, false, false},
      {"version as text", [](J& j) { j["version"] = "1"; }, none, false, false, false},
      {"negative version", [](J&) {}, [](const std::string& s) { return std::regex_replace(s, std::regex("\"version\":1"), "\"version\":-1"); },
       false, false, false},
      {"epoch null", [](J& j) { j["group_key_epoch"] = nullptr; }, none, true, true, true},
      {"epoch missing", [](J& j) { j.erase("group_key_epoch"); }, none, true, true, true},
      {"epoch as text", [](J& j) { j["group_key_epoch"] = "7"; }, none, false, false, false},
      {"epoch a fraction", [](J&) {}, [](const std::string& s) { return std::regex_replace(s, std::regex("\"group_key_epoch\":[0-9]+"), "\"group_key_epoch\":7.0"); },
       false, false, false},
      {"extra keys", [](J& j) { j["later"] = {{"nested", {1, 2}}}; j["note"] = "x"; }, none, true, true, true},
      {"keys reordered", [](J& j) { J r; for (auto it = j.rbegin(); it != j.rend(); ++it) r[it.key()] = it.value(); j = r; },
       none, true, true, true},
      {"method twice", [](J&) {}, [](const std::string& s) { return "{\"method\":\"pin\"," + s.substr(1); },
       false, false, false},
      {"method missing", [](J& j) { j.erase("method"); }, none, false, false, false},
      {"method unknown", [](J& j) { j["method"] = "face"; }, none, true, false, true},
      {"method biometric", [](J& j) { j["method"] = "biometric"; }, none, true, true, true},
      {"vault id upper case", up("vault_id_hex"), none, true, true, false},
      {"account hash upper case", up("account_hash_hex"), none, true, true, false},
      {"salt upper case", up("salt_hex"), none, true, true, true},
      {"nonce upper case", up("nonce_hex"), none, true, true, true},
      {"sealed upper case", up("sealed_hex"), none, true, true, true},
      {"sealed 526 digits", trim_sealed(-1), none, true, true, false},
      {"sealed 530 digits", trim_sealed(+1), none, true, true, false},
      {"sealed not hex", [](J& j) { std::string s = j["sealed_hex"]; s[0] = 'g'; j["sealed_hex"] = s; }, none, true, true,
       false},
      {"another vault's id", [](J& j) { j["vault_id_hex"] = std::string(32, 'f'); }, none, true, true, false},
      {"a flipped sealed byte", [](J& j) { std::string s = j["sealed_hex"]; s[10] = s[10] == '0' ? '1' : '0'; j["sealed_hex"] = s; },
       none, true, true, false},
      {"not an object", [](J& j) { j = J::array({1}); }, none, false, false, false},
      {"trailing garbage", [](J&) {}, [](const std::string& s) { return s + "x"; }, false, false, false},
      {"over the size cap", [](J& j) { j["pad"] = std::string(mus::kMaxEnvelopeBytes, 'p'); }, none, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so no edit carries over to the next.
    Dir d;
    ASSERT_TRUE(mus::write_sealed(d.io, d.dir(), keys(), "pin", kSalt, kWrap));
    auto j = J::parse(read_text(d.file()));
    c.edit(j);
    // dump() writes compact JSON, so the writer's "version": 1 becomes "version":1 with no space.
    // The patterns in the raw edits rely on that form, and the "as written" case shows that
    // readers don't depend on the writer's spacing.
    write_text(d.file(), c.raw(j.dump()));
    EXPECT_EQ(mus::read_envelope(d.io, d.dir()).has_value(), c.envelope);
    EXPECT_EQ(mus::member_unlock_method(d.io, d.dir()).has_value(), c.method);
    EXPECT_EQ(mus::read_member_unlock_with_wrap_key(d.io, d.dir(), kVault, kWrap).has_value(), c.opens);
  }
}

TEST(MemberUnlockStore, AWrongKeyOrNoFileIsNoCredential) {
  Dir d;
  EXPECT_FALSE(mus::read_envelope(d.io, d.dir()));
  EXPECT_FALSE(mus::member_unlock_method(d.io, d.dir()));
  ASSERT_TRUE(mus::write_sealed(d.io, d.dir(), keys(), "pin", kSalt, kWrap));
  EXPECT_FALSE(mus::read_member_unlock_with_wrap_key(d.io, d.dir(), kVault, filled<32>(0x70)));
  // The right key still works after the failed attempt, so a wrong key leaves the file usable.
  EXPECT_TRUE(mus::read_member_unlock_with_wrap_key(d.io, d.dir(), kVault, kWrap));
}

TEST(MemberUnlockStore, HexHelpers) {
  EXPECT_EQ(mus::hex_lower(std::vector<std::uint8_t>{0x00, 0xAB, 0x7f}), "00ab7f");
  // Either letter case is accepted, but the text must be exactly two digits per byte: for 3 bytes,
  // 5 and 8 digits are refused, and so are 6 with one that isn't hex.
  EXPECT_EQ(mus::hex_n("00aB7F", 3), (std::vector<std::uint8_t>{0x00, 0xAB, 0x7f}));
  EXPECT_FALSE(mus::hex_n("00ab7", 3));
  EXPECT_FALSE(mus::hex_n("00ab7f00", 3));
  EXPECT_FALSE(mus::hex_n("00ab7g", 3));
}

}  // namespace

}  // namespace member_unlock_store_test
