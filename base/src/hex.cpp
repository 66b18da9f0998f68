/*
 * Converts between bytes and hex text. Encoding writes lowercase digits; decoding and checking
 * come in a strict lowercase form and a case-insensitive one, both resting on nibble functions
 * that return -1 for a character outside their alphabet. The vector decoders reject odd lengths,
 * then let detail::decode_into fill a buffer of half the text's size.
 */
#include "kelo/hex.hpp"

namespace kelo::hex {
namespace {

int nibble_lower(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

int nibble_ci(char c) noexcept {
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return nibble_lower(c);
}

namespace detail {

// On a bad digit the bytes before it are already in out, so the buffer means nothing after a false
// return.
bool decode_into(std::string_view text, std::uint8_t* out, std::size_t n, bool lower_only) noexcept {
  if (text.size() != 2 * n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    int hi = lower_only ? nibble_lower(text[2 * i]) : nibble_ci(text[2 * i]);
    int lo = lower_only ? nibble_lower(text[2 * i + 1]) : nibble_ci(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "4f" gives hi 4 and lo 15, so the byte is 64 + 15 = 79.
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return true;
}

}  // namespace detail

std::string encode_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  encode_lower_into(bytes, out);
  return out;
}

// Replaces whatever out held, since each position up to the new size is overwritten.
void encode_lower_into(std::span<const std::uint8_t> bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
}

// Looks at digits only: empty text and odd lengths pass, though an odd length cannot be decoded.
bool is_lower_hex(std::string_view text) noexcept {
  for (char c : text)
    if (nibble_lower(c) < 0) return false;
  return true;
}

bool is_ascii_hex_ci(std::string_view text) noexcept {
  for (char c : text)
    if (nibble_ci(c) < 0) return false;
  return true;
}

namespace {

// Empty text yields an empty vector, not nullopt.
std::optional<std::vector<std::uint8_t>> decode_vec(std::string_view text, bool lower_only) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  if (!detail::decode_into(text, out.data(), out.size(), lower_only)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_lower_vec(std::string_view text) {
  return decode_vec(text, true);
}

std::optional<std::vector<std::uint8_t>> decode_ci_vec(std::string_view text) {
  return decode_vec(text, false);
}

}  // namespace kelo::hex
