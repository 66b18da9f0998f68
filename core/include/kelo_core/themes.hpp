// The front door of the core's "themes" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_format/vault_io.hpp"
#include "theme_validator/error.hpp"

// ThemesError, the error of the theme library and its commands. It reaches
// the web UI as {"kind": variant}, with "detail" for Io (the bare
// IoFailureKind name, like every store error) and for Invalid (the
// validator's ThemeError object).
//
// Thread safety: plain values.

namespace kelo_core::plugins::themes {

// Declaration order is part of the contract.
// The values are the list order, from 0.
#define KELO_THEMES_ERROR_KINDS(X) \
  X(SlotNotUnlocked)               \
  X(Io)                            \
  X(InvalidVaultMeta)              \
  X(StoreUnreadable)               \
  X(NotFound)                      \
  X(Encode)                        \
  X(Invalid)
enum class ThemesErrorKind : std::uint8_t { KELO_THEMES_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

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

// One row of the theme list the web UI shows.

namespace kelo_core::plugins::themes {

// One row of the theme list: a live theme and its filtered palette.
struct ThemeListEntry {
  std::string name;
  std::map<std::string, std::string> palette;
  friend bool operator==(const ThemeListEntry&, const ThemeListEntry&) = default;
};

}  // namespace kelo_core::plugins::themes

// The custom theme library of a vault: import and delete with tombstones,
// the live views handed to the web UI, sealing the map into `vault.themes`,
// the store's read and read-modify-write, and the five "themes" commands.
//
// Every palette handed to the web UI passes the live palette filter: a pair
// that breaks the key syntax, the value grammar, the reserved prefix or the
// ornament words is left out, whoever stored it (an import here, or the sync
// merge of another device's library).
//
// A `vault.themes` that this device cannot use is never replaced: one whose
// copies do not open, and one that opens but whose content does not read
// (a newer version's form), both refuse every change with StoreUnreadable.
// Display reads show the latter as an empty library.
//
// Lock order of a change: the unlocked vault's slot read guard, a shared
// singleton quiesce permit, write_mutex() (a single-file lock, last);
// released in reverse. Readers take none of them.
//
// Thread safety: every function may be called from any worker.

namespace kelo_core::plugins::themes::commands {

inline constexpr std::string_view kLogTarget = "kelo_core::plugins::themes::commands";

using Palette = std::map<std::string, std::string>;

// ---- the commands -------------------------------------------------------------

kelo::Result<std::vector<ThemeListEntry>, ThemesError> themes_list_from_host(const CommandEnv& env);
kelo::Result<Palette, ThemesError> themes_read_from_host(const CommandEnv& env, const std::string& name);
kelo::Result<Palette, ThemesError> themes_export(const CommandEnv& env, const std::string& name);

// Validates the palette text first (Invalid even on a locked vault), takes
// the time, then changes the library; logs "themes_written" op "import".
kelo::Result<void, ThemesError> themes_import_from_host(const CommandEnv& env, const std::string& name,
                                                        std::string_view palette_json);
kelo::Result<void, ThemesError> themes_delete_from_host(const CommandEnv& env, const std::string& name);

// JSON of the answers: [{"name", "palette"}], and a palette object.
std::string theme_list_json(const std::vector<ThemeListEntry>& rows);
std::string palette_json(const Palette& palette);

}  // namespace kelo_core::plugins::themes::commands
