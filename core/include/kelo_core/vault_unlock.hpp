// The front door of the core's "vault_unlock" feature: the unlock commands with this build's services,
// which reach the sync rooms, and the commands of other features that open a vault with them. Opening a
// vault itself, and the types these commands name, sit in the "vault_open" door below.
#pragma once

#include <optional>
#include <string>

#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_people.hpp"
#include "kelo_core/vault_open.hpp"

namespace kelo_core::plugins::vault_unlock {

// The commands: "vaultId" (optional; malformed text counts as absent) and
// the password, or the phrase, which is normalised first. Both wipe what
// they were given.
struct UnlockRequest {
  std::optional<std::string> vault_id;
  kelo::SecretString credential;
  // None: this build's.
  const UnlockNeighbours* neighbours = nullptr;
};

UnlockResult<void> unlock(const CommandEnv& env, UnlockRequest req);
UnlockResult<void> unlock_with_person_phrase(const CommandEnv& env, UnlockRequest req);

}  // namespace kelo_core::plugins::vault_unlock

// The sync commands that open a vault or claim a binding with this build's
// unlock neighbours; the rooms do the work with the neighbours they are given.
namespace kelo_core::plugins::sync::join {

// Mints the new vault's id under the app data directory (Internal without
// one) and joins with this build's unlock neighbours.
kelo::Result<JoinResult, SyncDeviceError> sync_join_account(const CommandEnv& env, JoinRequest request);

}  // namespace kelo_core::plugins::sync::join

namespace kelo_core::plugins::sync::person_account {

// BadRequest, Transport or Internal (the blocking task failed).
kelo::Result<PersonUnlockView, SyncDeviceError> sync_person_unlock(const CommandEnv& env,
                                                                   const kelo::SecretString& phrase);
kelo::Result<PersonSetupView, SyncDeviceError> sync_person_register(const CommandEnv& env,
                                                                    const kelo::SecretString& phrase);
kelo::Result<PersonJoinView, SyncDeviceError> sync_person_join_device(const CommandEnv& env,
                                                                      const PersonJoinRequest& request);
kelo::Result<AcceptedInviteView, SyncDeviceError> sync_person_accept_invite(const CommandEnv& env,
                                                                           const AcceptInviteRequest& request);
kelo::Result<AcceptedInviteView, SyncDeviceError> sync_member_join_vault(const CommandEnv& env,
                                                                        const JoinMemberVaultRequest& request);
kelo::Result<void, SyncDeviceError> sync_person_unlock_member_vault_with_pin(const CommandEnv& env,
                                                                             std::string_view vault_id_hex,
                                                                             kelo::SecretString pin);
kelo::Result<void, SyncDeviceError> sync_person_unlock_member_vault_with_password(const CommandEnv& env,
                                                                                  std::string_view vault_id_hex,
                                                                                  kelo::SecretString password);

}  // namespace kelo_core::plugins::sync::person_account
