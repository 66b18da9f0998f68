/*
 * Maps each theme choice to a lowercase name and back: an unlisted enum value reads as "light",
 * while an unknown, empty or differently cased name gives nullopt.
 */
#include "protocol/prefs/theme.hpp"

namespace protocol::prefs {

std::string_view theme_name(ThemeChoice t) noexcept {
  switch (t) {
    case ThemeChoice::Light: return "light";
    case ThemeChoice::Dark: return "dark";
    case ThemeChoice::Amoled: return "amoled";
  }
  return "light";
}

std::optional<ThemeChoice> theme_from_name(std::string_view name) noexcept {
  if (name == "light") return ThemeChoice::Light;
  if (name == "dark") return ThemeChoice::Dark;
  if (name == "amoled") return ThemeChoice::Amoled;
  return std::nullopt;
}

}  // namespace protocol::prefs
