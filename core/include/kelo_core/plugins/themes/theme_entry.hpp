// One custom theme of the theme map in `vault.themes`, keyed by theme name.
// Deleting a theme leaves a tombstone (`deleted_at` set, palette emptied) so
// the deletion travels through sync.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kelo_core::plugins::themes {

struct ThemeEntry {
  std::uint64_t version = 0;
  std::optional<std::uint64_t> deleted_at;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::map<std::string, std::string> palette;
  friend bool operator==(const ThemeEntry&, const ThemeEntry&) = default;
};

using ThemeMap = std::map<std::string, ThemeEntry>;

}  // namespace kelo_core::plugins::themes
