// The theme library's map, its sealed file and the store's read and
// read-modify-write, below the "themes" commands (kelo_core/themes.hpp).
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

// ---- the map --------------------------------------------------------------

// Live name: palette replaced, version + 1, created_at kept. New name:
// version 1. Tombstone: revived with version + 1 and created_at = now.
void apply_import(ThemeMap& map, const std::string& name, Palette palette, std::uint64_t now);
// A live entry becomes a tombstone (palette emptied, version + 1,
// deleted_at = now); an absent name or a tombstone is left alone.
void apply_delete(ThemeMap& map, const std::string& name, std::uint64_t now);

// The pairs of `palette` that pass the key, value, reserved-prefix and
// ornament rules, untouched and in key order.
Palette filter_palette(const Palette& palette);

// Live entries in name order, palettes filtered.
std::vector<ThemeListEntry> live_entries(const ThemeMap& map);
// The filtered palette of a live name; NotFound for an absent name or a
// tombstone; with the gate on, Invalid when it fails the contrast check.
kelo::Result<Palette, ThemesError> live_palette_gated(const ThemeMap& map, const std::string& name, bool gate);
kelo::Result<Palette, ThemesError> live_palette(const ThemeMap& map, const std::string& name);

// Sealed "KLT5" (v0.2) or "KLT1" (v0.1); Encode when it cannot be written
// or is over the 4 MiB plaintext cap.
kelo::Result<std::vector<std::uint8_t>, ThemesError> encode_themes_map(
    protocol::aead::AadVersion version, std::span<const std::uint8_t, 32> key,
    const protocol::types::AccountNumberHash& vault_id, const ThemeMap& map);
// The map; empty when the plaintext is not the map's JSON form.
ThemeMap deserialize_themes_map(std::span<const std::uint8_t> plaintext);
// The map; empty when there are no bytes or they do not open or read.
ThemeMap decode_themes_map_or_empty(std::span<const std::uint8_t, 32> key,
                                    const protocol::types::AccountNumberHash& vault_id,
                                    const std::optional<std::vector<std::uint8_t>>& sealed);

// ---- the store --------------------------------------------------------------

struct MetaRead {
  protocol::aead::AadVersion version = protocol::aead::AadVersion::V0_2;
  protocol::types::AccountNumberHash account_number_hash{};
};
// The generation and account-number hash of `vault.meta`; Io or
// InvalidVaultMeta.
kelo::Result<MetaRead, ThemesError> read_account_number_hash(const kelo_format::VaultIo& io,
                                                             const std::filesystem::path& meta_path);

// What `vault.themes` holds, told apart for writers that must not replace a
// library they cannot read (the changes here and the sync cycle's themes
// phase): no file, a map, copies none of which opens, or a copy that opens
// but does not read.
enum class ThemesFileState : std::uint8_t { Absent, Readable, Undecryptable, Unparseable };
struct ThemesFile {
  ThemesFileState state = ThemesFileState::Absent;
  ThemeMap map;  // Readable only
};
// Sweeps stale copies when the newest one opened; logs nothing.
kelo::Result<ThemesFile, kelo_format::IoFailureKind> read_themes_file(
    const kelo_format::VaultIo& io, const std::filesystem::path& root, std::span<const std::uint8_t, 32> key,
    const protocol::types::AccountNumberHash& account_number_hash);

// The map for display: a copy that opens but does not read gives the empty
// map; no copy opening gives StoreUnreadable (WARN "themes_undecryptable").
kelo::Result<ThemeMap, ThemesError> read_themes_map_in_dir(const kelo_format::VaultIo& io,
                                                           const std::filesystem::path& root,
                                                           std::span<const std::uint8_t, 32> key,
                                                           const protocol::types::AccountNumberHash& account_number_hash);
// The unlocked vault's map in `root`; SlotNotUnlocked before any file is
// read.
kelo::Result<ThemeMap, ThemesError> read_themes_map_with_dir(VaultRuntimeState& state, const kelo_format::VaultIo& io,
                                                             const std::filesystem::path& root);
// Seals and atomically replaces `vault.themes` (0600); an empty map removes
// the file instead (a failed removal counts as success).
kelo::Result<void, ThemesError> write_themes_map_in_dir(const kelo_format::VaultIo& io,
                                                        const std::filesystem::path& root,
                                                        protocol::aead::AadVersion version,
                                                        std::span<const std::uint8_t, 32> key,
                                                        const protocol::types::AccountNumberHash& account_number_hash,
                                                        const ThemeMap& map);

using ThemesMutation = std::function<void(ThemeMap&)>;
// The serialised read-modify-write: always rewrites the file and bumps the
// local-change counter on success. Refuses (SlotNotUnlocked, WARN reason
// "vault_target_mismatch") when `root` is not the vault whose slot it holds.
kelo::Result<void, ThemesError> mutate_themes_with_dir(VaultRuntimeState& state, const kelo_format::VaultIo& io,
                                                       const std::filesystem::path& root, VaultLifecycleHooks& hooks,
                                                       const ThemesMutation& mutation);

// The two changes on a resolved vault directory, at the time `now`.
kelo::Result<void, ThemesError> themes_import_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                       const std::string& name, Palette palette, std::uint64_t now);
kelo::Result<void, ThemesError> themes_delete_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                       const std::string& name, std::uint64_t now);

}  // namespace kelo_core::plugins::themes::commands
