#include "kelo_core/plugins/agent/setting.hpp"

#include <array>

namespace kelo_core::plugins::agent::setting {

namespace {

constexpr std::string_view kLocations[] = {"root", "current", "specific"};
constexpr std::string_view kDateFormats[] = {"system", "iso", "dmy", "mdy", "dmmmy"};
constexpr std::string_view kTimeFormats[] = {"system", "24h", "12h"};

using K = SettingKind;
constexpr std::array<SettingIntent, 12> kIntents{{
    {K::Folder, {}, {}, "editor.daily-notes-folder"},
    {K::Folder, {}, {}, "editor.weekly-notes-folder"},
    {K::Folder, {}, {}, "editor.monthly-notes-folder"},
    {K::Template, {}, {}, "editor.daily-notes-template"},
    {K::Template, {}, {}, "editor.weekly-notes-template"},
    {K::Template, {}, {}, "editor.monthly-notes-template"},
    {K::DatePattern, {}, {}, "editor.daily-notes-date-format"},
    {K::DatePattern, {}, {}, "editor.weekly-notes-date-format"},
    {K::DatePattern, {}, {}, "editor.monthly-notes-date-format"},
    {K::LocationChoice, kLocations, "specific", "files.new-note-location"},
    {K::Choice, kDateFormats, {}, "editor.date-format"},
    {K::Choice, kTimeFormats, {}, "editor.time-format"},
}};

}  // namespace

std::span<const SettingIntent> intents() noexcept { return kIntents; }

const SettingIntent* intent(std::string_view id) noexcept {
  for (const auto& i : kIntents)
    if (i.id == id) return &i;
  return nullptr;
}

}  // namespace kelo_core::plugins::agent::setting
