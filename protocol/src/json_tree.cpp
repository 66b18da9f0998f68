/*
 * Turns JSON text into a JsonValue tree by recursive descent, decoding strings and checking their
 * UTF-8 itself. parse_value looks at one character and hands over to the method for that kind of
 * value, and containers call back into it for their elements. The shared cursor pos_ is left just
 * past whatever was read, which is where the caller goes on. The first error ends the whole parse,
 * since each level passes it up and drops what it had built.
 */
#include "protocol/json_tree.hpp"

namespace protocol::json_tree {
namespace {

constexpr auto kMalformed = JsonTreeError::Malformed;

bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Returns -1 for anything but a hex digit, so callers must test the sign before using the result.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Strict UTF-8 (RFC 3629): no overlongs, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      // From here on `n` is the number of continuation bytes and `cp` starts with the payload bits
      // of the lead byte. C0 and C1 are left out because they could only begin overlong forms, F5
      // and above because they lie past U+10FFFF.
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and its `n` followers must all be there: E2 82 at the end leaves 2 bytes with
    // `n` 2 and is refused before the loop reads past the view.
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0, ED A0 80 to the
    // surrogate 0xD800 and F4 90 80 80 to 0x110000.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

bool operator==(const JsonValue& a, const JsonValue& b) { return a.v == b.v; }
bool operator==(const JsonMember& a, const JsonMember& b) {
  return a.key == b.key && a.value == b.value;
}

JsonParser::JsonParser(std::string_view input, std::size_t max_depth, bool allow_wide_integers)
    : input_(input), max_depth_(max_depth), allow_wide_integers_(allow_wide_integers) {}

void JsonParser::skip_whitespace() noexcept {
  while (pos_ < input_.size() && is_ws(input_[pos_])) ++pos_;
}

bool JsonParser::take_word(std::string_view word) noexcept {
  // substr clips at the end of the input, so a cut-off "tru" compares unequal and nothing is read
  // out of bounds.
  if (input_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

kelo::Result<JsonValue, JsonTreeError> JsonParser::parse_value() {
  skip_whitespace();
  if (at_end()) return kelo::err(kMalformed);
  const char c = input_[pos_];
  switch (c) {
    case 't':
      if (take_word("true")) return JsonValue{true};
      return kelo::err(kMalformed);
    case 'f':
      if (take_word("false")) return JsonValue{false};
      return kelo::err(kMalformed);
    case 'n':
      if (take_word("null")) return JsonValue{JsonNull{}};
      return kelo::err(kMalformed);
    case '"': {
      auto s = parse_string();
      if (!s) return kelo::err(s.error());
      return JsonValue{std::move(*s)};
    }
    case '[': return parse_array();
    case '{': return parse_object();
    default:
      if (c == '-' || is_digit(c)) return parse_integer();
      return kelo::err(kMalformed);
  }
}

kelo::Result<JsonValue, JsonTreeError> JsonParser::parse_integer() {
  JsonInteger v;
  if (input_[pos_] == '-') {
    v.negative = true;
    ++pos_;
  }
  if (at_end() || !is_digit(input_[pos_])) return kelo::err(kMalformed);
  while (!at_end() && is_digit(input_[pos_])) {
    const auto d = static_cast<std::uint64_t>(input_[pos_] - '0');
    // Keeps magnitude * 10 + d within 64 bits. With magnitude 1844674407370955161, a next digit 5
    // gives exactly UINT64_MAX and passes; for 6 the bound drops to 1844674407370955160 and the
    // number is refused.
    if (v.magnitude > (UINT64_MAX - d) / 10) return kelo::err(kMalformed);
    v.magnitude = v.magnitude * 10 + d;
    ++pos_;
  }
  // Fractions and exponents are refused here; otherwise a lone 1.5 would come back as 1 with .5
  // left unread.
  if (!at_end() && (input_[pos_] == '.' || input_[pos_] == 'e' || input_[pos_] == 'E'))
    return kelo::err(kMalformed);
  if (!allow_wide_integers_) {
    constexpr std::uint64_t kMaxPositive = INT64_MAX;
    // The limits are those of int64_t: up to 9223372036854775807, or 9223372036854775808 after a
    // minus sign.
    if (v.magnitude > kMaxPositive + (v.negative ? 1 : 0)) return kelo::err(kMalformed);
  }
  return JsonValue{v};
}

kelo::Result<std::string, JsonTreeError> JsonParser::parse_string() {
  if (at_end() || input_[pos_] != '"') return kelo::err(kMalformed);
  ++pos_;
  std::string out;
  while (true) {
    if (at_end()) return kelo::err(kMalformed);
    const char c = input_[pos_++];
    if (c == '"') break;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (at_end()) return kelo::err(kMalformed);
    // The character after a backslash is consumed here, so an escaped quote never reaches the test
    // that ends the string.
    const char e = input_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // pos_ is at most the input size, so the subtraction cannot wrap, and the loop below may
        // read four characters without further checks.
        if (input_.size() - pos_ < 4) return kelo::err(kMalformed);
        std::uint32_t cp = 0;
        for (int k = 0; k < 4; ++k) {
          const int h = hex_value(input_[pos_ + k]);
          if (h < 0) return kelo::err(kMalformed);
          cp = (cp << 4) | static_cast<std::uint32_t>(h);
        }
        pos_ += 4;
        // Surrogates, paired or not, are refused: text outside the BMP is
        // written directly in UTF-8 by every writer of the system.
        if (cp >= 0xD800 && cp <= 0xDFFF) return kelo::err(kMalformed);
        push_utf8(out, cp);
        break;
      }
      default: return kelo::err(kMalformed);
    }
  }
  // Raw bytes were copied one by one, so sequences are checked once the string is whole. An escape
  // cannot complete a broken raw sequence, as its output begins with an ASCII or lead byte.
  if (!valid_utf8(out)) return kelo::err(kMalformed);
  return out;
}

kelo::Result<JsonValue, JsonTreeError> JsonParser::parse_array() {
  ++pos_;  // '['
  // The container being opened is already counted, so max_depth_ is the deepest nesting accepted.
  // Every successful return must lower depth_ again, or siblings would count as nested.
  if (++depth_ > max_depth_) return kelo::err(kMalformed);
  JsonValue::Array items;
  skip_whitespace();
  if (!at_end() && input_[pos_] == ']') {
    ++pos_;
    --depth_;
    return JsonValue{std::move(items)};
  }
  while (true) {
    auto v = parse_value();
    if (!v) return kelo::err(v.error());
    items.push_back(std::move(*v));
    skip_whitespace();
    if (at_end()) return kelo::err(kMalformed);
    const char c = input_[pos_++];
    if (c == ']') break;
    if (c != ',') return kelo::err(kMalformed);
  }
  --depth_;
  return JsonValue{std::move(items)};
}

kelo::Result<JsonValue, JsonTreeError> JsonParser::parse_object() {
  ++pos_;  // '{'
  if (++depth_ > max_depth_) return kelo::err(kMalformed);
  JsonValue::Object members;
  skip_whitespace();
  if (!at_end() && input_[pos_] == '}') {
    ++pos_;
    --depth_;
    return JsonValue{std::move(members)};
  }
  while (true) {
    skip_whitespace();
    auto key = parse_string();
    // A key must be a string, so after a comma a closing brace is refused as well.
    if (!key) return kelo::err(kMalformed);
    skip_whitespace();
    if (at_end() || input_[pos_] != ':') return kelo::err(kMalformed);
    ++pos_;
    auto v = parse_value();
    if (!v) return kelo::err(v.error());
    members.push_back(JsonMember{std::move(*key), std::move(*v)});
    skip_whitespace();
    if (at_end()) return kelo::err(kMalformed);
    const char c = input_[pos_++];
    if (c == '}') break;
    if (c != ',') return kelo::err(kMalformed);
  }
  --depth_;
  return JsonValue{std::move(members)};
}

kelo::Result<std::vector<SpannedElement>, JsonTreeError> JsonParser::parse_top_level_array_spanned() {
  skip_whitespace();
  if (at_end() || input_[pos_] != '[') {
    // Parsed only to tell the two errors apart: broken text stays Malformed, and a sound value of
    // another kind is NotArray.
    auto v = parse_value();
    if (!v) return kelo::err(v.error());
    return kelo::err(JsonTreeError::NotArray);
  }
  ++pos_;
  if (++depth_ > max_depth_) return kelo::err(kMalformed);
  std::vector<SpannedElement> out;
  skip_whitespace();
  if (!at_end() && input_[pos_] == ']') {
    ++pos_;
    --depth_;
    return out;
  }
  while (true) {
    skip_whitespace();
    const std::size_t start = pos_;
    auto v = parse_value();
    if (!v) return kelo::err(v.error());
    // The span is half-open, in bytes of the input, so the element's original text can be cut out
    // unchanged.
    out.push_back(SpannedElement{std::move(*v), start, pos_});
    skip_whitespace();
    if (at_end()) return kelo::err(kMalformed);
    const char c = input_[pos_++];
    if (c == ']') break;
    if (c != ',') return kelo::err(kMalformed);
  }
  --depth_;
  return out;
}

// Keys are compared byte for byte, and the first of several equal ones wins.
const JsonValue* find(const JsonValue::Object& members, std::string_view key) noexcept {
  for (const auto& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}

}  // namespace protocol::json_tree
