// What the kernels' sources share inside the library: the CPU features a
// kernel is built for, the one-row dot over a prepared input, and the
// batched row tiles (one weight row against several prepared inputs at
// once) that a block type may provide for the prompt pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kelo/cpu_path.hpp"
#include "kelo_infer/blocks.hpp"
#include "kelo_infer/kernels.hpp"
#include "kelo_infer/tensor.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#define KELO_INFER_X86 1
#define KELO_INFER_AVX2 __attribute__((target("avx2,fma,f16c")))
#define KELO_INFER_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2,fma,f16c")))
#define KELO_INFER_AVX512VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx2,fma,f16c")))
// g++ 12 flags the placeholder operand of its own AVX-512 intrinsics as
// uninitialised; the warning is about the header, not about this code. Left
// off for the rest of each kernel source.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#endif

namespace kelo::infer::kern_detail {

enum class KernelImpl { Scalar, Avx2, Avx512, Avx512Vnni };

KernelImpl impl_for(cpu::Path asked) noexcept;

// Row bytes of `type` times x (prepared for that type), on one implementation.
float dot_raw(TensorType type, KernelImpl impl, const std::uint8_t* row, const PreparedInput& x) noexcept;

inline std::uint16_t load_u16(const std::uint8_t* p) noexcept {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// ---- the one order of every path's F32, F16, BF16 and Q8_0 products --------
// (kernels.cpp says what it is; the row tiles keep it too.)

constexpr std::size_t kFloatLanes = 32;
constexpr std::size_t kQ8Lanes = 16;  // two blocks of eight lanes

// A value the compiler must take as computed: a product passed through it
// is not fused with the sum it goes into.
inline float rounded(float v) noexcept {
  asm("" : "+x"(v));
  return v;
}

inline float fold(float* p, std::size_t lanes) noexcept {
  for (std::size_t half = lanes / 2; half >= 1; half /= 2)
    for (std::size_t j = 0; j < half; ++j) p[j] += p[j + half];
  return p[0];
}

template <class Weight>
inline float float_rest(float* p, Weight weight, const float* x, std::size_t from, std::size_t n) noexcept {
  for (std::size_t i = from; i < n; ++i) p[i % kFloatLanes] += rounded(weight(i) * x[i]);
  return fold(p, kFloatLanes);
}

template <int Kind>  // 0 F32, 1 F16, 2 BF16
inline float w_at(const std::uint8_t* w, std::size_t i) noexcept {
  if constexpr (Kind == 0) {
    float v;
    std::memcpy(&v, w + 4 * i, 4);
    return v;
  }
  if constexpr (Kind == 1) return fp16_to_f32(load_u16(w + 2 * i));
  return bf16_to_f32(load_u16(w + 2 * i));
}

// One weight row against `tokens` prepared inputs: out[j] = row . *x[j],
// equal bit for bit to dot_raw's for the same row and input, so a token's
// logits do not depend on whether it came in a prompt or alone. The row is
// read and unpacked once for all of them.
inline constexpr std::size_t kMaxTileTokens = 8;
struct RowTile {
  void (*fn)(const std::uint8_t* row, const PreparedInput* const* x, float* out) noexcept = nullptr;
  std::size_t tokens = 0;  // 1 to kMaxTileTokens
};

// The tile of a type on an implementation; none (fn null) where inputs go
// one at a time through dot_raw. A block type adds its tile here.
RowTile row_tile(TensorType type, KernelImpl impl) noexcept;

#if defined(KELO_INFER_X86)
// Weights stream through once per product; asking for them this far ahead
// (rows lie back to back, so it reaches into the next row) keeps one core's
// loads in flight where the hardware prefetcher alone falls behind. A
// prefetch past the mapping's end does not fault.
constexpr std::size_t kPrefetchAhead = 2048;

inline void prefetch_weights(const std::uint8_t* p) noexcept {
  _mm_prefetch(reinterpret_cast<const char*>(p) + kPrefetchAhead, _MM_HINT_T0);
}

KELO_INFER_AVX2 inline float hsum256(__m256 v) noexcept {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

KELO_INFER_AVX2 inline __m256 load_f16x8(const std::uint8_t* p) noexcept {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
KELO_INFER_AVX2 inline __m256 load_bf16x8(const std::uint8_t* p) noexcept {
  const __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  return _mm256_castsi256_ps(_mm256_slli_epi32(v, 16));
}

template <bool Bf16>
KELO_INFER_AVX2 inline __m256 load_half8(const std::uint8_t* p) noexcept {
  if constexpr (Bf16) return load_bf16x8(p);
  return load_f16x8(p);
}

template <int Kind>  // 0 F32, 1 F16, 2 BF16
KELO_INFER_AVX2 inline __m256 load_w8(const std::uint8_t* w, std::size_t i) noexcept {
  if constexpr (Kind == 0) return _mm256_loadu_ps(reinterpret_cast<const float*>(w) + i);
  if constexpr (Kind == 1) return load_f16x8(w + 2 * i);
  return load_bf16x8(w + 2 * i);
}

KELO_INFER_AVX2 inline __m256 rounded(__m256 v) noexcept {
  asm("" : "+x"(v));
  return v;
}
KELO_INFER_AVX512 inline __m512 rounded(__m512 v) noexcept {
  asm("" : "+v"(v));
  return v;
}
#endif

}  // namespace kelo::infer::kern_detail
