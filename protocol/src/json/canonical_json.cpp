/*
 * Writes JSON strings and unsigned integers in a single fixed form, to either a string or a byte
 * vector through shared templates. json_string_len predicts the exact size of a written string,
 * and push_string reserves by it, so both must follow the same escape rules.
 */
#include "protocol/json/canonical_json.hpp"

namespace protocol::canonical_json {
namespace {

// The escape for a byte, or empty when it is written as it is.
std::string_view short_escape(unsigned char c) noexcept {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case 0x08: return "\\b";
    case 0x09: return "\\t";
    case 0x0A: return "\\n";
    case 0x0C: return "\\f";
    case 0x0D: return "\\r";
    default: return {};
  }
}

template <class Out>
void push_string(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + json_string_len(text));
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and look like control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (auto esc = short_escape(c); !esc.empty()) {
      out.insert(out.end(), esc.begin(), esc.end());
    } else if (c < 0x20) {
      const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.insert(out.end(), std::begin(u), std::end(u));
    } else {
      out.push_back(static_cast<typename Out::value_type>(c));
    }
  }
  out.push_back('"');
}

template <class Out>
void push_uint(Out& out, std::uint64_t value) {
  // Enough for the largest 64-bit value, which has 20 digits.
  char digits[20];
  int n = 0;
  // Runs at least once so that 0 yields a digit; digits come out lowest first and are then written
  // in reverse.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(static_cast<typename Out::value_type>(digits[--n]));
}

}  // namespace

void push_json_string(std::string& out, std::string_view text) { push_string(out, text); }
void push_json_string(std::vector<std::uint8_t>& out, std::string_view text) {
  push_string(out, text);
}
void push_json_uint64(std::string& out, std::uint64_t value) { push_uint(out, value); }
void push_json_uint64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  push_uint(out, value);
}

std::size_t json_string_len(std::string_view text) noexcept {
  // Starts with the two quotes; a letter and a newline make 2 + 1 + 2 = 5.
  std::size_t n = 2;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!short_escape(c).empty())
      n += 2;
    else if (c < 0x20)
      n += 6;
    else
      n += 1;
  }
  return n;
}

}  // namespace protocol::canonical_json
