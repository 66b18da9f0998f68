// SipHash-1-3 (one compression round, three finalisation rounds), the keyed
// hash of the index's tables. Rust's maps use the same variant for the same
// purpose: a random key keeps crafted words from colliding, at about half
// the cost of SipHash-2-4 on the short words text is made of.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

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
// two words (overlapping, so every byte is in one) and mixed by two folded
// 128-bit products under the table's random seed, which a crafted text
// cannot aim at without knowing it; a longer word gets SipHash under the
// seed. Only where a word goes in the table depends on it: a match is
// always checked against the text.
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

__attribute__((always_inline)) inline std::uint64_t quick_hash(const QuickSeed& seed, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::uint64_t a, b = 0;
  if (n > 16) return siphash13(seed.key, s);
  if (n >= 8) {
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
  } else {
    a = sip_tail(p, n);
  }
  const std::uint64_t x = fold_mul(a ^ seed.s0, b ^ seed.s1);
  return fold_mul(x ^ n, seed.s1 ^ 0x9E3779B97F4A7C15ULL);
}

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
