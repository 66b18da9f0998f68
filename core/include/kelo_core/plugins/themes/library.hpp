// The theme library's map, its JSON form, its sealing and the lock of its
// file: what the sync cycle merges the library's file with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/themes.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "protocol/crypto/types.hpp"

// One custom theme of the theme map in `vault.themes`, keyed by theme name,
// and the map's JSON form (the plaintext inside the sealed file). Deleting a
// theme leaves a tombstone (`deleted_at` set, palette emptied) so the
// deletion travels through sync; no operation removes a name.
//
// Thread safety: plain values and pure functions.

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

namespace kelo_core::plugins::themes::commands {

// The process-wide lock of every read-modify-write of `vault.themes`: the
// import and delete commands and the sync cycle's themes phase. A
// single-file lock: taken after the slot map and the quiesce lock.
std::mutex& write_mutex();

// Sealed "KLT5" (v0.2) or "KLT1" (v0.1); Encode when it cannot be written
// or is over the 4 MiB plaintext cap.
kelo::Result<std::vector<std::uint8_t>, ThemesError> encode_themes_map(
    protocol::aead::AadVersion version, std::span<const std::uint8_t, 32> key,
    const protocol::types::AccountNumberHash& vault_id, const ThemeMap& map);

}  // namespace kelo_core::plugins::themes::commands
