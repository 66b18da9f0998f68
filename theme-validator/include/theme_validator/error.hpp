// The one error of the theme validator: what failed and, depending on the
// check, the key concerned, the JSON line, the background key, the measured
// ratio and the required minimum.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace theme_validator::error {

// Declaration order is part of the contract.
enum class ThemeErrorKind : std::uint8_t { ParseError, MissingKey, InvalidValue, InvalidName, LowContrast, ReservedKey };

std::string_view to_string(ThemeErrorKind kind) noexcept;

struct ThemeError {
  ThemeErrorKind kind = ThemeErrorKind::ParseError;
  std::optional<std::string> key;
  std::optional<std::uint64_t> line;
  std::optional<std::string> against;
  std::optional<std::string> ratio;
  std::optional<std::string> min;

  static ThemeError of(ThemeErrorKind kind);
  static ThemeError with_key(ThemeErrorKind kind, std::string key);
  // `ratio` with two decimals, `min` in its shortest form ("4.5", "3").
  static ThemeError low_contrast(std::string_view foreground, std::string_view background, double ratio,
                                 double minimum);
  friend bool operator==(const ThemeError&, const ThemeError&) = default;
};

// "kind", "key", "line", "against", "ratio", "min" in this order, absent
// members left out.
std::string to_json_text(const ThemeError& e);
// The same members as a JSON value (members then sort by name).
nlohmann::json to_json_value(const ThemeError& e);

}  // namespace theme_validator::error

namespace theme_validator {
using error::ThemeError;
using error::ThemeErrorKind;
}  // namespace theme_validator
