// Packing of fixed-width coefficients, least significant bit first, as the
// byte encodings of FIPS 203 and FIPS 204 lay them out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace protocol::pq::bitpack {

// n values of `bits` bits each (the caller has already brought them into
// range) into n * bits / 8 bytes. n * bits must be a multiple of 8.
template <unsigned bits, class T>
inline void pack(const T* v, std::size_t n, std::uint8_t* out) noexcept {
  std::uint64_t acc = 0;
  unsigned fill = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(v[i]) & ((1u << bits) - 1)) << fill;
    fill += bits;
    while (fill >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      fill -= 8;
    }
  }
}

template <unsigned bits, class T>
inline void unpack(const std::uint8_t* in, std::size_t n, T* v) noexcept {
  std::uint64_t acc = 0;
  unsigned fill = 0;
  for (std::size_t i = 0; i < n; ++i) {
    while (fill < bits) {
      acc |= static_cast<std::uint64_t>(*in++) << fill;
      fill += 8;
    }
    v[i] = static_cast<T>(acc & ((1u << bits) - 1));
    acc >>= bits;
    fill -= bits;
  }
}

}  // namespace protocol::pq::bitpack
