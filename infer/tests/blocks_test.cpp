// The stored number formats: half and bfloat16 conversions against the CPU's
// own conversion instruction and against nearest-even by definition, and
// Q8_0 rows within half a step of their values, and one hand-built block of
// each block type read as its fields mean.
#include "kelo_infer/blocks.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kelo/cpu_path.hpp"
#include "kelo_infer/kernels.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace blocks_test {

using namespace kelo::infer;

std::vector<float> edge_and_random_floats() {
  std::vector<float> v = {0.0f,      -0.0f,    1.0f,      -1.0f,    65504.0f,       65520.0f,
                          65519.99f, 1e-8f,    5.96e-8f,  2.98e-8f, 2.99e-8f,       6.1e-5f,
                          3.4e38f,   INFINITY, -INFINITY, NAN,      1.00048828125f, 1.00146484375f};
  std::uint64_t s = 42;
  for (int i = 0; i < 200000; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    v.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(s >> 32)));
  }
  return v;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("f16c"))) std::uint16_t hw_to_half(float f) {
  return static_cast<std::uint16_t>(_mm_extract_epi16(_mm_cvtps_ph(_mm_set_ss(f), _MM_FROUND_TO_NEAREST_INT), 0));
}
__attribute__((target("f16c"))) float hw_from_half(std::uint16_t h) {
  return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(h)));
}
#endif

TEST(InferBlocks, HalvesConvertAsTheCpuConvertsThem) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (!kelo::cpu::has_f16c()) GTEST_SKIP() << "this CPU has no half conversion instruction";
  for (std::uint32_t h = 0; h < 65536; ++h) {
    const float ours = fp16_to_f32(static_cast<std::uint16_t>(h)), cpu = hw_from_half(static_cast<std::uint16_t>(h));
    if (std::isnan(cpu)) {
      ASSERT_TRUE(std::isnan(ours)) << h;
    } else {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(ours), std::bit_cast<std::uint32_t>(cpu)) << h;
    }
  }
  for (float f : edge_and_random_floats()) {
    const std::uint16_t ours = f32_to_fp16(f), cpu = hw_to_half(f);
    if (std::isnan(f)) {
      ASSERT_TRUE(std::isnan(fp16_to_f32(ours)));
    } else {
      ASSERT_EQ(ours, cpu) << f;
    }
  }
#else
  GTEST_SKIP() << "no x86 half conversion to compare with";
#endif
}

TEST(InferBlocks, BFloat16RoundsToNearestEven) {
  for (float f : edge_and_random_floats()) {
    const std::uint16_t h = f32_to_bf16(f);
    if (std::isnan(f)) {
      EXPECT_TRUE(std::isnan(bf16_to_f32(h)));
      continue;
    }
    const double x = f, got = bf16_to_f32(h);
    // Neither neighbour is nearer; on a tie the even one wins.
    for (int step : {-1, 1}) {
      const std::uint16_t n = static_cast<std::uint16_t>(h + step);
      const double other = bf16_to_f32(n);
      if (std::isnan(other) || std::isinf(got)) continue;
      const double dg = std::fabs(got - x), dn = std::fabs(other - x);
      ASSERT_LE(dg, dn) << f;
      if (dg == dn) {
        ASSERT_EQ(h & 1, 0) << f << " tie not to even";
      }
    }
  }
}

TEST(InferBlocks, Q8RowsStayWithinHalfAStepOfTheirValues) {
  std::vector<float> x(32 * 8);
  std::uint64_t s = 7;
  for (std::size_t i = 0; i < x.size(); ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    const float scale = std::ldexp(1.0f, static_cast<int>((i / 32) % 8) * 3 - 12);
    x[i] = scale * (static_cast<float>(static_cast<std::int64_t>(s >> 11) % 2001) / 1000.0f - 1.0f);
  }
  std::fill(x.begin() + 64, x.begin() + 96, 0.0f);  // a block of zeros
  std::vector<std::uint8_t> bytes(*row_bytes(TensorType::Q8_0, x.size()));
  ASSERT_EQ(bytes.size(), 8 * 34u);
  EXPECT_FALSE(row_bytes(TensorType::Q8_0, 33).has_value());
  quantize_row(TensorType::Q8_0, x.data(), bytes.data(), x.size());
  std::vector<float> back(x.size());
  dequantize_row(TensorType::Q8_0, bytes.data(), back.data(), x.size());
  for (std::size_t b = 0; b < 8; ++b) {
    float amax = 0.0f;
    for (std::size_t i = 0; i < 32; ++i) amax = std::fmax(amax, std::fabs(x[b * 32 + i]));
    const double d = amax / 127.0;
    int qmax = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      const std::int8_t q = static_cast<std::int8_t>(bytes[b * 34 + 2 + i]);
      qmax = std::max(qmax, std::abs(static_cast<int>(q)));
      // Half a step, plus 127 times the scale's own rounding to a half
      // (relative 2^-11, or half the subnormal step 2^-24 for tiny scales).
      const double scale_rounding = std::fmax(d * 0x1.0p-11, 0x1.0p-25);
      EXPECT_LE(std::fabs(static_cast<double>(back[b * 32 + i]) - x[b * 32 + i]), d / 2 + 127 * scale_rounding)
          << "block " << b << " value " << i;
    }
    EXPECT_EQ(qmax, amax > 0.0f ? 127 : 0) << "block " << b;
  }
}

// 8-bit codes of one block of n values as each quantiser makes them: a
// weight row's Q8_0, and the activations prepared for Q8_0 and for a K type.
std::vector<std::int8_t> codes(const std::string& quantiser, const std::vector<float>& x) {
  if (quantiser == "Q8_0 row") {
    std::vector<BlockQ8_0> out(x.size() / kQ8Block);
    quantize_row_q8_0(x.data(), out.data(), x.size());
    std::vector<std::int8_t> q;
    for (const auto& b : out) q.insert(q.end(), std::begin(b.qs), std::end(b.qs));
    return q;
  }
  PreparedInput in;
  in.prepare(quantiser == "Q8_0 input" ? TensorType::Q8_0 : TensorType::Q4_K, x);
  return in.q;
}

// A model whose weights are not finite gives activations that are not: each
// quantiser turns them into codes it defines (NaN as 0, and a block whose
// largest value is infinite as zeros) instead of converting NaN or infinity
// to an integer, and leaves the block's other values as they were.
TEST(InferBlocks, ValuesThatAreNotFiniteQuantiseToDefinedCodes) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string quantiser;
    std::size_t n;
    float poison;
  };
  const Case cases[] = {
      {"Q8_0 row", 32, nan},    {"Q8_0 row", 32, inf},    {"Q8_0 row", 32, -inf},
      {"Q8_0 input", 32, nan},  {"Q8_0 input", 32, inf},  {"Q8_0 input", 32, -inf},
      {"Q8_K input", 256, nan}, {"Q8_K input", 256, inf}, {"Q8_K input", 256, -inf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quantiser + " with " + std::to_string(c.poison));
    std::vector<float> x(c.n);
    for (std::size_t i = 0; i < c.n; ++i) x[i] = static_cast<float>(static_cast<int>(i % 7) - 3) * 0.25f;
    constexpr std::size_t at = 5;
    x[at] = 0.0f;
    const auto clean = codes(c.quantiser, x);
    x[at] = c.poison;
    const auto got = codes(c.quantiser, x);
    ASSERT_EQ(got.size(), c.n);
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(got[i], std::isnan(c.poison) ? clean[i] : 0) << i;
  }
}

TEST(InferBlocks, ActivationCodesRoundAsNearbyintDoes) {
  // Ties go to even, either side of zero, up to the range's ends; and every
  // quarter-step in between.
  const float ties[] = {0.5f, 1.5f, 2.5f, -0.5f, -1.5f, -2.5f, 126.5f, -126.5f, 127.0f, -127.0f,
                        0.49999997f, -0.49999997f, 1e-30f, -1e-30f, 0.0f, -0.0f};
  for (float v : ties)
    EXPECT_EQ(round_code(v), std::nearbyint(v)) << v;
  for (int k = -127 * 4; k <= 127 * 4; ++k) {
    const float v = static_cast<float>(k) * 0.25f;
    ASSERT_EQ(round_code(v), std::nearbyint(v)) << v;
  }
}

TEST(InferBlocks, HandBuiltBlocksReadAsTheirFieldsMean) {
  // The script packs chosen scales, minimums and codes of every block type
  // into the file's bytes and computes the values from the fields alone.
  const std::string script =
      (std::filesystem::path(KELO_TEST_DATA_DIR).parent_path() / "oracles" / "golden_blocks.py").string();
  if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "numpy (python3-numpy) is not installed: the golden blocks are not built";
  FILE* p = popen(("/usr/bin/python3 '" + script + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, got);
  ASSERT_EQ(pclose(p), 0) << script;
  const auto golden = nlohmann::json::parse(out);
  const TensorType types[] = {TensorType::Q4_0, TensorType::Q4_1, TensorType::Q5_0, TensorType::Q5_1, TensorType::Q2_K,
                              TensorType::Q3_K, TensorType::Q4_K, TensorType::Q5_K, TensorType::Q6_K};
  ASSERT_EQ(golden.size(), std::size(types));
  for (const TensorType type : types) {
    const std::string name(type_name(type));
    SCOPED_TRACE(name);
    ASSERT_TRUE(golden.contains(name));
    const std::string hex = golden[name]["bytes"].get<std::string>();
    std::vector<std::uint8_t> bytes(hex.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    const auto& want = golden[name]["values"];
    const std::size_t n = block_values(type);
    ASSERT_EQ(want.size(), n);
    ASSERT_EQ(row_bytes(type, n), bytes.size());
    EXPECT_FALSE(row_bytes(type, n + 32 == 64 ? 48 : n + 32).has_value()) << "a part of a block is no row";
    std::vector<float> got(n);
    dequantize_row(type, bytes.data(), got.data(), n);
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), want[i].get<std::uint32_t>())
          << "value " << i << ": " << got[i] << " vs " << std::bit_cast<float>(want[i].get<std::uint32_t>());
  }
}

}  // namespace blocks_test
