// The post-unlock pipeline: once a vault's keys sit in an Unlocked slot,
// everything else that belongs to it is repaired and brought into memory
// before the activation answers: the registry stamp, the removal of a
// quick-unlock credential an earlier process sealed, the journal
// recoveries, stray attachment blobs, the vault's own preferences (screen
// capture, auto-lock, label, icon, clipper pairing), the desktop's per-vault
// states, the account membership and person binding stamped into
// vault.meta, the person session restored from the vault's carrier, the
// rotation outbox, this device's identity and binding, and a warning about
// a binding row of this device whose signing key is missing.
//
// Every step is best effort: it logs what its table says, if anything, and
// the next step runs. Steps that ask for the active vault take the answer
// at that moment, so a vault locked meanwhile ends them early.
//
// The stamps rewrite vault.meta only when, under the vault.meta writer
// lock, the file is still byte for byte what they computed from; they run
// only while the authentication permit is free (held across both).
//
// The person-vault carrier (sync/person_vault_carrier.hpp) is read only
// while no person is signed in and the person has not locked the session.
//
// Log events: WARN under kelo_core::plugins::vault_unlock::commands.
//
// Thread safety: run on the activating task; nothing is spawned and no step
// runs beside another.
#pragma once

#include <filesystem>
#include <optional>

#include "kelo_core/vault_open.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core {
class HostCtx;
class VaultLifecycleHooks;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::vault_unlock {

void run_post_unlock_pipeline(const HostCtx& host, VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                              const kelo_format::VaultIo& io, const PipelineServices& services);

// Step 12 alone: restores the person session from the active vault's
// carrier when none is installed and the person has not locked it.
void restore_person_session_from_carrier(const HostCtx& host, VaultRuntimeState& state,
                                         const kelo_format::VaultIo& io, const PipelineServices& services);

}  // namespace kelo_core::plugins::vault_unlock
