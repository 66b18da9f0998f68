// vault.meta: the KLV1 core, NTV5 sections and the NTV6 group tail.
#include <gtest/gtest.h>

#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/vault/vault_meta.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "vault_fixtures.hpp"

namespace vault_meta_test {

using protocol::aead::AadVersion;

namespace vm = protocol::vault_meta;
namespace v2 = protocol::vault_meta_v0_2;
using fixtures::Bytes;
using protocol::ProtocolError;

namespace {

// The serializer returns a fixed-size array; a vector lets the tests resize, cut and compare it
// like the other formats.
Bytes klv1_bytes(const vm::VaultMeta& m) {
  const auto a = vm::serialize_vault_meta(m);
  return Bytes(a.begin(), a.end());
}

// Bytes that differ between a and b, as half-open ranges.
std::vector<std::pair<std::size_t, std::size_t>> changed_ranges(const Bytes& a, const Bytes& b) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  // A size mismatch is recorded as a failure but does not stop the scan, which then covers the
  // common length only.
  EXPECT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] == b[i]) continue;
    // A differing byte directly after the last range extends it, otherwise a new range starts.
    // Differences at 33, 34 and 36 give {33, 35} and {36, 37}.
    if (!out.empty() && out.back().second == i) out.back().second = i + 1;
    else out.push_back({i, i + 1});
  }
  return out;
}

bool within(const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
            std::initializer_list<std::pair<std::size_t, std::size_t>> allowed) {
  // Each changed range has to fit inside a single allowed one. With {33, 49} and {65, 153}
  // allowed, {40, 45} passes and {40, 60} does not. An empty list passes too, so callers must show
  // separately that something did change.
  for (auto [s, e] : ranges) {
    bool ok = false;
    for (auto [as, ae] : allowed) ok |= (s >= as && e <= ae);
    if (!ok) return false;
  }
  return true;
}

// Does by hand what a v0.1 password unlock needs: derive the wrap key from password, account hash,
// salt and KDF parameters, then open the wrapped root key with those parameters as associated
// data. A derivation error is passed on as it is, while a wrong password shows up as AeadFailure
// from the open.
kelo::Result<kelo::SecretBytes, ProtocolError> open_v0_1_password(const vm::VaultMeta& m, const std::string& pw) {
  auto key = protocol::kdf::derive_password_wrap_key(fixtures::sv(pw), m.account_number_hash, m.password_salt,
                                                     m.kdf_params);
  if (!key) return kelo::err(key.error());
  return protocol::aead::aead_open_ctx(key->span(), m.password_nonce, m.password_wrapped_root_key,
                                       protocol::aead::aad_password_wrap(m.kdf_params));
}

class VaultMetaTest : public ::testing::Test {
 protected:
  // GoogleTest creates a new fixture object for each test, so a change to keys in one test does
  // not reach another.
  fixtures::VaultKeys keys;
};

}  // namespace

// ---- KLV1 ----

TEST_F(VaultMetaTest, Klv1LayoutRoundTripsByteForByte) {
  const auto m = keys.core(AadVersion::V0_1);
  const Bytes b = klv1_bytes(m);
  ASSERT_EQ(b.size(), 345u);
  EXPECT_EQ(fixtures::text_of(std::span(b).first(4)), "KLV1");
  EXPECT_EQ(b[4], 0x01);
  EXPECT_EQ(b[5], 0x00);
  EXPECT_TRUE(std::equal(m.account_number_hash.bytes.begin(), m.account_number_hash.bytes.end(), b.begin() + 6));
  // The serialized parameters fill bytes 22 to 32, with the KDF id first and the Argon2 version
  // last. The password salt follows at 33.
  const auto params = protocol::types::serialize_kdf_params(m.kdf_params);
  EXPECT_TRUE(std::equal(params.begin(), params.end(), b.begin() + 22));
  EXPECT_TRUE(std::equal(m.items_key_id.begin(), m.items_key_id.end(), b.begin() + 241));
  EXPECT_TRUE(std::equal(m.wrapped_items_key.begin(), m.wrapped_items_key.end(), b.begin() + 281));
  auto parsed = vm::parse_vault_meta(b);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, m);
  EXPECT_EQ(klv1_bytes(*parsed), b);
}

TEST_F(VaultMetaTest, Klv1ParserRefusesEveryHeaderFault) {
  // Every case starts from the same valid file and departs from it in one respect, apart from the
  // last, which changes magic and version together to form a proper v0.2 core. That one must be
  // refused because it belongs to another parser, not because it is malformed.
  const Bytes good = klv1_bytes(keys.core(AadVersion::V0_1));
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes ntv5 = good;
  std::copy_n("NTV5", 4, ntv5.begin());
  ntv5[4] = 0x02;
  const std::vector<Case> cases = {
      {"344 bytes", Bytes(good.begin(), good.end() - 1)},
      {"346 bytes", [&] { auto b = good; b.push_back(0); return b; }()},
      {"flags 0x01", fixtures::flip(good, 5)},
      {"magic", fixtures::flip(good, 0)},
      {"version 0x02", [&] { auto b = good; b[4] = 0x02; return b; }()},
      {"kdf id 0x02", [&] { auto b = good; b[22] = 0x02; return b; }()},
      {"argon2 0x10", [&] { auto b = good; b[32] = 0x10; return b; }()},
      {"v0.2 core given directly", ntv5},
  };
  for (const auto& c : cases) {
    auto r = vm::parse_vault_meta(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), ProtocolError::InvalidVaultMeta) << c.name;
  }
}

TEST_F(VaultMetaTest, ParameterRangesAreLeftToTheValidator) {
  auto m = keys.core(AadVersion::V0_1);
  // The parser accepts this memory cost and only the validator refuses it. A successful parse
  // therefore says nothing about whether the costs are acceptable, and code that goes on to derive
  // a key has to call validate_kdf_params itself. The KDF id and Argon2 version differ: the parser
  // checks those.
  m.kdf_params.memory_kib = 1024;
  auto parsed = vm::parse_vault_meta(klv1_bytes(m));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(protocol::types::validate_kdf_params(parsed->kdf_params).error(), ProtocolError::InvalidVaultMeta);
}

TEST_F(VaultMetaTest, Klv1ItemsKeyOpensOnlyUnderTheRootKeyAndId) {
  const auto m = keys.core(AadVersion::V0_1);
  auto items = vm::derive_items_key(keys.root_key, m);
  ASSERT_TRUE(items);
  EXPECT_TRUE(std::equal(items->begin(), items->end(), keys.items_key.begin()));

  auto wrong_root = keys.root_key;
  // A single flipped bit in the last byte is enough, which shows that the whole root key counts.
  wrong_root[31] ^= 0x80;
  EXPECT_EQ(vm::derive_items_key(wrong_root, m).error(), ProtocolError::AeadFailure);
  auto moved = m;
  // Nonce and wrapped key are untouched, so the failure comes from the id alone: it is bound to
  // the wrap and cannot be swapped for another.
  moved.items_key_id[3] ^= 0x01;
  EXPECT_EQ(vm::derive_items_key(keys.root_key, moved).error(), ProtocolError::AeadFailure);
  // The v0.2 subkey of the same root key is another key.
  EXPECT_EQ(v2::derive_items_key_v0_2(keys.root_key, m).error(), ProtocolError::AeadFailure);
}

TEST_F(VaultMetaTest, Klv1PasswordRewriteTouchesOnlyThePasswordSide) {
  const auto m = keys.core(AadVersion::V0_1);
  const Bytes before = klv1_bytes(m);
  const auto salt = fixtures::filled<16>(0xC1);
  const auto nonce = fixtures::filled<24>(0xD1);
  const std::string next_pw = "a new password";
  auto after_arr = vm::rewrite_vault_meta_password_side(m, keys.root_key, fixtures::sv(next_pw), salt, nonce);
  ASSERT_TRUE(after_arr);
  const Bytes after(after_arr->begin(), after_arr->end());
  // The gaps between these three ranges are the password side: salt at 33 to 48, and nonce with
  // wrapped root key at 65 to 152. The recovery salt at 49 to 64 sits between them and must not
  // move.
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 33, after.begin()));
  EXPECT_TRUE(std::equal(before.begin() + 49, before.begin() + 65, after.begin() + 49));
  EXPECT_TRUE(std::equal(before.begin() + 153, before.end(), after.begin() + 153));

  auto reparsed = vm::parse_vault_meta(after);
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(open_v0_1_password(*reparsed, fixtures::kPassword).error(), ProtocolError::AeadFailure);
  auto root = open_v0_1_password(*reparsed, next_pw);
  ASSERT_TRUE(root);
  EXPECT_TRUE(std::equal(root->begin(), root->end(), keys.root_key.begin()));
  // The opened key is a byte buffer of run-time length, while derive_items_key takes exactly 32
  // bytes, hence the explicit fixed-size span. The comparison above has already matched the buffer
  // with the 32-byte root key.
  auto items = vm::derive_items_key(std::span<const std::uint8_t, 32>(root->data(), 32), *reparsed);
  ASSERT_TRUE(items);
  EXPECT_TRUE(std::equal(items->begin(), items->end(), keys.items_key.begin()));
}

TEST_F(VaultMetaTest, RewriteRefusesParametersArgon2Refuses) {
  auto m = keys.core(AadVersion::V0_1);
  // The record is passed in memory, so the parser, which would report InvalidVaultMeta for this
  // version, has no say. The refusal comes from the key derivation and carries its own error.
  m.kdf_params.version = 0x10;
  auto r = vm::rewrite_vault_meta_password_side(m, keys.root_key, fixtures::sv(fixtures::kPassword),
                                                fixtures::filled<16>(1), fixtures::filled<24>(2));
  EXPECT_EQ(r.error(), ProtocolError::KdfFailure);
}

// ---- NTV5 ----

namespace {

vm::VaultMeta with_sections(vm::VaultMeta m, std::uint8_t flags, std::size_t roster_len) {
  // Bit 0x01 stands for a membership section without a roster, 0x02 for one with a roster and 0x10
  // for a person binding. Either of the low bits creates the section, and only 0x02 adds the
  // roster, so roster_len has no effect without it. The contents are filler rather than working
  // seals, which is enough for tests of layout.
  if (flags & 0x03) {
    vm::MembershipSection ms{fixtures::filled<24>(1), fixtures::filled<48>(2), std::nullopt};
    if (flags & 0x02) ms.roster = vm::SealedRoster{fixtures::pattern(roster_len, 3), fixtures::filled<24>(4)};
    m.membership = ms;
  }
  if (flags & 0x10) m.person_binding = vm::PersonBindingSection{fixtures::filled<24>(5), fixtures::filled<48>(6)};
  return m;
}

}  // namespace

TEST_F(VaultMetaTest, Ntv5LengthFollowsTheFlags) {
  const auto core = keys.core(AadVersion::V0_2);
  const std::size_t l = 100;
  struct Case {
    std::uint8_t flags;
    std::size_t len;
  };
  // A membership section or a person binding adds 24 + 48 = 72 bytes to the 345 of the core. A
  // roster adds another 24 bytes of nonce, 4 of length and its own l bytes: flags 0x12 give 345 +
  // 72 + 28 + l + 72 = 517 + l.
  for (const Case c : {Case{0x00, 345}, Case{0x10, 417}, Case{0x01, 417}, Case{0x11, 489}, Case{0x02, 445 + l},
                       Case{0x12, 517 + l}}) {
    const auto m = with_sections(core, c.flags, l);
    const Bytes b = v2::serialize_vault_meta_v0_2(m);
    ASSERT_EQ(b.size(), c.len) << int(c.flags);
    // The flags are not a field of the record. The serializer works them out from the sections
    // present, and this checks that it arrives at the same value.
    EXPECT_EQ(b[5], c.flags);
    auto parsed = v2::parse_vault_meta_v0_2(b);
    ASSERT_TRUE(parsed) << int(c.flags);
    EXPECT_EQ(*parsed, m) << int(c.flags);
    EXPECT_EQ(v2::serialize_vault_meta_v0_2(*parsed), b);
    // One byte more or less is never another valid shape of the same flags.
    Bytes longer = b;
    longer.push_back(0);
    EXPECT_FALSE(v2::parse_vault_meta_v0_2(longer)) << int(c.flags);
    EXPECT_FALSE(v2::parse_vault_meta_v0_2(std::span(b).first(b.size() - 1))) << int(c.flags);
  }
}

TEST_F(VaultMetaTest, Ntv5RefusesReservedAndContradictoryFlags) {
  const Bytes plain = v2::serialize_vault_meta_v0_2(keys.core(AadVersion::V0_2));
  const Bytes with_membership = v2::serialize_vault_meta_v0_2(with_sections(keys.core(AadVersion::V0_2), 0x01, 0));
  // Each value is tried on a file of 345 bytes and on one of 417, so the refusal does not hinge on
  // one particular length. 0x03 claims a membership both with and without a roster, which
  // contradicts itself.
  for (std::uint8_t f : {0x03, 0x04, 0x20, 0x80, 0x08, 0x40}) {
    Bytes b = with_membership;
    b[5] = f;
    EXPECT_FALSE(v2::parse_vault_meta_v0_2(b)) << int(f);
    b = plain;
    b[5] = f;
    EXPECT_FALSE(v2::parse_vault_meta_v0_2(b)) << int(f);
  }
  // With flags 0 the file must end at byte 345, even if the extra byte is zero.
  Bytes trailing_zero_flags = plain;
  trailing_zero_flags.push_back(0);
  EXPECT_FALSE(v2::parse_vault_meta_v0_2(trailing_zero_flags));
  Bytes klv1 = klv1_bytes(keys.core(AadVersion::V0_2));
  EXPECT_FALSE(v2::parse_vault_meta_v0_2(klv1));
}

TEST_F(VaultMetaTest, Ntv5RosterLengthBounds) {
  // NTV5 takes a roster from 1 byte up, whereas the group formats start at 56. The upper limit of
  // 65536 is the same.
  for (std::size_t l : {std::size_t{1}, std::size_t{65536}}) {
    auto b = v2::serialize_vault_meta_v0_2(with_sections(keys.core(AadVersion::V0_2), 0x02, l));
    EXPECT_TRUE(v2::parse_vault_meta_v0_2(b)) << l;
  }
  for (std::size_t l : {std::size_t{0}, std::size_t{65537}}) {
    // This serializer returns plain bytes and has no way to refuse, so it writes an empty or
    // oversized roster as asked. The bounds are enforced on reading.
    auto b = v2::serialize_vault_meta_v0_2(with_sections(keys.core(AadVersion::V0_2), 0x02, l));
    EXPECT_EQ(v2::parse_vault_meta_v0_2(b).error(), ProtocolError::InvalidVaultMeta) << l;
  }
}

TEST_F(VaultMetaTest, MembershipSealsBindTheirLabelAndVault) {
  const auto id = fixtures::vault_id();
  const auto value = fixtures::filled<16>(0x77);
  auto ms = v2::seal_membership_raw(keys.root_key, value, id.bytes, fixtures::filled<24>(9));
  ASSERT_TRUE(ms);
  EXPECT_FALSE(ms->roster.has_value());
  // Opened independently: membership subkey of the owner list, 44 bytes of
  // associated data (v0.2 prefix, length, label, id).
  const auto sub = protocol::subkey::derive_owner_subkey_v0_2(keys.root_key, protocol::subkey::OwnerPurpose::MembershipKey);
  // The associated data is put together in the order the seal used: version and label first, then
  // the vault id. Any other order or content would make the open below fail, so this fixes the
  // stored format independently of the sealing code.
  auto aad = protocol::aead::aad_begin(protocol::aead::AadVersion::V0_2, protocol::labels::AAD_MEMBERSHIP_BLOB);
  protocol::aead::aad_push_bytes(aad, id.bytes);
  ASSERT_EQ(aad.size(), 44u);
  auto opened = protocol::aead::aead_open_ctx(sub.span(), ms->nonce, ms->sealed, aad);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), value.begin()));
  // The same key from the vault list.
  const auto same = protocol::subkey::derive_subkey_v0_2(keys.root_key, protocol::subkey::VaultPurpose::MembershipKey);
  EXPECT_TRUE(std::equal(same.begin(), same.end(), sub.begin()));

  auto pb = v2::seal_person_binding_raw(keys.root_key, value, id.bytes, fixtures::filled<24>(9));
  ASSERT_TRUE(pb);
  EXPECT_NE(pb->sealed, ms->sealed);  // another label, another seal
}

TEST_F(VaultMetaTest, RosterSealBoundsAndRoundTrip) {
  const auto id = fixtures::vault_id();
  const auto nonce = fixtures::filled<24>(3);
  // Sealing adds 32 bytes, so 65504 bytes of plaintext become exactly the 65536 that the parser
  // still accepts. One byte more would produce a file that could not be read back, so the seal
  // refuses it beforehand, as it does an empty roster.
  auto max = v2::seal_membership_roster_raw(keys.root_key, fixtures::pattern(65504), id.bytes, nonce);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->sealed.size(), 65536u);
  EXPECT_EQ(v2::seal_membership_roster_raw(keys.root_key, fixtures::pattern(65505), id.bytes, nonce).error(),
            ProtocolError::InvalidVaultMeta);
  EXPECT_EQ(v2::seal_membership_roster_raw(keys.root_key, {}, id.bytes, nonce).error(),
            ProtocolError::InvalidVaultMeta);
  auto back = v2::unseal_membership_roster(keys.root_key, *max, id.bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(Bytes(back->begin(), back->end()), fixtures::pattern(65504));
  // Key, nonce and ciphertext are all correct here. Only the vault id differs, so a roster cannot
  // be carried over to another vault.
  EXPECT_EQ(v2::unseal_membership_roster(keys.root_key, *max, fixtures::vault_id(1).bytes).error(),
            ProtocolError::AeadFailure);
}

TEST_F(VaultMetaTest, Ntv5PasswordUnlockAndItemsKey) {
  const auto m = keys.core(AadVersion::V0_2);
  auto root = v2::unlock_root_key_v0_2_password(m, fixtures::sv(fixtures::kPassword), m.account_number_hash);
  ASSERT_TRUE(root);
  EXPECT_TRUE(std::equal(root->begin(), root->end(), keys.root_key.begin()));
  EXPECT_EQ(v2::unlock_root_key_v0_2_password(m, fixtures::sv(std::string("wrong")), m.account_number_hash).error(),
            ProtocolError::AeadFailure);
  // The password is right, but the account hash passed by the caller is another vault's. It takes
  // part in the unlock, and the resulting error is the same as for a wrong password.
  EXPECT_EQ(v2::unlock_root_key_v0_2_password(m, fixtures::sv(fixtures::kPassword), fixtures::vault_id(1)).error(),
            ProtocolError::AeadFailure);
  auto items = v2::derive_items_key_versioned(AadVersion::V0_2, keys.root_key, m);
  ASSERT_TRUE(items);
  EXPECT_TRUE(std::equal(items->begin(), items->end(), keys.items_key.begin()));
  // The version has to match the one the record was wrapped with. There is no fallback: a v0.2
  // record fails under V0_1, and the line below shows V0_1 opening a record made for it.
  EXPECT_EQ(v2::derive_items_key_versioned(AadVersion::V0_1, keys.root_key, m).error(), ProtocolError::AeadFailure);
  EXPECT_TRUE(v2::derive_items_key_versioned(AadVersion::V0_1, keys.root_key, keys.core(AadVersion::V0_1)));
}

TEST_F(VaultMetaTest, Ntv5PasswordRewriteKeepsSectionsAndFlags) {
  // Flags 0x12 with an 80-byte roster put both kinds of section behind the core, so a rewrite that
  // lost or moved either would show in the comparison.
  const auto m = with_sections(keys.core(AadVersion::V0_2), 0x12, 80);
  const Bytes before = v2::serialize_vault_meta_v0_2(m);
  const std::string next_pw = "next password";
  auto after = v2::rewrite_vault_meta_password_side_versioned(AadVersion::V0_2, m, keys.root_key, fixtures::sv(next_pw),
                                                              fixtures::filled<16>(0xE0), fixtures::filled<24>(0xE1));
  ASSERT_TRUE(after);
  // Only the password salt (33 to 48) and the password nonce with its wrapped key (65 to 152) may
  // differ. The unlock with the new password further down shows that they really were replaced.
  EXPECT_TRUE(within(changed_ranges(before, *after), {{33, 49}, {65, 153}}));
  auto parsed = v2::parse_vault_meta_v0_2(*after);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->membership, m.membership);
  EXPECT_EQ(parsed->person_binding, m.person_binding);
  EXPECT_TRUE(v2::unlock_root_key_v0_2_password(*parsed, fixtures::sv(next_pw), parsed->account_number_hash));

  // Without the flag the v0.1 rewrite runs and the result is a KLV1 file.
  auto v01 = v2::rewrite_vault_meta_password_side_versioned(AadVersion::V0_1, keys.core(AadVersion::V0_1), keys.root_key, fixtures::sv(next_pw),
                                                            fixtures::filled<16>(0xE0), fixtures::filled<24>(0xE1));
  ASSERT_TRUE(v01);
  EXPECT_EQ(v01->size(), 345u);
  EXPECT_TRUE(vm::parse_vault_meta(*v01));
}

TEST_F(VaultMetaTest, VersionedSerializer) {
  const auto m = with_sections(keys.core(AadVersion::V0_2), 0x01, 0);
  // The record has a membership section, but the KLV1 form has no place for it and leaves it out
  // without an error. A caller that picks V0_1 for such a record loses the section.
  EXPECT_EQ(v2::serialize_vault_meta_versioned(AadVersion::V0_1, m), klv1_bytes(m));
  EXPECT_EQ(v2::serialize_vault_meta_versioned(AadVersion::V0_2, m), v2::serialize_vault_meta_v0_2(m));
}

// ---- Dispatch ----

TEST_F(VaultMetaTest, DispatchLooksAtTheMagic) {
  struct Case {
    const char* magic;
    std::optional<v2::MetaVersion> version;
    std::uint8_t generation;
  };
  const std::vector<Case> cases = {{"KLV1", v2::MetaVersion::V0_1, 0}, {"NTV5", v2::MetaVersion::V0_2, 0},
                                   {"NTV6", v2::MetaVersion::V0_2, 1}, {"NTV7", v2::MetaVersion::V0_2, 2},
                                   {"NTV8", v2::MetaVersion::V0_2, 3}, {"NTV4", std::nullopt, 0},
                                   {"KLV5", std::nullopt, 0},           {"ntv6", std::nullopt, 0}};
  for (const auto& c : cases) {
    Bytes b = fixtures::bytes_of(c.magic);
    // Everything after the magic is filler, including the version and flags bytes. The right
    // answers therefore prove that these functions read the first four bytes only and do not vouch
    // for the rest of the file.
    b.resize(500, 0xEE);
    EXPECT_EQ(v2::meta_version_of(b), c.version) << c.magic;
    // Generation 0 covers KLV1, NTV5 and unknown magics alike. It means "no group tail", not
    // "valid file"; meta_version_of is the call that tells an unknown magic apart.
    EXPECT_EQ(v2::vault_meta_generation(b), c.generation) << c.magic;
    EXPECT_EQ(v2::has_b2b_tail(b), c.generation != 0) << c.magic;
    EXPECT_EQ(v2::meta_version_of(std::span(b).first(4)), c.version) << c.magic;
    // An unknown or too short magic also yields V0_1, so this result must not be taken as a sign
    // that the file was recognized.
    EXPECT_EQ(v2::aad_version_of_meta(b), c.version == v2::MetaVersion::V0_2 ? protocol::aead::AadVersion::V0_2
                                                                            : protocol::aead::AadVersion::V0_1)
        << c.magic;
  }
  const Bytes three = fixtures::bytes_of("NTV");
  EXPECT_FALSE(v2::meta_version_of(three));
  EXPECT_EQ(v2::aad_version_of_meta(three), protocol::aead::AadVersion::V0_1);
  EXPECT_EQ(v2::vault_meta_generation(three), 0);
  EXPECT_FALSE(v2::has_b2b_tail(three));
  EXPECT_EQ(v2::parse_vault_meta_any(three).error(), ProtocolError::InvalidVaultMeta);
}

// ---- NTV6 ----

TEST_F(VaultMetaTest, Ntv6RoundTripAndKeyChain) {
  const auto b6 = keys.shared_meta();
  auto bytes = v2::serialize_vault_meta_ntv6(b6);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 445 + b6.sealed_group_roster.size());
  EXPECT_EQ(fixtures::text_of(std::span(*bytes).first(4)), "NTV6");
  auto parsed = v2::parse_vault_meta_ntv6(*bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, b6);
  EXPECT_EQ(*v2::serialize_vault_meta_ntv6(*parsed), *bytes);

  auto group = v2::unlock_group_key_ntv6(*parsed, keys.root_key);
  ASSERT_TRUE(group);
  EXPECT_TRUE(std::equal(group->span().begin(), group->span().end(), keys.group_key.begin()));
  auto items = v2::unlock_items_key_ntv6(*parsed, *group);
  ASSERT_TRUE(items);
  EXPECT_TRUE(std::equal(items->begin(), items->end(), keys.items_key.begin()));

  auto other_epoch = *parsed;
  // The epoch is part of the associated data of the group key wrap. Changing the number alone,
  // with key and ciphertext intact, makes the open fail.
  other_epoch.group_key_epoch = 2;
  EXPECT_EQ(v2::unlock_group_key_ntv6(other_epoch, keys.root_key).error(), ProtocolError::AeadFailure);
  // The root key has the right size to pass as a group key, so nothing but the failed open reveals
  // the mix-up.
  EXPECT_EQ(v2::unlock_items_key_ntv6(*parsed, protocol::subkey::GroupKey(keys.root_key)).error(),
            ProtocolError::AeadFailure);
  // In a shared vault the root key does not open the items key directly.
  EXPECT_EQ(v2::derive_items_key_v0_2(keys.root_key, parsed->meta).error(), ProtocolError::AeadFailure);
}

TEST_F(VaultMetaTest, Ntv6ParserRefusalsWhileTheCoreStaysReadable) {
  // 56 is the smallest roster allowed, which makes this file 501 bytes long.
  const Bytes good = *v2::serialize_vault_meta_ntv6(keys.shared_meta(56));
  auto set_len = [](Bytes b, std::uint32_t l) {
    for (int i = 0; i < 4; ++i) b[441 + i] = static_cast<std::uint8_t>(l >> (24 - 8 * i));
    return b;
  };
  auto resized = [](Bytes b, std::size_t n) {
    b.resize(n, 0x33);
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The first two cases resize the file to fit the new length field, so only the bound can be the
  // reason for refusal. The one-byte cases do the opposite: they keep the field and change the
  // size. The last keeps the NTV6 magic but has no tail at all.
  const std::vector<Case> tail_faults = {
      {"roster length 55", resized(set_len(good, 55), 445 + 55)},
      {"roster length 65537", resized(set_len(good, 65537), 445 + 65537)},
      {"epoch 0", [&] { auto b = good; std::fill_n(b.begin() + 433, 8, 0); return b; }()},
      {"one byte more", resized(good, good.size() + 1)},
      {"one byte less", resized(good, good.size() - 1)},
      {"345-byte prefix", Bytes(good.begin(), good.begin() + 345)},
  };
  for (const auto& c : tail_faults) {
    EXPECT_EQ(v2::parse_vault_meta_ntv6(c.bytes).error(), ProtocolError::InvalidVaultMeta) << c.name;
    // The generic reader stops after the core, so none of these tail faults affects it. A
    // successful result from it says nothing about the group tail.
    auto core = v2::parse_vault_meta_any(c.bytes);
    ASSERT_TRUE(core) << c.name;
    EXPECT_EQ(core->items_key_id, keys.shared_meta().meta.items_key_id);
  }
  EXPECT_TRUE(v2::parse_vault_meta_ntv6(resized(set_len(good, 65536), 445 + 65536)));
  Bytes flags = good;
  // The flags byte lies inside the core, so unlike the tail faults above it stops both readers.
  // The generic reader also needs the full 345 bytes, hence the refusal of 344 below.
  flags[5] = 0x01;
  EXPECT_FALSE(v2::parse_vault_meta_ntv6(flags));
  EXPECT_FALSE(v2::parse_vault_meta_any(flags));
  EXPECT_FALSE(v2::parse_vault_meta_any(std::span(good).first(344)));
}

TEST_F(VaultMetaTest, Ntv6SerializerRefusals) {
  auto with_membership = keys.shared_meta();
  // An empty, default-built section is enough to be refused: its presence counts, not its
  // contents.
  with_membership.meta.membership = vm::MembershipSection{};
  auto zero_epoch = keys.shared_meta();
  zero_epoch.group_key_epoch = 0;
  for (const auto& b : {with_membership, zero_epoch, keys.shared_meta(55), keys.shared_meta(65537)})
    EXPECT_EQ(v2::serialize_vault_meta_ntv6(b).error(), ProtocolError::InvalidVaultMeta);
  // A person binding of the inner record is simply not written.
  auto binding = keys.shared_meta();
  binding.meta.person_binding = vm::PersonBindingSection{};
  // The comparison relies on shared_meta() returning the same record on every call.
  EXPECT_EQ(*v2::serialize_vault_meta_ntv6(binding), *v2::serialize_vault_meta_ntv6(keys.shared_meta()));
}

TEST_F(VaultMetaTest, Ntv6PasswordRewriteLeavesTheGroupTail) {
  const auto b6 = keys.shared_meta();
  const Bytes before = *v2::serialize_vault_meta_ntv6(b6);
  const std::string next_pw = "shared vault password";
  auto after = v2::rewrite_vault_meta_password_side_ntv6(b6, keys.root_key, fixtures::sv(next_pw),
                                                         fixtures::filled<16>(0xF0), fixtures::filled<24>(0xF1));
  ASSERT_TRUE(after);
  // These are the two ranges an NTV5 rewrite may touch as well. The group tail from 345 on stays
  // identical because its wrap depends on the root key and the epoch, not on the password.
  EXPECT_TRUE(within(changed_ranges(before, *after), {{33, 49}, {65, 153}}));
  auto parsed = v2::parse_vault_meta_ntv6(*after);
  ASSERT_TRUE(parsed);
  // Follows the whole chain from the new password: root key, then group key, then items key. This
  // would break if the rewrite had wrapped a different root key or disturbed the tail.
  auto root = v2::unlock_root_key_v0_2_password(parsed->meta, fixtures::sv(next_pw), parsed->meta.account_number_hash);
  ASSERT_TRUE(root);
  auto group = v2::unlock_group_key_ntv6(*parsed, root->span());
  ASSERT_TRUE(group);
  EXPECT_TRUE(v2::unlock_items_key_ntv6(*parsed, *group));
}

}  // namespace vault_meta_test
