// The person session's commands: the unlock that turns the recovery phrase
// into the person's key pair and signs the person in, and the lock that
// signs the person out, with `forget` also removing what this device keeps
// of the identity; and the step that copies the person's device identity
// into a vault's sync-state.json.
//
// Every install is conditional on the session generation read before the
// slow work (key derivations, file I/O), so a lock or another unlock that
// finishes meanwhile wins; a clear after a failure is conditional on the
// generation the install produced, so it never removes a newer session.
//
// Forgetting is not a scrub of the disk: the sealed pair is replaced by
// zero bytes through a rename, the old blocks stay until reused (sealed
// under the phrase). What it says is "forgotten on this device".
//
// Log: the one WARN of a PIN-sealed device key file that stays after a
// forget. Locks: the session's own, each a short section; the sync-state
// write lock inside update_sync_state; no authentication permit.
//
// Thread safety: the commands run their work on the blocking pool; the
// other functions call VaultIo inline and belong there.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kelo_core/plugins/account/person_identity.hpp"
#include "kelo/result.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/sync_people.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::sync::person_account {

// What the commands borrow; a null member's step is skipped.
struct PersonSessionServices {
  // The device-binding claim after an unlock.
  vault_unlock::AccountServices* account = nullptr;
  // Where a forget deletes this device's signing key.
  const device_binding::DeviceKeyStore* key_store = nullptr;
  account::PersonIdentityCost cost{};
};

// BadRequest: a blank phrase, a stored pair the phrase does not open, a
// failed derivation or seal. Transport: identity-file I/O, no randomness, a
// transition that does not sign, an unreadable pending transition, a
// generation that moved before the install, a failed refresh of
// person-auth.json (the session is then cleared). Nothing else fails it.
kelo::Result<PersonUnlockView, SyncDeviceError> unlock_person_session(const CommandEnv& env,
                                                                      const PersonSessionServices& services,
                                                                      std::string_view phrase);

// Clears the session; without `forget` also raises the locked flag (the
// carrier restore then skips until any install), with it runs
// forget_person_from_host.
kelo::Result<void, SyncDeviceError> lock_person_session(const CommandEnv& env, const PersonSessionServices& services,
                                                        bool forget);

// The person's profile in the active vault (else the current vault root):
// its id from the person id and the vault id of that vault.meta, its key
// from the phrase under that file's KDF parameters; none on any failure.
std::optional<PersonProfile> derive_person_profile_key(const HostCtx& host, const kelo_format::VaultIo& io,
                                                       const VaultRuntimeState& state,
                                                       std::string_view normalized_phrase);

// Rewrites the person id and the three public keys of an existing
// person-auth.json (always, even when equal); nothing without the file.
// Transport when the path, the read or the write fails.
kelo::Result<void, SyncDeviceError> refresh_person_auth_public_material(const HostCtx& host,
                                                                        const kelo_format::VaultIo& io,
                                                                        const Id16& person_id,
                                                                        const PersonKeyPair& pair);

// In this order, stopping at the first failure: the carrier directory
// (Internal), the sealed pair and the pending transition, person-auth.json
// (BadRequest); then the device signing key, the PIN-sealed device key
// files (a failure only logged) and the identity marker (not examined).
kelo::Result<void, SyncDeviceError> forget_person_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                                            const device_binding::DeviceKeyStore* key_store);

// Copies the device id of person-auth.json into the vault's sync-state.json
// when the state has none (an existing one is never replaced), and the
// identity code of its person id and public keys when it differs; one
// change under the sync-state write lock. True when the state holds them
// afterwards; false without a readable record, a device id of 32 hex
// digits, a readable state, or when the write fails.
bool adopt_person_device_identity_best_effort(const HostCtx& host, const kelo_format::VaultIo& io,
                                              const std::filesystem::path& root);

}  // namespace kelo_core::plugins::sync::person_account
