// The prompt pass's row tiles: one weight row of a block type against
// several prepared inputs, the row's blocks unpacked once for all of them.
// Each input's arithmetic repeats the one-row dot step for step, which is
// what keeps a token's logits independent of how it was fed.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kelo_infer/blocks.hpp"
#include "kernel_impl.hpp"
#include "quants.hpp"

namespace kelo::infer::kern_detail {

namespace {

// The block types' own four-input products (their rows unpacked once).
template <TensorType T, quants::Simd S>
void quant_tile(const std::uint8_t* row, const PreparedInput* const* x, float* out) noexcept {
  quants::dot4(T, S, row, x, out);
}

template <quants::Simd S>
RowTile quant_tile_of(TensorType type) noexcept {
  switch (type) {
    case TensorType::Q4_0: return {quant_tile<TensorType::Q4_0, S>, 4};
    case TensorType::Q4_1: return {quant_tile<TensorType::Q4_1, S>, 4};
    case TensorType::Q5_0: return {quant_tile<TensorType::Q5_0, S>, 4};
    case TensorType::Q5_1: return {quant_tile<TensorType::Q5_1, S>, 4};
    case TensorType::Q2_K: return {quant_tile<TensorType::Q2_K, S>, 4};
    case TensorType::Q3_K: return {quant_tile<TensorType::Q3_K, S>, 4};
    case TensorType::Q4_K: return {quant_tile<TensorType::Q4_K, S>, 4};
    case TensorType::Q5_K: return {quant_tile<TensorType::Q5_K, S>, 4};
    case TensorType::Q6_K: return {quant_tile<TensorType::Q6_K, S>, 4};
    default: return {};
  }
}

}  // namespace

RowTile row_tile(TensorType type, KernelImpl impl) noexcept {
  if (quants::handles(type)) {
    switch (impl) {
      case KernelImpl::Scalar: return {};
      case KernelImpl::Avx2: return quant_tile_of<quants::Simd::Avx2>(type);
      case KernelImpl::Avx512:
      case KernelImpl::Avx512Vnni: return quant_tile_of<quants::Simd::Avx512>(type);
    }
  }
  // F32, F16, BF16 and Q8_0 rows take one input at a time: their one-row
  // products keep the one order of every path, and a row tile would have to
  // repeat it for each path again.
  return {};
}

}  // namespace kelo::infer::kern_detail

// ---- the attention's blocks ----------------------------------------------------

namespace kelo::infer {

namespace {

using kern_detail::KernelImpl;

void dot_rows_scalar(const float* q, const float* rows, std::size_t stride, std::size_t count, std::size_t n,
                     float* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const float* r = rows + i * stride;
    float acc = 0.0f;
    for (std::size_t d = 0; d < n; ++d) acc += q[d] * r[d];
    out[i] = acc;
  }
}

void weighted_rows_scalar(const float* p, const float* rows, std::size_t stride, std::size_t count, std::size_t n,
                          float* y) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const float* r = rows + i * stride;
    for (std::size_t d = 0; d < n; ++d) y[d] += p[i] * r[d];
  }
}

#if defined(KELO_INFER_X86)

// Eight rows at a time, one accumulator each (eight chains in flight), their
// sums brought together by one transposing reduction into the eight scores.
// Rows of a length that is no multiple of 8 go one at a time.
KELO_INFER_AVX2 void dot_rows_avx2(const float* q, const float* rows, std::size_t stride, std::size_t count,
                                   std::size_t n, float* out) noexcept {
  if (n % 8 != 0) {
    for (std::size_t i = 0; i < count; ++i) out[i] = dot_f32(rows + i * stride, q, n, cpu::Path::Avx2);
    return;
  }
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const float* r = rows + i * stride;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (std::size_t d = 0; d < n; d += 8) {
      const __m256 qv = _mm256_loadu_ps(q + d);
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(r + d), qv, a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(r + stride + d), qv, a1);
      a2 = _mm256_fmadd_ps(_mm256_loadu_ps(r + 2 * stride + d), qv, a2);
      a3 = _mm256_fmadd_ps(_mm256_loadu_ps(r + 3 * stride + d), qv, a3);
      a4 = _mm256_fmadd_ps(_mm256_loadu_ps(r + 4 * stride + d), qv, a4);
      a5 = _mm256_fmadd_ps(_mm256_loadu_ps(r + 5 * stride + d), qv, a5);
      a6 = _mm256_fmadd_ps(_mm256_loadu_ps(r + 6 * stride + d), qv, a6);
      a7 = _mm256_fmadd_ps(_mm256_loadu_ps(r + 7 * stride + d), qv, a7);
    }
    const __m256 g0 = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
    const __m256 g1 = _mm256_hadd_ps(_mm256_hadd_ps(a4, a5), _mm256_hadd_ps(a6, a7));
    _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_permute2f128_ps(g0, g1, 0x20), _mm256_permute2f128_ps(g0, g1, 0x31)));
  }
  for (; i < count; ++i) {
    const float* r = rows + i * stride;
    __m256 a = _mm256_setzero_ps();
    for (std::size_t d = 0; d < n; d += 8) a = _mm256_fmadd_ps(_mm256_loadu_ps(r + d), _mm256_loadu_ps(q + d), a);
    out[i] = kern_detail::hsum256(a);
  }
}

// y in chunks of 64 held in eight registers while every row passes.
KELO_INFER_AVX2 void weighted_rows_avx2(const float* p, const float* rows, std::size_t stride, std::size_t count,
                                        std::size_t n, float* y) noexcept {
  std::size_t d = 0;
  for (; d + 64 <= n; d += 64) {
    __m256 y0 = _mm256_loadu_ps(y + d), y1 = _mm256_loadu_ps(y + d + 8), y2 = _mm256_loadu_ps(y + d + 16),
           y3 = _mm256_loadu_ps(y + d + 24), y4 = _mm256_loadu_ps(y + d + 32), y5 = _mm256_loadu_ps(y + d + 40),
           y6 = _mm256_loadu_ps(y + d + 48), y7 = _mm256_loadu_ps(y + d + 56);
    for (std::size_t i = 0; i < count; ++i) {
      const float* r = rows + i * stride + d;
      const __m256 pv = _mm256_broadcast_ss(p + i);
      y0 = _mm256_fmadd_ps(pv, _mm256_loadu_ps(r), y0);
      y1 = _mm256_fmadd_ps(pv, _mm256_loadu_ps(r + 8), y1);
      y2 = _mm256_fmadd_ps(pv, _mm256_loadu_ps(r + 16), y2);
      y3 = _mm256_fmadd_ps(pv, _mm256_loadu_ps(r + 24), y3);
      y4 = _mm256_fmadd_ps(pv, _mm256_loadu_ps(r + 32), y4);
      y5 = _mm256_fmadd_ps(pv, _mm256_loadu_ps(r + 40), y5);
      y6 = _mm256_fmadd_ps(pv, _mm256_loadu_ps(r + 48), y6);
      y7 = _mm256_fmadd_ps(pv, _mm256_loadu_ps(r + 56), y7);
    }
    _mm256_storeu_ps(y + d, y0);
    _mm256_storeu_ps(y + d + 8, y1);
    _mm256_storeu_ps(y + d + 16, y2);
    _mm256_storeu_ps(y + d + 24, y3);
    _mm256_storeu_ps(y + d + 32, y4);
    _mm256_storeu_ps(y + d + 40, y5);
    _mm256_storeu_ps(y + d + 48, y6);
    _mm256_storeu_ps(y + d + 56, y7);
  }
  for (; d + 8 <= n; d += 8) {
    __m256 acc = _mm256_loadu_ps(y + d);
    for (std::size_t i = 0; i < count; ++i)
      acc = _mm256_fmadd_ps(_mm256_broadcast_ss(p + i), _mm256_loadu_ps(rows + i * stride + d), acc);
    _mm256_storeu_ps(y + d, acc);
  }
  for (; d < n; ++d) {
    float acc = y[d];
    for (std::size_t i = 0; i < count; ++i) acc = std::fma(p[i], rows[i * stride + d], acc);
    y[d] = acc;
  }
}

// exp on eight lanes: x = k ln2 + r with |r| <= ln2 / 2, e^r by its Taylor
// polynomial to degree 6 (relative error below 2e-7 there), times 2^k
// through the exponent bits. Inputs here are <= 0; below -87 the result is
// held at e^-87 rather than going subnormal, far under any weight that
// counts beside the largest (which is 1).
KELO_INFER_AVX2 inline __m256 exp_avx2(__m256 x) noexcept {
  x = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
  x = _mm256_min_ps(x, _mm256_set1_ps(88.0f));
  const __m256 k = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(k, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(k, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 poly = _mm256_set1_ps(1.0f / 720.0f);
  poly = _mm256_fmadd_ps(poly, r, _mm256_set1_ps(1.0f / 120.0f));
  poly = _mm256_fmadd_ps(poly, r, _mm256_set1_ps(1.0f / 24.0f));
  poly = _mm256_fmadd_ps(poly, r, _mm256_set1_ps(1.0f / 6.0f));
  poly = _mm256_fmadd_ps(poly, r, _mm256_set1_ps(0.5f));
  poly = _mm256_fmadd_ps(poly, r, _mm256_set1_ps(1.0f));
  poly = _mm256_fmadd_ps(poly, r, _mm256_set1_ps(1.0f));
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(poly, _mm256_castsi256_ps(e));
}

KELO_INFER_AVX2 float exp_shifted_sum_avx2(float* x, std::size_t n, float max) noexcept {
  const __m256 m = _mm256_set1_ps(max);
  __m256 sum = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 e = exp_avx2(_mm256_sub_ps(_mm256_loadu_ps(x + i), m));
    _mm256_storeu_ps(x + i, e);
    sum = _mm256_add_ps(sum, e);
  }
  float total = kern_detail::hsum256(sum);
  if (i < n) {
    alignas(32) float tail[8] = {};
    for (std::size_t j = 0; i + j < n; ++j) tail[j] = x[i + j] - max;
    _mm256_store_ps(tail, exp_avx2(_mm256_load_ps(tail)));
    for (std::size_t j = 0; i + j < n; ++j) {
      x[i + j] = tail[j];
      total += tail[j];
    }
  }
  return total;
}

#endif

}  // namespace

void dot_rows_f32(const float* q, const float* rows, std::size_t stride, std::size_t count, std::size_t n, float* out,
                  cpu::Path path) noexcept {
#if defined(KELO_INFER_X86)
  if (kern_detail::impl_for(path) != KernelImpl::Scalar) return dot_rows_avx2(q, rows, stride, count, n, out);
#else
  (void)path;
#endif
  dot_rows_scalar(q, rows, stride, count, n, out);
}

void weighted_rows_f32(const float* p, const float* rows, std::size_t stride, std::size_t count, std::size_t n,
                       float* y, cpu::Path path) noexcept {
#if defined(KELO_INFER_X86)
  if (kern_detail::impl_for(path) != KernelImpl::Scalar) return weighted_rows_avx2(p, rows, stride, count, n, y);
#else
  (void)path;
#endif
  weighted_rows_scalar(p, rows, stride, count, n, y);
}

float exp_shifted_sum(float* x, std::size_t n, float max, cpu::Path path) noexcept {
#if defined(KELO_INFER_X86)
  if (kern_detail::impl_for(path) != KernelImpl::Scalar) return exp_shifted_sum_avx2(x, n, max);
#else
  (void)path;
#endif
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = std::exp(x[i] - max);
    sum += x[i];
  }
  return sum;
}

}  // namespace kelo::infer
