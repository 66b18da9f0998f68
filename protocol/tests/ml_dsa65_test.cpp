#include "protocol/pq/ml_dsa65.hpp"

#include <gtest/gtest.h>

#include "pq_test_support.hpp"
#include "testkit/oracle.hpp"

namespace ml_dsa65_test {

namespace dsa = protocol::pq::ml_dsa65;
using pq_test::bytes;
using pq_test::fixed;
using pq_test::hex;
using pq_test::sha256_hex;
using pq_test::vectors;

namespace {

struct Signed {
  dsa::KeyPair kp;
  std::vector<std::uint8_t> msg;
  dsa::Signature sig;
};

Signed sign_row(const nlohmann::json& row) {
  const auto xi = fixed<dsa::kSeedBytes>(row["xi"]);
  const auto rnd = fixed<32>(row["rnd"]);
  Signed s{dsa::keygen_internal(xi), bytes(row["msg"]), {}};
  auto sig = dsa::sign(s.kp.sk, s.msg, rnd);
  EXPECT_TRUE(sig.has_value());
  if (sig) s.sig = *sig;
  return s;
}

}  // namespace

TEST(MlDsa65, MatchesReferenceVectors) {
  for (const auto& row : vectors()["dsa"]) {
    SCOPED_TRACE(row["msg"].get<std::string>().size() / 2);
    const auto s = sign_row(row);
    EXPECT_EQ(sha256_hex(s.kp.pk), row["pk_sha256"]);
    EXPECT_EQ(sha256_hex(s.kp.sk.span()), row["sk_sha256"]);
    EXPECT_EQ(sha256_hex(s.sig), row["sig_sha256"]);
    if (row.contains("pk")) {
      EXPECT_EQ(hex(s.kp.pk), row["pk"]);
    }
    if (row.contains("sig")) {
      EXPECT_EQ(hex(s.sig), row["sig"]);
    }
    EXPECT_TRUE(dsa::verify(s.kp.pk, s.msg, s.sig));
  }
}

TEST(MlDsa65, RejectsAlteredSignaturesAndMessages) {
  const auto s = sign_row(vectors()["dsa"][2]);
  ASSERT_TRUE(dsa::verify(s.kp.pk, s.msg, s.sig));
  // One flipped bit in the challenge, in z, in the hint indices and counts.
  for (std::size_t bit : {0u, 8u * 48 + 3, 8u * 1500 + 7, 8u * 3248, 8u * 3303 + 1, 8u * 3308}) {
    auto bad = s.sig;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(dsa::verify(s.kp.pk, s.msg, bad)) << bit;
  }
  auto msg = s.msg;
  msg[0] ^= 1;
  EXPECT_FALSE(dsa::verify(s.kp.pk, msg, s.sig));
  auto pk = s.kp.pk;
  pk[100] ^= 0x10;
  EXPECT_FALSE(dsa::verify(pk, s.msg, s.sig));
  // Wrong lengths are simply false.
  EXPECT_FALSE(dsa::verify(s.kp.pk, s.msg, std::span(s.sig).first(dsa::kSignatureBytes - 1)));
  std::vector<std::uint8_t> longer(s.sig.begin(), s.sig.end());
  longer.push_back(0);
  EXPECT_FALSE(dsa::verify(s.kp.pk, s.msg, longer));
  EXPECT_FALSE(dsa::verify(s.kp.pk, s.msg, {}));
}

// Hint encodings that a lenient decoder would read as the same hint set
// (so the signature would still check out) must be refused: the encoding is
// unique.
TEST(MlDsa65, RejectsNonCanonicalHints) {
  constexpr std::size_t kHints = 48 + 5 * 640;  // omega index bytes, then k running counts
  constexpr std::size_t kOmega = 55;
  constexpr std::size_t kCounts = kHints + kOmega;
  int checked = 0;
  for (const auto& row : vectors()["dsa"]) {
    const auto s = sign_row(row);
    const int total = s.sig[kCounts + 5];
    ASSERT_LT(total, static_cast<int>(kOmega));
    // The first polynomial with at least two hints.
    int poly = -1, first = 0;
    for (int i = 0, start = 0; i < 6; start = s.sig[kCounts + i], ++i)
      if (s.sig[kCounts + i] - start >= 2) {
        poly = i;
        first = start;
        break;
      }
    if (poly < 0) continue;
    ++checked;

    auto swapped = s.sig;  // two indices out of order
    std::swap(swapped[kHints + first], swapped[kHints + first + 1]);
    EXPECT_FALSE(dsa::verify(s.kp.pk, s.msg, swapped));

    auto duplicated = s.sig;  // one index twice
    for (int i = total; i > first; --i) duplicated[kHints + i] = duplicated[kHints + i - 1];
    for (int i = poly; i < 6; ++i) ++duplicated[kCounts + i];
    EXPECT_FALSE(dsa::verify(s.kp.pk, s.msg, duplicated));

    auto padded = s.sig;  // a stray byte after the last index
    padded[kHints + kOmega - 1] = 1;
    EXPECT_FALSE(dsa::verify(s.kp.pk, s.msg, padded));

    auto beyond = s.sig;  // a running count past omega
    beyond[kCounts + 5] = kOmega + 1;
    EXPECT_FALSE(dsa::verify(s.kp.pk, s.msg, beyond));

    auto decreasing = s.sig;  // counts going down
    decreasing[kCounts + 4] = static_cast<std::uint8_t>(total + 1);
    EXPECT_FALSE(dsa::verify(s.kp.pk, s.msg, decreasing));
  }
  EXPECT_GT(checked, 0);
}

TEST(MlDsa65, SigningIsHedgedByRnd) {
  const auto s = sign_row(vectors()["dsa"][0]);
  std::array<std::uint8_t, 32> rnd{};
  rnd[31] = 1;
  const auto other = dsa::sign(s.kp.sk, s.msg, rnd);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, s.sig);
  EXPECT_TRUE(dsa::verify(s.kp.pk, s.msg, *other));
}

// The reference verifies our signatures (and refuses altered ones).
TEST(MlDsa65, ReferenceVerifiesOurSignatures) {
  ASSERT_TRUE(testkit::oracles_available());
  nlohmann::json req = {{"dsa", nlohmann::json::array()}};
  std::vector<bool> expected;
  for (int i = 0; i < 8; ++i) {
    std::array<std::uint8_t, 32> xi, rnd;
    for (std::size_t j = 0; j < 32; ++j) {
      xi[j] = static_cast<std::uint8_t>(17 * i + 3 * j + 5);
      rnd[j] = static_cast<std::uint8_t>(i ^ (11 * j));
    }
    std::vector<std::uint8_t> msg(static_cast<std::size_t>(i * 37));
    for (std::size_t j = 0; j < msg.size(); ++j) msg[j] = static_cast<std::uint8_t>(j * i);
    const auto kp = dsa::keygen_internal(xi);
    auto sig = dsa::sign(kp.sk, msg, rnd);
    ASSERT_TRUE(sig.has_value());
    if (i % 4 == 3) (*sig)[(i * 409) % sig->size()] ^= 0x02;
    const bool ours = dsa::verify(kp.pk, msg, *sig);
    EXPECT_EQ(ours, i % 4 != 3);
    req["dsa"].push_back({{"pk", hex(kp.pk)}, {"msg", hex(msg)}, {"sig", hex(*sig)}});
    expected.push_back(ours);
  }
  const auto run = testkit::run_oracle("pq_vectors.mjs", req.dump(), "check");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto got = nlohmann::json::parse(run.out)["dsa"];
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i].get<bool>(), expected[i]) << i;
}

// Key generation hashes the public key while its rows are still sampled,
// and signing squeezes the challenge beside the next masks: how those
// interleave depends on each seed's rejection counts. Over many seeds the
// keys and signatures are the reference's, byte for byte.
TEST(MlDsa65, ManySeedsGiveTheReferencesKeysAndSignatures) {
  ASSERT_TRUE(testkit::oracles_available());
  constexpr int kSeeds = 96;
  nlohmann::json req = {{"dsa", nlohmann::json::array()}};
  std::vector<Signed> ours;
  for (int i = 0; i < kSeeds; ++i) {
    std::array<std::uint8_t, dsa::kSeedBytes> xi;
    std::array<std::uint8_t, 32> rnd;
    std::vector<std::uint8_t> msg(static_cast<std::size_t>((i * 53) % 300));
    pq_test::fill_pattern(1000 + i, xi);
    pq_test::fill_pattern(2000 + i, rnd);
    pq_test::fill_pattern(3000 + i, msg);
    Signed s{dsa::keygen_internal(xi), msg, {}};
    auto sig = dsa::sign(s.kp.sk, msg, rnd);
    ASSERT_TRUE(sig.has_value()) << i;
    s.sig = *sig;
    EXPECT_TRUE(dsa::verify(s.kp.pk, s.msg, s.sig)) << i;
    req["dsa"].push_back({{"xi", hex(xi)}, {"msg", hex(msg)}, {"rnd", hex(rnd)}});
    ours.push_back(std::move(s));
  }
  const auto run = testkit::run_oracle("pq_vectors.mjs", req.dump(), "derive");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto got = nlohmann::json::parse(run.out)["dsa"];
  ASSERT_EQ(got.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(sha256_hex(ours[i].kp.pk), got[i]["pk_sha256"]) << i;
    EXPECT_EQ(sha256_hex(ours[i].kp.sk.span()), got[i]["sk_sha256"]) << i;
    EXPECT_EQ(sha256_hex(ours[i].sig), got[i]["sig_sha256"]) << i;
  }
}

}  // namespace ml_dsa65_test
