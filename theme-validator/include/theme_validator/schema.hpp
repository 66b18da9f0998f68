// The shape of a custom theme: one flat JSON object of CSS custom property
// names to string values, the key syntax, the 21 required keys and the
// prefix reserved for the application.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "theme_validator/error.hpp"

namespace theme_validator {

// Keys ascending by bytes; values exactly as the JSON strings give them.
using ParsedTheme = std::map<std::string, std::string>;

}  // namespace theme_validator

namespace theme_validator::schema {

// Deeper JSON nesting is refused as ParseError.
inline constexpr std::size_t kMaxDepth = 128;

// In this order; the first one absent is reported.
inline constexpr std::array<std::string_view, 21> kRequiredKeys = {
    "--paper",  "--paper-2",      "--paper-3",      "--ink-0",     "--ink-1",       "--ink-2",   "--ink-3",
    "--line-1", "--line-2",       "--line-3",       "--accent",    "--accent-hover", "--accent-press",
    "--accent-soft", "--accent-on", "--danger",     "--danger-soft", "--warning", "--warning-soft", "--success",
    "--success-soft"};

inline constexpr std::string_view kReservedPrefix = "--_";

// JSON shape, key syntax, string values (smallest offending key first), then
// the required keys in table order. A repeated key: the last one counts.
kelo::Result<ParsedTheme, ThemeError> parse_theme(std::string_view json_text);

// "--" and 1 to 64 ASCII letters, digits, "_" or "-".
bool is_allowed_key(std::string_view key) noexcept;

bool is_reserved_key(std::string_view key) noexcept;

}  // namespace theme_validator::schema
