// The vaults of this device: which directories under "vaults" count as
// vaults, the registry.json that remembers when each was last unlocked
// (plain JSON, only ids and times, always derived from what is on disk and
// rebuilt when missing, damaged or out of date), minting an unused vault id,
// and the start-up sweep of file-free leftover vault directories.
//
// All functions block; callers run them on the blocking pool. No lock guards
// registry.json: concurrent writers interleave and the last one wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/vault_id.hpp"

namespace kelo_core::vault_registry {

struct DiscoveredVault {
  std::filesystem::path path;
  VaultId id;
  // The directory holds a vault: "vault.meta" in it is a regular file.
  bool has_meta = false;
  friend bool operator==(const DiscoveredVault&, const DiscoveredVault&) = default;
};

struct RegistryEntry {
  // Unix milliseconds of the last successful unlock on this device.
  std::optional<std::uint64_t> last_unlock;
  VaultId id;
  friend bool operator==(const RegistryEntry&, const RegistryEntry&) = default;
};

struct VaultRegistry {
  std::vector<RegistryEntry> entries;  // in discovery order
  std::optional<std::uint64_t> last_unlock_ms(const VaultId& id) const;
  friend bool operator==(const VaultRegistry&, const VaultRegistry&) = default;
};

// The vault-named directories (links followed) under "vaults", by id bytes
// ascending. Empty when "vaults" cannot be listed.
std::vector<DiscoveredVault> discover_vaults(const std::filesystem::path& data_dir);

VaultRegistry load_or_rebuild_registry(const std::filesystem::path& data_dir);
// Keeps the stored last_unlock of each discovered vault; rewrites the file
// (ignoring a write failure) unless it already says exactly that.
VaultRegistry load_or_rebuild_registry_with(const std::filesystem::path& data_dir,
                                            const std::vector<DiscoveredVault>& discovered);
// Records a successful unlock; nothing is written for an id without a vault
// directory, and a write failure is ignored.
void record_unlock(const std::filesystem::path& data_dir, const VaultId& id,
                   std::uint64_t now_ms);
// Creates "vaults" (and missing parents) 0700 when missing, sets it to 0700
// when it exists, and writes registry.json in place with mode 0600 (compact
// JSON, keys in byte order); a link in the file's place is refused.
kelo::Result<void, std::error_code> write_registry_file(
    const std::filesystem::path& data_dir, const std::vector<RegistryEntry>& entries);
// The JSON text written by write_registry_file.
std::string registry_json_text(const std::vector<RegistryEntry>& entries);

// A fresh id whose directory under "vaults" does not exist yet.
VaultId mint_unique_vault_id(const std::filesystem::path& data_dir);

// Removes every vault-named directory under "vaults" that holds no file at
// any depth. Never touches other entries or the legacy "vault" directory; a
// vault-named link stays, and so does everything it points at.
void sweep_empty_vault_dirs(const std::filesystem::path& data_dir);
// True as soon as anything under `dir` might be a file (unlistable
// directories and unreadable entries included). Links are never followed, so
// a `dir` that is itself a link counts as holding a file.
bool tree_has_any_file(const std::filesystem::path& dir);
// Removes empty directories bottom-up; never removes a file, never crosses a
// link (a `dir` that is a link is left alone); ignores errors.
void prune_empty_tree(const std::filesystem::path& dir);

}  // namespace kelo_core::vault_registry
