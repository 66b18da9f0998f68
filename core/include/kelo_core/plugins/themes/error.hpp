// ThemesError, the error of the theme library and its commands. It reaches
// the web UI as {"kind": variant}, with "detail" for Io (the bare
// IoFailureKind name, like every store error) and for Invalid (the
// validator's ThemeError object).
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo_format/vault_io.hpp"
#include "theme_validator/error.hpp"

namespace kelo_core::plugins::themes {

// Declaration order is part of the contract.
enum class ThemesErrorKind : std::uint8_t {
  SlotNotUnlocked = 0,
  Io = 1,
  InvalidVaultMeta = 2,
  StoreUnreadable = 3,
  NotFound = 4,
  Encode = 5,
  Invalid = 6,
};

std::string_view to_string(ThemesErrorKind kind) noexcept;

struct ThemesError {
  ThemesErrorKind kind = ThemesErrorKind::SlotNotUnlocked;
  // Meaningful only for Io.
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;
  // Set only for Invalid.
  std::optional<theme_validator::ThemeError> invalid;

  ThemesError() = default;
  ThemesError(ThemesErrorKind k) noexcept : kind(k) {}  // NOLINT: implicit on purpose
  static ThemesError io_error(kelo_format::IoFailureKind k) noexcept;
  static ThemesError invalid_theme(theme_validator::ThemeError e);
  friend bool operator==(const ThemesError&, const ThemesError&) = default;
};

nlohmann::json to_json_value(const ThemesError& e);

}  // namespace kelo_core::plugins::themes
