/*
 * Builds the theme commands' errors and turns them into JSON. The two factories pair a kind with
 * its detail, an I/O failure kind or a validator error, and to_json_value picks the detail to send
 * by looking at the kind first.
 */
#include "kelo_core/themes.hpp"

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"

namespace kelo_core::plugins::themes {

std::string_view to_string(ThemesErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(ThemesErrorKind, KELO_THEMES_ERROR_KINDS).name(kind, "Io");
}

ThemesError ThemesError::io_error(kelo_format::IoFailureKind k) noexcept {
  ThemesError e(ThemesErrorKind::Io);
  e.io = k;
  return e;
}

ThemesError ThemesError::invalid_theme(theme_validator::ThemeError error) {
  ThemesError e(ThemesErrorKind::Invalid);
  e.invalid = std::move(error);
  return e;
}

nlohmann::json to_json_value(const ThemesError& e) {
  if (e.kind == ThemesErrorKind::Io) {
    return kelo::command_error_json(to_string(e.kind), std::string(kelo_format::to_string(e.io)));
  }
  // An Invalid error made without a validator error falls through and is sent as the bare kind.
  if (e.kind == ThemesErrorKind::Invalid && e.invalid) {
    return kelo::command_error_json(to_string(e.kind), theme_validator::error::to_json_value(*e.invalid));
  }
  return kelo::command_error_json(to_string(e.kind));
}

}  // namespace kelo_core::plugins::themes
