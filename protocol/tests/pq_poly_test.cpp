// The lattice arithmetic under ML-KEM and ML-DSA: transforms against
// schoolbook multiplication, the vectorised paths against the portable ones,
// the rounding of ML-DSA exhaustively, and our Keccak against OpenSSL's.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "../src/pq/bitpack.hpp"
#include "../src/pq/keccak.hpp"
#include "../src/pq/ml_dsa_poly.hpp"
#include "../src/pq/ml_kem_poly.hpp"
#include "../src/pq/rej_sample.hpp"
#include "kelo/cpu_path.hpp"

namespace pq_poly_test {

namespace kp = protocol::pq::ml_kem_poly;
namespace dp = protocol::pq::ml_dsa_poly;
namespace keccak = protocol::pq::keccak;
namespace rej = protocol::pq::rej;

namespace {

// a * b in Z_q[X]/(X^256 + 1).
std::vector<std::int64_t> schoolbook(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b,
                                     std::int64_t q) {
  std::vector<std::int64_t> c(256, 0);
  for (int i = 0; i < 256; ++i)
    for (int j = 0; j < 256; ++j) {
      const std::int64_t prod = a[i] * b[j] % q;
      if (i + j < 256) c[i + j] = (c[i + j] + prod) % q;
      else c[i + j - 256] = (c[i + j - 256] - prod + q) % q;
    }
  return c;
}

std::int64_t mod(std::int64_t a, std::int64_t q) { return ((a % q) + q) % q; }

// Says which CPU path the run takes, and skips a run that asked for a path
// this machine cannot take rather than pass it on another path.
class CpuPathEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (kelo::cpu::requested_path_unavailable())
      GTEST_SKIP() << "this CPU does not run the path KELO_CPU_PATH asks for";
    std::printf("CPU path: %s (host: %s)\n", std::string(kelo::cpu::path_name(kelo::cpu::path())).c_str(),
                std::string(kelo::cpu::path_name(kelo::cpu::host_path())).c_str());
  }
};
[[maybe_unused]] auto* const kCpuPathEnvironment = ::testing::AddGlobalTestEnvironment(new CpuPathEnvironment);

}  // namespace

TEST(PqPoly, KemTransformMultipliesAndPathsAgree) {
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    kp::Poly a{}, b{};
    std::vector<std::int64_t> av(256), bv(256);
    for (int i = 0; i < 256; ++i) {
      a.c[i] = static_cast<std::int16_t>(rng() % kp::kQ);
      b.c[i] = static_cast<std::int16_t>(static_cast<int>(rng() % 5) - 2);  // noise-sized
      av[i] = a.c[i];
      bv[i] = mod(b.c[i], kp::kQ);
    }
    kp::Poly a2 = a, b2 = b;
    kp::ntt(a);
    kp::ntt(b);
    kp::detail::ntt_portable(a2);
    kp::detail::ntt_portable(b2);
    ASSERT_EQ(0, std::memcmp(a.c, a2.c, sizeof a.c));
    ASSERT_EQ(0, std::memcmp(b.c, b2.c, sizeof b.c));
    kp::Poly c, c2;
    kp::basemul_sum(c, &a, &b, 1);
    kp::detail::basemul_sum_portable(c2, &a, &b, 1);
    ASSERT_EQ(0, std::memcmp(c.c, c2.c, sizeof c.c));
    kp::inv_ntt(c);
    kp::detail::inv_ntt_portable(c2);
    ASSERT_EQ(0, std::memcmp(c.c, c2.c, sizeof c.c));
    const auto want = schoolbook(av, bv, kp::kQ);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(mod(c.c[i], kp::kQ), want[i]) << i;
  }
  // Our slot order is the transpose of the standard one, from an unaligned
  // array, on both paths.
  std::vector<std::int16_t> src(257);
  for (int i = 0; i < 257; ++i) src[i] = static_cast<std::int16_t>(rng() % kp::kQ);
  kp::Poly q1, q2;
  kp::to_ntt_order(q1, src.data() + 1);
  kp::detail::to_ntt_order_portable(q2, src.data() + 1);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(q1.c[kp::ntt_slot(i)], src[i + 1]) << i;
  EXPECT_EQ(0, std::memcmp(q1.c, q2.c, sizeof q1.c));
}

// Decoding 12-bit values into our order, with the range verdict, and encoding
// back, on both paths: values at and around q in either half of a byte
// triple, in the first and last sixteen, and random bytes; to and from
// unaligned buffers.
TEST(PqPoly, KemByteCodingAgreesWithPortable) {
  struct Case {
    std::uint32_t seed;
    int index;  // coefficient set to value; -1 none, -2 all random 12-bit
    std::uint16_t value;
    bool in_range;
  };
  const Case cases[] = {{1, -1, 0, true},      {2, 0, 3328, true},    {3, 1, 3328, true},
                        {4, 0, 3329, false},   {5, 1, 3329, false},   {6, 255, 3329, false},
                        {7, 254, 4095, false}, {8, 240, 3330, false}, {9, 15, 3329, false},
                        {10, 16, 0, true},     {11, -2, 0, false}};
  for (const auto& tc : cases) {
    std::mt19937 rng(tc.seed);
    std::vector<std::uint16_t> v(256);
    for (auto& x : v) x = static_cast<std::uint16_t>(tc.index == -2 ? rng() % 4096 : rng() % kp::kQ);
    if (tc.index >= 0) v[static_cast<std::size_t>(tc.index)] = tc.value;
    std::vector<std::uint8_t> bytes(385);
    protocol::pq::bitpack::pack<12>(v.data(), 256, bytes.data() + 1);
    kp::Poly p1, p2;
    const bool ok1 = kp::decode12(p1, bytes.data() + 1);
    const bool ok2 = kp::detail::decode12_portable(p2, bytes.data() + 1);
    const bool want = std::all_of(v.begin(), v.end(), [](std::uint16_t x) { return x < kp::kQ; });
    ASSERT_EQ(want, tc.in_range) << tc.seed;  // the table itself
    EXPECT_EQ(ok1, want) << tc.seed;
    EXPECT_EQ(ok2, want) << tc.seed;
    for (int i = 0; i < 256; ++i) ASSERT_EQ(p2.c[kp::ntt_slot(i)], v[static_cast<std::size_t>(i)] % kp::kQ) << i;
    EXPECT_EQ(0, std::memcmp(p1.c, p2.c, sizeof p1.c)) << tc.seed;
    std::vector<std::uint8_t> e1(386, 0xAA), e2(386, 0xAA);
    kp::encode12(p1, e1.data() + 1);
    kp::detail::encode12_portable(p1, e2.data() + 1);
    EXPECT_EQ(e1, e2) << tc.seed;
    EXPECT_EQ(e1[0], 0xAA);
    EXPECT_EQ(e1[385], 0xAA);
    if (want) {
      EXPECT_TRUE(std::equal(bytes.begin() + 1, bytes.end(), e1.begin() + 1)) << tc.seed;
    }
  }
}

// Noise sampling on both paths against its definition (the sum of two bits
// less the sum of the next two): all 256 byte values over two rounds, from
// an unaligned buffer.
TEST(PqPoly, KemCbd2AgreesWithDefinition) {
  for (int round = 0; round < 2; ++round) {
    std::vector<std::uint8_t> in(129);
    for (int i = 0; i < 128; ++i) in[static_cast<std::size_t>(i) + 1] = static_cast<std::uint8_t>(128 * round + i);
    const std::uint8_t* b = in.data() + 1;
    kp::Poly p1, p2;
    kp::cbd2(p1, b);
    kp::detail::cbd2_portable(p2, b);
    for (int i = 0; i < 256; ++i) {
      auto bit = [&](int k) { return (b[k / 8] >> (k % 8)) & 1; };
      ASSERT_EQ(p2.c[i], bit(4 * i) + bit(4 * i + 1) - bit(4 * i + 2) - bit(4 * i + 3)) << i;
    }
    EXPECT_EQ(0, std::memcmp(p1.c, p2.c, sizeof p1.c)) << round;
  }
}

// The 10-bit packing of ciphertext vectors on both paths: all zeros, all
// 1023, alternating extremes and random values, between guard bytes.
TEST(PqPoly, KemPack10AgreesWithPortable) {
  for (int pattern = 0; pattern < 4; ++pattern) {
    std::mt19937 rng(static_cast<std::uint32_t>(pattern));
    std::vector<std::uint16_t> v(256);
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::uint16_t x[4] = {0, 1023, static_cast<std::uint16_t>(i % 2 ? 1023 : 0),
                                  static_cast<std::uint16_t>(rng() % 1024)};
      v[i] = x[pattern];
    }
    std::vector<std::uint8_t> b1(322, 0xAA), b2(322, 0xAA);
    kp::pack10(v.data(), b1.data() + 1);
    kp::detail::pack10_portable(v.data(), b2.data() + 1);
    EXPECT_EQ(b1, b2) << pattern;
    EXPECT_EQ(b1[0], 0xAA);
    EXPECT_EQ(b1[321], 0xAA);
    std::vector<std::uint16_t> u1(257, 7), u2(257, 7);
    kp::unpack10(b1.data() + 1, u1.data());
    kp::detail::unpack10_portable(b1.data() + 1, u2.data());
    EXPECT_TRUE(std::equal(v.begin(), v.end(), u1.begin())) << pattern;
    EXPECT_EQ(u1, u2) << pattern;
  }
}

TEST(PqPoly, DsaTransformMultipliesAndPathsAgree) {
  std::mt19937 rng(11);
  for (int round = 0; round < 4; ++round) {
    dp::Poly a{}, b{};
    std::vector<std::int64_t> av(256), bv(256);
    for (int i = 0; i < 256; ++i) {
      a.c[i] = static_cast<std::int32_t>(rng() % dp::kQ) - (dp::kQ - 1) / 2;
      b.c[i] = static_cast<std::int32_t>(rng() % (1 << 20)) - (1 << 19);
      av[i] = mod(a.c[i], dp::kQ);
      bv[i] = mod(b.c[i], dp::kQ);
    }
    dp::Poly a2 = a, b2 = b;
    dp::ntt(a);
    dp::ntt(b);
    dp::detail::ntt_portable(a2);
    dp::detail::ntt_portable(b2);
    ASSERT_EQ(0, std::memcmp(a.c, a2.c, sizeof a.c));
    ASSERT_EQ(0, std::memcmp(b.c, b2.c, sizeof b.c));
    const dp::Poly as[2] = {a, a}, bs[2] = {b, b};
    dp::Poly c;
    dp::pointwise_sum(c, as, bs, 2);  // 2ab
    dp::Poly c2;
    dp::detail::pointwise_sum_portable(c2, as, bs, 2);
    ASSERT_EQ(0, std::memcmp(c.c, c2.c, sizeof c.c));
    dp::inv_ntt(c);
    dp::detail::inv_ntt_portable(c2);
    ASSERT_EQ(0, std::memcmp(c.c, c2.c, sizeof c.c));
    const auto want = schoolbook(av, bv, dp::kQ);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(mod(c.c[i], dp::kQ), 2 * want[i] % dp::kQ) << i;
  }
  // Sums of one to seven products at the bounds (a matrix row's side below
  // q, the other below 9q, either sign) and of random values, on both paths;
  // one pair with both sides at 9q - 1. Each result is the sum times 2^-32
  // mod q, in (-q, q).
  auto edge_or_random = [&](int i, int j, bool edge, std::int32_t bound) {
    if (edge) return (i + j) % 3 == 0 ? bound - 1 : -(bound - 1);
    return static_cast<std::int32_t>(rng() % (2 * static_cast<std::uint32_t>(bound) - 1)) - bound + 1;
  };
  dp::Poly xs[7], ys[7], x9;
  for (int j = 0; j < 7; ++j)
    for (int i = 0; i < 256; ++i) {
      xs[j].c[i] = edge_or_random(i, j, i < 128, dp::kQ);
      ys[j].c[i] = edge_or_random(i, j, i % 2 == 1, 9 * dp::kQ);
      if (j == 0) x9.c[i] = edge_or_random(i, j, i < 128, 9 * dp::kQ);
    }
  auto check_sum = [&](const dp::Poly* a, const dp::Poly* b, int n) {
    dp::Poly v1, v2;
    dp::pointwise_sum(v1, a, b, n);
    dp::detail::pointwise_sum_portable(v2, a, b, n);
    ASSERT_EQ(0, std::memcmp(v1.c, v2.c, sizeof v1.c)) << n;
    for (int i = 0; i < 256; ++i) {
      std::int64_t sum = 0;
      for (int j = 0; j < n; ++j) sum += static_cast<std::int64_t>(a[j].c[i]) * b[j].c[i];
      ASSERT_LT(std::abs(v1.c[i]), dp::kQ) << n << " " << i;
      ASSERT_EQ(0, ((static_cast<std::int64_t>(v1.c[i]) << 32) - sum) % dp::kQ) << n << " " << i;
    }
  };
  for (int n = 1; n <= 7; ++n) check_sum(xs, ys, n);
  check_sum(&x9, ys, 1);
  // The inverse transform at the edge of its inputs (every coefficient
  // +-(q - 1), where the sums reach 256 q) equals, mod q, the transform of
  // the same residues as small values (-+1), on both paths.
  for (int pattern = 0; pattern < 3; ++pattern) {
    dp::Poly edge, small;
    for (int i = 0; i < 256; ++i) {
      const bool up = pattern == 0 || (pattern == 1 && i % 2 == 0) || (pattern == 2 && rng() % 2 == 0);
      edge.c[i] = up ? dp::kQ - 1 : -(dp::kQ - 1);
      small.c[i] = up ? -1 : 1;
    }
    dp::Poly edge2 = edge;
    dp::inv_ntt(edge);
    dp::detail::inv_ntt_portable(edge2);
    ASSERT_EQ(0, std::memcmp(edge.c, edge2.c, sizeof edge.c)) << pattern;
    dp::inv_ntt(small);
    for (int i = 0; i < 256; ++i) {
      ASSERT_LT(std::abs(edge.c[i]), dp::kQ) << pattern << " " << i;
      ASSERT_EQ(mod(edge.c[i], dp::kQ), mod(small.c[i], dp::kQ)) << pattern << " " << i;
    }
  }
  // Sampled coefficients into our slot order, from an unaligned array.
  std::vector<std::int32_t> src(257);
  for (int i = 0; i < 257; ++i) src[i] = static_cast<std::int32_t>(rng() % dp::kQ);
  dp::Poly q1, q2;
  dp::to_ntt_order(q1, src.data() + 1);
  dp::detail::to_ntt_order_portable(q2, src.data() + 1);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(q1.c[dp::ntt_slot(i)], src[i + 1]) << i;
  EXPECT_EQ(0, std::memcmp(q1.c, q2.c, sizeof q1.c));
}

// Masks and z unpacked on both paths: all zeros, all 2^20 - 1 (either end of
// the range), alternating extremes and random bytes, from buffers at every
// offset of a 32-byte line, nothing read past the 640 bytes.
TEST(PqPoly, DsaUnpackGamma1AgreesWithPortable) {
  std::mt19937 rng(3);
  for (int pattern = 0; pattern < 4; ++pattern) {
    for (std::size_t offset : {0u, 1u, 5u, 31u}) {
      std::vector<std::uint32_t> v(256);
      for (std::size_t i = 0; i < v.size(); ++i) {
        const std::uint32_t x[4] = {0, (1u << 20) - 1, i % 2 ? (1u << 20) - 1 : 0, static_cast<std::uint32_t>(rng() % (1u << 20))};
        v[i] = x[pattern];
      }
      // The values end the buffer: a read past it shows under a memory checker.
      std::vector<std::uint8_t> bytes(offset + 640);
      protocol::pq::bitpack::pack<20>(v.data(), 256, bytes.data() + offset);
      dp::Poly p1, p2;
      dp::unpack_gamma1(p1, bytes.data() + offset);
      dp::detail::unpack_gamma1_portable(p2, bytes.data() + offset);
      for (int i = 0; i < 256; ++i)
        ASSERT_EQ(p2.c[i], dp::kGamma1 - static_cast<std::int32_t>(v[static_cast<std::size_t>(i)])) << i;
      EXPECT_EQ(0, std::memcmp(p1.c, p2.c, sizeof p1.c)) << pattern << " " << offset;
    }
  }
}

// The samplers on whatever path this machine dispatches to against the
// portable ones: random XOF-like input, lengths that leave ragged tails and
// starting counts near the end, where the vector loops hand over.
TEST(PqPoly, RejectionSamplersAgreeWithPortable) {
  struct Case {
    std::uint32_t seed;
    std::size_t len;
    int start;
  };
  const Case cases[] = {{1, 504, 0},   {2, 168, 0},   {3, 168, 200}, {4, 167, 0},   {5, 840, 0},
                        {6, 136, 230}, {7, 272, 241}, {8, 31, 0},    {9, 33, 239},  {10, 100, 255},
                        {11, 7, 250},  {12, 1000, 0}, {13, 24, 240}, {14, 500, 256}, {15, 52, 224},
                        {16, 51, 0},   {17, 76, 225}, {18, 52, 240}, {19, 53, 233}};
  for (const auto& tc : cases) {
    std::mt19937 rng(tc.seed);
    std::vector<std::uint8_t> in(tc.len);
    for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    // Same prefix in both outputs, then room for the two spare entries.
    std::vector<std::int16_t> k1(258, 7), k2(258, 7);
    std::vector<std::int32_t> d1(258, 7), d2(258, 7), e1(258, 7), e2(258, 7);
    const int nk = rej::kem_uniform(k1.data(), tc.start, in.data(), in.size());
    ASSERT_EQ(nk, rej::detail::kem_uniform_portable(k2.data(), tc.start, in.data(), in.size())) << tc.seed;
    ASSERT_TRUE(std::equal(k1.begin(), k1.begin() + nk, k2.begin())) << tc.seed;
    const int nd = rej::dsa_uniform(d1.data(), tc.start, in.data(), in.size());
    ASSERT_EQ(nd, rej::detail::dsa_uniform_portable(d2.data(), tc.start, in.data(), in.size())) << tc.seed;
    ASSERT_TRUE(std::equal(d1.begin(), d1.begin() + nd, d2.begin())) << tc.seed;
    const int ne = rej::dsa_eta4(e1.data(), tc.start, in.data(), in.size());
    ASSERT_EQ(ne, rej::detail::dsa_eta4_portable(e2.data(), tc.start, in.data(), in.size())) << tc.seed;
    ASSERT_TRUE(std::equal(e1.begin(), e1.begin() + ne, e2.begin())) << tc.seed;
  }
  // Every value on both sides of each bound: 3328/3329 in both 12-bit
  // positions, 8380416/8380417 with the top bit that must be ignored, 8/9.
  std::vector<std::uint8_t> edge;
  for (int i = 0; i < 40; ++i) {
    const std::uint32_t x = 3328 + (i & 1), y = 3329 - ((i >> 1) & 1);
    edge.push_back(static_cast<std::uint8_t>(x));
    edge.push_back(static_cast<std::uint8_t>((x >> 8) | ((y & 0x0F) << 4)));
    edge.push_back(static_cast<std::uint8_t>(y >> 4));
  }
  for (int i = 0; i < 40; ++i) {
    const std::uint32_t z = (8380416 + (i % 3 == 0)) | ((i & 1) ? 0x800000u : 0u);
    edge.push_back(static_cast<std::uint8_t>(z));
    edge.push_back(static_cast<std::uint8_t>(z >> 8));
    edge.push_back(static_cast<std::uint8_t>(z >> 16));
  }
  for (int i = 0; i < 40; ++i) edge.push_back(static_cast<std::uint8_t>(0x89 + 0x11 * (i % 7)));
  std::vector<std::int16_t> k1(258), k2(258);
  std::vector<std::int32_t> d1(258), d2(258);
  const int nk = rej::kem_uniform(k1.data(), 0, edge.data(), edge.size());
  ASSERT_EQ(nk, rej::detail::kem_uniform_portable(k2.data(), 0, edge.data(), edge.size()));
  EXPECT_TRUE(std::equal(k1.begin(), k1.begin() + nk, k2.begin()));
  const int nd = rej::dsa_uniform(d1.data(), 0, edge.data(), edge.size());
  ASSERT_EQ(nd, rej::detail::dsa_uniform_portable(d2.data(), 0, edge.data(), edge.size()));
  EXPECT_TRUE(std::equal(d1.begin(), d1.begin() + nd, d2.begin()));
  const int ne = rej::dsa_eta4(d1.data(), 0, edge.data(), edge.size());
  ASSERT_EQ(ne, rej::detail::dsa_eta4_portable(d2.data(), 0, edge.data(), edge.size()));
  EXPECT_TRUE(std::equal(d1.begin(), d1.begin() + ne, d2.begin()));
}

// The grouped packers against bit-by-bit packing, for every width the
// encodings use, both ways.
template <unsigned bits>
void check_bitpack(std::mt19937& rng) {
  std::int32_t v[256], back[256];
  for (auto& x : v) x = static_cast<std::int32_t>(rng() & ((1u << bits) - 1));
  std::vector<std::uint8_t> want(256 * bits / 8, 0), got(want.size());
  for (unsigned i = 0; i < 256 * bits; ++i)
    want[i / 8] |= static_cast<std::uint8_t>(((v[i / bits] >> (i % bits)) & 1) << (i % 8));
  protocol::pq::bitpack::pack<bits>(v, 256, got.data());
  EXPECT_EQ(got, want) << bits;
  protocol::pq::bitpack::unpack<bits>(want.data(), 256, back);
  EXPECT_TRUE(std::equal(v, v + 256, back)) << bits;
  // Groups are stored as whole words: the bytes around the encoding, a
  // single group's or the whole polynomial's, stay as they were.
  for (const std::size_t n : {std::size_t{8}, std::size_t{256}}) {
    const std::size_t len = n * bits / 8;
    std::vector<std::uint8_t> framed(len + 32, 0xA5);
    protocol::pq::bitpack::pack<bits>(v, n, framed.data() + 16);
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(len), framed.begin() + 16))
        << bits << " " << n;
    for (std::size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(framed[i], 0xA5) << bits << " " << n << " " << i;
      EXPECT_EQ(framed[16 + len + i], 0xA5) << bits << " " << n << " " << i;
    }
  }
}

TEST(PqPoly, BitPackingMatchesBitByBit) {
  std::mt19937 rng(5);
  check_bitpack<1>(rng);
  check_bitpack<4>(rng);
  check_bitpack<10>(rng);
  check_bitpack<12>(rng);
  check_bitpack<13>(rng);
  check_bitpack<20>(rng);
}

TEST(PqPoly, DsaDecomposeMatchesDefinitionForEveryResidue) {
  constexpr std::int32_t g2 = dp::kGamma2;
  for (std::int32_t r = 0; r < dp::kQ; ++r) {
    // r0 = r mod+- 2 gamma2, then the wrap at q - 1.
    std::int32_t r0 = r % (2 * g2);
    if (r0 > g2) r0 -= 2 * g2;
    std::int32_t r1 = (r - r0) / (2 * g2);
    if (r - r0 == dp::kQ - 1) {
      r1 = 0;
      r0 -= 1;
    }
    std::int32_t h = 0, l = 0;
    dp::decompose(r, h, l);
    if (h != r1 || l != r0) FAIL() << r << ": " << h << "," << l << " want " << r1 << "," << r0;
  }
}

TEST(PqPoly, KeccakMatchesOpenSsl) {
  struct Fn {
    const char* name;
    keccak::Sponge (*make)();
    std::size_t out;
  };
  const Fn fns[] = {{"SHA3-256", keccak::sha3_256, 32},
                    {"SHA3-512", keccak::sha3_512, 64},
                    {"SHAKE128", keccak::shake128, 500},
                    {"SHAKE256", keccak::shake256, 500}};
  std::vector<std::uint8_t> input(700);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (const auto& fn : fns) {
    for (std::size_t len : {0u, 1u, 71u, 72u, 73u, 135u, 136u, 137u, 167u, 168u, 169u, 700u}) {
      std::vector<std::uint8_t> want(fn.out), got(fn.out);
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      ASSERT_EQ(1, EVP_DigestInit_ex(ctx, EVP_get_digestbyname(fn.name), nullptr));
      ASSERT_EQ(1, EVP_DigestUpdate(ctx, input.data(), len));
      if (fn.out > 64) {
        ASSERT_EQ(1, EVP_DigestFinalXOF(ctx, want.data(), want.size()));
      } else {
        unsigned n = 0;
        ASSERT_EQ(1, EVP_DigestFinal_ex(ctx, want.data(), &n));
      }
      EVP_MD_CTX_free(ctx);
      // Absorb in two uneven parts, squeeze in uneven parts.
      auto s = fn.make();
      s.absorb({input.data(), len / 3});
      s.absorb({input.data() + len / 3, len - len / 3});
      std::size_t at = 0;
      for (std::size_t step : {1u, 30u, 137u, 1000u}) {
        const std::size_t n = std::min(step, fn.out - at);
        s.squeeze({got.data() + at, n});
        at += n;
      }
      EXPECT_EQ(got, want) << fn.name << " " << len;
    }
  }
}

// The permutations written for vector registers, one state and eight side by
// side, equal the portable one on states of all zeros, all ones, one bit,
// alternating lanes and random lanes.
TEST(PqPoly, VectorPermutationsEqualPortable) {
  std::uint64_t want[8][25], one[8][25];
  std::mt19937_64 rng(11);
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 25; ++i) {
      switch (j) {
        case 0: want[j][i] = 0; break;
        case 1: want[j][i] = ~std::uint64_t{0}; break;
        case 2: want[j][i] = i == 24 ? std::uint64_t{1} << 63 : 0; break;
        case 3: want[j][i] = i % 2 ? ~std::uint64_t{0} : 0; break;
        default: want[j][i] = rng();
      }
    }
  std::memcpy(one, want, sizeof one);
  alignas(64) std::uint64_t eight[200];
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 25; ++i) eight[8 * i + j] = want[j][i];
  for (int rep = 0; rep < 2; ++rep) {
    keccak::f1600_x8(eight);
    for (auto& s : one) keccak::f1600(s);
    for (auto& s : want) keccak::detail::f1600_portable(s);
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 25; ++i) {
        ASSERT_EQ(eight[8 * i + j], want[j][i]) << rep << " " << j << " " << i;
        ASSERT_EQ(one[j][i], want[j][i]) << rep << " " << j << " " << i;
      }
  }
}

// Sponge lanes running hashes of different rates, domains and lengths side by
// side, restarted as they finish, equal single sponges. Lengths sit at the
// block edges, the split of a || b falls mid-word, and the first input
// arrives 50 bytes a step, so its lane sits out steps. Every step, the bulk
// read of all lanes equals the reads of each.
// Permuting some of the eight states: the asked ones are permuted, the ones
// the path says it leaves alone are untouched, whichever vector call or
// one-state call the path picks for the pattern.
TEST(PqPoly, PartialEightWayPermutesExactlyWhatItSays) {
  std::mt19937_64 rng(12);
  for (const unsigned which : {0x00u, 0x01u, 0x80u, 0x03u, 0x11u, 0x0Fu, 0xF0u, 0x1Fu, 0x81u, 0xFEu, 0xFFu}) {
    std::uint64_t before[8][25];
    for (auto& st : before)
      for (auto& w : st) w = rng();
    alignas(64) std::uint64_t eight[200];
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 25; ++i) eight[8 * i + j] = before[j][i];
    const unsigned touched = keccak::f1600_x8_touches(which);
    ASSERT_EQ(touched & which, which) << std::hex << which;
    keccak::f1600_x8(eight, which);
    for (int j = 0; j < 8; ++j) {
      std::uint64_t want[25];
      std::memcpy(want, before[j], sizeof want);
      if (touched >> j & 1) keccak::detail::f1600_portable(want);
      for (int i = 0; i < 25; ++i) ASSERT_EQ(eight[8 * i + j], want[i]) << std::hex << which << " " << j << " " << i;
    }
  }
}

TEST(PqPoly, SpongeLanesEqualSingleSponges) {
  struct Case {
    std::size_t rate;
    std::uint8_t domain;
    std::size_t len, split, blocks;
  };
  const Case cases[] = {
      {keccak::kSha3_256Rate, 0x06, 1184, 1184, 1}, {keccak::kShake128Rate, 0x1F, 34, 32, 5},
      {keccak::kSha3_512Rate, 0x06, 64, 32, 1},     {keccak::kShake256Rate, 0x1F, 1120, 32, 2},
      {keccak::kShake256Rate, 0x1F, 33, 32, 1},     {keccak::kShake128Rate, 0x1F, 0, 0, 3},
      {keccak::kSha3_512Rate, 0x06, 71, 3, 2},      {keccak::kSha3_512Rate, 0x06, 72, 72, 1},
      {keccak::kSha3_512Rate, 0x06, 73, 0, 1},      {keccak::kShake256Rate, 0x1F, 135, 67, 2},
      {keccak::kShake256Rate, 0x1F, 136, 9, 1},     {keccak::kShake256Rate, 0x1F, 137, 136, 1},
      {keccak::kShake128Rate, 0x1F, 167, 1, 1},     {keccak::kShake128Rate, 0x1F, 168, 100, 2},
      {keccak::kShake128Rate, 0x1F, 169, 168, 1},   {keccak::kSha3_256Rate, 0x06, 1, 1, 4},
  };
  constexpr std::size_t kCases = std::size(cases);
  std::vector<std::uint8_t> input(1200);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 13 + 5);
  std::vector<std::uint8_t> got[kCases];
  keccak::SpongeLanes lanes;
  int lane_case[keccak::SpongeLanes::kLanes];
  std::fill(std::begin(lane_case), std::end(lane_case), -1);
  std::size_t next = 0, arrived = 0;
  for (int steps = 0; steps < 100; ++steps) {
    for (int l = 0; l < keccak::SpongeLanes::kLanes; ++l) {
      if (lane_case[l] >= 0 || next == kCases) continue;
      const Case& c = cases[next];
      lanes.start(l, c.rate, c.domain, {input.data(), c.split}, {input.data() + c.split, c.len - c.split});
      lane_case[l] = static_cast<int>(next++);
    }
    if (std::all_of(std::begin(lane_case), std::end(lane_case), [](int c) { return c < 0; })) break;
    arrived += 50;
    for (int l = 0; l < keccak::SpongeLanes::kLanes; ++l)
      if (lane_case[l] == 0) lanes.set_ready(l, arrived);
    lanes.step();
    // Reading all lanes at once, into unaligned buffers, equals reading each.
    std::uint8_t all[keccak::SpongeLanes::kLanes][keccak::kShake128Rate + 1];
    std::uint8_t* all_out[keccak::SpongeLanes::kLanes];
    for (int l = 0; l < keccak::SpongeLanes::kLanes; ++l) all_out[l] = all[l] + 1;
    lanes.read_all(all_out, keccak::kShake128Rate);
    for (int l = 0; l < keccak::SpongeLanes::kLanes; ++l) {
      std::uint8_t one[keccak::kShake128Rate];
      lanes.read(l, one, sizeof one);
      ASSERT_EQ(0, std::memcmp(one, all_out[l], sizeof one)) << steps << " " << l;
    }
    for (int l = 0; l < keccak::SpongeLanes::kLanes; ++l) {
      if (lane_case[l] < 0 || !lanes.squeezing(l)) continue;
      const Case& c = cases[lane_case[l]];
      auto& out = got[lane_case[l]];
      // The last block read short, the others whole.
      const std::size_t n = out.size() + c.rate == c.blocks * c.rate ? c.rate - 5 : c.rate;
      out.resize(out.size() + n);
      lanes.read(l, out.data() + out.size() - n, n);
      if (out.size() + c.rate > c.blocks * c.rate) lane_case[l] = -1;
    }
  }
  for (std::size_t i = 0; i < kCases; ++i) {
    const Case& c = cases[i];
    keccak::Sponge one(c.rate, c.domain);
    one.absorb({input.data(), c.len});
    std::vector<std::uint8_t> want(c.blocks * c.rate - 5);
    one.squeeze(want);
    EXPECT_EQ(got[i], want) << i;
  }
}

}  // namespace pq_poly_test
