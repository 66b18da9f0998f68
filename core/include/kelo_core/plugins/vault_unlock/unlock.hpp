// Unlock: from a password or a person phrase to the active vault of the
// session. `unlock_with_credential` is the core sequence: slot check, the
// authentication permit (tried, never waited for), the migration resume, the
// journal recoveries, the newest readable vault.meta, a staged newer meta,
// the key derivation on the blocking pool, the live edits of a vault it
// displaces written, the Unlocked slot.
// `unlock_from_host_credential` adds what the desktop does around it: the
// vault chosen by id text, closing import sources, tearing down the previous
// vault's states, and the post-unlock pipeline. `unlock` and
// `unlock_with_person_phrase` are the two commands of the "vault-unlock"
// plugin.
//
// A failure installs nothing and changes no slot; files repaired before it
// (migration resume, journal recovery, a discarded staged meta) stay. The
// permit is released and the credential wiped on every path. An install
// refused because the session was locked while the keys were being derived
// fails with UnlockInProgress: the user's lock wins.
//
// After a person-phrase unlock the session holds the person who proved the
// phrase: the identity is installed together with the slot, unless another
// person session change happened meanwhile.
//
// Thread safety: run on a worker; the derivations go to the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kelo/runtime/runtime.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/vault_unlock/key_derivation.hpp"
#include "kelo_core/plugins/vault_unlock/neighbours.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core {
class HostCtx;
class VaultLifecycleHooks;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::vault_unlock {

// What one unlock runs with, all borrowed.
struct UnlockEnv {
  kelo::runtime::Runtime& runtime;
  VaultRuntimeState& state;
  const HostCtx& host;
  const kelo_format::VaultIo& io;
  VaultLifecycleHooks& hooks;
  VaultMetaLifecycle& lifecycle;
  // The person-phrase cost; lowered only by tests.
  protocol::types::KdfParams person_kdf = protocol::types::PERSON_KDF_PARAMS;
};

// What interrupted multi-file writes left in a vault nobody has open,
// finished before its vault.meta is read: the owner-to-group migration
// (under the vault.meta writer lock; its failure is returned, and the
// vault.meta on disk is then not the one to read), then the multi-note
// transaction and the group-key rotation (their failures are logged and
// keep their journals). Run holding the authentication permit, by the
// unlock and by the recovery with the phrase.
kelo::Result<void, MigrationRecoveryFailure> finish_pending_journals(const kelo_format::VaultIo& io,
                                                                     VaultMetaLifecycle& lifecycle,
                                                                     const std::filesystem::path& root);

UnlockResult<void> unlock_with_credential(const UnlockEnv& env, const std::filesystem::path& meta_path,
                                          std::optional<VaultId> id, UnlockCredential credential);

UnlockResult<void> unlock_from_host_credential(const UnlockEnv& env, const PipelineServices& services,
                                               std::optional<std::string_view> vault_id_text,
                                               UnlockCredential credential);

// The commands: "vaultId" (optional; malformed text counts as absent) and
// the password, or the phrase, which is normalised first. Both wipe what
// they were given.
UnlockResult<void> unlock(const UnlockEnv& env, const PipelineServices& services,
                          std::optional<std::string_view> vault_id, kelo::SecretString password);
UnlockResult<void> unlock_with_person_phrase(const UnlockEnv& env, const PipelineServices& services,
                                             std::optional<std::string_view> vault_id,
                                             kelo::SecretString phrase);

}  // namespace kelo_core::plugins::vault_unlock
