// The theme map's own operations: import and delete with tombstones, the
// live views with their palette filter, sealing and unsealing.
#include "kelo_core/themes.hpp"

#include "kelo/zeroizing.hpp"
#include "protocol/records/themes_blob.hpp"
#include "theme_validator/contrast.hpp"
#include "theme_validator/ornament.hpp"
#include "theme_validator/value.hpp"
#include "plugins/themes/library.hpp"

namespace kelo_core::plugins::themes::commands {

// Never destroyed, so a thread still writing while the process exits cannot meet a dead mutex.
// mutate_themes_with_dir holds it across its whole read, change and write.
std::mutex& write_mutex() {
  static auto* mutex = new std::mutex();  // lives for the process
  return *mutex;
}

void apply_import(ThemeMap& map, const std::string& name, Palette palette, std::uint64_t now) {
  // Built from scratch, so nothing of an older entry, such as a tombstone's deleted_at, carries
  // over unless it is copied below. With now = 500, a live entry at version 3 created at 100
  // becomes version 4, created 100, updated 500; a tombstone at version 4 becomes version 5,
  // created 500.
  ThemeEntry next;
  next.palette = std::move(palette);
  next.updated_at = now;
  next.created_at = now;
  next.version = 1;
  if (auto it = map.find(name); it != map.end()) {
    next.version = it->second.version + 1;
    if (it->second.is_live()) next.created_at = it->second.created_at;
  }
  map.insert_or_assign(name, std::move(next));
}

void apply_delete(ThemeMap& map, const std::string& name, std::uint64_t now) {
  auto it = map.find(name);
  // Repeating a delete therefore neither moves deleted_at nor raises the version again.
  if (it == map.end() || !it->second.is_live()) return;
  it->second.deleted_at = now;
  it->second.palette.clear();
  it->second.version += 1;
}

Palette filter_palette(const Palette& palette) {
  Palette kept;
  for (const auto& [key, value] : palette) {
    if (theme_validator::schema::is_allowed_key(key) && theme_validator::value::is_allowed_value(value) &&
        !theme_validator::schema::is_reserved_key(key) && theme_validator::ornament::is_known(key, value)) {
      // The source is walked in key order, so the end is the right hint for each insertion.
      kept.emplace_hint(kept.end(), key, value);
    }
  }
  return kept;
}

std::vector<ThemeListEntry> live_entries(const ThemeMap& map) {
  std::vector<ThemeListEntry> rows;
  for (const auto& [name, entry] : map) {
    // The filter works on a copy: pairs that break the rules are hidden from the caller but stay
    // in the stored entry.
    if (entry.is_live()) rows.push_back({name, filter_palette(entry.palette)});
  }
  return rows;
}

kelo::Result<Palette, ThemesError> live_palette_gated(const ThemeMap& map, const std::string& name, bool gate) {
  auto it = map.find(name);
  if (it == map.end() || !it->second.is_live()) return kelo::err(ThemesError(ThemesErrorKind::NotFound));
  // The contrast check below judges the filtered palette, the same one the caller receives.
  Palette palette = filter_palette(it->second.palette);
  if (gate) {
    if (auto checked = theme_validator::contrast::check_contrast(palette); !checked) {
      return kelo::err(ThemesError::invalid_theme(checked.error()));
    }
  }
  return palette;
}

kelo::Result<Palette, ThemesError> live_palette(const ThemeMap& map, const std::string& name) {
  return live_palette_gated(map, name, true);
}

kelo::Result<std::vector<std::uint8_t>, ThemesError> encode_themes_map(
    protocol::aead::AadVersion version, std::span<const std::uint8_t, 32> key,
    const protocol::types::AccountNumberHash& vault_id, const ThemeMap& map) {
  auto text = serialize_themes_map(map);
  if (!text) return kelo::err(ThemesError(ThemesErrorKind::Encode));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  auto sealed = protocol::themes_blob::encode_themes_blob_versioned(version, key, vault_id, bytes);
  // Wiped before the result is checked, so the text is cleared whether or not sealing worked. The
  // span above points into it and must not be used after this.
  kelo::wipe_string(*text);
  if (!sealed) return kelo::err(ThemesError(ThemesErrorKind::Encode));
  return std::move(*sealed);
}

ThemeMap deserialize_themes_map(std::span<const std::uint8_t> plaintext) {
  auto map = parse_themes_map(plaintext);
  return map ? std::move(*map) : ThemeMap{};
}

// An empty result does not say whether the bytes were missing, failed to open or failed to parse.
// Code that writes the map back needs the states of read_themes_file instead, or it could replace
// a library it merely failed to read.
ThemeMap decode_themes_map_or_empty(std::span<const std::uint8_t, 32> key,
                                    const protocol::types::AccountNumberHash& vault_id,
                                    const std::optional<std::vector<std::uint8_t>>& sealed) {
  if (!sealed) return {};
  // The plaintext is a wiping buffer, cleared when it goes.
  auto plaintext = protocol::themes_blob::decode_themes_blob(key, vault_id, *sealed);
  if (!plaintext) return {};
  return deserialize_themes_map(std::span<const std::uint8_t>(plaintext->data(), plaintext->size()));
}

}  // namespace kelo_core::plugins::themes::commands
