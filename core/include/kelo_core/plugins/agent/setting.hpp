// The settings the agent may propose to change: one constant record per
// setting id, saying what kind of value it takes. Pure.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kelo_core::plugins::agent::setting {

enum class SettingKind : std::uint8_t { Folder = 0, DatePattern = 1, Choice = 2, LocationChoice = 3, Template = 4 };

struct SettingIntent {
  SettingKind kind;
  std::span<const std::string_view> choices;  // the two choice kinds only
  std::string_view folder_value;              // LocationChoice: the choice that needs a folder
  std::string_view id;
};

// The twelve, in their fixed order.
std::span<const SettingIntent> intents() noexcept;
const SettingIntent* intent(std::string_view id) noexcept;

}  // namespace kelo_core::plugins::agent::setting
