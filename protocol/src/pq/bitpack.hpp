// Packing of fixed-width coefficients, least significant bit first, as the
// byte encodings of FIPS 203 and FIPS 204 lay them out.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace protocol::pq::bitpack {

static_assert(std::endian::native == std::endian::little, "groups are moved as little-endian words");

namespace detail {
// Values are moved in groups that fill whole bytes of one machine word, with
// no branch per value: eight when they fit 64 bits, else the fewest that
// fill whole bytes of 64 bits (four 10-bit values, two 20-bit ones), and
// only for widths that need it (13 bits: eight in 104) a 128-bit word,
// whose shifts cost more.
template <unsigned bits>
constexpr unsigned group_values() {
  if (8 * bits <= 64) return 8;
  if (4 * bits <= 64 && 4 * bits % 8 == 0) return 4;
  if (2 * bits <= 64 && 2 * bits % 8 == 0) return 2;
  return 8 * bits <= 128 ? 8 : 4;
}
template <unsigned bits>
struct Group {
  static constexpr unsigned kValues = group_values<bits>();
  static constexpr unsigned kBytes = kValues * bits / 8;
  static_assert(kValues * bits % 8 == 0 && kValues * bits <= 128);
  using Word = std::conditional_t<kValues * bits <= 64, std::uint64_t, unsigned __int128>;
};
}  // namespace detail

// n values of `bits` bits each (the caller has already brought them into
// range) into n * bits / 8 bytes; n a multiple of 8.
template <unsigned bits, class T>
inline void pack(const T* v, std::size_t n, std::uint8_t* out) noexcept {
  using G = detail::Group<bits>;
  using Word = typename G::Word;
  constexpr std::uint32_t kMask = (1u << bits) - 1;
  for (std::size_t i = 0; i < n; i += G::kValues) {
    if constexpr (sizeof(Word) > 8) {
      // Two 64-bit halves: GCC's 128-bit shifts and ors cost more.
      std::uint64_t lo = 0, hi = 0;
#pragma GCC unroll 8
      for (unsigned k = 0; k < G::kValues; ++k) {
        const std::uint64_t x = static_cast<std::uint32_t>(v[i + k]) & kMask;
        const unsigned at = bits * k;
        if (at >= 64) {
          hi |= x << (at - 64);
        } else {
          lo |= x << at;
          if (at + bits > 64) hi |= x >> (64 - at);
        }
      }
      std::memcpy(out, &lo, 8);
      if ((n - i) * bits / 8 >= 16) std::memcpy(out + 8, &hi, 8);
      else std::memcpy(out + 8, &hi, G::kBytes - 8);
      out += G::kBytes;
      continue;
    }
    Word acc = 0;
#pragma GCC unroll 8
    for (unsigned k = 0; k < G::kValues; ++k)
      acc |= static_cast<Word>(static_cast<std::uint32_t>(v[i + k]) & kMask) << (bits * k);
    // The whole word while it ends inside the output (the next groups
    // overwrite its zero tail), which is one store instead of several; the
    // last groups exactly, so nothing past the n * bits / 8 bytes is written.
    if ((n - i) * bits / 8 >= sizeof acc) std::memcpy(out, &acc, sizeof acc);
    else std::memcpy(out, &acc, G::kBytes);
    out += G::kBytes;
  }
}

template <unsigned bits, class T>
inline void unpack(const std::uint8_t* in, std::size_t n, T* v) noexcept {
  using G = detail::Group<bits>;
  using Word = typename G::Word;
  constexpr std::uint32_t kMask = (1u << bits) - 1;
  static_assert(bits + 7 <= 32);
  // Each value from the 32-bit word at its first byte while that stays inside
  // the input; the last groups through one word, as pack writes them.
  constexpr std::size_t kReach = bits * (G::kValues - 1) / 8 + 4;
  for (std::size_t i = 0; i < n; i += G::kValues) {
    if ((n - i) * bits / 8 >= kReach) {
#pragma GCC unroll 8
      for (unsigned k = 0; k < G::kValues; ++k) {
        std::uint32_t w;
        std::memcpy(&w, in + bits * k / 8, 4);
        v[i + k] = static_cast<T>((w >> (bits * k % 8)) & kMask);
      }
    } else {
      Word acc = 0;
      std::memcpy(&acc, in, G::kBytes);
#pragma GCC unroll 8
      for (unsigned k = 0; k < G::kValues; ++k)
        v[i + k] = static_cast<T>(static_cast<std::uint32_t>(acc >> (bits * k)) & kMask);
    }
    in += G::kBytes;
  }
}

}  // namespace protocol::pq::bitpack
