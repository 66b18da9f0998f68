// The prompt pass's row tiles: one weight row against several prepared
// inputs, the row's bytes loaded and unpacked (signs taken, halves widened)
// once for all of them. Each input's arithmetic repeats the one-row dot of
// the same implementation step for step (the same blocks in the same
// accumulators, summed in the same order), which is what keeps a token's
// logits independent of how it was fed.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kelo_infer/blocks.hpp"
#include "kernel_impl.hpp"
#include "quants.hpp"

namespace kelo::infer::kern_detail {

namespace {

constexpr std::size_t kQ8TileTokens = 4;
// AVX-512's 32 registers hold eight inputs' sums.
constexpr std::size_t kQ8TileTokens512 = 8;

#if defined(KELO_INFER_X86)

// ---- AVX2 ----------------------------------------------------------------------

// One block of one input: |w| times a with w's sign, summed in 8 lanes.
KELO_INFER_AVX2 inline __m256i q8_lanes_avx2(__m256i wabs, __m256i w, const std::int8_t* aq) noexcept {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(aq));
  return _mm256_madd_epi16(_mm256_maddubs_epi16(wabs, _mm256_sign_epi8(a, w)), _mm256_set1_epi16(1));
}

// Even blocks in one accumulator per input, odd ones in another, as the
// one-row dot keeps them; one block at a time so the eight accumulators,
// the block and its magnitude stay in registers.
KELO_INFER_AVX2 void q8_tile_avx2(const std::uint8_t* w, const PreparedInput* const* x, float* out) noexcept {
  const std::size_t nb = x[0]->n / kQ8Block;
  const std::int8_t* q0 = x[0]->q.data();
  const std::int8_t* q1 = x[1]->q.data();
  const std::int8_t* q2 = x[2]->q.data();
  const std::int8_t* q3 = x[3]->q.data();
  const float* s0 = x[0]->scales.data();
  const float* s1 = x[1]->scales.data();
  const float* s2 = x[2]->scales.data();
  const float* s3 = x[3]->scales.data();
  __m256 e0 = _mm256_setzero_ps(), e1 = e0, e2 = e0, e3 = e0;
  __m256 o0 = e0, o1 = e0, o2 = e0, o3 = e0;
  auto block = [&](std::size_t b, __m256& a0, __m256& a1, __m256& a2, __m256& a3) KELO_INFER_AVX2 {
    const std::uint8_t* blk = w + b * sizeof(BlockQ8_0);
    // d times the input's scale as one float product, as the one-row dot
    // forms it; the scale comes in by a broadcast load, off the vector ALUs.
    const __m256 d = _mm256_set1_ps(_cvtsh_ss(load_u16(blk)));
    const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 2));
    const __m256i wabs = _mm256_sign_epi8(wv, wv);
    const std::size_t at = b * kQ8Block;
    a0 = _mm256_add_ps(a0, rounded(_mm256_mul_ps(_mm256_mul_ps(d, _mm256_broadcast_ss(s0 + b)),
                                                 _mm256_cvtepi32_ps(q8_lanes_avx2(wabs, wv, q0 + at)))));
    a1 = _mm256_add_ps(a1, rounded(_mm256_mul_ps(_mm256_mul_ps(d, _mm256_broadcast_ss(s1 + b)),
                                                 _mm256_cvtepi32_ps(q8_lanes_avx2(wabs, wv, q1 + at)))));
    a2 = _mm256_add_ps(a2, rounded(_mm256_mul_ps(_mm256_mul_ps(d, _mm256_broadcast_ss(s2 + b)),
                                                 _mm256_cvtepi32_ps(q8_lanes_avx2(wabs, wv, q2 + at)))));
    a3 = _mm256_add_ps(a3, rounded(_mm256_mul_ps(_mm256_mul_ps(d, _mm256_broadcast_ss(s3 + b)),
                                                 _mm256_cvtepi32_ps(q8_lanes_avx2(wabs, wv, q3 + at)))));
  };
  std::size_t b = 0;
  for (; b + 2 <= nb; b += 2) {
    prefetch_weights(w + b * sizeof(BlockQ8_0));
    block(b, e0, e1, e2, e3);
    block(b + 1, o0, o1, o2, o3);
  }
  if (b < nb) block(b, e0, e1, e2, e3);
  out[0] = hsum256(_mm256_add_ps(e0, o0));
  out[1] = hsum256(_mm256_add_ps(e1, o1));
  out[2] = hsum256(_mm256_add_ps(e2, o2));
  out[3] = hsum256(_mm256_add_ps(e3, o3));
}

// F32, F16 and BF16 rows against two inputs: each input in the 32 running
// sums of the one-row dot, the row widened once for both.
constexpr std::size_t kFloatTileTokens = 2;

template <int Kind>
KELO_INFER_AVX2 void float_tile_avx2(const std::uint8_t* w, const PreparedInput* const* x, float* out) noexcept {
  const std::size_t n = x[0]->n;
  const float* xa = x[0]->values.data();
  const float* xb = x[1]->values.data();
  constexpr std::size_t bytes = Kind == 0 ? 4 : 2;
  __m256 a[4], b[4];
  for (int k = 0; k < 4; ++k) a[k] = b[k] = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + kFloatLanes <= n; i += kFloatLanes) {
    prefetch_weights(w + bytes * i);
    for (int k = 0; k < 4; ++k) {
      const __m256 wk = load_w8<Kind>(w, i + 8 * k);
      a[k] = _mm256_add_ps(a[k], rounded(_mm256_mul_ps(wk, _mm256_loadu_ps(xa + i + 8 * k))));
      b[k] = _mm256_add_ps(b[k], rounded(_mm256_mul_ps(wk, _mm256_loadu_ps(xb + i + 8 * k))));
    }
  }
  if (i == n) {
    out[0] = hsum256(_mm256_add_ps(_mm256_add_ps(a[0], a[2]), _mm256_add_ps(a[1], a[3])));
    out[1] = hsum256(_mm256_add_ps(_mm256_add_ps(b[0], b[2]), _mm256_add_ps(b[1], b[3])));
    return;
  }
  float pa[kFloatLanes], pb[kFloatLanes];
  for (int k = 0; k < 4; ++k) {
    _mm256_storeu_ps(pa + 8 * k, a[k]);
    _mm256_storeu_ps(pb + 8 * k, b[k]);
  }
  const auto weight = [w](std::size_t k) { return w_at<Kind>(w, k); };
  out[0] = float_rest(pa, weight, xa, i, n);
  out[1] = float_rest(pb, weight, xb, i, n);
}

// ---- AVX-512 -------------------------------------------------------------------

// Two blocks per register (lanes 0-7 the even block, 8-15 the odd one) and
// a last even block added to the low half, as the one-row dot has them.
#define KELO_INFER_Q8_TILE_AVX512(ATTR, NAME, PAIR_SUM)                                                       \
  ATTR void NAME(const std::uint8_t* w, const PreparedInput* const* x, float* out) noexcept {                \
    const std::size_t nb = x[0]->n / kQ8Block;                                                                \
    __m512 acc[kQ8TileTokens512];                                                                                \
    for (std::size_t j = 0; j < kQ8TileTokens512; ++j) acc[j] = _mm512_setzero_ps();                            \
    std::size_t b = 0;                                                                                        \
    for (; b + 2 <= nb; b += 2) {                                                                             \
      const std::uint8_t* b0 = w + b * sizeof(BlockQ8_0);                                                     \
      const std::uint8_t* b1 = b0 + sizeof(BlockQ8_0);                                                        \
      prefetch_weights(b0);                                                                                   \
      const float d0 = _cvtsh_ss(load_u16(b0)), d1 = _cvtsh_ss(load_u16(b1));                                 \
      const __m512i wv = _mm512_inserti64x4(                                                                  \
          _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b0 + 2))),               \
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b1 + 2)), 1);                                   \
      const __mmask64 neg = _mm512_movepi8_mask(wv);                                                          \
      const __m512i wabs = _mm512_abs_epi8(wv);                                                               \
      _Pragma("GCC unroll 8") for (std::size_t j = 0; j < kQ8TileTokens512; ++j) {                               \
        const float* s = x[j]->scales.data();                                                                 \
        const __m512 d = _mm512_mask_blend_ps(__mmask16(0xFF00), _mm512_set1_ps(d0 * s[b]),                  \
                                              _mm512_set1_ps(d1 * s[b + 1]));                                 \
        const __m512i a = _mm512_loadu_si512(x[j]->q.data() + b * kQ8Block);                                  \
        const __m512i aw = _mm512_mask_sub_epi8(a, neg, _mm512_setzero_si512(), a);                           \
        acc[j] = _mm512_add_ps(acc[j], rounded(_mm512_mul_ps(d, _mm512_cvtepi32_ps(PAIR_SUM))));              \
      }                                                                                                       \
    }                                                                                                         \
    for (std::size_t j = 0; j < kQ8TileTokens512; ++j) {                                                         \
      __m256 even = _mm512_castps512_ps256(acc[j]);                                                           \
      const __m256 odd = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc[j]), 1));               \
      if (b < nb) {                                                                                           \
        const std::uint8_t* b0 = w + b * sizeof(BlockQ8_0);                                                   \
        const __m256 d0 = _mm256_set1_ps(_cvtsh_ss(load_u16(b0)) * x[j]->scales[b]);                          \
        const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b0 + 2));                      \
        even = _mm256_add_ps(even, rounded(_mm256_mul_ps(d0, _mm256_cvtepi32_ps(q8_lanes_avx2(               \
                                                                 _mm256_sign_epi8(wv, wv), wv,                \
                                                                 x[j]->q.data() + b * kQ8Block)))));          \
      }                                                                                                       \
      out[j] = hsum256(_mm256_add_ps(even, odd));                                                             \
    }                                                                                                         \
  }

KELO_INFER_Q8_TILE_AVX512(KELO_INFER_AVX512, q8_tile_avx512,
                          _mm512_madd_epi16(_mm512_maddubs_epi16(wabs, aw), _mm512_set1_epi16(1)))
KELO_INFER_Q8_TILE_AVX512(KELO_INFER_AVX512VNNI, q8_tile_avx512vnni,
                          _mm512_dpbusd_epi32(_mm512_setzero_si512(), wabs, aw))
#undef KELO_INFER_Q8_TILE_AVX512

#endif  // KELO_INFER_X86

// The block types' own four-input products (their rows unpacked once).
// Four inputs a row on AVX2 (its 16 registers), eight on AVX-512.
template <TensorType T, quants::Simd S>
void quant_tile(const std::uint8_t* row, const PreparedInput* const* x, float* out) noexcept {
  if constexpr (S == quants::Simd::Avx512)
    quants::dot8(T, S, row, x, out);
  else
    quants::dot4(T, S, row, x, out);
}

template <quants::Simd S>
RowTile quant_tile_of(TensorType type) noexcept {
  constexpr std::size_t n = S == quants::Simd::Avx512 ? 8 : 4;
  switch (type) {
    case TensorType::Q4_0: return {quant_tile<TensorType::Q4_0, S>, n};
    case TensorType::Q4_1: return {quant_tile<TensorType::Q4_1, S>, n};
    case TensorType::Q5_0: return {quant_tile<TensorType::Q5_0, S>, n};
    case TensorType::Q5_1: return {quant_tile<TensorType::Q5_1, S>, n};
    case TensorType::Q2_K: return {quant_tile<TensorType::Q2_K, S>, n};
    case TensorType::Q3_K: return {quant_tile<TensorType::Q3_K, S>, n};
    case TensorType::Q4_K: return {quant_tile<TensorType::Q4_K, S>, n};
    case TensorType::Q5_K: return {quant_tile<TensorType::Q5_K, S>, n};
    case TensorType::Q6_K: return {quant_tile<TensorType::Q6_K, S>, n};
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
#if defined(KELO_INFER_X86)
  switch (impl) {
    case KernelImpl::Scalar:
      break;
    case KernelImpl::Avx2:
      switch (type) {
        case TensorType::Q8_0:
          return {q8_tile_avx2, kQ8TileTokens};
        case TensorType::F32:
          return {float_tile_avx2<0>, kFloatTileTokens};
        case TensorType::F16:
          return {float_tile_avx2<1>, kFloatTileTokens};
        case TensorType::BF16:
          return {float_tile_avx2<2>, kFloatTileTokens};
        default:
          return {};
      }
    case KernelImpl::Avx512:
      return type == TensorType::Q8_0 ? RowTile{q8_tile_avx512, kQ8TileTokens512} : RowTile{};
    case KernelImpl::Avx512Vnni:
      return type == TensorType::Q8_0 ? RowTile{q8_tile_avx512vnni, kQ8TileTokens512} : RowTile{};
  }
#else
  (void)impl;
#endif
  // The scalar path takes one input at a time.
  return {};
}

}  // namespace kelo::infer::kern_detail

// ---- the attention's blocks ----------------------------------------------------

namespace kelo::infer {

namespace {

using kern_detail::KernelImpl;

// The attention's steps keep one order on every path too, as the products
// do: a score is eight running sums (value d into sum d mod 8, each product
// rounded before it is added), folded as ((0+1)+(2+3))+((4+5)+(6+7)); a
// weighted sum adds each row's rounded product in row order; the
// exponential is one polynomial, its steps rounded one by one, and the sum
// of exponentials eight running sums folded as hsum256 folds them, then the
// values past the last eight in order.
using kern_detail::rounded;

float score_lanes(const float* l) noexcept { return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7])); }

void dot_rows_scalar(const float* q, const float* rows, std::size_t stride, std::size_t count, std::size_t n,
                     float* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const float* r = rows + i * stride;
    if (n % 8 != 0) {
      out[i] = dot_f32(r, q, n, cpu::Path::Scalar);
      continue;
    }
    float l[8] = {};
    for (std::size_t d = 0; d < n; ++d) l[d % 8] += rounded(r[d] * q[d]);
    out[i] = score_lanes(l);
  }
}

void weighted_rows_scalar(const float* p, const float* rows, std::size_t stride, std::size_t count, std::size_t n,
                          float* y) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const float* r = rows + i * stride;
    for (std::size_t d = 0; d < n; ++d) y[d] += rounded(p[i] * r[d]);
  }
}

constexpr float kLog2e = 1.44269504088896341f;
constexpr float kLn2Hi = 0.693359375f, kLn2Lo = -2.12194440e-4f;
constexpr float kExpPoly[] = {1.0f / 720.0f, 1.0f / 120.0f, 1.0f / 24.0f, 1.0f / 6.0f, 0.5f, 1.0f, 1.0f};

// exp_avx2's steps on one value.
float exp_scalar(float x) noexcept {
  x = x > -87.0f ? x : -87.0f;
  x = x < 88.0f ? x : 88.0f;
  const float k = std::nearbyint(rounded(x * kLog2e));
  float r = x - rounded(k * kLn2Hi);
  r = r - rounded(k * kLn2Lo);
  float poly = kExpPoly[0];
  for (std::size_t i = 1; i < std::size(kExpPoly); ++i) poly = rounded(poly * r) + kExpPoly[i];
  const std::uint32_t e = static_cast<std::uint32_t>(static_cast<std::int32_t>(k) + 127) << 23;
  float two_k;
  std::memcpy(&two_k, &e, 4);
  return poly * two_k;
}

float exp_shifted_sum_scalar(float* x, std::size_t n, float max) noexcept {
  float l[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t j = 0; j < 8; ++j) l[j] += x[i + j] = exp_scalar(x[i + j] - max);
  float total = ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
  for (; i < n; ++i) total += x[i] = exp_scalar(x[i] - max);
  return total;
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
  const auto term = [&](const float* r, std::size_t d, __m256 qv) KELO_INFER_AVX2 {
    return rounded(_mm256_mul_ps(_mm256_loadu_ps(r + d), qv));
  };
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const float* r = rows + i * stride;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (std::size_t d = 0; d < n; d += 8) {
      const __m256 qv = _mm256_loadu_ps(q + d);
      a0 = _mm256_add_ps(a0, term(r, d, qv));
      a1 = _mm256_add_ps(a1, term(r + stride, d, qv));
      a2 = _mm256_add_ps(a2, term(r + 2 * stride, d, qv));
      a3 = _mm256_add_ps(a3, term(r + 3 * stride, d, qv));
      a4 = _mm256_add_ps(a4, term(r + 4 * stride, d, qv));
      a5 = _mm256_add_ps(a5, term(r + 5 * stride, d, qv));
      a6 = _mm256_add_ps(a6, term(r + 6 * stride, d, qv));
      a7 = _mm256_add_ps(a7, term(r + 7 * stride, d, qv));
    }
    const __m256 g0 = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
    const __m256 g1 = _mm256_hadd_ps(_mm256_hadd_ps(a4, a5), _mm256_hadd_ps(a6, a7));
    _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_permute2f128_ps(g0, g1, 0x20), _mm256_permute2f128_ps(g0, g1, 0x31)));
  }
  for (; i < count; ++i) {
    const float* r = rows + i * stride;
    __m256 a = _mm256_setzero_ps();
    for (std::size_t d = 0; d < n; d += 8) a = _mm256_add_ps(a, term(r, d, _mm256_loadu_ps(q + d)));
    float l[8];
    _mm256_storeu_ps(l, a);
    out[i] = score_lanes(l);
  }
}

KELO_INFER_AVX2 inline __m256 weighted_term(__m256 pv, const float* r) noexcept {
  return rounded(_mm256_mul_ps(pv, _mm256_loadu_ps(r)));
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
      y0 = _mm256_add_ps(y0, weighted_term(pv, r));
      y1 = _mm256_add_ps(y1, weighted_term(pv, r + 8));
      y2 = _mm256_add_ps(y2, weighted_term(pv, r + 16));
      y3 = _mm256_add_ps(y3, weighted_term(pv, r + 24));
      y4 = _mm256_add_ps(y4, weighted_term(pv, r + 32));
      y5 = _mm256_add_ps(y5, weighted_term(pv, r + 40));
      y6 = _mm256_add_ps(y6, weighted_term(pv, r + 48));
      y7 = _mm256_add_ps(y7, weighted_term(pv, r + 56));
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
      acc = _mm256_add_ps(acc, weighted_term(_mm256_broadcast_ss(p + i), rows + i * stride + d));
    _mm256_storeu_ps(y + d, acc);
  }
  for (; d < n; ++d) {
    float acc = y[d];
    for (std::size_t i = 0; i < count; ++i) acc += rounded(p[i] * rows[i * stride + d]);
    y[d] = acc;
  }
}

// exp on a register of lanes: x = k ln2 + r with |r| <= ln2 / 2, e^r by its
// Taylor polynomial to degree 6 (relative error below 2e-7 there), times 2^k
// through the exponent bits. Inputs here are <= 0; below -87 the result is
// held at e^-87 rather than going subnormal, far under any weight that
// counts beside the largest (which is 1). W is the register's width in bits
// (256 or 512), ROUND its round-to-integer instruction; every lane takes the
// same steps at either width.
#define KELO_INFER_EXP(ATTR, NAME, W, ROUND)                                                                      \
  ATTR inline __m##W NAME(__m##W x) noexcept {                                                                   \
    x = _mm##W##_max_ps(x, _mm##W##_set1_ps(-87.0f));                                                            \
    x = _mm##W##_min_ps(x, _mm##W##_set1_ps(88.0f));                                                             \
    const __m##W k =                                                                                             \
        ROUND(rounded(_mm##W##_mul_ps(x, _mm##W##_set1_ps(kLog2e))), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); \
    __m##W r = _mm##W##_sub_ps(x, rounded(_mm##W##_mul_ps(k, _mm##W##_set1_ps(kLn2Hi))));                         \
    r = _mm##W##_sub_ps(r, rounded(_mm##W##_mul_ps(k, _mm##W##_set1_ps(kLn2Lo))));                               \
    __m##W poly = _mm##W##_set1_ps(kExpPoly[0]);                                                                 \
    for (std::size_t i = 1; i < std::size(kExpPoly); ++i)                                                        \
      poly = _mm##W##_add_ps(rounded(_mm##W##_mul_ps(poly, r)), _mm##W##_set1_ps(kExpPoly[i]));                  \
    const __m##W##i e =                                                                                          \
        _mm##W##_slli_epi32(_mm##W##_add_epi32(_mm##W##_cvtps_epi32(k), _mm##W##_set1_epi32(127)), 23);         \
    return _mm##W##_mul_ps(poly, _mm##W##_castsi##W##_ps(e));                                                   \
  }
KELO_INFER_EXP(KELO_INFER_AVX2, exp_avx2, 256, _mm256_round_ps)
KELO_INFER_EXP(KELO_INFER_AVX512, exp_avx512, 512, _mm512_roundscale_ps)
#undef KELO_INFER_EXP

// Values i..n of x (i a multiple of 8) exp'd in place, their sum gathered
// into the eight lanes of sum, then folded, the tail after.
KELO_INFER_AVX2 inline float exp_shifted_rest_avx2(float* x, std::size_t i, std::size_t n, float max,
                                                   __m256 sum) noexcept {
  const __m256 m = _mm256_set1_ps(max);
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

KELO_INFER_AVX2 float exp_shifted_sum_avx2(float* x, std::size_t n, float max) noexcept {
  return exp_shifted_rest_avx2(x, 0, n, max, _mm256_setzero_ps());
}

// ---- AVX-512: the same steps on twice the lanes ---------------------------------

KELO_INFER_AVX512 inline __m256 low_half(__m512 v) noexcept { return _mm512_castps512_ps256(v); }
KELO_INFER_AVX512 inline __m256 high_half(__m512 v) noexcept {
  return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
}

KELO_INFER_AVX512 inline __m512 weighted_term512(__m512 pv, const float* r) noexcept {
  return rounded(_mm512_mul_ps(pv, _mm512_loadu_ps(r)));
}

// y[0, 16K) held in K registers while every row passes; each value takes
// weighted_rows_avx2's steps.
template <int K>
KELO_INFER_AVX512 inline void weighted_chunk512(const float* p, const float* rows, std::size_t stride,
                                                std::size_t count, float* y) noexcept {
  __m512 v[K];
  _Pragma("GCC unroll 8") for (int k = 0; k < K; ++k) v[k] = _mm512_loadu_ps(y + 16 * k);
  for (std::size_t i = 0; i < count; ++i) {
    const float* r = rows + i * stride;
    const __m512 pv = _mm512_set1_ps(p[i]);
    _Pragma("GCC unroll 8") for (int k = 0; k < K; ++k) v[k] = _mm512_add_ps(v[k], weighted_term512(pv, r + 16 * k));
  }
  _Pragma("GCC unroll 8") for (int k = 0; k < K; ++k) _mm512_storeu_ps(y + 16 * k, v[k]);
}

// y in chunks of 128, then 64; what is left goes the AVX2 way.
KELO_INFER_AVX512 void weighted_rows_avx512(const float* p, const float* rows, std::size_t stride,
                                            std::size_t count, std::size_t n, float* y) noexcept {
  std::size_t d = 0;
  for (; d + 128 <= n; d += 128) weighted_chunk512<8>(p, rows + d, stride, count, y + d);
  for (; d + 64 <= n; d += 64) weighted_chunk512<4>(p, rows + d, stride, count, y + d);
  if (d < n) weighted_rows_avx2(p, rows + d, stride, count, n - d, y + d);
}

// Sixteen at a time, each half added into the eight lanes in turn, as two
// of exp_shifted_sum_avx2's steps add them.
KELO_INFER_AVX512 float exp_shifted_sum_avx512(float* x, std::size_t n, float max) noexcept {
  const __m512 m = _mm512_set1_ps(max);
  __m256 sum = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 e = exp_avx512(_mm512_sub_ps(_mm512_loadu_ps(x + i), m));
    _mm512_storeu_ps(x + i, e);
    sum = _mm256_add_ps(sum, low_half(e));
    sum = _mm256_add_ps(sum, high_half(e));
  }
  return exp_shifted_rest_avx2(x, i, n, max, sum);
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
  const KernelImpl impl = kern_detail::impl_for(path);
  if (impl == KernelImpl::Avx512 || impl == KernelImpl::Avx512Vnni)
    return weighted_rows_avx512(p, rows, stride, count, n, y);
  if (impl != KernelImpl::Scalar) return weighted_rows_avx2(p, rows, stride, count, n, y);
#else
  (void)path;
#endif
  weighted_rows_scalar(p, rows, stride, count, n, y);
}

float exp_shifted_sum(float* x, std::size_t n, float max, cpu::Path path) noexcept {
#if defined(KELO_INFER_X86)
  const KernelImpl impl = kern_detail::impl_for(path);
  if (impl == KernelImpl::Avx512 || impl == KernelImpl::Avx512Vnni) return exp_shifted_sum_avx512(x, n, max);
  if (impl != KernelImpl::Scalar) return exp_shifted_sum_avx2(x, n, max);
#else
  (void)path;
#endif
  return exp_shifted_sum_scalar(x, n, max);
}

}  // namespace kelo::infer
