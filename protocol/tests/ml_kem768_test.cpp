/*
 * Checks the key encapsulation code against stored vectors and against an external oracle script,
 * always from fixed seeds so that a run can be repeated. Keys come from a seed, encapsulation
 * takes an explicit 32-byte message in place of fresh randomness, and decapsulation must return
 * the same secret. The stored rows cover exact outputs, altered ciphertexts and malformed keys.
 * The two oracle tests collect their own results first, send one JSON request, and then compare
 * the replies by position, so requests and expectations must be pushed in the same order.
 */
#include "protocol/pq/ml_kem768.hpp"

#include <gtest/gtest.h>

#include "pq_test_support.hpp"
#include "testkit/oracle.hpp"

namespace ml_kem768_test {

namespace kem = protocol::pq::ml_kem768;
using pq_test::bytes;
using pq_test::fixed;
using pq_test::hex;
using pq_test::sha256_hex;
using pq_test::vectors;

namespace {

// The pair depends on nothing but the row's seed, which is why the hashes of both keys can be
// stored beside it.
kem::KeyPair keypair_from(const nlohmann::json& row) {
  const auto seed = fixed<kem::kSeedBytes>(row["seed"]);
  return kem::keygen_internal(seed);
}

}  // namespace

TEST(MlKem768, MatchesReferenceVectors) {
  for (const auto& row : vectors()["kem"]) {
    SCOPED_TRACE(row["seed"].get<std::string>());
    const auto kp = keypair_from(row);
    EXPECT_EQ(sha256_hex(kp.ek), row["ek_sha256"]);
    EXPECT_EQ(sha256_hex(kp.dk.span()), row["dk_sha256"]);
    if (row.contains("ek")) {
      EXPECT_EQ(hex(kp.ek), row["ek"]);
    }

    // The stored message replaces randomness here, so the ciphertext and the secret can be
    // compared exactly.
    const auto m = fixed<32>(row["m"]);
    const auto enc = kem::encaps_internal(kp.ek, m);
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(sha256_hex(enc->ciphertext), row["ct_sha256"]);
    EXPECT_EQ(hex(enc->shared_secret.span()), row["shared_secret"]);
    if (row.contains("ct")) {
      EXPECT_EQ(hex(enc->ciphertext), row["ct"]);
    }

    EXPECT_EQ(hex(kem::decaps(kp.dk, enc->ciphertext).span()), row["shared_secret"]);

    // An altered ciphertext gives the same implicit-rejection key as the
    // reference, not the real one.
    auto forged = enc->ciphertext;
    // The row supplies both position and mask because its expected rejection secret belongs to
    // this one altered ciphertext.
    forged[row["forged_byte"].get<std::size_t>()] ^= row["forged_mask"].get<std::uint8_t>();
    // Decapsulation reports no error for a bad ciphertext: it still returns a secret, so only its
    // value can show the rejection.
    const auto rejected = kem::decaps(kp.dk, forged);
    EXPECT_EQ(hex(rejected.span()), row["forged_shared_secret"]);
    EXPECT_NE(hex(rejected.span()), row["shared_secret"]);
  }
}

TEST(MlKem768, RefusesKeysWithCoefficientsOutOfRange) {
  const auto good = keypair_from(vectors()["kem"][0]);
  EXPECT_TRUE(kem::encapsulation_key_valid(good.ek));
  // Any message would do, since the refusal must come from the key alone.
  const std::array<std::uint8_t, 32> m{};
  for (const auto& row : vectors()["bad_ek"]) {
    SCOPED_TRACE(row["value"].get<int>());
    ASSERT_TRUE(row["refused"].get<bool>());  // the reference refuses it too
    const auto ek = fixed<kem::kEncapsulationKeyBytes>(row["ek"]);
    EXPECT_FALSE(kem::encapsulation_key_valid(ek));
    EXPECT_FALSE(kem::encaps_internal(ek, m).has_value());
  }
  // The largest coefficient below q is fine.
  auto edge = good.ek;
  // Coefficients are packed in 12 bits, low bits first. 3328 is 0xd00, so byte 0 becomes 0x00 and
  // the low half of byte 1 becomes 0xd. The high half of byte 1 belongs to the next coefficient
  // and is kept.
  edge[0] = 3328 & 0xff;
  edge[1] = static_cast<std::uint8_t>((edge[1] & 0xf0) | (3328 >> 8));
  EXPECT_TRUE(kem::encapsulation_key_valid(edge));
  EXPECT_TRUE(kem::encaps_internal(edge, m).has_value());
}

// The reference decapsulates our ciphertexts, both real and altered, under
// our decapsulation keys, and gets our shared secrets.
TEST(MlKem768, ReferenceDecapsulatesOurCiphertexts) {
  ASSERT_TRUE(testkit::oracles_available());
  nlohmann::json req = {{"kem", nlohmann::json::array()}};
  std::vector<std::string> expected;
  for (int i = 0; i < 6; ++i) {
    std::array<std::uint8_t, 64> seed;
    std::array<std::uint8_t, 32> m;
    for (std::size_t j = 0; j < seed.size(); ++j) seed[j] = static_cast<std::uint8_t>(31 * i + 7 * j + 1);
    for (std::size_t j = 0; j < m.size(); ++j) m[j] = static_cast<std::uint8_t>(13 * i + 5 * j + 2);
    const auto kp = kem::keygen_internal(seed);
    const auto enc = kem::encaps_internal(kp.ek, m);
    ASSERT_TRUE(enc.has_value());
    auto ct = enc->ciphertext;
    // Odd rounds flip one bit, at bytes 181, 543 and 905; even rounds stay intact.
    if (i % 2 == 1) ct[(i * 181) % ct.size()] ^= 0x40;
    const auto ss = kem::decaps(kp.dk, ct);
    if (i % 2 == 0) {
      EXPECT_EQ(hex(ss.span()), hex(enc->shared_secret.span()));
    }
    req["kem"].push_back({{"dk", hex(kp.dk.span())}, {"ct", hex(ct)}});
    // This is what decapsulation returned, not the encapsulated secret, so odd rounds compare
    // rejection secrets with the oracle.
    expected.push_back(hex(ss.span()));
  }
  const auto run = testkit::run_oracle("pq_vectors.mjs", req.dump(), "check");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto got = nlohmann::json::parse(run.out)["kem"];
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << i;
}

// Key generation hashes the encapsulation key on lanes beside the matrix
// and noise sampling, scheduled by each seed's rejection counts. Over many
// seeds the keys, ciphertexts and secrets are the reference's.
TEST(MlKem768, ManySeedsGiveTheReferencesKeysAndSecrets) {
  ASSERT_TRUE(testkit::oracles_available());
  constexpr int kSeeds = 96;
  nlohmann::json req = {{"kem", nlohmann::json::array()}};
  std::vector<kem::KeyPair> keys;
  std::vector<std::vector<std::uint8_t>> cts;
  std::vector<std::string> secrets;
  for (int i = 0; i < kSeeds; ++i) {
    std::array<std::uint8_t, kem::kSeedBytes> seed;
    std::array<std::uint8_t, 32> m;
    pq_test::fill_pattern(4000 + i, seed);
    pq_test::fill_pattern(5000 + i, m);
    auto kp = kem::keygen_internal(seed);
    const auto enc = kem::encaps_internal(kp.ek, m);
    ASSERT_TRUE(enc.has_value()) << i;
    EXPECT_EQ(hex(kem::decaps(kp.dk, enc->ciphertext).span()), hex(enc->shared_secret.span())) << i;
    // Only the inputs are sent, so the oracle has to derive keys, ciphertext and secret itself.
    req["kem"].push_back({{"seed", hex(seed)}, {"m", hex(m)}});
    cts.emplace_back(enc->ciphertext.begin(), enc->ciphertext.end());
    secrets.push_back(hex(enc->shared_secret.span()));
    // The move comes last because the key pair is still read above.
    keys.push_back(std::move(kp));
  }
  const auto run = testkit::run_oracle("pq_vectors.mjs", req.dump(), "derive");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto got = nlohmann::json::parse(run.out)["kem"];
  ASSERT_EQ(got.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(sha256_hex(keys[i].ek), got[i]["ek_sha256"]) << i;
    EXPECT_EQ(sha256_hex(keys[i].dk.span()), got[i]["dk_sha256"]) << i;
    EXPECT_EQ(sha256_hex(cts[i]), got[i]["ct_sha256"]) << i;
    EXPECT_EQ(secrets[i], got[i]["shared_secret"]) << i;
  }
}

}  // namespace ml_kem768_test
