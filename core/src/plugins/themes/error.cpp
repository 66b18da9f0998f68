#include "kelo_core/themes.hpp"

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"

namespace kelo_core::plugins::themes {

std::string_view to_string(ThemesErrorKind kind) noexcept {
  switch (kind) {
    case ThemesErrorKind::SlotNotUnlocked:
      return "SlotNotUnlocked";
    case ThemesErrorKind::Io:
      return "Io";
    case ThemesErrorKind::InvalidVaultMeta:
      return "InvalidVaultMeta";
    case ThemesErrorKind::StoreUnreadable:
      return "StoreUnreadable";
    case ThemesErrorKind::NotFound:
      return "NotFound";
    case ThemesErrorKind::Encode:
      return "Encode";
    case ThemesErrorKind::Invalid:
      return "Invalid";
  }
  return "Io";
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
  if (e.kind == ThemesErrorKind::Invalid && e.invalid) {
    return kelo::command_error_json(to_string(e.kind), theme_validator::error::to_json_value(*e.invalid));
  }
  return kelo::command_error_json(to_string(e.kind));
}

}  // namespace kelo_core::plugins::themes
