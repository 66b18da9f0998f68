// Lower-case hexadecimal: the text form of every id, key, digest and
// fingerprint in "_hex" fields, file names and blob ids. Output is always
// lower case; each decoder says whether it also takes upper case. A decode
// either succeeds whole or gives nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::hex {

std::string encode_lower(std::span<const std::uint8_t> bytes);
// The same text into `out`, reusing its storage (for hot loops).
void encode_lower_into(std::span<const std::uint8_t> bytes, std::string& out);
bool is_lower_hex(std::string_view text) noexcept;
bool is_ascii_hex_ci(std::string_view text) noexcept;

// The value of one hex digit of either case, or -1.
int nibble_ci(char c) noexcept;

namespace detail {
bool decode_into(std::string_view text, std::uint8_t* out, std::size_t n, bool lower_only) noexcept;
}  // namespace detail

// N bytes from exactly 2N characters 0-9, a-f.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_lower(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  if (!detail::decode_into(text, out.data(), N, true)) return std::nullopt;
  return out;
}

// N bytes from exactly 2N hex digits of either case.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_ci(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  if (!detail::decode_into(text, out.data(), N, false)) return std::nullopt;
  return out;
}

// Precondition: `text` is exactly 2N hex digits, already checked by the
// caller with is_lower_hex or is_ascii_hex_ci.
template <std::size_t N>
std::array<std::uint8_t, N> decode_pairs(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i)
    out[i] = static_cast<std::uint8_t>((nibble_ci(text[2 * i]) << 4) | nibble_ci(text[2 * i + 1]));
  return out;
}

// Any even-length lower-case text (empty gives no bytes).
std::optional<std::vector<std::uint8_t>> decode_lower_vec(std::string_view text);
// Any even-length text of hex digits of either case.
std::optional<std::vector<std::uint8_t>> decode_ci_vec(std::string_view text);

}  // namespace kelo::hex
