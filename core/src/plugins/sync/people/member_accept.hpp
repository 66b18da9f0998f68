// Accepting an invitation and joining a member vault, with the binding
// claim's service given (the commands pass the program's). Each ends with
// the member vault open; the commands then run the member post-unlock
// pipeline.
//
// Thread safety: any worker; the body runs on the blocking pool.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/sync_people.hpp"
#include "kelo_core/vault_open.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::sync::person_account {

struct MemberAcceptServices {
  vault_unlock::AccountServices* account = nullptr;  // the binding claim; nullable
};

kelo::Result<AcceptedInviteView, SyncDeviceError> accept_invite_from_host(const CommandEnv& env,
                                                                          const MemberAcceptServices& services,
                                                                          const AcceptInviteRequest& request);
kelo::Result<AcceptedInviteView, SyncDeviceError> member_join_vault_from_host(
    const CommandEnv& env, const MemberAcceptServices& services, const JoinMemberVaultRequest& request);

// The owner identity code pinned in the person's profile of the vault the
// meta names, read with the person token and opened under the key the
// phrase derives: NotEnrolled for another person's phrase, BadRequest when
// the key does not derive, there is no profile or no pinned code, or it does
// not open; else the request's kinds. Blocking.
kelo::Result<std::string, SyncDeviceError> member_owner_pin_read_from_host(
    const CommandEnv& env, std::string_view normalized_phrase, const protocol::vault_meta_v0_2::B2bVaultMeta& meta);

// BadRequest for a plaintext that is no person assistant record, or one
// without a pinned code (an empty one included).
kelo::Result<std::string, SyncDeviceError> owner_pin_from_profile_plaintext(std::span<const std::uint8_t> plaintext);

}  // namespace kelo_core::plugins::sync::person_account
