// The theme library's map operations, its sealed file and the store's read
// and read-modify-write, below the "themes" commands (kelo_core/themes.hpp).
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
#include "kelo_core/plugins/themes/library.hpp"

namespace kelo_core::plugins::themes::commands {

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
