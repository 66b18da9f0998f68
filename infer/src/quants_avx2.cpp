// The block types' products on AVX2 (with FMA and F16C), and the K types'
// on AVX-512 (BW and VL), which multiply the AVX2 unpacking's chunks two a
// register. Codes are unpacked to bytes in registers and multiplied with
// the 8-bit activations by maddubs, whose 16-bit pair sums cannot
// saturate: codes are below 64 and activations within +-127. The 256-value
// types sum each block in 32-bit integers with their sub-scales, then take
// the float step of the scalar path; the 32-value types sum in float lanes
// as Q8_0 does.
#include <algorithm>

#include "quants_unpack.hpp"

#if defined(KELO_QUANTS_X86)

// g++ 12 flags the placeholder operand of its own AVX-512 intrinsics as
// uninitialised; the warning is about the header, not about this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#define KELO_QUANTS_AVX2 __attribute__((target("avx2,fma,f16c")))
#define KELO_QUANTS_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2,fma,f16c")))
#define KELO_QUANTS_AVX512VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx2,fma,f16c")))

namespace kelo::infer::quants {

namespace {

// Rows lie back to back, so this reaches into the next row too; a prefetch
// past the mapping's end does not fault.
constexpr std::size_t kAhead = 2048;
inline void prefetch(const std::uint8_t* p) noexcept {
  _mm_prefetch(reinterpret_cast<const char*>(p) + kAhead, _MM_HINT_T0);
}

KELO_QUANTS_AVX2 inline __m256i load256(const std::uint8_t* p) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
KELO_QUANTS_AVX2 inline __m256i load256(const std::int8_t* p) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The same value as half_at, by the conversion instruction.
KELO_QUANTS_AVX2 inline float half_avx2(const std::uint8_t* p) noexcept {
  std::uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}

KELO_QUANTS_AVX2 inline std::int32_t hsum_i32(__m256i v) noexcept {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(s);
}

KELO_QUANTS_AVX2 inline float hsum_ps(__m256 v) noexcept {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

KELO_QUANTS_AVX2 inline __m256i shr16(__m256i v, int bits) noexcept {
  return _mm256_srl_epi16(v, _mm_cvtsi32_si128(bits));
}

// The 16 groups' scales with the even groups' in the low 128-bit lane and
// the odd groups' in the high one, so each chunk's pair takes one shuffle.
KELO_QUANTS_AVX2 inline __m256i even_odd_scales(__m256i sc16) noexcept {
  const __m256i split = _mm256_shuffle_epi8(sc16, _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,
                                                                   0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15));
  return _mm256_permute4x64_epi64(split, _MM_SHUFFLE(3, 1, 2, 0));
}

// A block's scales and minimums as 16 int16 lanes, one per 16 values (the
// integers k_scales gives), and its float scales.
struct KScales {
  __m256i sc, m;
  __m256i even_odd;  // sc as even_odd_scales orders it
  float d, dmin;
};

template <TensorType T>
KELO_QUANTS_AVX2 inline KScales k_scales_avx2(const std::uint8_t* blk) noexcept {
  constexpr std::uint32_t k4 = 0x0f0f0f0f, k2 = 0x03030303;
  auto word = [blk](std::size_t at) {
    std::uint32_t w;
    std::memcpy(&w, blk + at, 4);
    return w;
  };
  KScales s;
  if constexpr (T == TensorType::Q2_K) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk));
    const __m128i m4 = _mm_set1_epi8(0xF);
    s.sc = _mm256_cvtepu8_epi16(_mm_and_si128(b, m4));
    s.m = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(b, 4), m4));
    s.d = half_avx2(blk + 80);
    s.dmin = half_avx2(blk + 82);
  } else if constexpr (T == TensorType::Q3_K) {
    // Scale s: low nibble from byte s (or s - 8's high nibble), two high
    // bits from byte 8 + s % 4 at bit 2 * (s / 4); 32 below.
    const std::uint32_t a0 = word(96), a1 = word(100), t = word(104);
    const __m128i v = _mm_set_epi32(static_cast<int>(((a1 >> 4) & k4) | (((t >> 6) & k2) << 4)),
                                    static_cast<int>(((a0 >> 4) & k4) | (((t >> 4) & k2) << 4)),
                                    static_cast<int>((a1 & k4) | (((t >> 2) & k2) << 4)),
                                    static_cast<int>((a0 & k4) | ((t & k2) << 4)));
    s.sc = _mm256_sub_epi16(_mm256_cvtepu8_epi16(v), _mm256_set1_epi16(32));
    s.m = _mm256_setzero_si256();
    s.d = half_avx2(blk + 108);
    s.dmin = 0.0f;
  } else if constexpr (T == TensorType::Q4_K || T == TensorType::Q5_K) {
    // scale_min_k4 on the three words after d and dmin at once: the low bits
    // of scales 0-3 and 4-7 and minimums 0-3 and 4-7 from [w0, w2, w1, w2 >> 4],
    // the top two of the second four from bits 6-7 of w0 and w1 ((w >> 2) &
    // 0x30 a byte); each 32-value scale then doubled into its two groups of 16.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk));
    const __m128i lo = _mm_and_si128(
        _mm_srlv_epi32(_mm_shuffle_epi32(v, _MM_SHUFFLE(3, 2, 3, 1)), _mm_setr_epi32(0, 0, 0, 4)),
        _mm_setr_epi32(0x3f3f3f3f, static_cast<int>(k4), 0x3f3f3f3f, static_cast<int>(k4)));
    const __m128i hi = _mm_and_si128(_mm_srli_epi32(_mm_shuffle_epi32(v, _MM_SHUFFLE(2, 2, 1, 1)), 2),
                                     _mm_setr_epi32(0, 0x30303030, 0, 0x30303030));
    const __m128i sm = _mm_or_si128(lo, hi);  // bytes: the 8 scales, then the 8 minimums
    const __m128i sc8 = _mm_cvtepu8_epi16(sm), m8 = _mm_cvtepu8_epi16(_mm_srli_si128(sm, 8));
    s.sc = _mm256_set_m128i(_mm_unpackhi_epi16(sc8, sc8), _mm_unpacklo_epi16(sc8, sc8));
    s.m = _mm256_set_m128i(_mm_unpackhi_epi16(m8, m8), _mm_unpacklo_epi16(m8, m8));
    // Groups 2c and 2c + 1 share scale c.
    s.even_odd = _mm256_broadcastsi128_si256(sc8);
    const __m128 dd = _mm_cvtph_ps(v);
    s.d = _mm_cvtss_f32(dd);
    s.dmin = _mm_cvtss_f32(_mm_movehdup_ps(dd));
    return s;
  } else {  // Q6_K
    s.sc = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 192)));
    s.m = _mm256_setzero_si256();
    s.d = half_avx2(blk + 208);
    s.dmin = 0.0f;
  }
  s.even_odd = even_odd_scales(s.sc);
  return s;
}

// Group 2c's scale over the low 128-bit lane, group 2c+1's over the high.
KELO_QUANTS_AVX2 inline __m256i pair_scales(__m256i even_odd, int c) noexcept {
  return _mm256_shuffle_epi8(even_odd, _mm256_set1_epi16(static_cast<short>(0x0100 + 0x0202 * c)));
}

// Each of N inputs' accumulators gains chunk c: 32 codes (bytes below 64)
// times the input's 32 activations at 32c, the first 16 products summed
// times group 2c's scale, the second 16 times group 2c+1's.
template <int N>
struct Avx2Chunks {
  __m256i* acc;
  const std::int8_t* const* a;
  __m256i even_odd;  // even_odd_scales of the block
  KELO_QUANTS_AVX2 void operator()(__m256i u, int c) const noexcept {
    const __m256i sc = pair_scales(even_odd, c);
    _Pragma("GCC unroll 8") for (int j = 0; j < N; ++j)
      acc[j] = _mm256_add_epi32(acc[j], _mm256_madd_epi16(_mm256_maddubs_epi16(u, load256(a[j] + 32 * c)), sc));
  }
};

// The codes of one 256-value block, handed to `sink` as 8 chunks of 32
// (chunk c holds values 32c to 32c+31, groups 2c and 2c+1), in order.
template <TensorType T, typename Sink>
KELO_QUANTS_AVX2 inline void k_codes(const std::uint8_t* blk, const Sink& sink) noexcept {
  const __m256i m2 = _mm256_set1_epi8(3), m1 = _mm256_set1_epi8(1), m4 = _mm256_set1_epi8(0xF);
  if constexpr (T == TensorType::Q2_K) {
    _Pragma("GCC unroll 2") for (int n = 0; n < 2; ++n) {
      const __m256i q = load256(blk + 16 + 32 * n);
      _Pragma("GCC unroll 4") for (int j = 0; j < 4; ++j) sink(_mm256_and_si256(shr16(q, 2 * j), m2), 4 * n + j);
    }
  } else if constexpr (T == TensorType::Q3_K) {
    const __m256i hm = load256(blk);
    _Pragma("GCC unroll 2") for (int n = 0; n < 2; ++n) {
      const __m256i q = load256(blk + 32 + 32 * n);
      _Pragma("GCC unroll 4") for (int j = 0; j < 4; ++j) {
        const __m256i lo = _mm256_and_si256(shr16(q, 2 * j), m2);
        const __m256i hi = _mm256_slli_epi16(_mm256_and_si256(shr16(hm, 4 * n + j), m1), 2);
        sink(_mm256_or_si256(lo, hi), 4 * n + j);
      }
    }
  } else if constexpr (T == TensorType::Q4_K || T == TensorType::Q5_K) {
    constexpr bool five = T == TensorType::Q5_K;
    const std::uint8_t* qs = blk + (five ? 48 : 16);
    [[maybe_unused]] const __m256i qh = load256(blk + 16);
    _Pragma("GCC unroll 4") for (int c = 0; c < 4; ++c) {
      const __m256i v = load256(qs + 32 * c);
      __m256i lo = _mm256_and_si256(v, m4);
      __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), m4);
      if constexpr (five) {
        lo = _mm256_or_si256(lo, _mm256_slli_epi16(_mm256_and_si256(shr16(qh, 2 * c), m1), 4));
        hi = _mm256_or_si256(hi, _mm256_slli_epi16(_mm256_and_si256(shr16(qh, 2 * c + 1), m1), 4));
      }
      sink(lo, 2 * c);
      sink(hi, 2 * c + 1);
    }
  } else {  // Q6_K
    _Pragma("GCC unroll 2") for (int n = 0; n < 2; ++n) {
      const __m256i l0 = load256(blk + 64 * n), l1 = load256(blk + 64 * n + 32);
      const __m256i h = load256(blk + 128 + 32 * n);
      const __m256i h0 = _mm256_slli_epi16(_mm256_and_si256(h, m2), 4);
      const __m256i h1 = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 2), m2), 4);
      const __m256i h2 = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 4), m2), 4);
      const __m256i h3 = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 6), m2), 4);
      sink(_mm256_or_si256(_mm256_and_si256(l0, m4), h0), 4 * n);
      sink(_mm256_or_si256(_mm256_and_si256(l1, m4), h1), 4 * n + 1);
      sink(_mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l0, 4), m4), h2), 4 * n + 2);
      sink(_mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l1, 4), m4), h3), 4 * n + 3);
    }
  }
}

// One row times N inputs; each input's arithmetic is the same whatever N,
// so a token's product does not depend on how many came with it.
template <TensorType T, int N>
KELO_QUANTS_AVX2 void dot_k(const std::uint8_t* row, const PreparedInput* const* in, float* out) noexcept {
  constexpr std::size_t bytes = T == TensorType::Q2_K   ? 84
                                : T == TensorType::Q3_K ? 110
                                : T == TensorType::Q4_K ? 144
                                : T == TensorType::Q5_K ? 176
                                                        : 210;
  constexpr bool has_min = T == TensorType::Q2_K || T == TensorType::Q4_K || T == TensorType::Q5_K;
  // The codes' offset (4 for Q3_K, 32 for Q6_K) as a shift.
  constexpr int off_shift = T == TensorType::Q3_K ? 2 : T == TensorType::Q6_K ? 5 : 0;
  float acc[N];
  const std::int8_t* a[N];
  _Pragma("GCC unroll 8") for (int j = 0; j < N; ++j) acc[j] = 0.0f;
  for (std::size_t b = 0; b < in[0]->n / kQK; ++b) {
    const std::uint8_t* blk = row + b * bytes;
    for (std::size_t at = 0; at < bytes; at += 64) prefetch(blk + at);
    const KScales s = k_scales_avx2<T>(blk);
    __m256i tot[N];
    _Pragma("GCC unroll 8") for (int j = 0; j < N; ++j) {
      a[j] = in[j]->q.data() + b * kQK;
      tot[j] = _mm256_setzero_si256();
    }
    k_codes<T>(blk, Avx2Chunks<N>{tot, a, s.even_odd});
    _Pragma("GCC unroll 8") for (int j = 0; j < N; ++j) {
      const __m256i bs =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[j]->sums.data() + b * (kQK / kSumGroup)));
      if constexpr (off_shift != 0)
        tot[j] = _mm256_sub_epi32(tot[j], _mm256_slli_epi32(_mm256_madd_epi16(bs, s.sc), off_shift));
      std::int32_t isum, msum = 0;
      if constexpr (has_min) {
        // Both sums in one reduction: [t0+t1, t2+t3, m0+m1, m2+m3] a half, the halves added, then pairs.
        const __m256i h = _mm256_hadd_epi32(tot[j], _mm256_madd_epi16(bs, s.m));
        __m128i x = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
        x = _mm_hadd_epi32(x, x);
        isum = _mm_cvtsi128_si32(x);
        msum = _mm_extract_epi32(x, 1);
      } else {
        isum = hsum_i32(tot[j]);
      }
      acc[j] = k_block_sum(acc[j], s.d, s.dmin, has_min, in[j]->scales[b], isum, msum);
    }
  }
  _Pragma("GCC unroll 8") for (int j = 0; j < N; ++j) out[j] = acc[j];
}

// Byte i all ones where bit i of the 32-bit word at p is set.
KELO_QUANTS_AVX2 inline __m256i bits_to_bytes(const std::uint8_t* p) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  const __m256i spread = _mm256_shuffle_epi8(
      _mm256_set1_epi32(static_cast<int>(w)),
      _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101, 0x0000000000000000));
  const __m256i probe = _mm256_or_si256(spread, _mm256_set1_epi64x(0x7fbfdfeff7fbfdfe));
  return _mm256_cmpeq_epi8(probe, _mm256_set1_epi64x(-1));
}

constexpr bool is_small(TensorType t) noexcept {
  return t == TensorType::Q4_0 || t == TensorType::Q4_1 || t == TensorType::Q5_0 || t == TensorType::Q5_1;
}

template <TensorType T>
constexpr SmallLayout kSmall = T == TensorType::Q4_1   ? SmallLayout{true, false, 0, 4}
                               : T == TensorType::Q5_0 ? SmallLayout{false, true, 2, 6}
                               : T == TensorType::Q5_1 ? SmallLayout{true, true, 4, 8}
                                                       : SmallLayout{false, false, 0, 2};

// 16 bytes of packed codes as 32: the low nibbles (values 0-15), then the high.
KELO_QUANTS_AVX2 inline __m256i nibbles(const std::uint8_t* qs) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs));
  return _mm256_and_si256(_mm256_set_m128i(_mm_srli_epi16(v, 4), v), _mm256_set1_epi8(0xF));
}

// A 32-value block's codes as signed bytes (the has_min types' unsigned).
template <TensorType T>
KELO_QUANTS_AVX2 inline __m256i small_codes(const std::uint8_t* blk) noexcept {
  if constexpr (T == TensorType::Q8_0) return load256(blk + 2);
  constexpr SmallLayout L = kSmall<T>;
  __m256i w = nibbles(blk + L.qs);
  if constexpr (L.has_min) {
    if constexpr (L.five) w = _mm256_or_si256(w, _mm256_and_si256(bits_to_bytes(blk + L.qh), _mm256_set1_epi8(0x10)));
  } else if constexpr (L.five) {
    w = _mm256_or_si256(w, _mm256_andnot_si256(bits_to_bytes(blk + L.qh), _mm256_set1_epi8(static_cast<char>(0xF0))));
  } else {
    w = _mm256_sub_epi8(w, _mm256_set1_epi8(8));
  }
  return w;
}

// Block b of a 32-value row times each input, into acc (float lanes) and
// macc (the minimum's term).
template <TensorType T, int N>
KELO_QUANTS_AVX2 inline void small_block(const std::uint8_t* blk, std::size_t b, const PreparedInput* const* in,
                                         __m256* acc, float* macc) noexcept {
  constexpr SmallLayout L = kSmall<T>;
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i w = small_codes<T>(blk);
  // Signed codes: |w| times a with w's sign, so maddubs takes them.
  [[maybe_unused]] const __m256i wabs = L.has_min ? w : _mm256_sign_epi8(w, w);
  const float d = half_avx2(blk);
  [[maybe_unused]] const float m = L.has_min ? half_avx2(blk + 2) : 0.0f;
  // d times the input's scale as one float product in every lane; the scale
  // comes in by a broadcast load, off the shuffle unit.
  const __m256 dv = _mm256_set1_ps(d);
  _Pragma("GCC unroll 8") for (int j = 0; j < N; ++j) {
    const __m256i a = load256(in[j]->q.data() + b * kSmallBlock);
    const __m256i p16 = L.has_min ? _mm256_maddubs_epi16(w, a) : _mm256_maddubs_epi16(wabs, _mm256_sign_epi8(a, w));
    const float s = in[j]->scales[b];
    const __m256 ds = _mm256_mul_ps(dv, _mm256_broadcast_ss(in[j]->scales.data() + b));
    // Rounded, then added, as the scalar path can (this file does not contract).
    acc[j] = _mm256_add_ps(acc[j], _mm256_mul_ps(ds, _mm256_cvtepi32_ps(_mm256_madd_epi16(p16, ones))));
    if constexpr (L.has_min) macc[j] += m * s * static_cast<float>(in[j]->sums[b]);
  }
}

// Even and odd blocks into their own lanes, so two blocks' multiply-adds
// are in flight at once. Inlined into its callers, so under AVX-512 the
// eight inputs' sixteen sums get that ISA's 32 registers.
template <TensorType T, int N>
KELO_QUANTS_AVX2 __attribute__((always_inline)) inline void dot_small(const std::uint8_t* row, const PreparedInput* const* in, float* out) noexcept {
  constexpr std::size_t bytes = kSmall<T>.qs + 16;
  __m256 even[N], odd[N];
  float macc[N];
  _Pragma("GCC unroll 8") for (int j = 0; j < N; ++j) {
    even[j] = odd[j] = _mm256_setzero_ps();
    macc[j] = 0.0f;
  }
  const std::size_t nb = in[0]->n / kSmallBlock;
  std::size_t b = 0;
  // One prefetch per pair: a pair is under a cache line, so every line of
  // the row is still asked for ahead.
  for (; b + 2 <= nb; b += 2) {
    prefetch(row + b * bytes);
    small_block<T, N>(row + b * bytes, b, in, even, macc);
    small_block<T, N>(row + (b + 1) * bytes, b + 1, in, odd, macc);
  }
  if (b < nb) {
    prefetch(row + b * bytes);
    small_block<T, N>(row + b * bytes, b, in, even, macc);
  }
  _Pragma("GCC unroll 8") for (int j = 0; j < N; ++j) out[j] = hsum_ps(_mm256_add_ps(even[j], odd[j])) + macc[j];
}

// ---- the prompt's packed tiles -----------------------------------------------

// A row's blocks unpacked once for a whole prompt (kDecodedBlockBytes a
// block): the 32 codes, then AUX (below), d and the minimum's scale.
#define KELO_QUANTS_DECODE_SMALL(ATTR, NAME, AUX)                                                             \
  template <TensorType T>                                                                                     \
  ATTR void NAME(const std::uint8_t* row, std::size_t nb, std::uint8_t* out) noexcept {                      \
    constexpr SmallLayout L = kSmall<T>;                                                                      \
    constexpr std::size_t bytes = T == TensorType::Q8_0 ? sizeof(BlockQ8_0) : L.qs + 16;                     \
    [[maybe_unused]] const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));                          \
    for (std::size_t b = 0; b < nb; ++b) {                                                                    \
      const std::uint8_t* blk = row + b * bytes;                                                              \
      std::uint8_t* o = out + b * kDecodedBlockBytes;                                                         \
      const __m256i w = small_codes<T>(blk);                                                                  \
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), w);                                                  \
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), L.has_min ? _mm256_setzero_si256() : (AUX));   \
      const float d = half_avx2(blk), m = L.has_min ? half_avx2(blk + 2) : 0.0f;                              \
      std::memcpy(o + 64, &d, 4);                                                                             \
      std::memcpy(o + 68, &m, 4);                                                                             \
    }                                                                                                         \
  }

// One decoded row against a packed tile of N inputs (see pack_tile): the
// inputs' codes, scales and sums lie in one run a block, so the loop walks
// one pointer. LANES gives a block's eight int32 lane sums of one input,
// the integers small_block's maddubs and madd give; the float steps are
// small_block's.
#define KELO_QUANTS_PACKED_SMALL(ATTR, NAME, LANES)                                                            \
  template <TensorType T, int N>                                                                              \
  ATTR void NAME(const std::uint8_t* row, const std::uint8_t* tile, std::size_t nb, float* out) noexcept {   \
    constexpr SmallLayout L = kSmall<T>;                                                                      \
    constexpr std::size_t step = N * kPackedBlockBytes;                                                       \
    [[maybe_unused]] const __m256i ones = _mm256_set1_epi16(1);                                               \
    __m256 even[N], odd[N];                                                                                   \
    float macc[N];                                                                                            \
    _Pragma("GCC unroll 8") for (int j = 0; j < N; ++j) {                                                     \
      even[j] = odd[j] = _mm256_setzero_ps();                                                                 \
      macc[j] = 0.0f;                                                                                         \
    }                                                                                                         \
    auto block = [&](std::size_t b, __m256* acc) ATTR {                                                       \
      const std::uint8_t* dec = row + b * kDecodedBlockBytes;                                                 \
      const std::uint8_t* pk = tile + b * step;                                                               \
      const std::uint8_t* sc = pk + N * kSmallBlock;                                                          \
      const __m256i w = load256(dec);                                                                         \
      [[maybe_unused]] const __m256i aux = load256(dec + 32);                                                 \
      const __m256 dv = _mm256_broadcast_ss(reinterpret_cast<const float*>(dec + 64));                        \
      [[maybe_unused]] float m;                                                                               \
      std::memcpy(&m, dec + 68, 4);                                                                           \
      _Pragma("GCC unroll 8") for (int j = 0; j < N; ++j) {                                                   \
        const __m256i a = load256(pk + kSmallBlock * j);                                                      \
        const __m256 ds = _mm256_mul_ps(dv, _mm256_broadcast_ss(reinterpret_cast<const float*>(sc) + j));     \
        acc[j] = _mm256_add_ps(acc[j], _mm256_mul_ps(ds, _mm256_cvtepi32_ps(LANES)));                         \
        if constexpr (L.has_min) {                                                                            \
          float s;                                                                                            \
          std::int32_t sum;                                                                                   \
          std::memcpy(&s, sc + 4 * j, 4);                                                                     \
          std::memcpy(&sum, sc + 4 * N + 4 * j, 4);                                                           \
          macc[j] += m * s * static_cast<float>(sum);                                                         \
        }                                                                                                     \
      }                                                                                                       \
    };                                                                                                        \
    std::size_t b = 0;                                                                                        \
    for (; b + 2 <= nb; b += 2) {                                                                             \
      block(b, even);                                                                                         \
      block(b + 1, odd);                                                                                      \
    }                                                                                                         \
    if (b < nb) block(b, even);                                                                               \
    /* Q8_0's own dot has no minimum's term to add (not even a zero). */                                     \
    _Pragma("GCC unroll 8") for (int j = 0; j < N; ++j) {                                                     \
      out[j] = hsum_ps(_mm256_add_ps(even[j], odd[j]));                                                       \
      if constexpr (T != TensorType::Q8_0) out[j] += macc[j];                                                 \
    }                                                                                                         \
  }

// Without VNNI: small_block's own integers, |w| (AUX) times a with w's sign.
#define KELO_LANES_SIGN \
  _mm256_madd_epi16(L.has_min ? _mm256_maddubs_epi16(w, a) : _mm256_maddubs_epi16(aux, _mm256_sign_epi8(a, w)), ones)
KELO_QUANTS_DECODE_SMALL(KELO_QUANTS_AVX2, decode_small_avx2, _mm256_sign_epi8(w, w))
KELO_QUANTS_PACKED_SMALL(KELO_QUANTS_AVX2, packed_small_avx2, KELO_LANES_SIGN)
KELO_QUANTS_PACKED_SMALL(KELO_QUANTS_AVX512, packed_small_avx512, KELO_LANES_SIGN)
// With VNNI the signed types' inputs come packed with 128 added (as
// unsigned bytes), so one dpbusd sums (a + 128) w from a start (AUX) of
// -128 times w's lane sums: the same exact integers, no sign step per input.
KELO_QUANTS_DECODE_SMALL(KELO_QUANTS_AVX512VNNI, decode_small_vnni,
                         _mm256_sub_epi32(_mm256_setzero_si256(),
                                          _mm256_dpbusd_epi32(_mm256_setzero_si256(), flip, w)))
KELO_QUANTS_PACKED_SMALL(KELO_QUANTS_AVX512VNNI, packed_small_vnni,
                         L.has_min ? _mm256_dpbusd_epi32(_mm256_setzero_si256(), w, a)
                                   : _mm256_dpbusd_epi32(aux, a, w))
#undef KELO_LANES_SIGN
#undef KELO_QUANTS_PACKED_SMALL
#undef KELO_QUANTS_DECODE_SMALL

// ---- one input: Q4_0 and Q5_0 with their codes unsigned ---------------------

// The codes as stored, offset by 8 (Q4_0) or 16 (Q5_0), as unsigned bytes.
// AVX-512 sets Q5_0's fifth bits from the word of them as a byte mask.
template <TensorType T>
KELO_QUANTS_AVX2 inline __m256i offset_codes_avx2(const std::uint8_t* blk) noexcept {
  constexpr SmallLayout L = kSmall<T>;
  const __m256i w = nibbles(blk + L.qs);
  if constexpr (!L.five) return w;
  return _mm256_or_si256(w, _mm256_and_si256(bits_to_bytes(blk + L.qh), _mm256_set1_epi8(0x10)));
}
template <TensorType T>
KELO_QUANTS_AVX512 inline __m256i offset_codes_avx512(const std::uint8_t* blk) noexcept {
  constexpr SmallLayout L = kSmall<T>;
  const __m256i w = nibbles(blk + L.qs);
  if constexpr (!L.five) return w;
  std::uint32_t h;
  std::memcpy(&h, blk + L.qh, 4);
  return _mm256_mask_add_epi8(w, _cvtu32_mask32(h), w, _mm256_set1_epi8(0x10));
}

// Each block's d times the input's scale for blocks b0..b1 of a row whose
// blocks are `bytes` long and start with their d, into ds[b - b0]: eight d
// converted at once, the same products the blocks' own conversions give,
// so a block's loop only broadcasts its one float.
KELO_QUANTS_AVX2 inline void block_scales_avx2(const std::uint8_t* row, std::size_t bytes, const float* scales,
                                               std::size_t b0, std::size_t b1, float* ds) noexcept {
  auto h = [row, bytes](std::size_t b) {
    std::uint16_t v;
    std::memcpy(&v, row + b * bytes, 2);
    return static_cast<short>(v);
  };
  std::size_t b = b0;
  for (; b + 8 <= b1; b += 8) {
    const __m128i d8 = _mm_setr_epi16(h(b), h(b + 1), h(b + 2), h(b + 3), h(b + 4), h(b + 5), h(b + 6), h(b + 7));
    _mm256_storeu_ps(ds + (b - b0), _mm256_mul_ps(_mm256_cvtph_ps(d8), _mm256_loadu_ps(scales + b)));
  }
  if (b == b1) return;
  // The last few: the last eight again, overlapping (the same values), or one by one in a short run.
  if (b1 - b0 >= 8) {
    b = b1 - 8;
    const __m128i d8 = _mm_setr_epi16(h(b), h(b + 1), h(b + 2), h(b + 3), h(b + 4), h(b + 5), h(b + 6), h(b + 7));
    _mm256_storeu_ps(ds + (b - b0), _mm256_mul_ps(_mm256_cvtph_ps(d8), _mm256_loadu_ps(scales + b)));
    return;
  }
  for (; b < b1; ++b) ds[b - b0] = half_avx2(row + b * bytes) * scales[b];
}

// Rows r0..r1 of Q4_0 or Q5_0 times one input: the stored codes times the
// activations, started from the input's offset sums, give the integers
// small_block's signed codes give, with no sign steps; the float steps and
// their order are dot_small<T, 1>'s.
template <TensorType T>
KELO_QUANTS_AVX2 void rows_offset_avx2(const std::uint8_t* base, std::size_t stride, std::size_t r0, std::size_t r1,
                                       const PreparedInput& in, float* y) noexcept {
  constexpr std::size_t bytes = kSmall<T>.qs + 16;
  // Blocks whose scales are made at once; even, so a block keeps its parity in a run.
  constexpr std::size_t kRun = 64;
  const __m256i ones = _mm256_set1_epi16(1);
  const std::size_t nb = in.n / kSmallBlock;
  const std::int8_t* q = in.q.data();
  const float* scales = in.scales.data();
  const std::int32_t* offs = in.offset_sums.data();
  alignas(32) float ds[kRun];
  for (std::size_t r = r0; r < r1; ++r) {
    const std::uint8_t* row = base + r * stride;
    __m256 even = _mm256_setzero_ps(), odd = _mm256_setzero_ps();
    auto block = [&](std::size_t b, float dsb, __m256& acc) KELO_QUANTS_AVX2 {
      const std::uint8_t* blk = row + b * bytes;
      const __m256i u = offset_codes_avx2<T>(blk);
      const __m256i off = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offs + b * 8));
      const __m256i lanes =
          _mm256_add_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(u, load256(q + b * kSmallBlock)), ones), off);
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(dsb), _mm256_cvtepi32_ps(lanes)));
    };
    for (std::size_t run = 0; run < nb; run += kRun) {
      const std::size_t end = std::min(nb, run + kRun);
      block_scales_avx2(row, bytes, scales, run, end, ds);
      std::size_t b = run;
      for (; b + 2 <= end; b += 2) {
        prefetch(row + b * bytes);
        block(b, ds[b - run], even);
        block(b + 1, ds[b + 1 - run], odd);
      }
      if (b < end) {
        prefetch(row + b * bytes);
        block(b, ds[b - run], even);
      }
    }
    // dot_small adds its zero minimum's term too, which makes a -0 sum +0.
    y[r] = hsum_ps(_mm256_add_ps(even, odd)) + 0.0f;
  }
}

// Blocks b and b + 1's codes in one register, block b's in the low half.
template <TensorType T>
KELO_QUANTS_AVX512 inline __m512i offset_codes_pair(const std::uint8_t* blk) noexcept {
  constexpr SmallLayout L = kSmall<T>;
  constexpr std::size_t bytes = L.qs + 16;
  const __m256i v0 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + L.qs)));
  const __m256i v1 =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + bytes + L.qs)));
  // Each block's second 16 values are the high nibbles.
  constexpr long long four = 0x0004000400040004;
  const __m512i shift = _mm512_set_epi64(four, four, 0, 0, four, four, 0, 0);
  const __m512i w = _mm512_and_si512(_mm512_srlv_epi16(_mm512_inserti64x4(_mm512_castsi256_si512(v0), v1, 1), shift),
                                     _mm512_set1_epi8(0xF));
  if constexpr (!L.five) return w;
  std::uint32_t h0, h1;
  std::memcpy(&h0, blk + L.qh, 4);
  std::memcpy(&h1, blk + bytes + L.qh, 4);
  return _mm512_mask_add_epi8(w, _cvtu64_mask64(h0 | static_cast<std::uint64_t>(h1) << 32), w,
                              _mm512_set1_epi8(0x10));
}

// The AVX-512 form of the above: an even block and the odd one after it
// share a register, each in the half that holds its own lanes, so every lane
// takes the same float steps as before; an odd count's last block goes alone.
#define KELO_QUANTS_ROWS_OFFSET512(ATTR, NAME, LANES, PAIR_LANES)                                             \
  template <TensorType T>                                                                                     \
  ATTR void NAME(const std::uint8_t* base, std::size_t stride, std::size_t r0, std::size_t r1,               \
                 const PreparedInput& in, float* y) noexcept {                                                \
    constexpr std::size_t bytes = kSmall<T>.qs + 16;                                                          \
    [[maybe_unused]] const __m256i ones = _mm256_set1_epi16(1);                                               \
    [[maybe_unused]] const __m512i ones2 = _mm512_set1_epi16(1);                                              \
    const std::size_t nb = in.n / kSmallBlock;                                                                \
    const std::int8_t* q = in.q.data();                                                                       \
    const float* scales = in.scales.data();                                                                   \
    const std::int32_t* offs = in.offset_sums.data();                                                         \
    for (std::size_t r = r0; r < r1; ++r) {                                                                   \
      const std::uint8_t* row = base + r * stride;                                                            \
      __m512 acc = _mm512_setzero_ps();                                                                       \
      std::size_t b = 0;                                                                                      \
      for (; b + 2 <= nb; b += 2) {                                                                           \
        const std::uint8_t* blk = row + b * bytes;                                                            \
        prefetch(blk);                                                                                        \
        const __m512i u = offset_codes_pair<T>(blk);                                                          \
        const __m512i a = _mm512_loadu_si512(q + b * kSmallBlock);                                            \
        const __m512i off = _mm512_loadu_si512(offs + b * 8);                                                 \
        std::uint16_t h0, h1;                                                                                 \
        std::memcpy(&h0, blk, 2);                                                                             \
        std::memcpy(&h1, blk + bytes, 2);                                                                     \
        const __m512 dv = _mm512_cvtph_ps(_mm256_inserti128_si256(                                            \
            _mm256_castsi128_si256(_mm_set1_epi16(static_cast<short>(h0))), _mm_set1_epi16(static_cast<short>(h1)), 1)); \
        const __m512 sv = _mm512_castpd_ps(_mm512_insertf64x4(                                                \
            _mm512_castps_pd(_mm512_castps256_ps512(_mm256_broadcast_ss(scales + b))),                        \
            _mm256_castps_pd(_mm256_broadcast_ss(scales + b + 1)), 1));                                       \
        acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_mul_ps(dv, sv), _mm512_cvtepi32_ps(PAIR_LANES)));       \
      }                                                                                                       \
      __m256 even = _mm512_castps512_ps256(acc);                                                              \
      const __m256 odd = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc), 1));                  \
      if (b < nb) {                                                                                           \
        const std::uint8_t* blk = row + b * bytes;                                                            \
        prefetch(blk);                                                                                        \
        const __m256i u = offset_codes_avx512<T>(blk);                                                        \
        const __m256i a = load256(q + b * kSmallBlock);                                                       \
        const __m256i off = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offs + b * 8));              \
        const __m256 ds = _mm256_mul_ps(_mm256_set1_ps(half_avx2(blk)), _mm256_broadcast_ss(scales + b));    \
        even = _mm256_add_ps(even, _mm256_mul_ps(ds, _mm256_cvtepi32_ps(LANES)));                             \
      }                                                                                                       \
      y[r] = hsum_ps(_mm256_add_ps(even, odd)) + 0.0f;                                                        \
    }                                                                                                         \
  }

KELO_QUANTS_ROWS_OFFSET512(KELO_QUANTS_AVX512, rows_offset_avx512,
                           _mm256_add_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(u, a), ones), off),
                           _mm512_add_epi32(_mm512_madd_epi16(_mm512_maddubs_epi16(u, a), ones2), off))
KELO_QUANTS_ROWS_OFFSET512(KELO_QUANTS_AVX512VNNI, rows_offset_vnni, _mm256_dpbusd_epi32(off, u, a),
                           _mm512_dpbusd_epi32(off, u, a))
#undef KELO_QUANTS_ROWS_OFFSET512

template <int N>
KELO_QUANTS_AVX2 void dot_n(TensorType type, const std::uint8_t* row, const PreparedInput* const* in,
                            float* out) noexcept {
  switch (type) {
    case TensorType::Q4_0: return dot_small<TensorType::Q4_0, N>(row, in, out);
    case TensorType::Q4_1: return dot_small<TensorType::Q4_1, N>(row, in, out);
    case TensorType::Q5_0: return dot_small<TensorType::Q5_0, N>(row, in, out);
    case TensorType::Q5_1: return dot_small<TensorType::Q5_1, N>(row, in, out);
    case TensorType::Q2_K: return dot_k<TensorType::Q2_K, N>(row, in, out);
    case TensorType::Q3_K: return dot_k<TensorType::Q3_K, N>(row, in, out);
    case TensorType::Q4_K: return dot_k<TensorType::Q4_K, N>(row, in, out);
    case TensorType::Q5_K: return dot_k<TensorType::Q5_K, N>(row, in, out);
    case TensorType::Q6_K: return dot_k<TensorType::Q6_K, N>(row, in, out);
    default:
      _Pragma("GCC unroll 8") for (int j = 0; j < N; ++j) out[j] = 0.0f;
      return;
  }
}

// ---- AVX-512: two chunks of 32 codes per register --------------------------

// The 8 chunks of a block kept for a wider register to take in pairs.
struct StoreChunks {
  __m256i* u;
  KELO_QUANTS_AVX2 void operator()(__m256i v, int c) const noexcept { u[c] = v; }
};

// Chunks 2i and 2i+1 lie side by side in the activations, so they are
// multiplied as one 64-byte register: int16 lane k of the products belongs
// to group 4i + k / 8.
template <int N>
KELO_QUANTS_AVX512 inline void chunk_pairs(const __m256i* u, __m256i sc16, const std::int8_t* const* a,
                                           __m512i* acc) noexcept {
  const __m512i sc_all = _mm512_zextsi256_si512(sc16);
  const __m512i lane_group = _mm512_set_epi32(0x30003, 0x30003, 0x30003, 0x30003, 0x20002, 0x20002, 0x20002, 0x20002,
                                              0x10001, 0x10001, 0x10001, 0x10001, 0, 0, 0, 0);
  for (int i = 0; i < 4; ++i) {
    const __m512i u2 = _mm512_inserti64x4(_mm512_castsi256_si512(u[2 * i]), u[2 * i + 1], 1);
    const __m512i idx = _mm512_add_epi16(lane_group, _mm512_set1_epi16(static_cast<short>(4 * i)));
    const __m512i sc = _mm512_permutexvar_epi16(idx, sc_all);
    _Pragma("GCC unroll 8") for (int j = 0; j < N; ++j)
      acc[j] = _mm512_add_epi32(acc[j],
                                _mm512_madd_epi16(_mm512_maddubs_epi16(u2, _mm512_loadu_si512(a[j] + 64 * i)), sc));
  }
}

// dot_k's integers and float steps, so the products are dot_k's bits.
template <TensorType T, int N>
KELO_QUANTS_AVX512 void dot_k512(const std::uint8_t* row, const PreparedInput* const* in, float* out) noexcept {
  constexpr std::size_t bytes = T == TensorType::Q2_K   ? 84
                                : T == TensorType::Q3_K ? 110
                                : T == TensorType::Q4_K ? 144
                                : T == TensorType::Q5_K ? 176
                                                        : 210;
  constexpr bool has_min = T == TensorType::Q2_K || T == TensorType::Q4_K || T == TensorType::Q5_K;
  constexpr int off_shift = T == TensorType::Q3_K ? 2 : T == TensorType::Q6_K ? 5 : 0;
  float acc[N];
  const std::int8_t* a[N];
  _Pragma("GCC unroll 8") for (int j = 0; j < N; ++j) acc[j] = 0.0f;
  for (std::size_t b = 0; b < in[0]->n / kQK; ++b) {
    const std::uint8_t* blk = row + b * bytes;
    for (std::size_t at = 0; at < bytes; at += 64) prefetch(blk + at);
    const KScales s = k_scales_avx2<T>(blk);
    __m512i tot[N];
    _Pragma("GCC unroll 8") for (int j = 0; j < N; ++j) {
      a[j] = in[j]->q.data() + b * kQK;
      tot[j] = _mm512_setzero_si512();
    }
    __m256i u[8];
    k_codes<T>(blk, StoreChunks{u});
    chunk_pairs<N>(u, s.sc, a, tot);
    _Pragma("GCC unroll 8") for (int j = 0; j < N; ++j) {
      const __m256i bs =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[j]->sums.data() + b * (kQK / kSumGroup)));
      std::int32_t isum = _mm512_reduce_add_epi32(tot[j]);
      if constexpr (off_shift != 0) isum -= hsum_i32(_mm256_madd_epi16(bs, s.sc)) << off_shift;
      std::int32_t msum = 0;
      if constexpr (has_min) msum = hsum_i32(_mm256_madd_epi16(bs, s.m));
      acc[j] = k_block_sum(acc[j], s.d, s.dmin, has_min, in[j]->scales[b], isum, msum);
    }
  }
  _Pragma("GCC unroll 8") for (int j = 0; j < N; ++j) out[j] = acc[j];
}

// The K types on AVX-512; the 32-value types keep their AVX2 arithmetic (a
// block fills one 256-bit register).
template <int N>
KELO_QUANTS_AVX512 void dot512_n(TensorType type, const std::uint8_t* row, const PreparedInput* const* in,
                                 float* out) noexcept {
  switch (type) {
    case TensorType::Q4_0: return dot_small<TensorType::Q4_0, N>(row, in, out);
    case TensorType::Q4_1: return dot_small<TensorType::Q4_1, N>(row, in, out);
    case TensorType::Q5_0: return dot_small<TensorType::Q5_0, N>(row, in, out);
    case TensorType::Q5_1: return dot_small<TensorType::Q5_1, N>(row, in, out);
    case TensorType::Q2_K: return dot_k512<TensorType::Q2_K, N>(row, in, out);
    case TensorType::Q3_K: return dot_k512<TensorType::Q3_K, N>(row, in, out);
    case TensorType::Q4_K: return dot_k512<TensorType::Q4_K, N>(row, in, out);
    case TensorType::Q5_K: return dot_k512<TensorType::Q5_K, N>(row, in, out);
    case TensorType::Q6_K: return dot_k512<TensorType::Q6_K, N>(row, in, out);
    default: return dot_n<N>(type, row, in, out);
  }
}

// Rows r0..r1 of one matrix times one input, the type chosen once for the
// range rather than once a row; each row's arithmetic is dot_n<1>'s.
template <TensorType T>
KELO_QUANTS_AVX2 void rows_avx2_of(const std::uint8_t* base, std::size_t stride, std::size_t r0, std::size_t r1,
                                   const PreparedInput& in, float* y) noexcept {
  const PreparedInput* one[1] = {&in};
  for (std::size_t r = r0; r < r1; ++r) {
    if constexpr (is_small(T))
      dot_small<T, 1>(base + r * stride, one, y + r);
    else
      dot_k<T, 1>(base + r * stride, one, y + r);
  }
}

// The same for a K type on AVX-512, each row dot512_n<1>'s.
template <TensorType T>
KELO_QUANTS_AVX512 void rows_k512_of(const std::uint8_t* base, std::size_t stride, std::size_t r0, std::size_t r1,
                                     const PreparedInput& in, float* y) noexcept {
  const PreparedInput* one[1] = {&in};
  for (std::size_t r = r0; r < r1; ++r) dot_k512<T, 1>(base + r * stride, one, y + r);
}

}  // namespace

KELO_QUANTS_AVX2 void rows_avx2(TensorType type, const std::uint8_t* base, std::size_t stride, std::size_t r0,
                                std::size_t r1, const PreparedInput& in, float* y) noexcept {
  switch (type) {
    case TensorType::Q4_0: return rows_offset_avx2<TensorType::Q4_0>(base, stride, r0, r1, in, y);
    case TensorType::Q4_1: return rows_avx2_of<TensorType::Q4_1>(base, stride, r0, r1, in, y);
    case TensorType::Q5_0: return rows_offset_avx2<TensorType::Q5_0>(base, stride, r0, r1, in, y);
    case TensorType::Q5_1: return rows_avx2_of<TensorType::Q5_1>(base, stride, r0, r1, in, y);
    case TensorType::Q2_K: return rows_avx2_of<TensorType::Q2_K>(base, stride, r0, r1, in, y);
    case TensorType::Q3_K: return rows_avx2_of<TensorType::Q3_K>(base, stride, r0, r1, in, y);
    case TensorType::Q4_K: return rows_avx2_of<TensorType::Q4_K>(base, stride, r0, r1, in, y);
    case TensorType::Q5_K: return rows_avx2_of<TensorType::Q5_K>(base, stride, r0, r1, in, y);
    case TensorType::Q6_K: return rows_avx2_of<TensorType::Q6_K>(base, stride, r0, r1, in, y);
    default:
      for (std::size_t r = r0; r < r1; ++r) y[r] = 0.0f;
      return;
  }
}

KELO_QUANTS_AVX512 void rows_avx512(TensorType type, bool vnni, const std::uint8_t* base, std::size_t stride,
                                    std::size_t r0, std::size_t r1, const PreparedInput& in, float* y) noexcept {
  switch (type) {
    case TensorType::Q4_0:
      return vnni ? rows_offset_vnni<TensorType::Q4_0>(base, stride, r0, r1, in, y)
                  : rows_offset_avx512<TensorType::Q4_0>(base, stride, r0, r1, in, y);
    case TensorType::Q5_0:
      return vnni ? rows_offset_vnni<TensorType::Q5_0>(base, stride, r0, r1, in, y)
                  : rows_offset_avx512<TensorType::Q5_0>(base, stride, r0, r1, in, y);
    case TensorType::Q2_K: return rows_k512_of<TensorType::Q2_K>(base, stride, r0, r1, in, y);
    case TensorType::Q3_K: return rows_k512_of<TensorType::Q3_K>(base, stride, r0, r1, in, y);
    case TensorType::Q4_K: return rows_k512_of<TensorType::Q4_K>(base, stride, r0, r1, in, y);
    case TensorType::Q5_K: return rows_k512_of<TensorType::Q5_K>(base, stride, r0, r1, in, y);
    case TensorType::Q6_K: return rows_k512_of<TensorType::Q6_K>(base, stride, r0, r1, in, y);
    default: return rows_avx2(type, base, stride, r0, r1, in, y);
  }
}

namespace {

// On VNNI the signed types take their inputs offset; the others' codes are unsigned already.
template <TensorType T>
PackedTiles packed_of(Simd simd, bool vnni) noexcept {
  if (simd == Simd::Avx2) return {packed_small_avx2<T, 4>, decode_small_avx2<T>, 4, false};
  if (vnni) return {packed_small_vnni<T, 8>, decode_small_vnni<T>, 8, !kSmall<T>.has_min};
  return {packed_small_avx512<T, 8>, decode_small_avx2<T>, 8, false};
}

PackedTiles packed_for(TensorType type, Simd simd, bool vnni) noexcept {
  switch (type) {
    case TensorType::Q4_0: return packed_of<TensorType::Q4_0>(simd, vnni);
    case TensorType::Q4_1: return packed_of<TensorType::Q4_1>(simd, vnni);
    case TensorType::Q5_0: return packed_of<TensorType::Q5_0>(simd, vnni);
    case TensorType::Q5_1: return packed_of<TensorType::Q5_1>(simd, vnni);
    case TensorType::Q8_0: return packed_of<TensorType::Q8_0>(simd, vnni);
    default: return {};
  }
}

}  // namespace

PackedTiles packed_tiles_avx2(TensorType type) noexcept { return packed_for(type, Simd::Avx2, false); }

PackedTiles packed_tiles_avx512(TensorType type, bool vnni) noexcept { return packed_for(type, Simd::Avx512, vnni); }

KELO_QUANTS_AVX2 float dot_avx2(TensorType type, const std::uint8_t* row, const PreparedInput& in) noexcept {
  const PreparedInput* one[1] = {&in};
  float out;
  dot_n<1>(type, row, one, &out);
  return out;
}

KELO_QUANTS_AVX2 void dot4_avx2(TensorType type, const std::uint8_t* row, const PreparedInput* const* in,
                                float* out) noexcept {
  dot_n<4>(type, row, in, out);
}

KELO_QUANTS_AVX512 float dot_avx512(TensorType type, const std::uint8_t* row, const PreparedInput& in) noexcept {
  const PreparedInput* one[1] = {&in};
  float out;
  dot512_n<1>(type, row, one, &out);
  return out;
}

KELO_QUANTS_AVX512 void dot4_avx512(TensorType type, const std::uint8_t* row, const PreparedInput* const* in,
                                   float* out) noexcept {
  dot512_n<4>(type, row, in, out);
}

KELO_QUANTS_AVX512 void dot8_avx512(TensorType type, const std::uint8_t* row, const PreparedInput* const* in,
                                   float* out) noexcept {
  dot512_n<8>(type, row, in, out);
}

}  // namespace kelo::infer::quants

#pragma GCC diagnostic pop

#endif  // KELO_QUANTS_X86
