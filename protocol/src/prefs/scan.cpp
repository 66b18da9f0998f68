/*
 * Reads single typed values out of compact JSON text without building a tree.
 * find_top_level_marker looks for a member's quoted key and colon outside nested values, the
 * parse_json functions read one value from the front of a view and report how many bytes it took,
 * and the optional readers join the two. Those that take a cursor move it past the value they
 * read, so fields must be asked for in the order they stand in the text. Those that take a tail
 * search from its start on each call, so their order is free.
 */
#include "protocol/prefs/scan.hpp"

// g++ 12 reports the unset payload of an empty std::optional moved into a
// std::expected as possibly uninitialised; it is never read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <limits>

#include "json/json_string.hpp"
#include "kelo/zeroizing.hpp"

namespace protocol::prefs {
namespace {

// Where the value of a member found at the top level from the cursor starts.
std::optional<std::size_t> locate(std::string_view text, std::size_t cursor,
                                  std::string_view marker) noexcept {
  // The offset found counts from the cursor, so the cursor is added back: cursor 10, offset 5 and
  // the 8-byte marker "theme": give 23, the first byte of the value.
  auto off = find_top_level_marker(text, cursor, marker);
  if (!off) return std::nullopt;
  return cursor + *off + marker.size();
}

// One JSON object of string keys whose values `read_value` parses; a later
// duplicate key replaces the earlier one. No whitespace anywhere.
template <class V, class ReadValue>
std::optional<Parsed<std::map<std::string, V>>> parse_object(std::string_view text,
                                                             ReadValue read_value) {
  // The size test comes first because text[0] may not be read on an empty view.
  if (text.empty() || text[0] != '{') return std::nullopt;
  Parsed<std::map<std::string, V>> out;
  std::size_t pos = 1;
  if (pos < text.size() && text[pos] == '}') {
    out.consumed = 2;
    return out;
  }
  // pos moves past a byte just checked or by a consumed count, so it stays within the text, as
  // substr needs. For {"a":1} it goes from 1 to 4 after the key, 5 after the colon and 6 after the
  // value, and consumed is 7. A comma leads back to here, where another key is required.
  for (;;) {
    auto key = parse_json_string(text.substr(pos));
    if (!key) return std::nullopt;
    pos += key->consumed;
    if (pos >= text.size() || text[pos] != ':') return std::nullopt;
    ++pos;
    auto value = read_value(text.substr(pos));
    if (!value) return std::nullopt;
    pos += value->consumed;
    out.value.insert_or_assign(std::move(key->value), std::move(value->value));
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == ',') {
      ++pos;
      continue;
    }
    if (text[pos] == '}') {
      out.consumed = pos + 1;
      return out;
    }
    return std::nullopt;
  }
}

// An absent member gives an empty map, the same result as a stored {}. The cursor is written only
// after the whole object has parsed, so it stays put on absence and on error.
template <class V, class ReadValue>
kelo::Result<std::map<std::string, V>, DecodeError> optional_map_field(std::string_view text,
                                                                       std::size_t& cursor,
                                                                       std::string_view marker,
                                                                       ReadValue read_value) {
  auto at = locate(text, cursor, marker);
  if (!at) return std::map<std::string, V>{};
  auto parsed = parse_object<V>(text.substr(*at), read_value);
  if (!parsed) return kelo::err(DecodeError{});
  cursor = *at + parsed->consumed;
  return std::move(parsed->value);
}

}  // namespace

// Returns an offset from start, not from the beginning of text. start must lie inside the object,
// past its opening brace: depth counts from there, and from before the brace the members would sit
// at depth 1 and be missed.
std::optional<std::size_t> find_top_level_marker(std::string_view text, std::size_t start,
                                                 std::string_view marker) noexcept {
  long depth = 0;
  std::size_t i = start;
  const std::size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '"') {
      // Tested only where a string opens, at depth 0. The marker's closing colon tells a key from
      // a string value with the same text.
      if (depth == 0 && text.substr(i, marker.size()) == marker && marker.size() <= n - i)
        return i - start;
      // Steps over the whole string so that brackets inside it don't change depth. A backslash
      // takes the next byte with it, so an escaped quote doesn't end the string; that jump can
      // pass n, which the check below covers.
      ++i;
      while (i < n && text[i] != '"') i += (text[i] == '\\') ? 2 : 1;
      if (i >= n) return std::nullopt;
      ++i;
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
    ++i;
  }
  return std::nullopt;
}

// A plain search that ignores nesting and string bounds, unlike find_top_level_marker. The result
// counts from the start of text.
std::optional<std::size_t> find_subslice(std::string_view text) noexcept {
  auto pos = text.find(kLandmarkMarker);
  if (pos == std::string_view::npos) return std::nullopt;
  return pos;
}

namespace {

// The stored text is our own writer's: raw control bytes are kept.
template <class Text>
std::optional<Parsed<Text>> read_string(std::string_view text) {
  Parsed<Text> out;
  // Decodes straight into out.value, so in the secret case no plain std::string is filled on the
  // way.
  const auto took = json_string::read(text, out.value, json_string::RawControl::Keep);
  if (!took) return std::nullopt;
  out.consumed = *took;
  return out;
}

}  // namespace

std::optional<Parsed<std::string>> parse_json_string(std::string_view text) {
  return read_string<std::string>(text);
}

// The literal is checked before a byte is decoded, so a refused one leaves
// nothing of the secret behind; an accepted one is decoded into a buffer
// sized once.
std::optional<Parsed<kelo::SecretString>> parse_json_secret_string(std::string_view text) {
  return read_string<kelo::SecretString>(text);
}

// Accepts strings only and keeps their order and duplicates; one bad element refuses the whole
// array. ["a","b"] gives two strings and consumed 9.
std::optional<Parsed<std::vector<std::string>>> parse_json_string_array(std::string_view text) {
  if (text.empty() || text[0] != '[') return std::nullopt;
  Parsed<std::vector<std::string>> out;
  std::size_t pos = 1;
  if (pos < text.size() && text[pos] == ']') {
    out.consumed = 2;
    return out;
  }
  for (;;) {
    auto s = parse_json_string(text.substr(pos));
    if (!s) return std::nullopt;
    pos += s->consumed;
    out.value.push_back(std::move(s->value));
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == ',') {
      ++pos;
      continue;
    }
    if (text[pos] == ']') {
      out.consumed = pos + 1;
      return out;
    }
    return std::nullopt;
  }
}

// Matches a prefix only: truex reads as true with 4 bytes consumed, so a caller that cares must
// check what follows.
std::optional<Parsed<bool>> parse_json_bool(std::string_view text) noexcept {
  if (text.starts_with("true")) return Parsed<bool>{true, 4};
  if (text.starts_with("false")) return Parsed<bool>{false, 5};
  return std::nullopt;
}

// Stops at the first byte that is not a digit and leaves it to the caller. Leading zeros are
// taken: 007 gives 7 with 3 bytes consumed.
std::optional<Parsed<std::uint64_t>> parse_json_uint64(std::string_view text) noexcept {
  std::uint64_t v = 0;
  std::size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    std::uint64_t d = static_cast<std::uint64_t>(text[i] - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161 a last digit 5 passes and gives the 64-bit maximum, while 6 lowers the
    // limit by one and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
    ++i;
  }
  // Tells a missing number from a real 0, as v is 0 in both cases.
  if (i == 0) return std::nullopt;
  return Parsed<std::uint64_t>{v, i};
}

std::optional<Parsed<std::uint32_t>> parse_json_uint(std::string_view text) noexcept {
  auto v = parse_json_uint64(text);
  if (!v || v->value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return Parsed<std::uint32_t>{static_cast<std::uint32_t>(v->value), v->consumed};
}

// Absence is an empty optional, a malformed value is an error, and the cursor moves only on
// success.
kelo::Result<std::optional<bool>, DecodeError> parse_optional_bool_field(std::string_view text,
                                                                         std::size_t& cursor,
                                                                         std::string_view marker) {
  auto at = locate(text, cursor, marker);
  if (!at) return std::optional<bool>{};
  auto b = parse_json_bool(text.substr(*at));
  // A bool has no closing delimiter of its own, so the byte after it is tested too; the number
  // fields do the same.
  if (!b || !comma_at(text, *at + b->consumed)) return kelo::err(DecodeError{});
  cursor = *at + b->consumed;
  return std::optional<bool>{b->value};
}

kelo::Result<std::optional<std::uint64_t>, DecodeError> parse_optional_uint64_field(
    std::string_view text, std::size_t& cursor, std::string_view marker) {
  auto at = locate(text, cursor, marker);
  if (!at) return std::optional<std::uint64_t>{};
  auto v = parse_json_uint64(text.substr(*at));
  if (!v || !comma_at(text, *at + v->consumed)) return kelo::err(DecodeError{});
  cursor = *at + v->consumed;
  return std::optional<std::uint64_t>{v->value};
}

kelo::Result<std::optional<std::uint32_t>, DecodeError> parse_optional_uint_field(
    std::string_view text, std::size_t& cursor) {
  auto at = locate(text, cursor, "\"chat_history_budget\":");
  if (!at) return std::optional<std::uint32_t>{};
  auto v = parse_json_uint(text.substr(*at));
  if (!v || !comma_at(text, *at + v->consumed)) return kelo::err(DecodeError{});
  cursor = *at + v->consumed;
  return std::optional<std::uint32_t>{v->value};
}

kelo::Result<std::optional<std::string>, DecodeError> parse_optional_string_field(
    std::string_view text, std::size_t& cursor, std::string_view marker) {
  auto at = locate(text, cursor, marker);
  if (!at) return std::optional<std::string>{};
  auto s = parse_json_string(text.substr(*at));
  // No test of the next byte here: the closing quote already marks where the value ends.
  if (!s) return kelo::err(DecodeError{});
  cursor = *at + s->consumed;
  return std::optional<std::string>{std::move(s->value)};
}

// An absent field and a stored [] both give an empty vector, so callers can't tell them apart.
kelo::Result<std::vector<std::string>, DecodeError> parse_optional_array_field(
    std::string_view text, std::size_t& cursor, std::string_view marker) {
  auto at = locate(text, cursor, marker);
  if (!at) return std::vector<std::string>{};
  auto a = parse_json_string_array(text.substr(*at));
  if (!a) return kelo::err(DecodeError{});
  cursor = *at + a->consumed;
  return std::move(a->value);
}

// With a repeated key the last value wins: {"a":1,"a":2} gives a as 2.
kelo::Result<std::map<std::string, std::uint64_t>, DecodeError> parse_optional_u64_map_field(
    std::string_view text, std::size_t& cursor, std::string_view marker) {
  return optional_map_field<std::uint64_t>(text, cursor, marker, [](std::string_view t) {
    return parse_json_uint64(t);
  });
}

kelo::Result<std::map<std::string, std::string>, DecodeError> parse_optional_string_map_field(
    std::string_view text, std::size_t& cursor, std::string_view marker) {
  return optional_map_field<std::string>(text, cursor, marker, [](std::string_view t) {
    return parse_json_string(t);
  });
}

kelo::Result<std::map<std::string, std::vector<std::string>>, DecodeError>
parse_optional_string_array_map_field(std::string_view text, std::size_t& cursor,
                                      std::string_view marker) {
  return optional_map_field<std::vector<std::string>>(
      text, cursor, marker, [](std::string_view t) { return parse_json_string_array(t); });
}

namespace {
std::optional<std::size_t> tail_value(std::string_view tail, std::string_view marker) noexcept {
  auto off = find_top_level_marker(tail, 0, marker);
  if (!off) return std::nullopt;
  return *off + marker.size();
}
}  // namespace

// A value that is not a bool counts as absent, where parse_optional_bool_field would report an
// error.
std::optional<bool> parse_optional_bool_marker(std::string_view tail,
                                               std::string_view marker) noexcept {
  auto at = tail_value(tail, marker);
  if (!at) return std::nullopt;
  auto b = parse_json_bool(tail.substr(*at));
  if (!b) return std::nullopt;
  return b->value;
}

std::optional<std::string> parse_optional_string_marker(std::string_view tail,
                                                        std::string_view marker) {
  auto at = tail_value(tail, marker);
  if (!at) return std::nullopt;
  auto s = parse_json_string(tail.substr(*at));
  if (!s) return std::nullopt;
  return std::move(s->value);
}

// Unlike the other tail readers, this one keeps a malformed value apart from an absent one: the
// first is an error, the second an empty vector.
kelo::Result<std::vector<std::string>, DecodeError> parse_optional_array_marker(
    std::string_view tail) {
  auto at = tail_value(tail, "\"spell_languages\":");
  if (!at) return std::vector<std::string>{};
  auto a = parse_json_string_array(tail.substr(*at));
  if (!a) return kelo::err(DecodeError{});
  return std::move(a->value);
}

// Empty when the member is absent or its value is not a readable string; a name that was read is
// left to theme_from_name to judge.
std::optional<ThemeChoice> parse_optional_theme(std::string_view tail) {
  auto s = parse_optional_string_marker(tail, "\"theme\":");
  if (!s) return std::nullopt;
  return theme_from_name(*s);
}

}  // namespace protocol::prefs
