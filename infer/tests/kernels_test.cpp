// The kernels against a double-precision reference on every CPU path: each
// product may differ from the exact one only by the rounding its input
// format implies, and the paths agree to the bit where float sums are exact.
#include "kelo_infer/kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "kelo/cpu_path.hpp"
#include "kelo_infer/blocks.hpp"
#include "kelo_infer/pool.hpp"

namespace kernels_test {

using kelo::cpu::Path;
using namespace kelo::infer;

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
  float sym(float a) { return static_cast<float>((uniform() * 2.0 - 1.0) * a); }
};

// A matrix stored as `type`, with the values it holds after storing.
struct Matrix {
  TensorType type;
  std::size_t cols, rows;
  std::vector<std::uint8_t> bytes;
  std::vector<float> stored;
  TensorView view() const {
    TensorView v;
    v.name = "w";
    v.type = type;
    v.n_dims = 2;
    v.ne = {cols, rows, 1, 1};
    v.data = bytes;
    return v;
  }
};

// Where a block type keeps its half-precision scale (d) and minimum (m or
// dmin) fields, and the code range that sets d's size.
struct HalfFields {
  std::size_t d, m;  // m == SIZE_MAX: none
  float typical_code;  // about |scale x code| per unit of d
};
HalfFields half_fields(TensorType type) {
  switch (type) {
    case TensorType::Q4_0: return {0, SIZE_MAX, 4.0f};
    case TensorType::Q4_1: return {0, 2, 8.0f};
    case TensorType::Q5_0: return {0, SIZE_MAX, 8.0f};
    case TensorType::Q5_1: return {0, 2, 16.0f};
    case TensorType::Q2_K: return {80, 82, 8.0f * 1.5f};
    case TensorType::Q3_K: return {108, SIZE_MAX, 16.0f * 2.0f};
    case TensorType::Q4_K: return {0, 2, 32.0f * 8.0f};
    case TensorType::Q5_K: return {0, 2, 32.0f * 16.0f};
    case TensorType::Q6_K: return {208, SIZE_MAX, 64.0f * 16.0f};
    default: return {SIZE_MAX, SIZE_MAX, 1.0f};
  }
}

bool block_type(TensorType type) { return half_fields(type).d != SIZE_MAX; }
bool k_type(TensorType type) { return block_values(type) == 256; }

void put_half(std::uint8_t* p, float v) {
  const std::uint16_t h = f32_to_fp16(v);
  std::memcpy(p, &h, 2);
}

// A row of random valid blocks: random code bytes, finite random scales of
// about `scale` per value (minimums too, so they matter).
void random_blocks(TensorType type, std::uint8_t* out, std::size_t cols, float scale, Rng& rng) {
  const auto shape = *block_shape(type);
  const HalfFields f = half_fields(type);
  for (std::size_t b = 0; b < cols / shape.values; ++b) {
    std::uint8_t* blk = out + b * shape.bytes;
    for (std::size_t i = 0; i < shape.bytes; ++i) blk[i] = static_cast<std::uint8_t>(rng.next());
    put_half(blk + f.d, scale / f.typical_code * static_cast<float>(0.25 + rng.uniform()));
    if (f.m != SIZE_MAX) put_half(blk + f.m, scale / f.typical_code * 4.0f * rng.sym(1.0f));
  }
}

Matrix random_matrix(TensorType type, std::size_t cols, std::size_t rows, std::uint64_t seed) {
  Rng rng{seed};
  Matrix m{type, cols, rows, {}, {}};
  if (block_type(type)) {
    const std::size_t rb = *row_bytes(type, cols);
    m.bytes.resize(rb * rows);
    m.stored.resize(cols * rows);
    for (std::size_t r = 0; r < rows; ++r) {
      random_blocks(type, m.bytes.data() + r * rb, cols, std::ldexp(1.0f, static_cast<int>(rng.next() % 9) - 4), rng);
      dequantize_row(type, m.bytes.data() + r * rb, m.stored.data() + r * cols, cols);
    }
    return m;
  }
  const std::size_t rb = *row_bytes(type, cols);
  m.bytes.resize(rb * rows);
  m.stored.resize(cols * rows);
  std::vector<float> row(cols);
  for (std::size_t r = 0; r < rows; ++r) {
    // Rows of very different sizes.
    const float scale = std::ldexp(1.0f, static_cast<int>(rng.next() % 9) - 4);
    for (std::size_t i = 0; i < cols; ++i) row[i] = rng.sym(scale);
    quantize_row(type, row.data(), m.bytes.data() + r * rb, cols);
    if (type == TensorType::Q8_0 && r == 0 && cols >= 32) m.bytes[2] = 0x80;  // a weight of -128
    dequantize_row(type, m.bytes.data() + r * rb, m.stored.data() + r * cols, cols);
  }
  return m;
}

// |x - x as prepared for the weight type|, bounded per element.
std::vector<double> input_rounding_bound(TensorType type, const std::vector<float>& x) {
  std::vector<double> b(x.size(), 0.0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double a = std::fabs(static_cast<double>(x[i]));
    switch (type) {
      case TensorType::F32:
        b[i] = 0.0;
        break;
      case TensorType::F16:
        b[i] = a * 0x1.0p-11 + 0x1.0p-25;
        break;
      case TensorType::BF16:
        b[i] = a * 0x1.0p-8;
        break;
      case TensorType::Q8_0: {
        double amax = 0.0;
        const std::size_t b0 = i / 32 * 32;
        for (std::size_t j = b0; j < b0 + 32; ++j) amax = std::fmax(amax, std::fabs(static_cast<double>(x[j])));
        b[i] = amax / 127.0 / 2.0 * 1.001 + a * 0x1.0p-22;
        break;
      }
      default: {
        // The 32-value types meet Q8_0's activations; the K types one float
        // scale per 256 values.
        const std::size_t group = k_type(type) ? 256 : 32;
        double amax = 0.0;
        const std::size_t b0 = i / group * group;
        for (std::size_t j = b0; j < b0 + group; ++j) amax = std::fmax(amax, std::fabs(static_cast<double>(x[j])));
        b[i] = amax / 127.0 / 2.0 * (k_type(type) ? 1.0 + 1e-6 : 1.001) + a * 0x1.0p-22;
        break;
      }
    }
  }
  return b;
}

// The weights of m with their minimums' fields zeroed: a weight
// d*sc*q - dmin*m is summed as its two terms, and their sizes, not the
// difference's, set the float rounding.
std::vector<float> without_minimums(const Matrix& m) {
  if (!block_type(m.type) || half_fields(m.type).m == SIZE_MAX) return m.stored;
  Matrix no_min = m;
  const auto shape = *block_shape(m.type);
  for (std::size_t b = 0; b < no_min.bytes.size() / shape.bytes; ++b)
    put_half(no_min.bytes.data() + b * shape.bytes + half_fields(m.type).m, 0.0f);
  const std::size_t rb = *row_bytes(m.type, m.cols);
  std::vector<float> out(m.stored.size());
  for (std::size_t r = 0; r < m.rows; ++r) dequantize_row(m.type, no_min.bytes.data() + r * rb, out.data() + r * m.cols, m.cols);
  return out;
}

std::vector<float> random_input(std::size_t n, std::uint64_t seed) {
  Rng rng{seed};
  std::vector<float> x(n);
  // Blocks of 32 at scales from 1/64 to 8, so a scale taken from the wrong
  // block shows far above the rounding.
  float scale = 1.0f;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 32 == 0) scale = std::ldexp(1.0f, static_cast<int>(rng.next() % 10) - 6);
    x[i] = rng.sym(scale);
  }
  return x;
}

class InferKernels : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kelo::cpu::requested_path_unavailable())
      GTEST_SKIP() << "this CPU does not run the path KELO_CPU_PATH asks for";
    std::printf("kernel path: %s\n", kernel_path_name());
  }
};

struct Shape {
  TensorType type;
  std::size_t cols, rows;
};

TEST_F(InferKernels, MatVecOfRandomRowsIsWithinTheRoundingOfItsFormat) {
  const Shape shapes[] = {
      {TensorType::F32, 896, 40},  {TensorType::F32, 100, 7},   {TensorType::F32, 13, 3},    {TensorType::F16, 896, 40},
      {TensorType::F16, 100, 7},   {TensorType::F16, 13, 3},    {TensorType::BF16, 896, 40}, {TensorType::BF16, 100, 7},
      {TensorType::BF16, 13, 3},   {TensorType::Q8_0, 896, 40}, {TensorType::Q8_0, 96, 7},   {TensorType::Q8_0, 32, 5},
      {TensorType::Q8_0, 4864, 9},
      // The block types at the widths a 0.5B Qwen2 has: 896 (28 x 32) and
      // 4,864 (19 x 256), and one block.
      {TensorType::Q4_0, 896, 40}, {TensorType::Q4_0, 4864, 5}, {TensorType::Q4_0, 32, 3},
      {TensorType::Q4_1, 896, 40}, {TensorType::Q4_1, 4864, 5}, {TensorType::Q4_1, 32, 3},
      {TensorType::Q5_0, 896, 40}, {TensorType::Q5_0, 4864, 5}, {TensorType::Q5_0, 32, 3},
      {TensorType::Q5_1, 896, 40}, {TensorType::Q5_1, 4864, 5}, {TensorType::Q5_1, 32, 3},
      {TensorType::Q2_K, 4864, 9}, {TensorType::Q2_K, 256, 7},
      {TensorType::Q3_K, 4864, 9}, {TensorType::Q3_K, 256, 7},
      {TensorType::Q4_K, 4864, 9}, {TensorType::Q4_K, 256, 7},
      {TensorType::Q5_K, 4864, 9}, {TensorType::Q5_K, 256, 7},
      {TensorType::Q6_K, 4864, 9}, {TensorType::Q6_K, 256, 7},
  };
  Pool pool(3);
  std::uint64_t seed = 1;
  for (const Shape& s : shapes) {
    SCOPED_TRACE(std::string(type_name(s.type)) + " " + std::to_string(s.cols) + "x" + std::to_string(s.rows));
    const Matrix m = random_matrix(s.type, s.cols, s.rows, seed++);
    const std::vector<float> x = random_input(s.cols, seed++);
    const std::vector<double> xb = input_rounding_bound(s.type, x);
    const std::vector<float> scaled_part = without_minimums(m);
    std::vector<float> y(s.rows), y_pool(s.rows);
    matvec(m.view(), x, y);
    matvec(m.view(), x, y_pool, &pool);
    for (std::size_t r = 0; r < s.rows; ++r) {
      double ref = 0.0, mag = 0.0, in_err = 0.0;
      for (std::size_t i = 0; i < s.cols; ++i) {
        const double w = m.stored[r * s.cols + i];
        const double w0 = scaled_part[r * s.cols + i];
        ref += w * x[i];
        mag += (std::fabs(w0) + std::fabs(w - w0)) * (std::fabs(static_cast<double>(x[i])) + xb[i]);
        in_err += std::fabs(w) * xb[i];
      }
      // The input's rounding, then float sums of that many terms.
      const double bound = in_err + 1e-6 * mag + 1e-30;
      EXPECT_LE(std::fabs(static_cast<double>(y[r]) - ref), bound) << "row " << r;
      EXPECT_EQ(y[r], y_pool[r]) << "row " << r << " differs when shared out over threads";
    }
  }
}

TEST_F(InferKernels, MatMulGivesEveryInputWhatMatVecGivesIt) {
  // Token counts around the row tiles (4 inputs for the block types, 2 for
  // the float types) and rows with a tail after the vector width, the 0.5B model's
  // 896 (28 blocks of 32) and its feed-forward 4,864 (19 x 256).
  const Shape shapes[] = {
      {TensorType::F32, 128, 50},   {TensorType::F16, 128, 50},  {TensorType::BF16, 128, 50},
      {TensorType::Q8_0, 128, 50},  {TensorType::F32, 100, 9},   {TensorType::F16, 100, 9},
      {TensorType::BF16, 13, 5},    {TensorType::Q8_0, 96, 7},   {TensorType::Q8_0, 896, 20},
      {TensorType::Q8_0, 4864, 6},  {TensorType::F16, 896, 20},  {TensorType::Q8_0, 32, 3},
      {TensorType::Q4_0, 896, 20},  {TensorType::Q4_1, 896, 20}, {TensorType::Q5_0, 896, 20},
      {TensorType::Q5_1, 896, 20},  {TensorType::Q5_0, 96, 7},   {TensorType::Q2_K, 4864, 6},
      {TensorType::Q3_K, 4864, 6},  {TensorType::Q4_K, 4864, 6}, {TensorType::Q5_K, 4864, 6},
      {TensorType::Q6_K, 4864, 6},  {TensorType::Q4_K, 512, 20}, {TensorType::Q6_K, 256, 9},
  };
  std::uint64_t seed = 77;
  for (const Shape& s : shapes) {
    for (const std::size_t tokens : {1u, 5u, 9u}) {
      SCOPED_TRACE(std::string(type_name(s.type)) + " " + std::to_string(s.cols) + "x" + std::to_string(s.rows) +
                   ", " + std::to_string(tokens) + " tokens");
      const Matrix m = random_matrix(s.type, s.cols, s.rows, seed++);
      std::vector<float> x(tokens * s.cols);
      for (std::size_t t = 0; t < tokens; ++t) {
        const auto xt = random_input(s.cols, 100 + t);
        std::copy(xt.begin(), xt.end(), x.begin() + t * s.cols);
      }
      Pool pool(2);
      std::vector<float> y(tokens * s.rows), y1(s.rows);
      matmul(m.view(), x, tokens, y, &pool);
      for (std::size_t t = 0; t < tokens; ++t) {
        matvec(m.view(), std::span<const float>(x).subspan(t * s.cols, s.cols), y1);
        for (std::size_t r = 0; r < s.rows; ++r)
          ASSERT_EQ(y[t * s.rows + r], y1[r]) << "token " << t << " row " << r;
      }
    }
  }
}

TEST_F(InferKernels, AttentionBlocksAreTheirDotsWeightedSumsAndExponentials) {
  // Rows strided as the cache keeps them (one head's 64 values among 128).
  const std::size_t stride = 128, n = 64;
  Rng rng{9};
  for (const std::size_t count : {1u, 2u, 7u, 8u, 17u, 128u}) {
    SCOPED_TRACE(count);
    std::vector<float> rows(count * stride), q(n), p(count), y(n), y0(n);
    for (auto& v : rows) v = rng.sym(2.0f);
    for (auto& v : q) v = rng.sym(1.0f);
    for (auto& v : p) v = static_cast<float>(rng.uniform());
    for (auto& v : y0) v = rng.sym(1.0f);
    std::vector<float> dots(count);
    dot_rows_f32(q.data(), rows.data(), stride, count, n, dots.data());
    for (std::size_t i = 0; i < count; ++i) {
      double ref = 0.0, mag = 0.0;
      for (std::size_t d = 0; d < n; ++d) {
        ref += static_cast<double>(q[d]) * rows[i * stride + d];
        mag += std::fabs(static_cast<double>(q[d]) * rows[i * stride + d]);
      }
      EXPECT_NEAR(dots[i], ref, 1e-6 * mag + 1e-30) << "row " << i;
    }
    y = y0;
    weighted_rows_f32(p.data(), rows.data(), stride, count, n, y.data());
    for (std::size_t d = 0; d < n; ++d) {
      double ref = y0[d], mag = std::fabs(y0[d]);
      for (std::size_t i = 0; i < count; ++i) {
        ref += static_cast<double>(p[i]) * rows[i * stride + d];
        mag += std::fabs(static_cast<double>(p[i]) * rows[i * stride + d]);
      }
      EXPECT_NEAR(y[d], ref, 1e-6 * mag + 1e-30) << "value " << d;
    }
  }
  // The exponentials over the range scores take, a tail after the vector
  // width included; below e^-87 anything tiny will do.
  std::vector<float> x;
  for (int i = 0; i <= 203; ++i) x.push_back(-0.5f * static_cast<float>(i) + 3.0f);
  x.push_back(3.0f);
  const std::vector<float> before = x;
  const float sum = exp_shifted_sum(x.data(), x.size(), 3.0f);
  double ref_sum = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double e = std::exp(static_cast<double>(before[i]) - 3.0);
    ref_sum += e;
    if (e < 1e-37) {
      EXPECT_LT(x[i], 1e-37) << before[i];
      continue;
    }
    EXPECT_NEAR(x[i], e, 4e-7 * e) << "exp(" << before[i] - 3.0f << ")";
  }
  EXPECT_NEAR(sum, ref_sum, 1e-6 * ref_sum);
}

TEST_F(InferKernels, ProductsRunTogetherGiveWhatEachGivesAlone) {
  // Q, K, V-like products over one input (two of one type sharing its
  // conversion, and block types whose inputs are packed apart from Q8_0's
  // over the same values), and one over another input, in one pass of the
  // pool, on every path.
  const std::size_t cols = 96, tokens = 10;  // a tile of eight inputs or two of four, and two more
  const Matrix a = random_matrix(TensorType::Q8_0, cols, 40, 201);
  const Matrix b = random_matrix(TensorType::Q8_0, cols, 9, 202);
  const Matrix c = random_matrix(TensorType::F32, cols, 17, 203);
  const Matrix d = random_matrix(TensorType::F16, cols, 33, 204);
  const Matrix e = random_matrix(TensorType::Q5_0, cols, 21, 205);
  const Matrix f = random_matrix(TensorType::Q4_1, cols, 18, 206);
  std::vector<float> x1(tokens * cols), x2(tokens * cols);
  for (std::size_t t = 0; t < tokens; ++t) {
    const auto u = random_input(cols, 300 + t), v = random_input(cols, 400 + t);
    std::copy(u.begin(), u.end(), x1.begin() + t * cols);
    std::copy(v.begin(), v.end(), x2.begin() + t * cols);
  }
  const Matrix* ms[] = {&a, &e, &b, &c, &f, &d};
  const std::vector<float>* xs[] = {&x1, &x1, &x1, &x1, &x1, &x2};
  constexpr std::size_t kJobs = std::size(ms);
  std::vector<TensorView> views;
  for (const Matrix* m : ms) views.push_back(m->view());
  Pool pool(3);
  for (Path p : {Path::Scalar, Path::Avx2, Path::Avx512}) {
    if (p > kelo::cpu::host_path()) continue;
    std::vector<std::vector<float>> ys(kJobs);
    std::vector<MatMulJob> jobs;
    for (std::size_t j = 0; j < kJobs; ++j) {
      ys[j].assign(tokens * ms[j]->rows, 0.0f);
      jobs.push_back({&views[j], *xs[j], ys[j]});
    }
    matmul_many(jobs, tokens, &pool, p);
    for (std::size_t j = 0; j < kJobs; ++j) {
      std::vector<float> y1(ms[j]->rows);
      for (std::size_t t = 0; t < tokens; ++t) {
        matvec(views[j], std::span<const float>(*xs[j]).subspan(t * cols, cols), y1, nullptr, p);
        for (std::size_t r = 0; r < y1.size(); ++r)
          ASSERT_EQ(ys[j][t * y1.size() + r], y1[r])
              << kernel_path_name(p) << " product " << j << " token " << t << " row " << r;
      }
    }
  }
}

TEST_F(InferKernels, PathsAgreeExactlyOnIntegerValuedF32) {
  const std::size_t cols = 1000, rows = 6;  // a tail after the vector width on every path
  Rng rng{5};
  std::vector<float> w(cols * rows), x(cols);
  for (auto& v : w) v = static_cast<float>(static_cast<int>(rng.next() % 17) - 8);
  for (auto& v : x) v = static_cast<float>(static_cast<int>(rng.next() % 17) - 8);
  Matrix m{TensorType::F32, cols, rows, {}, {}};
  m.bytes.resize(w.size() * 4);
  std::memcpy(m.bytes.data(), w.data(), m.bytes.size());
  std::vector<float> expected(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    std::int64_t s = 0;
    for (std::size_t i = 0; i < cols; ++i)
      s += static_cast<std::int64_t>(w[r * cols + i]) * static_cast<std::int64_t>(x[i]);
    expected[r] = static_cast<float>(s);
  }
  for (Path p : {Path::Scalar, Path::Avx2, Path::Avx512}) {
    if (p > kelo::cpu::host_path()) continue;
    SCOPED_TRACE(kernel_path_name(p));
    std::vector<float> y(rows);
    matvec(m.view(), x, y, nullptr, p);
    for (std::size_t r = 0; r < rows; ++r) EXPECT_EQ(y[r], expected[r]) << "row " << r;
  }
}

TEST_F(InferKernels, EveryPathReadsEachBlockWeightAsTheScalarPathDoes) {
  // A product with one value of 1 reads one weight (times the activation's
  // scale): each path must unpack every code, scale and minimum to the same
  // bits, and the scalar path's reading is the dequantisation's.
  for (TensorType type : {TensorType::Q4_0, TensorType::Q4_1, TensorType::Q5_0, TensorType::Q5_1, TensorType::Q2_K,
                          TensorType::Q3_K, TensorType::Q4_K, TensorType::Q5_K, TensorType::Q6_K}) {
    SCOPED_TRACE(std::string(type_name(type)));
    const std::size_t cols = 512, rows = 3;
    const Matrix m = random_matrix(type, cols, rows, 900 + static_cast<std::uint64_t>(type));
    std::vector<float> x(cols, 0.0f), y_scalar(rows), y(rows);
    const std::vector<float> w0 = without_minimums(m);
    PreparedInput probe;
    for (std::size_t i = 0; i < cols; ++i) {
      x[i] = 1.0f;
      if (i > 0) x[i - 1] = 0.0f;
      probe.prepare(type, x);
      const float unit = probe.scales[i / block_values(type)] * probe.q[i];  // the 1 as the product sees it
      matvec(m.view(), x, y_scalar, nullptr, Path::Scalar);
      for (std::size_t r = 0; r < rows; ++r) {
        const double w = m.stored[r * cols + i], part = w0[r * cols + i];
        ASSERT_NEAR(y_scalar[r], w * unit, 0x1.0p-21 * (std::fabs(part) + std::fabs(w - part)) * unit)
            << "row " << r << " value " << i;
      }
      for (Path p : {Path::Avx2, Path::Avx512}) {
        if (p > kelo::cpu::host_path()) continue;
        matvec(m.view(), x, y, nullptr, p);
        for (std::size_t r = 0; r < rows; ++r)
          ASSERT_EQ(y[r], y_scalar[r]) << kernel_path_name(p) << " row " << r << " value " << i;
      }
    }
  }
}

TEST_F(InferKernels, AttentionBlocksAreTheSameBitsOnEveryPath) {
  // A position's scores, weights and mixed values must not depend on the
  // CPU: the wider paths keep the scalar order of every sum. Head widths
  // under and past the wide registers' chunks, counts under, at and past
  // eight rows, and exponentials with and without a tail.
  struct Shape {
    std::size_t n, count;
  };
  const Shape shapes[] = {{64, 1}, {64, 7}, {64, 8}, {64, 130}, {16, 75}, {136, 17}, {24, 9}, {12, 9}};
  Rng rng{31};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(std::to_string(s.n) + " x " + std::to_string(s.count));
    const std::size_t stride = s.n + 8;
    std::vector<float> rows(s.count * stride), q(s.n), p(s.count), y0(s.n);
    for (auto& v : rows) v = rng.sym(2.0f);
    for (auto& v : q) v = rng.sym(1.0f);
    for (auto& v : p) v = static_cast<float>(rng.uniform());
    for (auto& v : y0) v = rng.sym(1.0f);
    std::vector<float> want_dots(s.count), want_y = y0;
    dot_rows_f32(q.data(), rows.data(), stride, s.count, s.n, want_dots.data(), Path::Scalar);
    weighted_rows_f32(p.data(), rows.data(), stride, s.count, s.n, want_y.data(), Path::Scalar);
    for (Path path : {Path::Avx2, Path::Avx512}) {
      if (path > kelo::cpu::host_path()) continue;
      std::vector<float> dots(s.count), y = y0;
      dot_rows_f32(q.data(), rows.data(), stride, s.count, s.n, dots.data(), path);
      weighted_rows_f32(p.data(), rows.data(), stride, s.count, s.n, y.data(), path);
      for (std::size_t i = 0; i < s.count; ++i) ASSERT_EQ(dots[i], want_dots[i]) << kernel_path_name(path) << " row " << i;
      for (std::size_t d = 0; d < s.n; ++d) ASSERT_EQ(y[d], want_y[d]) << kernel_path_name(path) << " value " << d;
    }
  }
  for (const std::size_t n : {5u, 16u, 40u, 203u}) {
    SCOPED_TRACE(n);
    std::vector<float> x0(n);
    for (auto& v : x0) v = rng.sym(3.0f);
    std::vector<float> want = x0;
    const float want_sum = exp_shifted_sum(want.data(), n, 3.0f, Path::Scalar);
    for (Path path : {Path::Avx2, Path::Avx512}) {
      if (path > kelo::cpu::host_path()) continue;
      std::vector<float> x = x0;
      ASSERT_EQ(exp_shifted_sum(x.data(), n, 3.0f, path), want_sum) << kernel_path_name(path);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(x[i], want[i]) << kernel_path_name(path) << " value " << i;
    }
  }
}

TEST_F(InferKernels, ProductsAreTheSameBitsOnEveryPath) {
  // Every type takes its float steps in one order everywhere (F32, F16,
  // BF16, Q8_0 and the 32-value block types once fused them or summed them
  // otherwise on the vector paths only), so whole
  // products agree to the bit, shared over threads or not, one token at a
  // time or a prompt's at once. Widths with and without a tail after the
  // vector paths' groups.
  const Shape shapes[] = {
      {TensorType::F32, 1000, 33},  {TensorType::F32, 64, 9},     {TensorType::F16, 4864, 33},
      {TensorType::F16, 40, 9},     {TensorType::BF16, 896, 33},  {TensorType::BF16, 1000, 9},
      {TensorType::Q8_0, 576, 33},  {TensorType::Q8_0, 4864, 33}, {TensorType::Q8_0, 96, 9},
      {TensorType::Q4_0, 896, 33},  {TensorType::Q4_0, 160, 9},   {TensorType::Q4_1, 96, 9},
      {TensorType::Q5_0, 576, 33},  {TensorType::Q5_0, 96, 9},    {TensorType::Q5_0, 4864, 33},
      {TensorType::Q4_0, 2080, 9},
      {TensorType::Q5_1, 4864, 33}, {TensorType::Q2_K, 4864, 33}, {TensorType::Q3_K, 4864, 33},
      {TensorType::Q4_K, 4864, 33},
      {TensorType::Q5_K, 4864, 33}, {TensorType::Q6_K, 4864, 33},
  };
  // Enough tokens for AVX-512's eight-input tiles, AVX2's four-input ones
  // and single tokens after them.
  constexpr std::size_t kTokens = 13;
  for (const Shape& s : shapes) {
    SCOPED_TRACE(std::string(type_name(s.type)) + " x " + std::to_string(s.cols));
    const Matrix m = random_matrix(s.type, s.cols, s.rows, 700 + static_cast<std::uint64_t>(s.type) + s.cols);
    const std::vector<float> x = random_input(s.cols * kTokens, 701);
    std::vector<float> y_scalar(s.rows * kTokens), y(s.rows * kTokens);
    for (std::size_t t = 0; t < kTokens; ++t)
      matvec(m.view(), std::span<const float>(x).subspan(t * s.cols, s.cols),
             std::span<float>(y_scalar).subspan(t * s.rows, s.rows), nullptr, Path::Scalar);
    Pool pool(3);
    for (Path p : {Path::Scalar, Path::Avx2, Path::Avx512}) {
      if (p > kelo::cpu::host_path()) continue;
      matvec(m.view(), std::span<const float>(x).first(s.cols), std::span<float>(y).first(s.rows), &pool, p);
      for (std::size_t r = 0; r < s.rows; ++r)
        ASSERT_EQ(y[r], y_scalar[r]) << kernel_path_name(p) << " row " << r;
      matmul(m.view(), x, kTokens, y, &pool, p);
      for (std::size_t i = 0; i < y.size(); ++i)
        ASSERT_EQ(y[i], y_scalar[i]) << kernel_path_name(p) << " prompt, token " << i / s.rows << " row "
                                     << i % s.rows;
    }
  }
}

}  // namespace kernels_test
