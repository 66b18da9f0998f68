// One custom theme of the theme map in `vault.themes`, keyed by theme name,
// and the map's JSON form (the plaintext inside the sealed file). Deleting a
// theme leaves a tombstone (`deleted_at` set, palette emptied) so the
// deletion travels through sync; no operation removes a name.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace kelo_core::plugins::themes {

struct ThemeEntry {
  std::uint64_t version = 0;
  std::optional<std::uint64_t> deleted_at;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::map<std::string, std::string> palette;
  bool is_live() const noexcept { return !deleted_at; }
  friend bool operator==(const ThemeEntry&, const ThemeEntry&) = default;
};

using ThemeMap = std::map<std::string, ThemeEntry>;

// One row of the theme list: a live theme and its filtered palette.
struct ThemeListEntry {
  std::string name;
  std::map<std::string, std::string> palette;
  friend bool operator==(const ThemeListEntry&, const ThemeListEntry&) = default;
};

// Compact JSON: names ascending, each entry's members "created_at",
// "deleted_at" (when set), "palette", "updated_at", "version" (when not 0).
// None when a name or palette text is not UTF-8, which the reader refuses.
std::optional<std::string> serialize_themes_map(const ThemeMap& map);

// The map, or none when the text is not the map's JSON form: bad JSON,
// trailing text other than white space, a repeated member, a missing
// "created_at", "palette" or "updated_at", or a member of another type.
// "deleted_at" may be null; other members are ignored.
std::optional<ThemeMap> parse_themes_map(std::span<const std::uint8_t> plaintext);

}  // namespace kelo_core::plugins::themes
