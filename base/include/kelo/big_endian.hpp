// Big-endian integers inside byte strings: the byte order of every length,
// counter, generation and version field in the stored and signed formats.
// Readers take an offset the caller has already checked against the size.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelo::bytes {

// The `width` bytes (0 to 8) at `off` as an unsigned integer.
inline std::uint64_t be_uint(std::span<const std::uint8_t> b, std::size_t off,
                             std::size_t width) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | b[off + i];
  return v;
}
inline std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t off) noexcept {
  return static_cast<std::uint16_t>(be_uint(b, off, 2));
}
inline std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t off) noexcept {
  return static_cast<std::uint32_t>(be_uint(b, off, 4));
}
inline std::uint64_t be64(std::span<const std::uint8_t> b, std::size_t off) noexcept {
  return be_uint(b, off, 8);
}

// Writes the low `width` bytes (0 to 8) of `v` at `p`, most significant first.
inline void put_be(std::uint8_t* p, std::uint64_t v, std::size_t width) noexcept {
  for (std::size_t i = width; i-- > 0;) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}
inline void put_be16(std::uint8_t* p, std::uint16_t v) noexcept { put_be(p, v, 2); }
inline void put_be32(std::uint8_t* p, std::uint32_t v) noexcept { put_be(p, v, 4); }
inline void put_be64(std::uint8_t* p, std::uint64_t v) noexcept { put_be(p, v, 8); }

// Appends the low `width` bytes (0 to 8) of `v`, most significant first.
inline void append_be(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void append_be16(std::vector<std::uint8_t>& out, std::uint16_t v) { append_be(out, v, 2); }
inline void append_be32(std::vector<std::uint8_t>& out, std::uint32_t v) { append_be(out, v, 4); }
inline void append_be64(std::vector<std::uint8_t>& out, std::uint64_t v) { append_be(out, v, 8); }

}  // namespace kelo::bytes
