/*
 * Checks the key derivations from the bottom up: the raw Argon2id and HKDF functions against
 * published vectors, argon2id_derive against a reference tool, and the hashes and seed expansion
 * against fixed outputs. The wrappers are then compared with argon2id_derive over a salt built
 * from a label and two 16-byte inputs, so they rest on the layers tested before them. A changed
 * label, input order or parameter encoding yields different keys and breaks a fixed value or a
 * comparison here. Apart from the one test at real cost, derivations use small memory settings to
 * stay quick.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/crypto/argon2_internal.hpp"
#include "../src/crypto/hkdf_internal.hpp"
#include "kelo/hex.hpp"
#include "protocol/account/phrase.hpp"
#include "protocol/crypto/kdf.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/crypto/types.hpp"

namespace kdf_test {

namespace kdf = protocol::kdf;
namespace types = protocol::types;
namespace labels = protocol::labels;
using protocol::ProtocolError;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
// Dereferences the decode result without a check, so it is fit only for literals known to be valid
// hex.
std::vector<std::uint8_t> unhex(std::string_view s) { return *kelo::hex::decode_lower_vec(s); }
template <class C>
std::string hex(const C& c) {
  return kelo::hex::encode_lower(std::span<const std::uint8_t>(c.data(), c.size()));
}
template <class C>
std::array<std::uint8_t, 16> first16(const C& c) {
  std::array<std::uint8_t, 16> a{};
  std::copy_n(c.begin(), 16, a.begin());
  return a;
}

// Gives sixteen consecutive byte values: seq16(0x10) is 10, 11 and so on to 1f. Starts that lie
// 0x10 apart share no byte, so swapped arguments cannot pass unnoticed.
std::array<std::uint8_t, 16> seq16(std::uint8_t from) {
  std::array<std::uint8_t, 16> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(from + i);
  return a;
}

// The lowest cost validate_kdf_params accepts.
constexpr types::KdfParams kMinParams{8192, 1, 1, 0x13};

// Fails on the first request and leaves the buffer untouched, which lets a test reach the error
// path that a working system source would not take.
struct FailingRng final : kelo_core::rng::RandomSource {
  kelo::Result<void, kelo_core::rng::OsRngError> try_fill_bytes(std::span<std::uint8_t>) override {
    return kelo::err(kelo_core::rng::OsRngError{});
  }
};

}  // namespace

TEST(KdfParams, ValidationBounds) {
  struct Case {
    types::KdfParams p;
    bool ok;
  };
  // The accepted ranges, ends included, are 8192 to 4194304 KiB of memory, 1 to 16 passes and 1 to
  // 16 lanes. Each refused row steps over a single limit by one, so a failure names the bound that
  // moved.
  const Case cases[] = {
      {{8192, 1, 1, 0x13}, true},         {{4194304, 16, 16, 0x13}, true},
      {{8191, 1, 1, 0x13}, false},        {{4194305, 1, 1, 0x13}, false},
      {{8192, 0, 1, 0x13}, false},        {{8192, 17, 1, 0x13}, false},
      {{8192, 1, 0, 0x13}, false},        {{8192, 1, 17, 0x13}, false},
      {{8192, 1, 1, 0x10}, true},  // the version is argon2id_derive's to check
  };
  for (const auto& c : cases) {
    const auto r = types::validate_kdf_params(c.p);
    EXPECT_EQ(r.has_value(), c.ok) << c.p.memory_kib << "/" << c.p.iterations << "/"
                                   << int(c.p.parallelism);
    // The error may be read only when validation failed, hence the guard; every refusal maps to
    // the same error whichever field is out of range.
    if (!r) {
      EXPECT_EQ(r.error(), ProtocolError::InvalidVaultMeta);
    }
  }
}

TEST(KdfParams, Serialization) {
  // The encoding is 11 bytes: 01, memory and passes as big-endian 32-bit numbers, then one byte
  // each for lanes and version. Here 00040000 is 262144 KiB, or 256 MiB, followed by 3 passes, 2
  // lanes and version 13 in hex.
  EXPECT_EQ(hex(types::serialize_kdf_params(types::PERSON_KDF_PARAMS)), "0100040000000000030213");
  // Distinct bytes in every position expose a swapped field or byte order. These values lie far
  // outside what validate_kdf_params accepts, so serializing does not validate.
  EXPECT_EQ(hex(types::serialize_kdf_params({0x01020304, 0xA0B0C0D0, 7, 0x10})),
            "0101020304a0b0c0d00710");
}

TEST(RootKey, RandomOrCsprng) {
  auto k1 = types::generate_root_key();
  auto k2 = types::generate_root_key();
  ASSERT_TRUE(k1.has_value() && k2.has_value());
  EXPECT_FALSE(std::equal(k1->begin(), k1->end(), k2->begin()));
  FailingRng bad;
  // The failure of the random source must surface as an error of its own, never as a key made from
  // an unfilled buffer.
  EXPECT_EQ(types::generate_root_key(bad).error(), ProtocolError::Csprng);
}

// RFC 9106 section 5.3, on the primitive the derivations are built on.
TEST(Argon2id, Rfc9106Vector) {
  // The RFC vector needs a secret and associated data, which argon2id_derive does not take, so it
  // can be checked only on the raw function. The numbers in the call are passes, memory in KiB and
  // lanes, in that order; 32 KiB is the least that 4 lanes allow.
  const std::vector<std::uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  std::array<std::uint8_t, 32> out{};
  ASSERT_TRUE(protocol::detail::argon2id_raw(password, salt, secret, ad, 3, 32, 4, out));
  EXPECT_EQ(hex(out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// Expected outputs from Debian's `argon2` command-line tool (the reference
// implementation), e.g.
//   printf 'correct horse battery staple' | argon2 kelo-test-salt16 -id -t 1 -k 8192 -p 2 -l 32 -r
TEST(Argon2id, MatchesReferenceToolWithSeveralLanes) {
  struct Case {
    const char* password;
    const char* salt;
    types::KdfParams params;
    const char* hex;
  };
  // Rows two and three each change one setting of row one, passes and then memory, so a parameter
  // that is ignored or mixed up gives a wrong key. The last two rows have a non-ASCII password,
  // which is hashed as its UTF-8 bytes.
  const Case cases[] = {
      {"correct horse battery staple", "kelo-test-salt16", {8192, 1, 2, 0x13},
       "5d3bded738b7bf1ed298ab6116518d9dbf35b69f66e8dd7aaabcdff13df0cbbe"},
      {"correct horse battery staple", "kelo-test-salt16", {8192, 2, 2, 0x13},
       "f06fa950595c2123325346875332b35a9639353f922497074efe7f30d9ffb584"},
      {"correct horse battery staple", "kelo-test-salt16", {16384, 1, 2, 0x13},
       "afae9d477f228420aa48aa4236e6988a4acbcff04d256700901381f208c0b9d3"},
      {"p\xc3\xa4ssw\xc3\xb6rd", "sixteen-byte-slt", {8192, 1, 1, 0x13},
       "8fb80a23c024c6269f532b2e5af5cd85cd2eea4cf039a07d498de1b7871a0b55"},
      {"p\xc3\xa4ssw\xc3\xb6rd", "sixteen-byte-slt", {8192, 2, 4, 0x13},
       "cd889946c56910354a5b5edb39b9b5cd81b033eb22a36de7ba9f9de68cdb50ce"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 16> salt{};
    // Copies exactly 16 characters without the terminator, so a salt literal in the table must be
    // at least that long or the copy reads past its end.
    std::copy_n(c.salt, 16, salt.begin());
    auto key = kdf::argon2id_derive(bytes(c.password), salt, c.params);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(hex(*key), c.hex) << c.password << " p=" << int(c.params.parallelism);
  }
}

// The one real-cost derivation: the person parameters (256 MiB, 3 passes,
// 2 lanes), checked against the reference tool.
TEST(Argon2id, PersonParametersAtRealCost) {
  std::array<std::uint8_t, 16> salt{};
  std::copy_n("kelo-test-salt16", 16, salt.begin());
  // Uses the shared constant rather than its numbers, so altering the person parameters changes
  // this key as well as the serialized form checked earlier. Keys already derived from the old
  // parameters would no longer be reproduced.
  auto key = kdf::argon2id_derive(bytes("correct horse battery staple"), salt,
                                  types::PERSON_KDF_PARAMS);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(hex(*key), "18cad62a1bba463d65dc269f2ec36b09d460818f90171195fb24717b694fe754");
}

TEST(Argon2id, RefusedParameters) {
  const auto salt = seq16(0);
  // Argon2 needs 8 KiB per lane: one lane needs 8, so 7 fails, and four lanes need 32, so 31
  // fails. Every refusal comes back as KdfFailure, not as the error that validate_kdf_params
  // gives.
  const types::KdfParams bad[] = {
      {8192, 1, 1, 0x10},  // accepted by validate_kdf_params, refused here
      {8192, 1, 0, 0x13},
      {8192, 0, 1, 0x13},
      {7, 1, 1, 0x13},
      {31, 1, 4, 0x13},  // below 8 x lanes
  };
  for (const auto& p : bad) {
    auto r = kdf::argon2id_derive(bytes("pw"), salt, p);
    ASSERT_FALSE(r.has_value()) << p.memory_kib;
    EXPECT_EQ(r.error(), ProtocolError::KdfFailure);
  }
  // An empty password at exactly 8 x 4 = 32 KiB is accepted. That is far under the 8192 KiB floor
  // of validate_kdf_params, so argon2id_derive does not apply that floor, and a caller that wants
  // it has to validate first.
  EXPECT_TRUE(kdf::argon2id_derive({}, salt, {32, 1, 4, 0x13}).has_value());
}

// RFC 5869 test cases 1 and 3 (SHA-256).
TEST(Hkdf, Rfc5869Vectors) {
  const std::vector<std::uint8_t> ikm(22, 0x0b);
  // The size of the output buffer sets how much is derived. 42 bytes take two SHA-256 blocks, with
  // the second cut to 10 bytes, so both chaining and truncation are exercised.
  std::vector<std::uint8_t> okm(42);
  ASSERT_TRUE(protocol::detail::hkdf_sha256(unhex("000102030405060708090a0b0c"), ikm,
                                            unhex("f0f1f2f3f4f5f6f7f8f9"), okm));
  EXPECT_EQ(hex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Overwrites okm with the output for no salt and no info. The zero-salt comparison below relies
  // on that content, so this call has to stay the last one to write the buffer.
  ASSERT_TRUE(protocol::detail::hkdf_sha256({}, ikm, {}, okm));
  EXPECT_EQ(hex(okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // No salt and a salt of 32 zero bytes are the same extraction.
  std::vector<std::uint8_t> zero_salted(42);
  // HMAC pads a short key with zeros to its block size, which is why an absent salt and 32 zero
  // bytes lead to the same output.
  protocol::detail::hkdf_sha256_zero_salt(ikm, {}, zero_salted);
  EXPECT_EQ(zero_salted, okm);
}

// Expected values computed with Python's hashlib/hmac from the frozen labels.
TEST(KdfHashes, SaltsAndIds) {
  const auto a = seq16(0x00), b = seq16(0x10);
  EXPECT_EQ(hex(kdf::build_salt(labels::SALT_PASSWORD_V0_1, a, b)), "3f47d57cda90f73b82c4abc88b311a6d");
  // Swapping the two inputs must change the salt: the order is part of the derivation, and callers
  // have to keep it.
  EXPECT_NE(kdf::build_salt(labels::SALT_PASSWORD_V0_1, a, b),
            kdf::build_salt(labels::SALT_PASSWORD_V0_1, b, a));
  EXPECT_EQ(hex(kdf::person_id_hash(bytes("person secret"))), "833bbac1d53dea1339713cd4b65b1a95");
  EXPECT_EQ(kdf::person_id_hash(bytes("person secret")), kdf::person_id_hash(bytes("person secret")));
  EXPECT_EQ(hex(kdf::person_profile_id(a, b)), "b99427787b573b02a90f14878a49cf84");
  EXPECT_NE(kdf::person_profile_id(a, b), kdf::person_profile_id(b, a));
}

TEST(KdfHashes, IdentitySeedExpansionAndProfileGate) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i);
  // One 32-byte seed expands into three separate seeds: 64 bytes for ML-KEM-768 and 32 each for
  // Ed25519 and ML-DSA-65. If any of these values changed, a person would get a different identity
  // from the same secret.
  const auto s = kdf::expand_person_identity_key_seeds(seed);
  EXPECT_EQ(hex(s.ml_kem_768),
            "df3f2b71a39179fb89b40c94e5338d66eec4247560ac0cd7ab70674658fb8b8f"
            "95441aa96e54b86d8da1d587601d1e89f5953594bbe42ac2aaa523cda7583204");
  EXPECT_EQ(hex(s.ed25519), "ed109729fb3a53ae1ab31d1ca8cf9448104cc7bf5c6c2d0130eb85efaa71593f");
  EXPECT_EQ(hex(s.ml_dsa_65), "646ae482d29dfcaf3c80e5fa1372d232712fb42b6fcccdda2e71ea519f687042");
  // The seed array merely serves as handy input for the gate here; the key depends on it and on
  // the 16-byte second argument.
  EXPECT_EQ(hex(kdf::derive_person_vault_profile_key_from_gate(seed, seq16(0x10))),
            "a5caed7214456090e5f199598f4d71ecb2867301eb50992865bdb309da5d1c72");
}

// Each wrapper is argon2id_derive over build_salt with its own label and
// inputs; a table pins which label and which inputs each one uses.
TEST(KdfWrappers, EachUsesItsOwnLabelAndInputs) {
  const types::AccountNumberHash vault{seq16(0x40)};
  // Vault bytes run from 0x40 and these from 0x50, so a wrapper that passed them in the wrong
  // order would miss the expected key.
  const auto s1 = seq16(0x50);
  // Wrappers that take no vault still need a second salt input, and sixteen zero bytes fill that
  // place.
  const std::array<std::uint8_t, 16> zero{};
  const auto secret = bytes("secret material");
  using Fn = std::function<kdf::KdfResult()>;
  // Ties each call to the label and the two salt inputs it should use, in order. A new wrapper
  // needs a row here, or neither its label nor its separation from the others is tested.
  struct Case {
    const char* name;
    Fn fn;
    std::string_view label;
    std::array<std::uint8_t, 16> first, second;
  };
  const Case cases[] = {
      {"password", [&] { return kdf::derive_password_wrap_key(secret, vault, s1, kMinParams); },
       labels::SALT_PASSWORD_V0_1, vault.bytes, s1},
      {"password v0.2", [&] { return kdf::derive_password_wrap_key_v0_2(secret, vault, s1, kMinParams); },
       labels::SALT_PASSWORD_V0_2, vault.bytes, s1},
      {"recovery", [&] { return kdf::derive_recovery_wrap_key_from_normalized(secret, vault, s1, kMinParams); },
       labels::SALT_RECOVERY_V0_1, vault.bytes, s1},
      {"recovery v0.2",
       [&] { return kdf::derive_recovery_wrap_key_from_normalized_v0_2(secret, vault, s1, kMinParams); },
       labels::SALT_RECOVERY_V0_2, vault.bytes, s1},
      {"pin", [&] { return kdf::derive_quick_unlock_pin_wrap_key(secret, vault.bytes, s1, kMinParams); },
       labels::SALT_QUICK_UNLOCK_PIN, vault.bytes, s1},
      {"identity", [&] { return kdf::derive_person_identity_seed(secret, s1, kMinParams); },
       labels::SALT_PERSON_IDENTITY, s1, zero},
      {"server auth", [&] { return kdf::derive_person_server_auth_key(secret, s1, kMinParams); },
       labels::SALT_PERSON_SERVER_AUTH, s1, zero},
      {"vault profile", [&] { return kdf::derive_person_vault_profile_key(secret, s1, kMinParams); },
       labels::SALT_PERSON_VAULT_PROFILE, s1, zero},
      {"member unlock",
       [&] { return kdf::derive_person_vault_member_unlock_key(secret, vault.bytes, s1, kMinParams); },
       labels::SALT_PERSON_MEMBER_UNLOCK, vault.bytes, s1},
      {"keypair wrap",
       [&] { return kdf::derive_person_keypair_wrap_key_from_normalized(secret, vault.bytes, s1, kMinParams); },
       labels::SALT_PERSON_KEYPAIR_WRAP, vault.bytes, s1},
  };
  std::vector<std::string> seen;
  for (const auto& c : cases) {
    auto got = c.fn();
    ASSERT_TRUE(got.has_value()) << c.name;
    // Rebuilds the expected key from the lower layers instead of a stored constant, so this test
    // pins the wiring while the fixed vectors above pin the arithmetic.
    auto want = kdf::argon2id_derive(secret, kdf::build_salt(c.label, c.first, c.second), kMinParams);
    EXPECT_EQ(hex(*got), hex(*want)) << c.name;
    seen.push_back(hex(*got));
  }
  // Sorting comes first because std::unique detects only neighbouring duplicates. The rows share
  // one secret, and most share the same vault and salt too, so the label alone keeps those keys
  // apart: a label reused by two of them would show up here as a repeated key.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "two wrappers share a key";

  // The wrappers refuse what argon2id_derive refuses.
  EXPECT_EQ(kdf::derive_password_wrap_key(secret, vault, s1, {8192, 1, 1, 0x10}).error(),
            ProtocolError::KdfFailure);
}

TEST(KdfWrappers, RecoveryFromPhraseJoinsItFirst) {
  // A fixed entropy gives the same phrase in every run; the single non-zero byte is enough, since
  // only the agreement of the two routes matters.
  std::array<std::uint8_t, 32> entropy{};
  entropy[0] = 0x7f;
  const auto phrase = protocol::phrase::RecoveryPhrase::from_entropy(entropy);
  const types::AccountNumberHash vault{seq16(0x40)};
  const auto salt = seq16(0x50);
  const auto joined = phrase.join_normalized();
  // The phrase overload has to equal joining the words first and deriving from the normalized
  // bytes. Otherwise a vault wrapped through one entry point could not be opened through the
  // other.
  auto a = kdf::derive_recovery_wrap_key_v0_2(phrase, vault, salt, kMinParams);
  auto b = kdf::derive_recovery_wrap_key_from_normalized_v0_2(joined.bytes(), vault, salt, kMinParams);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(hex(*a), hex(*b));
}

}  // namespace kdf_test
