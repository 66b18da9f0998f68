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
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

}  // namespace kelo_core::search::detail
