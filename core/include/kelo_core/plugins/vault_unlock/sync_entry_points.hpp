// The sync commands that open a vault with this build's unlock services,
// apart from the unlock door so that what includes the unlock commands does
// not read the sync rooms' doors too.
#pragma once

#include <string_view>

#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_people.hpp"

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
