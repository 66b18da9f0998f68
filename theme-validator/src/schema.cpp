/*
 * Parses theme JSON into a flat map and checks its shape, key syntax and required keys. The
 * library's SAX reader drives a collector that tracks depth and keeps only top-level members, so
 * nested values cost no storage. Parsing stops at a syntax error or at too much nesting, and the
 * position of either is turned into a line number. Only a complete parse goes on to the checks on
 * members.
 */
#include "theme_validator/schema.hpp"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

namespace theme_validator::schema {

namespace {

// Collects the top-level members (the last of a repeated key wins), noting
// only whether each value is a string; nested values are walked, not kept.
class MemberCollector {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return scalar(std::nullopt); }
  bool boolean(bool) { return scalar(std::nullopt); }
  bool number_integer(number_integer_t) { return scalar(std::nullopt); }
  bool number_unsigned(number_unsigned_t) { return scalar(std::nullopt); }
  bool number_float(number_float_t, const string_t&) { return scalar(std::nullopt); }
  bool string(string_t& s) { return scalar(std::move(s)); }
  bool binary(binary_t&) { return scalar(std::nullopt); }
  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  // Depth 1 is the inside of the outermost container. Keys further down are ignored, so they
  // cannot overwrite the member being read.
  bool key(string_t& k) {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_position_ = position;
    return false;
  }

  std::map<std::string, std::optional<std::string>> members;
  bool top_is_object = false;
  bool too_deep = false;
  std::optional<std::size_t> error_position_;

 private:
  bool scalar(std::optional<std::string> v) {
    if (depth_ == 1) members.insert_or_assign(key_, std::move(v));
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) top_is_object = object;
    // A container as a member's value is recorded as not a string at once; what it holds arrives
    // at depth 2 or more and is dropped.
    if (depth_ == 1) members.insert_or_assign(key_, std::nullopt);
    // Returning false ends the parse without a call to parse_error, so too_deep is what tells this
    // case apart later.
    if (++depth_ > kMaxDepth) {
      too_deep = true;
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::string key_;
};

// Counts the newlines before the position: with two of them the line is 3. A position past the end
// counts as the end.
std::uint64_t line_at(std::string_view text, std::size_t position) {
  const auto end = text.begin() + static_cast<std::ptrdiff_t>(std::min(position, text.size()));
  return 1 + static_cast<std::uint64_t>(std::count(text.begin(), end, '\n'));
}

// Where the opener that went past the depth limit stands; the text before it
// has parsed, so only strings need skipping.
std::size_t too_deep_position(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped byte, so the quote in \" does not end the string and brackets after it
      // are not counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return i;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return text.size();
}

bool is_name_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// The limits 3 and 66 include the two leading dashes. A further dash is a name byte, so "---" is
// allowed.
bool is_allowed_key(std::string_view key) noexcept {
  if (key.size() < 3 || key.size() > 66 || !key.starts_with("--")) return false;
  return std::all_of(key.begin() + 2, key.end(), is_name_byte);
}

bool is_reserved_key(std::string_view key) noexcept { return key.starts_with(kReservedPrefix); }

kelo::Result<ParsedTheme, ThemeError> parse_theme(std::string_view json_text) {
  // JSON has no byte order mark; the library's reader would skip one.
  if (json_text.starts_with("\xEF\xBB\xBF")) {
    ThemeError e = ThemeError::of(ThemeErrorKind::ParseError);
    e.line = 1;
    return kelo::err(std::move(e));
  }
  MemberCollector collector;
  // The final true asks for strict parsing: anything but white space after the JSON value is an
  // error.
  const bool parsed = nlohmann::json::sax_parse(json_text, &collector, nlohmann::json::input_format_t::json, true);
  if (!parsed) {
    ThemeError e = ThemeError::of(ThemeErrorKind::ParseError);
    const std::size_t at = collector.too_deep ? too_deep_position(json_text) : collector.error_position_.value_or(0);
    e.line = line_at(json_text, at);
    return kelo::err(std::move(e));
  }
  // A top-level array or scalar is valid JSON, so there is no position to report and line stays
  // unset. This has to come before the loop, because array elements are collected under an empty
  // key.
  if (!collector.top_is_object) return kelo::err(ThemeError::of(ThemeErrorKind::ParseError));
  ParsedTheme theme;
  // The map is sorted, so the smallest offending key is named, whether its syntax or its value
  // type is at fault.
  for (auto& [key, value] : collector.members) {
    if (!is_allowed_key(key) || !value) return kelo::err(ThemeError::with_key(ThemeErrorKind::InvalidValue, key));
    theme.emplace(key, std::move(*value));
  }
  // Runs after the loop above, so a malformed member is reported ahead of a missing key.
  for (const auto required : kRequiredKeys) {
    if (!theme.contains(std::string(required))) {
      return kelo::err(ThemeError::with_key(ThemeErrorKind::MissingKey, std::string(required)));
    }
  }
  return theme;
}

}  // namespace theme_validator::schema
