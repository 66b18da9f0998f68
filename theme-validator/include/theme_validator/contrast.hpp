// The contrast check: five foreground/background pairs whose WCAG 2 contrast
// ratio must reach a minimum, reading every value a theme holds under a
// pair key or its alias. A translucent foreground is measured as drawn:
// blended over its background first.
//
// Thread safety: pure functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "theme_validator/schema.hpp"

namespace theme_validator::contrast {

struct Rgb {
  int r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct ContrastFailure {
  std::string foreground;
  std::string background;
  std::string role;
  double ratio = 0;
  double minimum = 0;
};

// The values under `canonical_key` and then under its alias (0, 1 or 2).
std::vector<std::string> spellings(const ParsedTheme& theme, std::string_view canonical_key);

// The colour of a hex, rgb() or hsl() value without its alpha; none otherwise.
std::optional<Rgb> read_colour(std::string_view value);
// The alpha of such a value in 0..1 (1 when it gives none); none when the
// value is not a readable colour.
std::optional<double> read_alpha(std::string_view value);
// In 0..1; none when the value is not a readable colour.
std::optional<double> relative_luminance(std::string_view value);
// (lighter + 0.05) / (darker + 0.05).
double contrast_ratio(double l1, double l2) noexcept;

std::vector<ContrastFailure> contrast_failures(const ParsedTheme& theme);

// Every pair value readable (else InvalidValue naming the canonical key),
// then the first failing pair as LowContrast.
kelo::Result<void, ThemeError> check_contrast(const ParsedTheme& theme);

}  // namespace theme_validator::contrast

namespace theme_validator {

// The import entry point: validate_theme, the reserved prefix, then the
// contrast check.
kelo::Result<ParsedTheme, ThemeError> validate_theme_for_import(std::string_view json_text);

}  // namespace theme_validator
