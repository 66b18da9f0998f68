#include "kelo_infer/kernels.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "kelo_infer/blocks.hpp"
#include "kelo_infer/pool.hpp"
#include "kernel_impl.hpp"
#include "quants.hpp"

#if defined(KELO_INFER_X86)
// g++ 12 flags the placeholder operand of its own AVX-512 intrinsics as
// uninitialised; the warning is about the header, not about this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#endif

namespace kelo::infer {

namespace kern_detail {

struct HostFeatures {
  bool fma_f16c = false;
  bool avx512bw = false;
  bool vnni = false;
};

const HostFeatures& host_features() noexcept {
  static const HostFeatures f = [] {
    HostFeatures h;
#if defined(KELO_INFER_X86)
    h.fma_f16c = __builtin_cpu_supports("fma") && cpu::has_f16c();
    h.avx512bw = __builtin_cpu_supports("avx512bw");
    h.vnni = h.avx512bw && __builtin_cpu_supports("avx512vnni");
#endif
    return h;
  }();
  return f;
}

KernelImpl impl_for(cpu::Path asked) noexcept {
  const cpu::Path p = kernel_path(asked);
  // Every CPU with AVX-512 VL has BW too; without it the AVX2 kernels serve.
  if (p == cpu::Path::Avx512 && host_features().avx512bw)
    return host_features().vnni ? KernelImpl::Avx512Vnni : KernelImpl::Avx512;
  // The AVX2 kernels also use FMA and F16C, which every AVX2 part known has;
  // a CPU without them gets the scalar ones.
  if (p >= cpu::Path::Avx2 && host_features().fma_f16c) return KernelImpl::Avx2;
  return KernelImpl::Scalar;
}

// The half of every 16-bit pattern, for the scalar path.
const float* half_table() noexcept {
  static const std::vector<float> table = [] {
    std::vector<float> t(65536);
    for (std::uint32_t i = 0; i < 65536; ++i) t[i] = fp16_to_f32(static_cast<std::uint16_t>(i));
    return t;
  }();
  return table.data();
}

// ---- the one order of every path ---------------------------------------------
//
// A float row's products go into 32 running sums, value i into sum i mod 32,
// each product rounded before it is added (never fused: the scalar path has
// no fused multiply-add to match); the sums are then folded in halves. A
// Q8_0 block's products are summed exactly in integers in eight lanes of
// four values (as maddubs and madd pair them), each lane's term is (d times
// the input's scale) times its sum, and the terms go into 16 running sums:
// an even block's lanes into sums 0-7, an odd block's into 8-15, folded the
// same way. Every path keeps this order, so a product is the same bits
// whichever path ran it.

// Blocks from..nb into their running sums, then the fold.
inline float q8_rest(float* p, const std::uint8_t* w, const std::int8_t* q, const float* s, std::size_t from,
                     std::size_t nb) noexcept {
  for (std::size_t b = from; b < nb; ++b) {
    const std::uint8_t* blk = w + b * sizeof(BlockQ8_0);
    const std::int8_t* a = q + b * kQ8Block;
    const float ds = fp16_to_f32(load_u16(blk)) * s[b];
    for (std::size_t k = 0; k < 8; ++k) {
      std::int32_t sum = 0;
      for (std::size_t i = 4 * k; i < 4 * k + 4; ++i)
        sum += static_cast<std::int32_t>(static_cast<std::int8_t>(blk[2 + i])) * a[i];
      p[8 * (b % 2) + k] += rounded(ds * static_cast<float>(sum));
    }
  }
  return fold(p, kQ8Lanes);
}

// ---- scalar ----------------------------------------------------------------

float dot_f32_scalar(const std::uint8_t* w, const float* x, std::size_t n) noexcept {
  float p[kFloatLanes] = {};
  return float_rest(p, [w](std::size_t i) {
    float v;
    std::memcpy(&v, w + 4 * i, 4);
    return v;
  }, x, 0, n);
}

float dot_f16_scalar(const std::uint8_t* w, const float* x, std::size_t n) noexcept {
  const float* t = half_table();
  float p[kFloatLanes] = {};
  return float_rest(p, [w, t](std::size_t i) { return t[load_u16(w + 2 * i)]; }, x, 0, n);
}

float dot_bf16_scalar(const std::uint8_t* w, const float* x, std::size_t n) noexcept {
  float p[kFloatLanes] = {};
  return float_rest(p, [w](std::size_t i) { return bf16_to_f32(load_u16(w + 2 * i)); }, x, 0, n);
}

float dot_q8_scalar(const std::uint8_t* w, const std::int8_t* q, const float* s, std::size_t nb) noexcept {
  float p[kQ8Lanes] = {};
  return q8_rest(p, w, q, s, 0, nb);
}

#if defined(KELO_INFER_X86)

// ---- AVX2 + FMA + F16C -----------------------------------------------------

// The 32 running sums as four registers of eight.
template <int Kind>
KELO_INFER_AVX2 float dot_float_avx2(const std::uint8_t* w, const float* x, std::size_t n) noexcept {
  constexpr std::size_t bytes = Kind == 0 ? 4 : 2;
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  std::size_t i = 0;
  for (; i + kFloatLanes <= n; i += kFloatLanes) {
    prefetch_weights(w + bytes * i);
    if constexpr (Kind == 0) prefetch_weights(w + bytes * i + 64);
    a0 = _mm256_add_ps(a0, rounded(_mm256_mul_ps(load_w8<Kind>(w, i), _mm256_loadu_ps(x + i))));
    a1 = _mm256_add_ps(a1, rounded(_mm256_mul_ps(load_w8<Kind>(w, i + 8), _mm256_loadu_ps(x + i + 8))));
    a2 = _mm256_add_ps(a2, rounded(_mm256_mul_ps(load_w8<Kind>(w, i + 16), _mm256_loadu_ps(x + i + 16))));
    a3 = _mm256_add_ps(a3, rounded(_mm256_mul_ps(load_w8<Kind>(w, i + 24), _mm256_loadu_ps(x + i + 24))));
  }
  // Without a tail the fold is the registers': sums j and j + 16, then j
  // and j + 8, then hsum256's halves.
  if (i == n) return hsum256(_mm256_add_ps(_mm256_add_ps(a0, a2), _mm256_add_ps(a1, a3)));
  float p[kFloatLanes];
  _mm256_storeu_ps(p, a0);
  _mm256_storeu_ps(p + 8, a1);
  _mm256_storeu_ps(p + 16, a2);
  _mm256_storeu_ps(p + 24, a3);
  return float_rest(p, [w](std::size_t k) { return w_at<Kind>(w, k); }, x, i, n);
}

KELO_INFER_AVX2 float dot_f32_avx2(const std::uint8_t* w, const float* x, std::size_t n) noexcept {
  return dot_float_avx2<0>(w, x, n);
}

// One block's 32 products as 8 int32 lane sums: |w| (unsigned) times a
// with w's sign, so maddubs never saturates for |a| <= 127.
KELO_INFER_AVX2 inline __m256i q8_block_avx2(const std::uint8_t* wq, const std::int8_t* aq) noexcept {
  const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wq));
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(aq));
  const __m256i p16 = _mm256_maddubs_epi16(_mm256_sign_epi8(w, w), _mm256_sign_epi8(a, w));
  return _mm256_madd_epi16(p16, _mm256_set1_epi16(1));
}

// Block b's eight lane terms added into acc.
KELO_INFER_AVX2 inline __m256 q8_add_block_avx2(__m256 acc, const std::uint8_t* blk, const std::int8_t* a,
                                                float s) noexcept {
  const __m256 ds = _mm256_set1_ps(_cvtsh_ss(load_u16(blk)) * s);
  return _mm256_add_ps(acc, rounded(_mm256_mul_ps(ds, _mm256_cvtepi32_ps(q8_block_avx2(blk + 2, a)))));
}

// The 16 running sums as an even and an odd register; their fold is the
// order hsum256 adds in.
KELO_INFER_AVX2 float dot_q8_avx2(const std::uint8_t* w, const std::int8_t* q, const float* s,
                                  std::size_t nb) noexcept {
  __m256 even = _mm256_setzero_ps(), odd = even;
  std::size_t b = 0;
  for (; b + 2 <= nb; b += 2) {
    const std::uint8_t* b0 = w + b * sizeof(BlockQ8_0);
    prefetch_weights(b0);
    even = q8_add_block_avx2(even, b0, q + b * kQ8Block, s[b]);
    odd = q8_add_block_avx2(odd, b0 + sizeof(BlockQ8_0), q + (b + 1) * kQ8Block, s[b + 1]);
  }
  if (b < nb) even = q8_add_block_avx2(even, w + b * sizeof(BlockQ8_0), q + b * kQ8Block, s[b]);
  return hsum256(_mm256_add_ps(even, odd));
}

KELO_INFER_AVX2 void axpy_f32_avx2(float a, const float* x, float* y, std::size_t n) noexcept {
  const __m256 av = _mm256_set1_ps(a);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] = std::fma(a, x[i], y[i]);
}

// ---- AVX-512 -----------------------------------------------------------------

template <int Kind>
KELO_INFER_AVX512 inline __m512 load_w16(const std::uint8_t* w, std::size_t i) noexcept {
  if constexpr (Kind == 0) return _mm512_loadu_ps(reinterpret_cast<const float*>(w) + i);
  const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 2 * i));
  if constexpr (Kind == 1) return _mm512_cvtph_ps(h);
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}

// The 32 running sums as two registers of sixteen.
template <int Kind>
KELO_INFER_AVX512 float dot_float_avx512(const std::uint8_t* w, const float* x, std::size_t n) noexcept {
  constexpr std::size_t bytes = Kind == 0 ? 4 : 2;
  __m512 a0 = _mm512_setzero_ps(), a1 = a0;
  std::size_t i = 0;
  for (; i + kFloatLanes <= n; i += kFloatLanes) {
    prefetch_weights(w + bytes * i);
    if constexpr (Kind == 0) prefetch_weights(w + bytes * i + 64);
    a0 = _mm512_add_ps(a0, rounded(_mm512_mul_ps(load_w16<Kind>(w, i), _mm512_loadu_ps(x + i))));
    a1 = _mm512_add_ps(a1, rounded(_mm512_mul_ps(load_w16<Kind>(w, i + 16), _mm512_loadu_ps(x + i + 16))));
  }
  if (i == n) {
    const __m512 t = _mm512_add_ps(a0, a1);
    return hsum256(_mm256_add_ps(_mm512_castps512_ps256(t),
                                 _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(t), 1))));
  }
  float p[kFloatLanes];
  _mm512_storeu_ps(p, a0);
  _mm512_storeu_ps(p + 16, a1);
  return float_rest(p, [w](std::size_t k) { return w_at<Kind>(w, k); }, x, i, n);
}

KELO_INFER_AVX512 float dot_f32_avx512(const std::uint8_t* w, const float* x, std::size_t n) noexcept {
  return dot_float_avx512<0>(w, x, n);
}

// Two blocks per register (lanes 0-7 the even block, 8-15 the odd one), with
// the sign of w moved onto a as on AVX2; a last even block joins the low
// half. The VNNI body is built apart: a CPU without VNNI would fault on its
// instruction.
#define KELO_INFER_Q8_AVX512(ATTR, NAME, PAIR_SUM)                                                                 \
  ATTR float NAME(const std::uint8_t* w, const std::int8_t* q, const float* s, std::size_t nb) noexcept {          \
    __m512 acc = _mm512_setzero_ps();                                                                              \
    std::size_t b = 0;                                                                                             \
    for (; b + 2 <= nb; b += 2) {                                                                                  \
      const std::uint8_t* b0 = w + b * sizeof(BlockQ8_0);                                                          \
      const std::uint8_t* b1 = b0 + sizeof(BlockQ8_0);                                                             \
      prefetch_weights(b0);                                                                                        \
      const __m512 d = _mm512_mask_blend_ps(__mmask16(0xFF00), _mm512_set1_ps(_cvtsh_ss(load_u16(b0)) * s[b]),     \
                                            _mm512_set1_ps(_cvtsh_ss(load_u16(b1)) * s[b + 1]));                   \
      const __m512i wv =                                                                                           \
          _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b0 + 2))), \
                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b1 + 2)), 1);                     \
      const __m512i a = _mm512_loadu_si512(q + b * kQ8Block);                                                      \
      const __mmask64 neg = _mm512_movepi8_mask(wv);                                                               \
      const __m512i aw = _mm512_mask_sub_epi8(a, neg, _mm512_setzero_si512(), a);                                  \
      const __m512i wabs = _mm512_abs_epi8(wv);                                                                    \
      acc = _mm512_add_ps(acc, rounded(_mm512_mul_ps(d, _mm512_cvtepi32_ps(PAIR_SUM))));                           \
    }                                                                                                              \
    __m256 even = _mm512_castps512_ps256(acc);                                                                     \
    const __m256 odd = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc), 1));                         \
    if (b < nb) even = q8_add_block_avx2(even, w + b * sizeof(BlockQ8_0), q + b * kQ8Block, s[b]);                 \
    return hsum256(_mm256_add_ps(even, odd));                                                                      \
  }

KELO_INFER_Q8_AVX512(KELO_INFER_AVX512, dot_q8_avx512,
                     _mm512_madd_epi16(_mm512_maddubs_epi16(wabs, aw), _mm512_set1_epi16(1)))
KELO_INFER_Q8_AVX512(KELO_INFER_AVX512VNNI, dot_q8_avx512vnni, _mm512_dpbusd_epi32(_mm512_setzero_si512(), wabs, aw))
#undef KELO_INFER_Q8_AVX512

#endif  // KELO_INFER_X86

quants::Simd simd_of(KernelImpl impl) noexcept {
  switch (impl) {
    case KernelImpl::Scalar: return quants::Simd::Scalar;
    case KernelImpl::Avx2: return quants::Simd::Avx2;
    case KernelImpl::Avx512:
    case KernelImpl::Avx512Vnni: return quants::Simd::Avx512;
  }
  return quants::Simd::Scalar;
}

float dot_raw(TensorType type, KernelImpl impl, const std::uint8_t* row, const PreparedInput& x) noexcept {
  if (quants::handles(type)) return quants::dot(type, simd_of(impl), row, x);
  const std::size_t n = x.n;
#if defined(KELO_INFER_X86)
  switch (impl) {
    case KernelImpl::Scalar:
      break;
    case KernelImpl::Avx2:
      switch (type) {
        case TensorType::F32:
          return dot_f32_avx2(row, x.values.data(), n);
        case TensorType::F16:
          return dot_float_avx2<1>(row, x.values.data(), n);
        case TensorType::BF16:
          return dot_float_avx2<2>(row, x.values.data(), n);
        case TensorType::Q8_0:
          return dot_q8_avx2(row, x.q.data(), x.scales.data(), n / kQ8Block);
        default:
          break;
      }
      break;
    case KernelImpl::Avx512:
    case KernelImpl::Avx512Vnni:
      switch (type) {
        case TensorType::F32:
          return dot_f32_avx512(row, x.values.data(), n);
        case TensorType::F16:
          return dot_float_avx512<1>(row, x.values.data(), n);
        case TensorType::BF16:
          return dot_float_avx512<2>(row, x.values.data(), n);
        case TensorType::Q8_0:
          return impl == KernelImpl::Avx512Vnni ? dot_q8_avx512vnni(row, x.q.data(), x.scales.data(), n / kQ8Block)
                                                : dot_q8_avx512(row, x.q.data(), x.scales.data(), n / kQ8Block);
        default:
          break;
      }
      break;
  }
#else
  (void)impl;
#endif
  switch (type) {
    case TensorType::F32:
      return dot_f32_scalar(row, x.values.data(), n);
    case TensorType::F16:
      return dot_f16_scalar(row, x.values.data(), n);
    case TensorType::BF16:
      return dot_bf16_scalar(row, x.values.data(), n);
    case TensorType::Q8_0:
      return dot_q8_scalar(row, x.q.data(), x.scales.data(), n / kQ8Block);
    default:
      break;
  }
  return 0.0f;
}

// Rows r0..r1 into y[r], each dot_raw's value; the type and path are
// chosen once for the range, not once a row.
void dot_rows_raw(TensorType type, KernelImpl impl, const std::uint8_t* base, std::size_t stride, std::size_t r0,
                  std::size_t r1, const PreparedInput& x, float* y) noexcept {
  if (quants::handles(type))
    return quants::dot_rows(type, simd_of(impl), impl == KernelImpl::Avx512Vnni, base, stride, r0, r1, x, y);
#if defined(KELO_INFER_X86)
  if (type == TensorType::Q8_0 && impl == KernelImpl::Avx2) {
    for (std::size_t r = r0; r < r1; ++r)
      y[r] = dot_q8_avx2(base + r * stride, x.q.data(), x.scales.data(), x.n / kQ8Block);
    return;
  }
#endif
  for (std::size_t r = r0; r < r1; ++r) y[r] = dot_raw(type, impl, base + r * stride, x);
}

std::size_t row_stride(const TensorView& w) noexcept { return row_bytes(w.type, w.ne[0]).value_or(0); }

// Rows per chunk handed to one thread: enough work to outweigh the hand-out,
// small enough to even out threads slowed by other load.
std::size_t row_grain(std::size_t rows, unsigned threads) noexcept {
  const std::size_t g = rows / (static_cast<std::size_t>(threads) * 8);
  return std::clamp<std::size_t>(g, 16, 1024);
}

}  // namespace kern_detail

void PreparedInput::prepare(TensorType weight_type, std::span<const float> x) {
  type = weight_type;
  n = x.size();
  switch (weight_type) {
    case TensorType::F32:
      values.assign(x.begin(), x.end());
      return;
    case TensorType::F16:
      values.resize(n);
      for (std::size_t i = 0; i < n; ++i) values[i] = fp16_to_f32(f32_to_fp16(x[i]));
      return;
    case TensorType::BF16:
      values.resize(n);
      for (std::size_t i = 0; i < n; ++i) values[i] = bf16_to_f32(f32_to_bf16(x[i]));
      return;
    case TensorType::Q8_0: {
      // Always this one scalar loop, so every path multiplies the same bytes.
      const std::size_t nb = n / kQ8Block;
      q.resize(nb * kQ8Block);
      scales.resize(nb);
      for (std::size_t b = 0; b < nb; ++b) {
        const float* v = x.data() + b * kQ8Block;
        float amax = 0.0f;
        for (std::size_t i = 0; i < kQ8Block; ++i) {
          const float a = std::fabs(v[i]);  // not std::fmax: that is a library call here
          amax = a > amax ? a : amax;
        }
        const float d = amax / 127.0f;
        const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
        scales[b] = fp16_to_f32(f32_to_fp16(d));
        for (std::size_t i = 0; i < kQ8Block; ++i)
          q[b * kQ8Block + i] = static_cast<std::int8_t>(round_code(code_range(v[i] * id)));
      }
      return;
    }
    default:
      quants::prepare(*this, weight_type, x);
      return;
  }
}

cpu::Path kernel_path(cpu::Path asked) noexcept { return std::min(asked, cpu::host_path()); }

const char* kernel_path_name(cpu::Path asked) noexcept {
  switch (kern_detail::impl_for(asked)) {
    case kern_detail::KernelImpl::Scalar:
      return "scalar";
    case kern_detail::KernelImpl::Avx2:
      return "avx2";
    case kern_detail::KernelImpl::Avx512:
      return "avx512";
    case kern_detail::KernelImpl::Avx512Vnni:
      return "avx512-vnni";
  }
  return "scalar";
}

float dot_row(const TensorView& w, std::size_t row, const PreparedInput& x, cpu::Path path) {
  return kern_detail::dot_raw(w.type, kern_detail::impl_for(path), w.data.data() + row * kern_detail::row_stride(w), x);
}

float dot_f32(const float* a, const float* b, std::size_t n, cpu::Path path) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(a);
#if defined(KELO_INFER_X86)
  switch (kern_detail::impl_for(path)) {
    case kern_detail::KernelImpl::Scalar:
      break;
    case kern_detail::KernelImpl::Avx2:
      return kern_detail::dot_f32_avx2(bytes, b, n);
    case kern_detail::KernelImpl::Avx512:
    case kern_detail::KernelImpl::Avx512Vnni:
      return kern_detail::dot_f32_avx512(bytes, b, n);
  }
#else
  (void)path;
#endif
  return kern_detail::dot_f32_scalar(bytes, b, n);
}

void axpy_f32(float a, const float* x, float* y, std::size_t n, cpu::Path path) noexcept {
#if defined(KELO_INFER_X86)
  if (kern_detail::impl_for(path) != kern_detail::KernelImpl::Scalar) {
    kern_detail::axpy_f32_avx2(a, x, y, n);
    return;
  }
#else
  (void)path;
#endif
  for (std::size_t i = 0; i < n; ++i) y[i] += a * x[i];
}

void matvec_rows(const TensorView& w, const PreparedInput& x, float* y, std::size_t r0, std::size_t r1,
                 cpu::Path path) {
  const kern_detail::KernelImpl impl = kern_detail::impl_for(path);
  const std::size_t stride = kern_detail::row_stride(w);
  const std::uint8_t* base = w.data.data();
  kern_detail::dot_rows_raw(w.type, impl, base, stride, r0, r1, x, y);
}

void matvec(const TensorView& w, std::span<const float> x, std::span<float> y, Pool* pool, cpu::Path path) {
  thread_local PreparedInput prepared;
  prepared.prepare(w.type, x);
  const std::size_t rows = w.ne[1];
  if (pool == nullptr || pool->threads() == 1) {
    matvec_rows(w, prepared, y.data(), 0, rows, path);
    return;
  }
  const PreparedInput& in = prepared;
  pool->parallel_for(rows, kern_detail::row_grain(rows, pool->threads()),
                     [&](std::size_t b, std::size_t e) { matvec_rows(w, in, y.data(), b, e, path); });
}

void matmul(const TensorView& w, std::span<const float> x, std::size_t tokens, std::span<float> y, Pool* pool,
            cpu::Path path) {
  const MatMulJob job{&w, x, y};
  matmul_many(std::span<const MatMulJob>(&job, 1), tokens, pool, path);
}

void matmul_many(std::span<const MatMulJob> jobs, std::size_t tokens, Pool* pool, cpu::Path path) {
  // A block of rows stays in cache while every input passes over it.
  constexpr std::size_t kRowBlock = 16;
  struct Prepared {
    const float* x;
    TensorType type;
    std::size_t first;  // index into `inputs` of token 0
    std::size_t n;      // values per token
  };
  thread_local std::vector<PreparedInput> inputs;
  thread_local std::vector<Prepared> seen;
  thread_local std::vector<std::size_t> job_input, job_blocks;
  seen.clear();
  job_input.assign(jobs.size(), 0);
  job_blocks.assign(jobs.size() + 1, 0);
  std::size_t used = 0;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    const MatMulJob& job = jobs[j];
    const auto it = std::find_if(seen.begin(), seen.end(),
                                 [&](const Prepared& p) { return p.x == job.x.data() && p.type == job.w->type; });
    if (it != seen.end()) {
      job_input[j] = it->first;
    } else {
      if (inputs.size() < used + tokens) inputs.resize(used + tokens);
      seen.push_back({job.x.data(), job.w->type, used, static_cast<std::size_t>(job.w->ne[0])});
      job_input[j] = used;
      used += tokens;
    }
    job_blocks[j + 1] = job_blocks[j] + (job.w->ne[1] + kRowBlock - 1) / kRowBlock;
  }
  // The conversions of a prompt's inputs are shared out too: on one thread
  // they would hold the others up.
  {
    std::vector<PreparedInput>& in = inputs;
    const std::vector<Prepared>& to_prepare = seen;
    auto prepare = [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k) {
        const Prepared& p = to_prepare[k / tokens];
        const std::size_t t = k % tokens;
        in[p.first + t].prepare(p.type, std::span<const float>(p.x + t * p.n, p.n));
      }
    };
    const std::size_t count = seen.size() * tokens;
    if (pool == nullptr || pool->threads() == 1 || tokens < 8)
      prepare(0, count);
    else
      pool->parallel_for(count, std::max<std::size_t>(1, count / (pool->threads() * 4)), prepare);
  }
  const kern_detail::KernelImpl impl = kern_detail::impl_for(path);
  // The inputs of the 32-value block types and Q8_0 packed a tile at a
  // time, once for every row of every job that multiplies them.
  thread_local std::vector<std::uint8_t> packed;
  thread_local std::vector<std::size_t> packed_at;  // per entry of `seen`: its first tile's offset
  packed_at.assign(seen.size(), 0);
  std::size_t packed_bytes = 0;
  {
    std::size_t tiles = 0;
    for (std::size_t k = 0; k < seen.size(); ++k) {
      const quants::PackedTiles pt =
          quants::packed_tiles(seen[k].type, kern_detail::simd_of(impl), impl == kern_detail::KernelImpl::Avx512Vnni);
      if (pt.fn == nullptr || tokens < pt.inputs) continue;
      packed_at[k] = packed_bytes;
      packed_bytes += tokens / pt.inputs * quants::packed_tile_bytes(seen[k].n, pt.inputs);
      tiles += tokens / pt.inputs;
    }
    if (packed.size() < packed_bytes) packed.resize(packed_bytes);
    const std::vector<Prepared>& entries = seen;
    const std::vector<std::size_t>& at = packed_at;
    std::uint8_t* base = packed.data();
    const std::vector<PreparedInput>& in = inputs;
    // Tile number i across the entries that pack, in order.
    auto pack = [&](std::size_t b, std::size_t e) {
      std::size_t k = 0, first = 0;
      for (std::size_t i = b; i < e; ++i) {
        for (;;) {
          const quants::PackedTiles pt = quants::packed_tiles(entries[k].type, kern_detail::simd_of(impl),
                                                              impl == kern_detail::KernelImpl::Avx512Vnni);
          const std::size_t count = pt.fn == nullptr || tokens < pt.inputs ? 0 : tokens / pt.inputs;
          if (i < first + count) {
            const PreparedInput* xs[kern_detail::kMaxTileTokens];
            const std::size_t t = (i - first) * pt.inputs;
            for (std::size_t j = 0; j < pt.inputs; ++j) xs[j] = &in[entries[k].first + t + j];
            quants::pack_tile(xs, pt.inputs, pt.offset,
                              base + at[k] + (i - first) * quants::packed_tile_bytes(entries[k].n, pt.inputs));
            break;
          }
          first += count;
          ++k;
        }
      }
    };
    if (tiles > 0) {
      if (pool == nullptr || pool->threads() == 1 || tiles < 4)
        pack(0, tiles);
      else
        pool->parallel_for(tiles, 1, pack);
    }
  }
  thread_local std::vector<std::size_t> job_seen;
  job_seen.assign(jobs.size(), 0);
  for (std::size_t j = 0; j < jobs.size(); ++j)
    for (std::size_t k = 0; k < seen.size(); ++k)
      if (seen[k].first == job_input[j]) job_seen[j] = k;
  // thread_local names would reach each worker's own copies: the lambda
  // below takes the caller's through these.
  const std::uint8_t* const packed_base = packed.data();
  const std::vector<std::size_t>& job_packed = packed_at;
  const std::vector<std::size_t>& job_entry = job_seen;
  const std::vector<PreparedInput>& in = inputs;
  const std::vector<std::size_t>& first_input = job_input;
  const std::vector<std::size_t>& blocks = job_blocks;
  // Blocks numbered across all jobs, so one hand-out covers them all.
  auto run_blocks = [&](std::size_t b, std::size_t e) {
    std::size_t j = 0;
    for (std::size_t blk = b; blk < e; ++blk) {
      while (blk >= blocks[j + 1]) ++j;
      const MatMulJob& job = jobs[j];
      const TensorView& w = *job.w;
      const std::size_t rows = w.ne[1];
      const std::size_t stride = kern_detail::row_stride(w);
      const std::size_t r0 = (blk - blocks[j]) * kRowBlock;
      const std::size_t r1 = std::min(rows, r0 + kRowBlock);
      const kern_detail::RowTile tile = kern_detail::row_tile(w.type, impl);
      const quants::PackedTiles pt =
          quants::packed_tiles(w.type, kern_detail::simd_of(impl), impl == kern_detail::KernelImpl::Avx512Vnni);
      std::size_t t = 0;
      if (pt.fn != nullptr && tokens >= pt.inputs) {
        const std::size_t n = static_cast<std::size_t>(w.ne[0]);
        const std::size_t tile_bytes = quants::packed_tile_bytes(n, pt.inputs);
        const std::uint8_t* first_tile = packed_base + job_packed[job_entry[j]];
        // Each worker's own rows, unpacked once for every tile.
        thread_local std::vector<std::uint8_t> decoded;
        const std::size_t nb = n / 32, row_bytes = nb * quants::kDecodedBlockBytes;
        if (decoded.size() < (r1 - r0) * row_bytes) decoded.resize((r1 - r0) * row_bytes);
        for (std::size_t r = r0; r < r1; ++r)
          pt.decode(w.data.data() + r * stride, nb, decoded.data() + (r - r0) * row_bytes);
        float out[kern_detail::kMaxTileTokens];
        for (; t + pt.inputs <= tokens; t += pt.inputs) {
          const std::uint8_t* tile_in = first_tile + t / pt.inputs * tile_bytes;
          for (std::size_t r = r0; r < r1; ++r) {
            pt.fn(decoded.data() + (r - r0) * row_bytes, tile_in, nb, out);
            for (std::size_t k = 0; k < pt.inputs; ++k) job.y[(t + k) * rows + r] = out[k];
          }
        }
      } else if (tile.fn != nullptr) {
        const PreparedInput* xs[kern_detail::kMaxTileTokens];
        float out[kern_detail::kMaxTileTokens];
        for (; t + tile.tokens <= tokens; t += tile.tokens) {
          for (std::size_t k = 0; k < tile.tokens; ++k) xs[k] = &in[first_input[j] + t + k];
          for (std::size_t r = r0; r < r1; ++r) {
            tile.fn(w.data.data() + r * stride, xs, out);
            for (std::size_t k = 0; k < tile.tokens; ++k) job.y[(t + k) * rows + r] = out[k];
          }
        }
      }
      for (; t < tokens; ++t) {
        float* yt = job.y.data() + t * rows;
        const PreparedInput& x = in[first_input[j] + t];
        kern_detail::dot_rows_raw(w.type, impl, w.data.data(), stride, r0, r1, x, yt);
      }
    }
  };
  const std::size_t total = blocks[jobs.size()];
  if (pool == nullptr || pool->threads() == 1) {
    if (tokens == 1) {
      // One token on one thread: each matrix's rows in one call, the same
      // row values as block by block, without choosing the kernel per block.
      for (std::size_t j = 0; j < jobs.size(); ++j) {
        const TensorView& w = *jobs[j].w;
        kern_detail::dot_rows_raw(w.type, impl, w.data.data(), kern_detail::row_stride(w), 0, w.ne[1],
                                  in[first_input[j]], jobs[j].y.data());
      }
      return;
    }
    run_blocks(0, total);
    return;
  }
  pool->parallel_for(total, std::max<std::size_t>(1, total / (pool->threads() * 8)), run_blocks);
}

}  // namespace kelo::infer

#if defined(KELO_INFER_X86)
#pragma GCC diagnostic pop
#endif
