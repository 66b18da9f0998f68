// The one reader of a JSON string literal, shared by every hand-written JSON
// reader of the protocol layer (the JSON tree, the stored preference text,
// the attachments catalog, awareness frames). Private to the protocol layer.
//
// A literal is read in two passes: the first checks it and measures the
// decoded text, the second writes that text into a buffer reserved once, so
// a secret (an API key in the preferences) decoded into a wiping string
// leaves no stray copies in freed memory.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kelo/zeroizing.hpp"

namespace protocol::json_string {

// What a raw byte below 0x20 inside the quotes does: strict JSON refuses it;
// the readers of our own stored texts have always kept it.
enum class RawControl : std::uint8_t { Keep, Refuse };

struct Literal {
  std::size_t consumed = 0;      // bytes of the literal, both quotes included
  std::size_t decoded_size = 0;  // bytes of the decoded text
};

// Checks the literal that starts `text` (at its opening quote): the escapes
// \" \\ \/ \b \f \n \r \t and \uXXXX (either case) are resolved, a \u escape
// of a surrogate, paired or not, is refused (writers put text outside the
// BMP as UTF-8), and the decoded text must be valid UTF-8. Nothing when
// `text` does not start with a whole valid literal. Linear in the literal.
std::optional<Literal> scan(std::string_view text, RawControl raw);

// Appends the decoded text of a literal scan accepted; `literal` holds
// exactly its `consumed` bytes.
template <class Text>
void append_decoded(std::string_view literal, Text& out);

// Both passes: appends the decoded text of the literal that starts `text` to
// `out` (a std::string or a kelo::SecretString) after reserving room for it
// once, and returns the bytes consumed; nothing, and `out` untouched, when
// there is no valid literal.
template <class Text>
std::optional<std::size_t> read(std::string_view text, Text& out, RawControl raw) {
  const auto lit = scan(text, raw);
  if (!lit) return std::nullopt;
  out.reserve(out.size() + lit->decoded_size);
  append_decoded(text.substr(0, lit->consumed), out);
  return lit->consumed;
}

// The same over bytes.
template <class Text>
std::optional<std::size_t> read(std::span<const std::uint8_t> bytes, Text& out, RawControl raw) {
  return read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), out,
              raw);
}

namespace detail {
// The escape that starts at literal[i] (a backslash) of an accepted
// literal: its UTF-8 bytes in `utf8` and the escape's own length.
std::size_t unescape(std::string_view literal, std::size_t i, char (&utf8)[4],
                     std::size_t& utf8_len) noexcept;
}  // namespace detail

template <class Text>
void append_decoded(std::string_view literal, Text& out) {
  const std::size_t end = literal.size() - 1;  // the closing quote
  std::size_t i = 1;
  while (i < end) {
    std::size_t run = literal.find('\\', i);
    if (run == std::string_view::npos || run > end) run = end;
    out.append(literal.substr(i, run - i));
    i = run;
    if (i >= end) break;
    char utf8[4];
    std::size_t n = 0;
    i += detail::unescape(literal, i, utf8, n);
    out.append(std::string_view(utf8, n));
    kelo::secure_wipe(utf8, sizeof utf8);
  }
}

}  // namespace protocol::json_string
