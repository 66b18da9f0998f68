#include "kelo/utf8.hpp"

namespace kelo::utf8 {

Decoded decode_one(std::span<const std::uint8_t> s) noexcept {
  const std::uint8_t b0 = s[0];
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len;
  char32_t cp;
  // The second byte's range rules out overlong forms, surrogates and values
  // above U+10FFFF in one comparison.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (k >= s.size() || s[k] < (k == 1 ? lo : 0x80) || s[k] > (k == 1 ? hi : 0xBF))
      return {0xFFFD, k, false};
    cp = (cp << 6) | (s[k] & 0x3F);
  }
  return {cp, len, true};
}

Decoded decode_one(std::string_view s) noexcept {
  return decode_one(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::size_t sequence_len(std::span<const std::uint8_t> s) noexcept {
  if (s.empty() || s[0] < 0x80) return 0;
  const Decoded d = decode_one(s);
  return d.valid ? d.len : 0;
}

bool is_valid(std::span<const std::uint8_t> s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = sequence_len(s.subspan(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_valid(std::string_view s) noexcept {
  return is_valid(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Decoded d = decode_one(bytes.substr(i));
    if (d.valid) {
      out.append(bytes.substr(i, d.len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += d.len;
  }
  return out;
}

std::size_t encode(char32_t c, std::span<char, 4> out) noexcept {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

void append(std::string& out, char32_t c) {
  char buf[4];
  out.append(buf, encode(c, buf));
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

namespace {
bool continues(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::size_t scalar_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (const char c : s) n += !continues(c);
  return n;
}

std::string_view first_scalars(std::string_view s, std::size_t n) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (continues(s[i])) continue;
    if (seen == n) return s.substr(0, i);
    ++seen;
  }
  return s;
}

}  // namespace kelo::utf8
