// The built-in colour theme of a vault.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace protocol::prefs {

// The three built-in themes, in this order.
enum class ThemeChoice : std::uint8_t { Light, Dark, Amoled };

// "light", "dark", "amoled".
std::string_view theme_name(ThemeChoice t) noexcept;
std::optional<ThemeChoice> theme_from_name(std::string_view name) noexcept;

}  // namespace protocol::prefs
