#include "json/json_string.hpp"

#include "kelo/hex.hpp"
#include "kelo/utf8.hpp"

namespace protocol::json_string {
namespace {

// The code point of the \uXXXX escape at text[i]; nothing when the four
// digits are missing or not hex.
std::optional<char32_t> u_escape(std::string_view text, std::size_t i) {
  if (text.size() - i < 6) return std::nullopt;
  char32_t cp = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int d = kelo::hex::nibble_ci(text[i + k]);
    if (d < 0) return std::nullopt;
    cp = (cp << 4) | static_cast<char32_t>(d);
  }
  return cp;
}

// The single character a two-byte escape stands for, or 0 for none.
char simple_escape(char e) noexcept {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

}  // namespace

std::optional<Literal> scan(std::string_view text, RawControl raw) {
  if (text.empty() || text[0] != '"') return std::nullopt;
  Literal lit;
  std::size_t i = 1;
  while (i < text.size()) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c == '"') {
      lit.consumed = i + 1;
      return lit;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return std::nullopt;
      if (text[i + 1] == 'u') {
        const auto cp = u_escape(text, i);
        if (!cp || (*cp >= 0xD800 && *cp <= 0xDFFF)) return std::nullopt;
        char utf8[4];
        lit.decoded_size += kelo::utf8::encode(*cp, utf8);
        i += 6;
      } else {
        if (simple_escape(text[i + 1]) == 0) return std::nullopt;
        lit.decoded_size += 1;
        i += 2;
      }
      continue;
    }
    if (c < 0x20 && raw == RawControl::Refuse) return std::nullopt;
    // A raw byte: an escape always yields whole characters, so checking the
    // raw sequences one by one checks the whole decoded text.
    const kelo::utf8::Decoded d = kelo::utf8::decode_one(text.substr(i));
    if (!d.valid) return std::nullopt;
    lit.decoded_size += d.len;
    i += d.len;
  }
  return std::nullopt;
}

namespace detail {

std::size_t unescape(std::string_view literal, std::size_t i, char (&utf8)[4],
                     std::size_t& utf8_len) noexcept {
  if (literal[i + 1] == 'u') {
    utf8_len = kelo::utf8::encode(*u_escape(literal, i), utf8);
    return 6;
  }
  utf8[0] = simple_escape(literal[i + 1]);
  utf8_len = 1;
  return 2;
}

}  // namespace detail
}  // namespace protocol::json_string
