/*
 * Decides whether a theme value fits a small grammar and applies that to a whole parsed theme. A
 * value is trimmed, then accepted if any one of four forms matches: hex colour, colour function,
 * keyword or number with unit. The form checks expect trimmed, non-empty text, which
 * is_allowed_value ensures.
 */
#include "theme_validator/value.hpp"

#include <algorithm>

#include "kelo/utf8.hpp"

namespace theme_validator::value {

namespace {

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only the first argument is folded, so the second has to be lower case already.
bool equals_ascii_nocase(std::string_view a, std::string_view lower) noexcept {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The sizes include the "#", so they stand for 3, 4, 6 or 8 digits.
bool is_hex_colour(std::string_view t) noexcept {
  if (t.empty() || t[0] != '#') return false;
  if (t.size() != 4 && t.size() != 5 && t.size() != 7 && t.size() != 9) return false;
  return std::all_of(t.begin() + 1, t.end(), is_hex_digit);
}

bool is_colour_function(std::string_view t) noexcept {
  const auto open = t.find('(');
  if (open == std::string_view::npos) return false;
  const std::string_view name = t.substr(0, open);
  const bool named = (open == 3 && (equals_ascii_nocase(name, "rgb") || equals_ascii_nocase(name, "hsl"))) ||
                     (open == 4 && (equals_ascii_nocase(name, "rgba") || equals_ascii_nocase(name, "hsla")));
  // At least one character is needed between the parentheses: "rgb()" has size 5, below 3 + 3, and
  // is refused.
  if (!named || t.back() != ')' || t.size() < open + 3) return false;
  const std::string_view inner = t.substr(open + 1, t.size() - open - 2);
  // No letter, minus or parenthesis is in this set, so a nested call such as var() cannot pass.
  return std::all_of(inner.begin(), inner.end(), [](char c) {
    return is_digit(c) || c == ' ' || c == '\t' || c == '%' || c == ',' || c == '.' || c == '/';
  });
}

// all_of is true for empty text, so the caller has to rule that out first.
bool is_keyword(std::string_view t) noexcept {
  return t.size() <= 24 && std::all_of(t.begin(), t.end(), is_ascii_letter);
}

// Reads an optional sign, a run of digits and dots, then the unit: "-1.5rem" leaves "rem". "." has
// no digit and "1.2.3" has two dots, so both fail, as does "1e5", whose unit "e5" holds a digit.
bool is_number_with_unit(std::string_view t) noexcept {
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  std::size_t run = 0, digits = 0, dots = 0;
  while (run < t.size() && (is_digit(t[run]) || t[run] == '.')) {
    (t[run] == '.' ? dots : digits) += 1;
    ++run;
  }
  if (digits == 0 || dots > 1) return false;
  const std::string_view unit = t.substr(run);
  if (unit.empty() || unit == "%") return true;
  return unit.size() <= 4 && std::all_of(unit.begin(), unit.end(), is_ascii_letter);
}

}  // namespace

// Scans forward once, as UTF-8 is decoded from the front, and remembers the first and last
// characters that are not white space. Invalid bytes count as content. The result is a view into
// the argument and lives no longer than its text.
std::string_view trim(std::string_view v) noexcept {
  // These starting values cross over, so text of nothing but white space ends with start past end
  // and gives an empty view.
  std::size_t start = v.size(), end = 0;
  for (std::size_t i = 0; i < v.size();) {
    const auto d = kelo::utf8::decode_one(v.substr(i));
    if (!(d.valid && kelo::utf8::is_white_space(d.cp))) {
      start = std::min(start, i);
      end = i + d.len;
    }
    i += d.len;
  }
  return start < end ? v.substr(start, end - start) : std::string_view{};
}

bool is_allowed_value(std::string_view value) noexcept {
  const std::string_view t = trim(value);
  if (t.empty()) return false;
  return is_hex_colour(t) || is_colour_function(t) || is_keyword(t) || is_number_with_unit(t);
}

// Errors from parse_theme come first, so a missing required key is reported ahead of a value
// outside the grammar.
kelo::Result<ParsedTheme, ThemeError> validate_theme(std::string_view json_text) {
  auto theme = schema::parse_theme(json_text);
  if (!theme) return theme;
  for (const auto& [key, v] : *theme) {
    if (!is_allowed_value(v)) return kelo::err(ThemeError::with_key(ThemeErrorKind::InvalidValue, key));
  }
  return theme;
}

}  // namespace theme_validator::value
