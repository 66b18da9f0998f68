// SipHash-1-3 (one compression round, three finalisation rounds), the keyed
// hash of the index's tables. Rust's maps use the same variant for the same
// purpose: a random key keeps crafted words from colliding, at about half
// the cost of SipHash-2-4 on the short words text is made of.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelo_core::search::detail {

inline std::uint64_t sip_rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = sip_rotl(v1, 13);
  v1 ^= v0;
  v0 = sip_rotl(v0, 32);
  v2 += v3;
  v3 = sip_rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = sip_rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = sip_rotl(v1, 17);
  v1 ^= v2;
  v2 = sip_rotl(v2, 32);
}

// The last `r` (under eight) bytes as a little-endian word, in at most
// three loads: most words are shorter than eight bytes, and a loop over
// them cost a third of the hash.
inline std::uint64_t sip_tail(const unsigned char* t, std::size_t r) {
  if (r >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, t, 4);
    std::memcpy(&hi, t + r - 4, 4);
    // The two loads overlap on the same bytes, so or-ing them is exact.
    return lo | (static_cast<std::uint64_t>(hi) << (8 * (r - 4)));
  }
  if (r == 0) return 0;
  return static_cast<std::uint64_t>(t[0]) | (static_cast<std::uint64_t>(t[r / 2]) << (8 * (r / 2))) |
         (static_cast<std::uint64_t>(t[r - 1]) << (8 * (r - 1)));
}

inline std::uint64_t siphash13(const std::array<unsigned char, 16>& key, std::string_view s) {
  std::uint64_t k0, k1;
  std::memcpy(&k0, key.data(), 8);
  std::memcpy(&k1, key.data() + 8, 8);
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const std::size_t whole = n & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, p + i, 8);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  std::uint64_t b = static_cast<std::uint64_t>(n) << 56;
  b |= sip_tail(p + whole, n & 7);
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// A keyed hash for a table that lives as long as one document's words are
// counted, taken for every word of the document: SipHash on each would cost
// more than the rest of the count. A word of up to sixteen bytes is read as
// two words, zero-padded, and mixed with its length by two folded 128-bit
// products under the table's random seed, which a crafted text cannot aim
// at without knowing it; a longer word gets SipHash under the seed. Only
// where a word goes in the table depends on it: a match is always checked
// against the text.
struct QuickSeed {
  std::array<unsigned char, 16> key{};
  std::uint64_t s0 = 0;
  std::uint64_t s1 = 0;
  explicit QuickSeed(const std::array<unsigned char, 16>& k) : key(k) {
    std::memcpy(&s0, k.data(), 8);
    std::memcpy(&s1, k.data() + 8, 8);
  }
};

inline std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
}

// `a` and `b` are the word's first and second eight bytes, zero-padded.
__attribute__((always_inline)) inline std::uint64_t quick_mix(const QuickSeed& seed, std::uint64_t a,
                                                              std::uint64_t b, std::size_t n) {
  const std::uint64_t x = fold_mul(a ^ seed.s0, b ^ seed.s1);
  return fold_mul(x ^ n, seed.s1 ^ 0x9E3779B97F4A7C15ULL);
}

__attribute__((always_inline)) inline std::uint64_t quick_hash(const QuickSeed& seed, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  if (n > 16) return siphash13(seed.key, s);
  std::uint64_t a, b = 0;
  if (n >= 8) {
    std::memcpy(&a, p, 8);
    if (n == 16) {
      std::memcpy(&b, p + 8, 8);
    } else {
      b = sip_tail(p + 8, n - 8);
    }
  } else {
    a = sip_tail(p, n);
  }
  return quick_mix(seed, a, b, n);
}

// The starts of a text's words that have sixteen bytes of the text from
// them on: a word there of up to sixteen bytes is read by one load, masked
// to its length, with no branch on the length, which in prose changes at
// every word.
class Readable16 {
 public:
  explicit Readable16(std::string_view text) {
    if (text.size() >= 16) {
      lo_ = reinterpret_cast<std::uintptr_t>(text.data());
      span_ = text.size() - 16;
    }
  }
  bool at(const char* p) const noexcept { return reinterpret_cast<std::uintptr_t>(p) - lo_ <= span_; }

 private:
  // Nothing is readable by default: only the last address is in range.
  std::uintptr_t lo_ = ~std::uintptr_t{0};
  std::uintptr_t span_ = 0;
};

#if defined(__SSE2__)
// A word of up to sixteen bytes as load_word16 reads it.
using Word16 = __m128i;

// The `n` (at most sixteen) bytes at `p`, zero-padded; sixteen are read.
__attribute__((always_inline)) inline __m128i load_word16(const char* p, std::size_t n) {
  const __m128i iota = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i keep = _mm_cmplt_epi8(iota, _mm_set1_epi8(static_cast<char>(n)));
  return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), keep);
}

// Whether the `n` bytes at `p` (sixteen readable) are the word `v` of length
// `n` (load_word16).
__attribute__((always_inline)) inline bool same_word16(__m128i v, const char* p, std::size_t n) {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(load_word16(p, n), v)) == 0xFFFF;
}

// As quick_hash, for a word of up to sixteen bytes as load_word16 gives it.
__attribute__((always_inline)) inline std::uint64_t quick_hash16(const QuickSeed& seed, __m128i v, std::size_t n) {
  const auto a = static_cast<std::uint64_t>(_mm_cvtsi128_si64(v));
  const auto b = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
  return quick_mix(seed, a, b, n);
}
#else
struct Word16 {};
#endif

// Equal texts, compared inline: nearly every word is sixteen bytes or
// shorter, where a call to memcmp costs more than the compare itself.
inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n > 16) return std::memcmp(p, q, n) == 0;
  if (n >= 8) {
    std::uint64_t x0, y0, x1, y1;
    std::memcpy(&x0, p, 8);
    std::memcpy(&y0, q, 8);
    std::memcpy(&x1, p + n - 8, 8);
    std::memcpy(&y1, q + n - 8, 8);
    return x0 == y0 && x1 == y1;
  }
  if (n >= 4) {
    std::uint32_t x0, y0, x1, y1;
    std::memcpy(&x0, p, 4);
    std::memcpy(&y0, q, 4);
    std::memcpy(&x1, p + n - 4, 4);
    std::memcpy(&y1, q + n - 4, 4);
    return x0 == y0 && x1 == y1;
  }
  // One, two or three bytes: the first, middle and last cover them all,
  // with no loop whose end a word's length decides.
  if (n == 0) return true;
  return ((p[0] ^ q[0]) | (p[n / 2] ^ q[n / 2]) | (p[n - 1] ^ q[n - 1])) == 0;
}

}  // namespace kelo_core::search::detail
