/*
 * Builds theme errors and writes them out as JSON. The factories start from an error with only its
 * kind set and fill in the members that apply; a single template then copies the members present
 * into either JSON type.
 */
#include "theme_validator/error.hpp"

#include <charconv>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace theme_validator::error {

std::string_view to_string(ThemeErrorKind kind) noexcept {
  switch (kind) {
    case ThemeErrorKind::ParseError:
      return "ParseError";
    case ThemeErrorKind::MissingKey:
      return "MissingKey";
    case ThemeErrorKind::InvalidValue:
      return "InvalidValue";
    case ThemeErrorKind::InvalidName:
      return "InvalidName";
    case ThemeErrorKind::LowContrast:
      return "LowContrast";
    case ThemeErrorKind::ReservedKey:
      return "ReservedKey";
  }
  // Reached only by a value that is none of the enumerators.
  return "ParseError";
}

ThemeError ThemeError::of(ThemeErrorKind kind) {
  ThemeError e;
  e.kind = kind;
  return e;
}

ThemeError ThemeError::with_key(ThemeErrorKind kind, std::string key) {
  ThemeError e = of(kind);
  e.key = std::move(key);
  return e;
}

ThemeError ThemeError::low_contrast(std::string_view foreground, std::string_view background, double ratio,
                                    double minimum) {
  ThemeError e = with_key(ThemeErrorKind::LowContrast, std::string(foreground));
  e.against = std::string(background);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", ratio);
  e.ratio = buf;
  // to_chars writes no terminating zero, so the string is cut at the end pointer it returns.
  // Without a precision it gives the shortest text that reads back as the same number.
  const auto shortest = std::to_chars(buf, buf + sizeof buf, minimum);
  e.min = std::string(buf, shortest.ptr);
  return e;
}

namespace {

// The order of the assignments shows only in ordered_json, which keeps insertion order; plain json
// sorts its members by name.
template <class Json>
Json theme_error_members(const ThemeError& e) {
  Json out = Json::object();
  out["kind"] = std::string(to_string(e.kind));
  if (e.key) out["key"] = *e.key;
  if (e.line) out["line"] = *e.line;
  if (e.against) out["against"] = *e.against;
  if (e.ratio) out["ratio"] = *e.ratio;
  if (e.min) out["min"] = *e.min;
  return out;
}

}  // namespace

std::string to_json_text(const ThemeError& e) { return theme_error_members<nlohmann::ordered_json>(e).dump(); }

nlohmann::json to_json_value(const ThemeError& e) { return theme_error_members<nlohmann::json>(e); }

}  // namespace theme_validator::error
