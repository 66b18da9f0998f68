// Field access and small copies for the sealed file formats.
// Private to the protocol layer.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kelo/big_endian.hpp"

namespace protocol::format_bytes {

// The big-endian fields, from the one home of that codec.
using kelo::bytes::append_be16;
using kelo::bytes::append_be32;
using kelo::bytes::append_be64;
using kelo::bytes::be16;
using kelo::bytes::be32;
using kelo::bytes::be64;
using kelo::bytes::be_uint;
using kelo::bytes::put_be16;
using kelo::bytes::put_be32;
using kelo::bytes::put_be64;

// The bytes must not come from the output vector itself, since growing it may invalidate the view.
inline void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}
inline void append(std::vector<std::uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

// Copies N bytes starting at the offset. Nothing is checked here: the caller must ensure that off
// + N does not exceed b.size().
template <std::size_t N>
std::array<std::uint8_t, N> take(std::span<const std::uint8_t> b, std::size_t off) noexcept {
  std::array<std::uint8_t, N> out{};
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(off), N, out.begin());
  return out;
}

// Like take, but returns a view, so the source buffer must outlive it; the same unchecked bound
// applies.
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(std::span<const std::uint8_t> b, std::size_t off) noexcept {
  return b.subspan(off).first<N>();
}

// The length test comes first because std::equal reads magic.size() bytes from the input.
inline bool has_magic(std::span<const std::uint8_t> b, std::string_view magic) noexcept {
  return b.size() >= magic.size() && std::equal(magic.begin(), magic.end(), b.begin(),
                                                [](char c, std::uint8_t x) {
                                                  // The cast matters for bytes from 0x80 up, which a
                                                  // signed char would compare as negative.
                                                  return static_cast<std::uint8_t>(c) == x;
                                                });
}

// Combines every byte without an early exit; empty input counts as all zero.
inline bool all_zero(std::span<const std::uint8_t> b) noexcept {
  std::uint8_t acc = 0;
  for (auto x : b) acc |= x;
  return acc == 0;
}

}  // namespace protocol::format_bytes
