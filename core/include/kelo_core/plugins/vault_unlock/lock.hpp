// Locking ends the vault session of this process: the open vault's keys are
// wiped, the person session is cleared, every per-vault state of the desktop
// is torn down through the lifecycle hooks and the windows return to
// screen-capture protection. Also the closing of import sources, which runs
// inside the teardown and after every successful unlock.
//
// The lock never fails and does not take the authentication permit; it
// raises the state's lock generation so that a credential operation still in
// flight cannot install its vault afterwards.
//
// Thread safety: may be called from any worker; two locks at once are
// harmless (the later one finds nothing open).
#pragma once

#include <filesystem>
#include <optional>

#include "kelo_core/vault_id.hpp"

namespace kelo_core {
struct VaultRuntimeState;
class VaultLifecycleHooks;
}  // namespace kelo_core

namespace kelo_core::plugins::vault_unlock {

// Persists the search index (hook, keys still present), drops the active (or
// else the smallest Recovering) slot with its keys, evicts its cached label
// and icon, clears the person session and the pending admission, runs the
// teardown hook, then turns screen-capture protection on ("lock_reset").
// An ImportSource slot is left to the teardown's close_all.
void lock_from_host(VaultRuntimeState& state, VaultLifecycleHooks& hooks);

// The per-feature teardowns of a vault that stops being active, in their
// fixed order: live sessions, search index, spell, staged descriptor, PDF
// export, agent, detached windows, the sync device session key, vault
// indices, attachment references, active recordings. Shared by the lock's
// teardown and the vault switch of an unlock.
void teardown_vault_features(VaultLifecycleHooks& hooks);

// Before another vault's slot displaces the active one (unlock, recovery):
// the active vault's live sessions are written while its keys are still in
// the slot, as the lock does first; the switch's teardown then ends them.
// Nothing when no vault, or `target` itself, is active.
void flush_before_switch(VaultRuntimeState& state, VaultLifecycleHooks& hooks, const VaultId& target);

// After a vault became the active one (unlock, recovery): closes the import
// sources and, when `prior` was another vault, tears its features down and
// evicts its cached label and icon.
void finish_vault_switch(VaultRuntimeState& state, VaultLifecycleHooks& hooks, const std::optional<VaultId>& prior,
                         const VaultId& target);

}  // namespace kelo_core::plugins::vault_unlock

namespace kelo_core::plugins::vault_unlock::import_source {

// Removes every ImportSource slot (keys wiped after the slot map is
// released) and removes the extracted-backup directory of each that has one.
void close_all(VaultRuntimeState& state);

// When the root's parent directory is named "import-staging" (an extracted
// backup), removes the root recursively without following links; failures
// are ignored. Otherwise nothing. Blocking.
void remove_staging_for(const std::filesystem::path& root);

}  // namespace kelo_core::plugins::vault_unlock::import_source
