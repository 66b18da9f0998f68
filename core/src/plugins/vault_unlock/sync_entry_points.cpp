/*
 * Runs each sync account or vault operation against neighbours built afresh from the command
 * environment. Each function constructs a CoreNeighbours on its own stack, passes the parts its
 * operation needs to the matching _with_neighbours function, and returns that result unchanged. No
 * state is kept here between calls, so results and errors are those of the function called.
 */
#include "kelo_core/plugins/vault_unlock/sync_entry_points.hpp"

#include "kelo_core/plugins/vault_unlock/core_neighbours.hpp"

namespace kelo_core::plugins::sync::join {

kelo::Result<JoinResult, SyncDeviceError> sync_join_account(const CommandEnv& env, JoinRequest request) {
  // Anything borrowed from core lasts only until this function returns, so the callee must be
  // finished with it by then. The same holds for the other functions here.
  vault_unlock::CoreNeighbours core(env);
  return sync_join_account_with_neighbours(env, core.unlock(), std::move(request));
}

}  // namespace kelo_core::plugins::sync::join

namespace kelo_core::plugins::sync::person_account {

kelo::Result<PersonUnlockView, SyncDeviceError> sync_person_unlock(const CommandEnv& env,
                                                                   const kelo::SecretString& phrase) {
  vault_unlock::CoreNeighbours core(env);
  // The account is passed by address and stays owned by core; a callee that stored the pointer
  // would be left with a dangling one.
  return sync_person_unlock_with_neighbours(env, &core.account, core.claims.key_store, phrase);
}

kelo::Result<PersonSetupView, SyncDeviceError> sync_person_register(const CommandEnv& env,
                                                                    const kelo::SecretString& phrase) {
  vault_unlock::CoreNeighbours core(env);
  return sync_person_register_with_neighbours(env, &core.account, phrase);
}

kelo::Result<PersonJoinView, SyncDeviceError> sync_person_join_device(const CommandEnv& env,
                                                                      const PersonJoinRequest& request) {
  vault_unlock::CoreNeighbours core(env);
  return sync_person_join_device_with_neighbours(env, &core.account, request);
}

kelo::Result<AcceptedInviteView, SyncDeviceError> sync_person_accept_invite(const CommandEnv& env,
                                                                           const AcceptInviteRequest& request) {
  vault_unlock::CoreNeighbours core(env);
  // Account and pipeline come from the same core, so both belong to the one environment the
  // command was given.
  return sync_person_accept_invite_with_neighbours(env, &core.account, core.pipeline(), request);
}

kelo::Result<AcceptedInviteView, SyncDeviceError> sync_member_join_vault(const CommandEnv& env,
                                                                        const JoinMemberVaultRequest& request) {
  vault_unlock::CoreNeighbours core(env);
  return sync_member_join_vault_with_neighbours(env, &core.account, core.pipeline(), request);
}

kelo::Result<void, SyncDeviceError> sync_person_unlock_member_vault_with_pin(const CommandEnv& env,
                                                                             std::string_view vault_id_hex,
                                                                             kelo::SecretString pin) {
  vault_unlock::CoreNeighbours core(env);
  // The PIN is moved on rather than copied, so no second copy of the secret is made here.
  // vault_id_hex is a view: the caller's text must stay alive for the whole call.
  return sync_person_unlock_member_vault_with_pin_with_neighbours(env, core.pipeline(), vault_id_hex, std::move(pin));
}

kelo::Result<void, SyncDeviceError> sync_person_unlock_member_vault_with_password(const CommandEnv& env,
                                                                                  std::string_view vault_id_hex,
                                                                                  kelo::SecretString password) {
  vault_unlock::CoreNeighbours core(env);
  // Like the PIN variant, this passes the pipeline and no account.
  return sync_person_unlock_member_vault_with_password_with_neighbours(env, core.pipeline(), vault_id_hex,
                                                                       std::move(password));
}

}  // namespace kelo_core::plugins::sync::person_account
