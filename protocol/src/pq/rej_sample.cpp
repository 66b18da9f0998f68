/*
 * Unpacks fixed-width candidates from a byte stream, keeps those below a bound and appends them to
 * an output array in stream order. Each public sampler takes either an AVX2 path or a scalar one.
 * The AVX2 loops run while a whole group fits in both the remaining input and the remaining
 * output, then pass their count and the leftover bytes to the scalar loop, so both paths accept
 * the same values in the same order. The count is the only progress carried between calls: a
 * result below 256 can be passed back in with fresh bytes.
 */
#include "pq/rej_sample.hpp"

#include "kelo/cpu_path.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(KELO_PQ_PORTABLE)
#include <immintrin.h>
#define KELO_PQ_AVX2 1
#endif

namespace protocol::pq::rej {
namespace {

constexpr int kN = 256;
constexpr std::int32_t kKemQ = 3329;
constexpr std::int32_t kDsaQ = 8380417;

// Branch-free: a branch per candidate costs more than it saves, and the
// bounded sampler's candidates derive from secrets.
int kem_uniform_scalar(std::int16_t* a, int ctr, const std::uint8_t* b, std::size_t len) {
  // One or two bytes left over at the end are ignored, so a stream cut into chunks loses
  // candidates unless each length is a multiple of 3.
  for (std::size_t i = 0; i + 3 <= len && ctr < kN; i += 3) {
    const std::uint16_t d1 = static_cast<std::uint16_t>(b[i] | ((b[i + 1] & 0x0F) << 8));
    const std::uint16_t d2 = static_cast<std::uint16_t>((b[i + 1] >> 4) | (b[i + 2] << 4));
    // The store is unconditional and only an accepted value moves ctr, so the next store
    // overwrites a rejected one. Bytes 01 5D 00 give d1 = 0xD01 = 3329, rejected, and d2 = 5,
    // which lands in the same slot.
    a[ctr] = static_cast<std::int16_t>(d1);
    ctr += d1 < kKemQ;
    a[ctr] = static_cast<std::int16_t>(d2);
    ctr += d2 < kKemQ;
  }
  // Starting a round at ctr = 255 with both candidates accepted writes a[256] and leaves ctr at
  // 257, hence the spare room and the clamp.
  return ctr < kN ? ctr : kN;
}

int dsa_uniform_scalar(std::int32_t* a, int ctr, const std::uint8_t* b, std::size_t len) {
  for (std::size_t i = 0; i + 3 <= len && ctr < kN; i += 3) {
    // The top bit of the third byte is dropped: 00 E0 FF gives 0x7FE000 = 8380416, accepted, while
    // 01 E0 7F gives 8380417, rejected.
    const std::uint32_t z = b[i] | (b[i + 1] << 8) | (static_cast<std::uint32_t>(b[i + 2] & 0x7F) << 16);
    a[ctr] = static_cast<std::int32_t>(z);
    ctr += z < static_cast<std::uint32_t>(kDsaQ);
  }
  return ctr < kN ? ctr : kN;
}

int dsa_eta4_scalar(std::int32_t* a, int ctr, const std::uint8_t* b, std::size_t len) {
  for (std::size_t i = 0; i < len && ctr < kN; ++i) {
    const std::uint32_t z0 = b[i] & 0x0F, z1 = b[i] >> 4;
    a[ctr] = 4 - static_cast<std::int32_t>(z0);
    // Unsigned wrap-around turns the comparison into a bit: 8 - 9 is 0xFFFFFFFF, whose top bit
    // adds 1, while 9 - 9 is 0 and adds nothing. Kept values lie in -4..4.
    ctr += static_cast<int>((z0 - 9) >> 31);  // z0 < 9
    a[ctr] = 4 - static_cast<std::int32_t>(z1);
    ctr += static_cast<int>((z1 - 9) >> 31);
  }
  return ctr < kN ? ctr : kN;
}

#ifdef KELO_PQ_AVX2
// For each 8-bit accept mask, where the accepted lanes come from, in order:
// byte shuffles for 16-bit lanes and lane indices for 32-bit ones.
struct Compaction {
  alignas(16) std::uint8_t bytes16[256][16];
  alignas(8) std::uint8_t lanes32[256][8];
};

// Mask 5 (lanes 0 and 2) gives bytes16 = 0, 1, 4, 5 and then 0x80, which the byte shuffle turns
// into zeros, and lanes32 = 0, 2 and then zeros, which repeat lane 0. Either filler lies beyond
// the returned count.
constexpr Compaction make_compaction() {
  Compaction t{};
  for (int m = 0; m < 256; ++m) {
    int k = 0;
    for (int j = 0; j < 8; ++j) {
      if (!((m >> j) & 1)) continue;
      t.bytes16[m][2 * k] = static_cast<std::uint8_t>(2 * j);
      t.bytes16[m][2 * k + 1] = static_cast<std::uint8_t>(2 * j + 1);
      t.lanes32[m][k] = static_cast<std::uint8_t>(j);
      ++k;
    }
    for (int r = 2 * k; r < 16; ++r) t.bytes16[m][r] = 0x80;
  }
  return t;
}
constexpr Compaction kCompact = make_compaction();

// The intrinsics need the target enabled per function, and an always_inline helper can only be
// inlined into callers that enable it too.
#define AVX2 __attribute__((target("avx2,popcnt"), always_inline)) inline

// Stores the lanes of v that `mask` selects at a, packed; returns how many.
AVX2 int compact32(std::int32_t* a, __m256i v, unsigned mask) {
  const __m256i idx = _mm256_cvtepu8_epi32(
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompact.lanes32[mask])));
  // Writes all eight lanes whatever the mask, so the caller must leave eight free entries at a.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), _mm256_permutevar8x32_epi32(v, idx));
  return _mm_popcnt_u32(mask);
}

AVX2 int compact16(std::int16_t* a, __m128i v, unsigned mask) {
  const __m128i idx = _mm_load_si128(reinterpret_cast<const __m128i*>(kCompact.bytes16[mask]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(a), _mm_shuffle_epi8(v, idx));
  return _mm_popcnt_u32(mask);
}

// Sixteen 12-bit candidates from 24 bytes: the two 128-bit halves load
// bytes 0..15 and 12..27 (two plain loads: a lane-crossing permute of one
// load stalls the loop), then each 16-bit lane takes its byte pair of the
// half's first twelve bytes; even lanes keep the low 12 bits, odd lanes
// drop the low 4. Two such groups a round, their masks packed together.
AVX2 __m256i kem_candidates(const std::uint8_t* b) {
  const __m256i pairs = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                         0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
  __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b + 12), reinterpret_cast<const __m128i*>(b));
  v = _mm256_shuffle_epi8(v, pairs);
  // 0xAA picks the odd lanes from the shifted copy: bytes 1 and 2 shifted right by 4 equal the
  // scalar d2, as bytes 0 and 1 masked equal d1.
  return _mm256_blend_epi16(_mm256_and_si256(v, _mm256_set1_epi16(0x0FFF)), _mm256_srli_epi16(v, 4), 0xAA);
}

__attribute__((target("avx2,popcnt"))) int kem_uniform_avx2(std::int16_t* a, int ctr, const std::uint8_t* b,
                                                          std::size_t len) {
  const __m256i q = _mm256_set1_epi16(static_cast<std::int16_t>(kKemQ));
  std::size_t i = 0;
  // Each group reads 28 bytes from its start.
  for (; ctr <= kN - 32 && i + 24 + 28 <= len; i += 48) {
    // The second group starts at i + 24 and reads 28 bytes, which the loop bound covers. With len
    // = 168 and enough output room, rounds start at 0, 48 and 96, and the last 24 bytes fall to
    // the scalar loop.
    const __m256i v = kem_candidates(b + i), w = kem_candidates(b + i + 24);
    // Bytes 0..7: v's low half, 8..15: w's low half, 16..23 and 24..31 their high halves.
    const unsigned m = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_packs_epi16(_mm256_cmpgt_epi16(q, v), _mm256_cmpgt_epi16(q, w))));
    // The pack works per 128-bit half and so interleaves v and w; swapping the middle two mask
    // bytes restores stream order. The four stores start at most at ctr + 24, so with ctr <= 224
    // they end within 256 entries.
    const unsigned m0 = m & 0xFF, m1 = (m >> 16) & 0xFF, m2 = (m >> 8) & 0xFF, m3 = m >> 24;
    ctr += compact16(a + ctr, _mm256_castsi256_si128(v), m0);
    ctr += compact16(a + ctr, _mm256_extracti128_si256(v, 1), m1);
    ctr += compact16(a + ctr, _mm256_castsi256_si128(w), m2);
    ctr += compact16(a + ctr, _mm256_extracti128_si256(w, 1), m3);
  }
  for (; ctr <= kN - 16 && i + 28 <= len; i += 24) {
    const __m256i v = kem_candidates(b + i);
    const __m256i ok = _mm256_cmpgt_epi16(q, v);
    const unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_packs_epi16(ok, ok)));
    ctr += compact16(a + ctr, _mm256_castsi256_si128(v), m & 0xFF);
    ctr += compact16(a + ctr, _mm256_extracti128_si256(v, 1), (m >> 16) & 0xFF);
  }
  return kem_uniform_scalar(a, ctr, b + i, len - i);
}

// Eight 23-bit candidates from 24 bytes, split across the halves as above.
AVX2 __m256i dsa_candidates(const std::uint8_t* b) {
  // An index of -1 zeroes the fourth byte of each lane; the mask then clears bit 23, as the scalar
  // & 0x7F does.
  const __m256i triples = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                           0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b + 12), reinterpret_cast<const __m128i*>(b));
  return _mm256_and_si256(_mm256_shuffle_epi8(v, triples), _mm256_set1_epi32(0x7FFFFF));
}

AVX2 unsigned dsa_accepted(__m256i v) {
  // The signed comparison is exact because candidates stay below 2^23.
  const __m256i ok = _mm256_cmpgt_epi32(_mm256_set1_epi32(kDsaQ), v);
  return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(ok)));
}

__attribute__((target("avx2,popcnt"))) int dsa_uniform_avx2(std::int32_t* a, int ctr, const std::uint8_t* b,
                                                          std::size_t len) {
  std::size_t i = 0;
  for (; ctr <= kN - 16 && i + 24 + 28 <= len; i += 48) {
    const __m256i v = dsa_candidates(b + i), w = dsa_candidates(b + i + 24);
    const unsigned mv = dsa_accepted(v), mw = dsa_accepted(w);
    ctr += compact32(a + ctr, v, mv);
    ctr += compact32(a + ctr, w, mw);
  }
  for (; ctr <= kN - 8 && i + 28 <= len; i += 24) {
    const __m256i v = dsa_candidates(b + i);
    ctr += compact32(a + ctr, v, dsa_accepted(v));
  }
  return dsa_uniform_scalar(a, ctr, b + i, len - i);
}

// Sixteen nibble candidates from 8 bytes, low nibble first.
__attribute__((target("avx2,popcnt"))) int dsa_eta4_avx2(std::int32_t* a, int ctr, const std::uint8_t* b,
                                                       std::size_t len) {
  const __m128i nibble = _mm_set1_epi16(0x0F);
  const __m256i nine = _mm256_set1_epi32(9), four = _mm256_set1_epi32(4);
  std::size_t i = 0;
  for (; ctr <= kN - 16 && i + 8 <= len; i += 8) {
    const __m128i t = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i)));
    const __m128i lo = _mm_and_si128(t, nibble), hi = _mm_srli_epi16(t, 4);
    // Interleaving lo and hi restores the scalar order, low nibble then high nibble of each byte:
    // z0 covers bytes 0..3 and z1 bytes 4..7. The load takes exactly 8 bytes, so no extra input
    // margin is needed.
    const __m256i z0 = _mm256_cvtepu16_epi32(_mm_unpacklo_epi16(lo, hi));
    const __m256i z1 = _mm256_cvtepu16_epi32(_mm_unpackhi_epi16(lo, hi));
    const unsigned m0 = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(nine, z0))));
    const unsigned m1 = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(nine, z1))));
    ctr += compact32(a + ctr, _mm256_sub_epi32(four, z0), m0);
    ctr += compact32(a + ctr, _mm256_sub_epi32(four, z1), m1);
  }
  return dsa_eta4_scalar(a, ctr, b + i, len - i);
}

// Evaluated once, when this unit's globals are initialised, and fixed from then on.
const bool kHaveAvx2 = kelo::cpu::avx2();
#else
constexpr bool kHaveAvx2 = false;
#endif

}  // namespace

int kem_uniform(std::int16_t* a, int ctr, const std::uint8_t* b, std::size_t len) noexcept {
#ifdef KELO_PQ_AVX2
  if (kHaveAvx2) return kem_uniform_avx2(a, ctr, b, len);
#endif
  return kem_uniform_scalar(a, ctr, b, len);
}

int dsa_uniform(std::int32_t* a, int ctr, const std::uint8_t* b, std::size_t len) noexcept {
#ifdef KELO_PQ_AVX2
  if (kHaveAvx2) return dsa_uniform_avx2(a, ctr, b, len);
#endif
  return dsa_uniform_scalar(a, ctr, b, len);
}

int dsa_eta4(std::int32_t* a, int ctr, const std::uint8_t* b, std::size_t len) noexcept {
#ifdef KELO_PQ_AVX2
  if (kHaveAvx2) return dsa_eta4_avx2(a, ctr, b, len);
#endif
  return dsa_eta4_scalar(a, ctr, b, len);
}

namespace detail {
bool vector_path_available() noexcept { return kHaveAvx2; }
// Bypasses the dispatch. The count and the entries below it match kem_uniform, but entries beyond
// the count can differ, since the vector stores write whole registers.
int kem_uniform_portable(std::int16_t* a, int ctr, const std::uint8_t* b, std::size_t len) noexcept {
  return kem_uniform_scalar(a, ctr, b, len);
}
int dsa_uniform_portable(std::int32_t* a, int ctr, const std::uint8_t* b, std::size_t len) noexcept {
  return dsa_uniform_scalar(a, ctr, b, len);
}
int dsa_eta4_portable(std::int32_t* a, int ctr, const std::uint8_t* b, std::size_t len) noexcept {
  return dsa_eta4_scalar(a, ctr, b, len);
}
}  // namespace detail

}  // namespace protocol::pq::rej

// A unity batch would carry the macro into the files after this one.
#undef AVX2
