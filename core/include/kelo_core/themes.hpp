// The front door of the core's "themes" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "protocol/crypto/types.hpp"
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

// ---- the commands -------------------------------------------------------------

kelo::Result<std::vector<ThemeListEntry>, ThemesError> themes_list_from_host(const CommandEnv& env);
kelo::Result<Palette, ThemesError> themes_read_from_host(const CommandEnv& env, const std::string& name);
kelo::Result<Palette, ThemesError> themes_export(const CommandEnv& env, const std::string& name);

// Validates the palette text first (Invalid even on a locked vault), takes
// the time, then changes the library; logs "themes_written" op "import".
kelo::Result<void, ThemesError> themes_import_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                       const std::string& name, Palette palette, std::uint64_t now);
kelo::Result<void, ThemesError> themes_import_from_host(const CommandEnv& env, const std::string& name,
                                                        std::string_view palette_json);
kelo::Result<void, ThemesError> themes_delete_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                       const std::string& name, std::uint64_t now);
kelo::Result<void, ThemesError> themes_delete_from_host(const CommandEnv& env, const std::string& name);

// JSON of the answers: [{"name", "palette"}], and a palette object.
std::string theme_list_json(const std::vector<ThemeListEntry>& rows);
std::string palette_json(const Palette& palette);

}  // namespace kelo_core::plugins::themes::commands
