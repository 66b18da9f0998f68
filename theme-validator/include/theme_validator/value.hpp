// The grammar of a theme value: a hex colour, an rgb/hsl function of plain
// numbers, a keyword, or a number with an optional unit. Nothing that could
// reference another variable, load a resource or compute passes.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

#include "kelo/result.hpp"
#include "theme_validator/schema.hpp"

namespace theme_validator::value {

// parse_theme, then the grammar on every value in key order.
kelo::Result<ParsedTheme, ThemeError> validate_theme(std::string_view json_text);

// The value with Unicode white space trimmed from both ends.
std::string_view trim(std::string_view v) noexcept;

bool is_allowed_value(std::string_view value) noexcept;

}  // namespace theme_validator::value
