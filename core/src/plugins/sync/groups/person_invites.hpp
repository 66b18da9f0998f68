// The invitation commands with their collaborators given: the device key
// store that signs the roster and the pusher of the rewritten vault.meta.
//
// Thread safety: any worker; files and requests run on the blocking pool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/sync_cycle.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/sync_people.hpp"
#include "plugins/sync/groups/member_invite.hpp"
#include "plugins/sync/people/person_account.hpp"

namespace kelo_core::plugins::sync::person_account {

struct CreateInviteServices {
  const device_binding::DeviceKeyStore& key_store;
  VaultMetaPusher* pusher = nullptr;  // nullable
};

// BadRequest for a code that does not decode, before anything is read;
// NotEnrolled without a person session; then the owner member token's, the
// roster's and the post's kinds. A failed post leaves the roster with the
// person: the next create re-issues the package without a roster write.
kelo::Result<commands::InviteCommandView, SyncDeviceError> create_invite_from_host(
    const CommandEnv& env, const CreateInviteServices& services, const CreateInviteRequest& request);
// One invitation per vault, the newest: an owner who invites a person again
// (a post that failed, a code replaced) leaves the earlier ones on the
// server, and the newest carries the package the owner means.
kelo::Result<std::vector<InviteSummary>, SyncDeviceError> list_person_invites_from_host(const CommandEnv& env);
// The last row of each vault (account hashes compared without case), in the
// order those rows came.
std::vector<InviteSummary> newest_invite_per_vault(std::vector<InviteSummary> rows);
kelo::Result<std::vector<VaultInviteSummary>, SyncDeviceError> list_vault_invites_from_host(const CommandEnv& env);
kelo::Result<void, SyncDeviceError> decline_invite_from_host(const CommandEnv& env, std::string_view invite_id_hex);

std::string invite_command_json_text(const commands::InviteCommandView& view);
std::string invite_summaries_json_text(const std::vector<InviteSummary>& rows);
std::string vault_invite_summaries_json_text(const std::vector<VaultInviteSummary>& rows);

}  // namespace kelo_core::plugins::sync::person_account
