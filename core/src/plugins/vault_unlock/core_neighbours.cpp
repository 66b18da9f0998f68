/*
 * Builds the services an unlock uses and translates the sync module's answers into the smaller
 * types the unlock knows.
 */
#include "kelo_core/plugins/vault_unlock/core_neighbours.hpp"

#include "kelo_core/vault_label.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_groups.hpp"

namespace kelo_core::plugins::vault_unlock {

// Without `states` in the environment `prefs` is null, and pipeline() then passes on a null
// preference source.
CoreNeighbours::CoreNeighbours(const CommandEnv& env)
    : prefs(env.states ? env.states->prefs : nullptr), account(env.io, vault_label::platform_keychain(), claims),
      person(env.io), group_trust(env.runtime, *claims.key_store) {}

std::optional<sync::SyncDeviceError> CoreGroupTrustServices::drain_rotation_outbox_from_host(
    const HostCtx& host, const kelo_format::VaultIo& io, VaultRuntimeState& state) {
  // Whether a record left is the cycle's business; the unlock only logs.
  auto drained = sync::rotation_outbox::drain_rotation_outbox_from_host(rt_, host, io, state);
  // A value here is the error and nullopt is success, the reverse of how an optional is usually
  // read.
  if (!drained) return drained.error();
  return std::nullopt;
}

SigningKeyPresence CoreGroupTrustServices::load_key(std::string_view context) {
  const auto key = sync::authority::load_key(store_, context);
  if (std::holds_alternative<sync::authority::KeyPresent>(key)) return SigningKeyPresence::Present;
  if (std::holds_alternative<sync::authority::KeyAbsent>(key)) return SigningKeyPresence::Missing;
  // Whatever is neither present nor absent ends here, which keeps a failed load apart from a
  // missing key.
  return SigningKeyPresence::Unreadable;
}

}  // namespace kelo_core::plugins::vault_unlock
