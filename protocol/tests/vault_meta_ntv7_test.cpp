// NTV7 (person-wrapped) and NTV8 (password-only) shared-vault metadata.
#include <gtest/gtest.h>

#include "identity_rng.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"
#include "protocol/vault/vault_meta_ntv8.hpp"

namespace vault_meta_ntv7_test {

namespace {

using namespace protocol::vault_meta_ntv7;
using protocol::vault_meta_ntv8::parse_vault_meta_ntv8;
using protocol::vault_meta_ntv8::PasswordOnlyVaultMeta;
using protocol::vault_meta_ntv8::rewrite_vault_meta_password_side_ntv8;
using protocol::vault_meta_ntv8::serialize_vault_meta_ntv8;
namespace v02 = protocol::vault_meta_v0_2;
using protocol::person_key::PersonKeyPair;

template <std::size_t N>
std::array<std::uint8_t, N> fill(std::uint8_t v) {
  std::array<std::uint8_t, N> a{};
  a.fill(v);
  return a;
}
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Fixed seeds and a function-local static give one key pair for the whole run. The fingerprint
// that goes into the associated data when the vault is sealed is therefore the same one used when
// a test opens it. The pair is built on first use and shared by reference.
const PersonKeyPair& owner() {
  static const PersonKeyPair p = PersonKeyPair::generate_raw(fill<64>(1), fill<32>(2), fill<32>(3));
  return p;
}
const PersonKeyPair& stranger() {
  static const PersonKeyPair p = PersonKeyPair::generate_raw(fill<64>(4), fill<32>(5), fill<32>(6));
  return p;
}

// A complete shared vault: real root, group and items keys, a password side
// set by the rewrite itself, and the root key sealed to the owner.
struct Vault {
  // Each key has its own fill byte, so returning the wrong one of the three fails a comparison by
  // value.
  std::array<std::uint8_t, 32> root = fill<32>(0xA1), group = fill<32>(0xA2), items = fill<32>(0xA3);
  protocol::types::AccountNumberHash anh{fill<16>(0x61)};
  std::array<std::uint8_t, 16> items_key_id = fill<16>(0x62);
  std::vector<std::uint8_t> password = bytes_of("correct horse");
  PasswordOnlyVaultMeta ntv8;
  PersonWrappedVaultMeta ntv7;
  std::vector<std::uint8_t> ntv8_bytes, ntv7_bytes;

  // The keys are wrapped from the inside out: items key under a subkey of the group key, group key
  // under a subkey of the root key, then the root key under the password and, for NTV7, to the
  // owner. The NTV8 record has to be finished first because the NTV7 record copies its core and
  // tail from it.
  explicit Vault(std::size_t roster_len = 100) {
    PasswordOnlyVaultMeta m;
    m.meta.account_number_hash = anh;
    m.meta.kdf_params = {8, 1, 1, 0x13};
    m.meta.items_key_id = items_key_id;
    m.meta.items_key_nonce = fill<24>(0x63);
    const auto items_sub = protocol::subkey::derive_group_subkey_v0_2(protocol::subkey::GroupKey(group),
                                                                      protocol::subkey::GroupPurpose::ItemsKeyWrap);
    // The id in the associated data must be the one stored in the record. An opener rebuilds this
    // data from the record, so a different id would make the wrap unopenable.
    auto wi = protocol::aead::aead_seal_ctx(items_sub.span(), m.meta.items_key_nonce, items,
                                            protocol::aead::aad_vault_items_key_wrap_v0_2(items_key_id));
    std::copy(wi->begin(), wi->end(), m.meta.wrapped_items_key.begin());
    m.group_key_epoch = 3;
    m.group_key_nonce = fill<24>(0x64);
    const auto group_sub =
        protocol::subkey::derive_owner_subkey_v0_2(root, protocol::subkey::OwnerPurpose::GroupKeyWrap);
    // The 3 here has to equal group_key_epoch set above. The epoch is part of the associated data,
    // so changing one without the other leaves a group key that cannot be opened.
    auto wg = protocol::aead::aead_seal_ctx(group_sub.span(), m.group_key_nonce, group,
                                            protocol::aead::aad_vault_group_key_wrap_v0_2(anh, 3));
    std::copy(wg->begin(), wg->end(), m.wrapped_group_key.begin());
    m.sealed_group_roster.assign(roster_len, 0x5E);

    // The password fields of m are still unset at this point. The rewrite derives and fills them
    // from the root key, password, salt and nonce, then returns the whole serialized file. Parsing
    // that file back yields the complete record that the NTV7 half copies.
    ntv8_bytes = *rewrite_vault_meta_password_side_ntv8(m, root, password, fill<16>(0x65), fill<24>(0x66));
    ntv8 = *parse_vault_meta_ntv8(ntv8_bytes);

    identity_test::SeqRng rng;
    const auto aad = aad_person_wrapped_root_key(owner().fingerprint(), items_key_id);
    ntv7.sealed_group_roster = ntv8.sealed_group_roster;
    ntv7.meta = ntv8.meta;
    ntv7.group_key_nonce = ntv8.group_key_nonce;
    ntv7.wrapped_group_key = ntv8.wrapped_group_key;
    ntv7.group_key_epoch = ntv8.group_key_epoch;
    // What gets sealed is the root key itself, the same 32 bytes that the password side wraps.
    // Either way of unlocking thus leads to the same group and items keys.
    ntv7.person_wrapped_root_key = *owner().public_half().seal_to_member_with_aad(root, aad, rng);
    ntv7_bytes = *serialize_vault_meta_ntv7(ntv7);
  }
};

// One vault serves all the tests here, built on the first call. It is const, so a test that needs
// a damaged file or record alters a copy.
const Vault& vault() {
  static const Vault v;
  return v;
}

std::vector<std::uint8_t> with_roster_len(std::vector<std::uint8_t> b, std::uint32_t l) {
  // The length is a big-endian 32-bit number at bytes 441 to 444: 65536 becomes 00 01 00 00 and 55
  // becomes 00 00 00 37. Only the field changes, so a caller that wants a consistent file must
  // also resize it.
  for (int i = 0; i < 4; ++i) b[441 + i] = static_cast<std::uint8_t>(l >> (24 - 8 * i));
  return b;
}

// ---- Layout -----------------------------------------------------------------

TEST(VaultMetaNtv8, LengthIsExactly445PlusRosterLength) {
  const auto& v = vault();
  // The fixture's roster is 100 bytes long, and 445 + 100 = 545.
  ASSERT_EQ(v.ntv8_bytes.size(), 545u);
  EXPECT_EQ(std::string(v.ntv8_bytes.begin(), v.ntv8_bytes.begin() + 4), "NTV8");
  EXPECT_EQ(v.ntv8_bytes[4], 0x02);
  EXPECT_EQ(v.ntv8_bytes[5], 0x00);
  EXPECT_EQ(*serialize_vault_meta_ntv8(*parse_vault_meta_ntv8(v.ntv8_bytes)), v.ntv8_bytes);

  auto longer = v.ntv8_bytes;
  longer.push_back(0);
  auto shorter = v.ntv8_bytes;
  shorter.pop_back();
  EXPECT_FALSE(parse_vault_meta_ntv8(longer));
  EXPECT_FALSE(parse_vault_meta_ntv8(shorter));

  const auto prefix = std::vector<std::uint8_t>(v.ntv8_bytes.begin(), v.ntv8_bytes.begin() + 445);
  // Length field and actual size are changed together, so the file is consistent each time and
  // only the bounds decide. 56 and 65536 are the smallest and largest accepted lengths; 55 and
  // 65537 lie one step outside.
  for (std::uint32_t l : {55u, 56u, 65536u, 65537u}) {
    auto b = with_roster_len(prefix, l);
    b.resize(445 + l, 0x5E);
    auto r = parse_vault_meta_ntv8(b);
    EXPECT_EQ(r.has_value(), l == 56 || l == 65536) << l;
    if (!r) {
      EXPECT_EQ(r.error(), protocol::ProtocolError::InvalidVaultMeta);
    }
  }
}

TEST(VaultMetaNtv7, LengthIsExactly1653PlusRosterLengthAndRoundTrips) {
  const auto& v = vault();
  ASSERT_EQ(v.ntv7_bytes.size(), 1753u);
  EXPECT_EQ(std::string(v.ntv7_bytes.begin(), v.ntv7_bytes.begin() + 4), "NTV7");
  // The first 445 + L bytes are the NTV8 file but for the magic.
  EXPECT_TRUE(std::equal(v.ntv8_bytes.begin() + 4, v.ntv8_bytes.end(), v.ntv7_bytes.begin() + 4));
  const auto& pw = v.ntv7.person_wrapped_root_key;
  // The sealed root key starts where the roster ends, at 445 + 100 = 545: 1088 bytes of KEM
  // ciphertext, 32 of ephemeral key from 1633, 24 of nonce from 1665 and 64 of sealed key from
  // 1689 up to 1753. That is 1208 bytes, which added to 445 gives the fixed part of 1653.
  EXPECT_TRUE(std::equal(pw.kem_ct.begin(), pw.kem_ct.end(), v.ntv7_bytes.begin() + 545));
  EXPECT_TRUE(std::equal(pw.ephemeral_pk.begin(), pw.ephemeral_pk.end(), v.ntv7_bytes.begin() + 1633));
  EXPECT_TRUE(std::equal(pw.nonce.begin(), pw.nonce.end(), v.ntv7_bytes.begin() + 1665));
  EXPECT_TRUE(std::equal(pw.sealed.begin(), pw.sealed.end(), v.ntv7_bytes.begin() + 1689));

  auto parsed = parse_vault_meta_ntv7(v.ntv7_bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, v.ntv7);
  EXPECT_EQ(*serialize_vault_meta_ntv7(*parsed), v.ntv7_bytes);

  // The roster length still says 100 in both variants, so 1752 and 1754 bytes disagree with the
  // expected 1753. The sum is done in signed arithmetic because delta can be negative.
  for (long delta : {-1L, 1L}) {
    auto b = v.ntv7_bytes;
    b.resize(static_cast<std::size_t>(static_cast<long>(b.size()) + delta));
    EXPECT_EQ(parse_vault_meta_ntv7(b).error(), protocol::ProtocolError::InvalidVaultMeta) << delta;
  }
}

TEST(VaultMetaNtv7, HeaderRecoverySideAndEpochRefusals) {
  const auto& v = vault();
  // Each case overwrites one byte of an otherwise valid file. The recovery fields are tested at
  // their first and last byte, which pins their extent: salt 49 to 64, nonce 153 to 176, wrap 177
  // to 240. A shared vault must have zeros there.
  struct Case {
    const char* name;
    std::size_t off;
    std::uint8_t value;
  } cases[] = {
      {"magic", 3, '6'},         {"version byte", 4, 0x01},   {"flags byte", 5, 0x01},
      {"KDF id", 22, 0x02},      {"recovery salt first", 49, 1}, {"recovery salt last", 64, 1},
      {"recovery nonce first", 153, 1}, {"recovery nonce last", 176, 1}, {"recovery wrap first", 177, 1},
      {"recovery wrap last", 240, 1},
  };
  for (const auto& c : cases) {
    for (const auto* file : {&v.ntv7_bytes, &v.ntv8_bytes}) {
      auto b = *file;
      b[c.off] = c.value;
      const bool is7 = file == &v.ntv7_bytes;
      // An accepted file is mapped to InvalidPassword, which differs from the expected error, so
      // the check fails cleanly instead of asking a successful result for its error. The lambda is
      // generic because the two parsers return different types.
      auto error_of = [](const auto& r) { return r ? protocol::ProtocolError::InvalidPassword : r.error(); };
      const auto error = is7 ? error_of(parse_vault_meta_ntv7(b)) : error_of(parse_vault_meta_ntv8(b));
      EXPECT_EQ(error, protocol::ProtocolError::InvalidVaultMeta) << c.name << (is7 ? " ntv7" : " ntv8");
      // The generic reader only looks at the core, and the recovery side is
      // not its business.
      if (c.off >= 49 && c.off <= 240) {
        auto core = v02::parse_vault_meta_any(b);
        ASSERT_TRUE(core.has_value()) << c.name;
        EXPECT_EQ(core->items_key_id, v.items_key_id);
      }
    }
  }
  auto epoch0 = v.ntv8_bytes;
  // The epoch takes the eight bytes 433 to 440, directly before the roster length. Zero is
  // refused, so a stored epoch is at least 1.
  std::fill(epoch0.begin() + 433, epoch0.begin() + 441, 0);
  EXPECT_FALSE(parse_vault_meta_ntv8(epoch0));
}

TEST(VaultMetaNtv7, SerializersRefuseRecordsTheFormatCannotHold) {
  const auto& v = vault();
  // Each mutation breaks one rule in a fresh copy of a valid record. The serializers enforce the
  // same limits as the parsers, so a record that could not be read back is not written.
  struct Case {
    const char* name;
    void (*mutate)(PersonWrappedVaultMeta&);
  } cases[] = {
      {"membership section", [](PersonWrappedVaultMeta& m) { m.meta.membership.emplace(); }},
      {"recovery salt set", [](PersonWrappedVaultMeta& m) { m.meta.recovery_salt[0] = 1; }},
      {"recovery wrap set", [](PersonWrappedVaultMeta& m) { m.meta.recovery_wrapped_root_key[63] = 1; }},
      {"epoch 0", [](PersonWrappedVaultMeta& m) { m.group_key_epoch = 0; }},
      {"roster of 55", [](PersonWrappedVaultMeta& m) { m.sealed_group_roster.resize(55); }},
      {"roster of 65537", [](PersonWrappedVaultMeta& m) { m.sealed_group_roster.resize(65537); }},
      {"sealed root key of 63", [](PersonWrappedVaultMeta& m) { m.person_wrapped_root_key.sealed.pop_back(); }},
  };
  for (const auto& c : cases) {
    PersonWrappedVaultMeta m = v.ntv7;
    c.mutate(m);
    EXPECT_EQ(serialize_vault_meta_ntv7(m).error(), protocol::ProtocolError::InvalidVaultMeta) << c.name;
    // The last case damages only the person-wrapped key, which an NTV8 record does not have, so
    // its NTV8 form would still be valid. The skip goes by the case name: another case whose name
    // starts with "sealed" would also lose its NTV8 check.
    if (std::string_view(c.name).starts_with("sealed")) continue;
    PasswordOnlyVaultMeta p{m.sealed_group_roster, m.meta, m.group_key_nonce, m.wrapped_group_key,
                            m.group_key_epoch};
    EXPECT_EQ(serialize_vault_meta_ntv8(p).error(), protocol::ProtocolError::InvalidVaultMeta) << c.name;
  }
}

TEST(VaultMetaNtv7, GroupTailOfEveryGenerationReadsAlike) {
  const auto& v = vault();
  // The same tail is written as NTV6, so all three formats carry identical group data and must
  // parse to equal records. The sealed root key at the end of NTV7 is not part of that shared
  // view.
  const auto ntv6 = *v02::serialize_vault_meta_ntv6(v.ntv8.as_ntv6_tail());
  const auto from6 = parse_b2b_tail_any(ntv6);
  const auto from7 = parse_b2b_tail_any(v.ntv7_bytes);
  const auto from8 = parse_b2b_tail_any(v.ntv8_bytes);
  ASSERT_TRUE(from6 && from7 && from8);
  EXPECT_EQ(*from6, *from7);
  EXPECT_EQ(*from6, *from8);
  EXPECT_EQ(*from7, v.ntv7.as_ntv6_tail());

  // Cut to 345 bytes and renamed, this is a core with no group tail. The other two inputs are too
  // short to hold a magic, and long enough but without a known one.
  auto ntv5 = v.ntv8_bytes;
  ntv5.resize(345);
  ntv5[3] = '5';
  for (const auto& b : {ntv5, std::vector<std::uint8_t>{'N', 'T', 'V'}, std::vector<std::uint8_t>(345, 0)})
    EXPECT_EQ(parse_b2b_tail_any(b).error(), protocol::ProtocolError::InvalidVaultMeta);
}

// ---- Keys -------------------------------------------------------------------

TEST(VaultMetaNtv7, PersonUnlockOpensRootGroupAndItemsKeys) {
  const auto& v = vault();
  const auto parsed = *parse_vault_meta_ntv7(v.ntv7_bytes);
  // No password is involved: the owner's key opens the root key, the root key opens the group key,
  // and the group key opens the items key. Each step needs the result of the one before.
  auto root = open_person_wrapped_root_key(owner(), parsed.person_wrapped_root_key, parsed.meta.items_key_id);
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(std::equal(root->begin(), root->end(), v.root.begin()));
  const auto tail = parsed.as_ntv6_tail();
  auto group = v02::unlock_group_key_ntv6(tail, root->span());
  ASSERT_TRUE(group.has_value());
  auto items = v02::unlock_items_key_ntv6(tail, *group);
  ASSERT_TRUE(items.has_value());
  EXPECT_TRUE(std::equal(items->begin(), items->end(), v.items.begin()));
}

TEST(VaultMetaNtv7, PersonWrappedRootKeyOpensOnlyForTheOwnerAndContext) {
  const auto& v = vault();
  const auto& pw = v.ntv7.person_wrapped_root_key;
  // Opens a changed copy with the right owner and the right id, so a failure can only come from
  // the mutation.
  auto altered = [&](auto mutate) {
    auto w = pw;
    mutate(w);
    return open_person_wrapped_root_key(owner(), w, v.items_key_id);
  };
  using W = protocol::person_key::PersonWrappedKey;
  const auto aead_failure = protocol::ProtocolError::AeadFailure;
  // Wrong context, wrong person and damaged bytes all give the same AeadFailure, so a caller
  // cannot tell from the error which of them applied.
  EXPECT_EQ(open_person_wrapped_root_key(owner(), pw, fill<16>(0x00)).error(), aead_failure);
  EXPECT_EQ(open_person_wrapped_root_key(stranger(), pw, v.items_key_id).error(), aead_failure);
  EXPECT_EQ(altered([](W& w) { w.sealed[10] ^= 1; }).error(), aead_failure);
  EXPECT_EQ(altered([](W& w) { w.kem_ct[0] ^= 1; }).error(), aead_failure);
  EXPECT_EQ(altered([](W& w) { w.ephemeral_pk = fill<32>(0); }).error(), aead_failure);  // small order

  // A value sealed the same way but not 32 bytes long.
  identity_test::SeqRng rng;
  const auto aad = aad_person_wrapped_root_key(owner().fingerprint(), v.items_key_id);
  ASSERT_EQ(aad.size(), 81u);
  // The seal is authentic here, so decryption alone would not reject it. The opener must also
  // check that the plaintext is 32 bytes long.
  const std::vector<std::uint8_t> thirty_one(31, 7);
  auto odd = owner().public_half().seal_to_member_with_aad(thirty_one, aad, rng);
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(open_person_wrapped_root_key(owner(), *odd, v.items_key_id).error(), aead_failure);
}

TEST(VaultMetaNtv7, PasswordRewriteKeepsEverythingAfterTheCore) {
  const auto& v = vault();
  const auto new_password = bytes_of("battery staple");
  for (bool seven : {true, false}) {
    const auto& before = seven ? v.ntv7_bytes : v.ntv8_bytes;
    auto after = seven ? rewrite_vault_meta_password_side_ntv7(v.ntv7, v.root, new_password, fill<16>(0x71),
                                                               fill<24>(0x72))
                       : rewrite_vault_meta_password_side_ntv8(v.ntv8, v.root, new_password, fill<16>(0x71),
                                                               fill<24>(0x72));
    ASSERT_TRUE(after.has_value());
    ASSERT_EQ(after->size(), before.size());
    // Three ranges must stay put: header, account hash and KDF parameters (0 to 32), recovery side
    // and items key (153 to 344), and everything from 345 on, which for NTV7 includes the sealed
    // root key.
    EXPECT_TRUE(std::equal(before.begin() + 345, before.end(), after->begin() + 345)) << seven;
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 33, after->begin())) << seven;
    EXPECT_TRUE(std::equal(before.begin() + 153, before.begin() + 345, after->begin() + 153)) << seven;

    const auto core = *v02::parse_vault_meta_any(*after);
    EXPECT_FALSE(v02::unlock_root_key_v0_2_password(core, v.password, v.anh));
    auto root = v02::unlock_root_key_v0_2_password(core, new_password, v.anh);
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE(std::equal(root->begin(), root->end(), v.root.begin()));
    // The person's seal survives a password change because it depends on the root key, the owner's
    // fingerprint and the items key id, and the rewrite alters none of them.
    if (seven) {
      const auto parsed = *parse_vault_meta_ntv7(*after);
      auto via_person =
          open_person_wrapped_root_key(owner(), parsed.person_wrapped_root_key, parsed.meta.items_key_id);
      ASSERT_TRUE(via_person.has_value());
      EXPECT_TRUE(std::equal(via_person->begin(), via_person->end(), v.root.begin()));
    } else {
      EXPECT_TRUE(parse_vault_meta_ntv8(*after).has_value());
    }
  }
}

}  // namespace

}  // namespace vault_meta_ntv7_test
