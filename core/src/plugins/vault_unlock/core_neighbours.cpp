#include "plugins/vault_unlock/core_neighbours.hpp"

#include "kelo_core/vault_label.hpp"
#include "plugins/sync/authority.hpp"

namespace kelo_core::plugins::vault_unlock {

CoreNeighbours::CoreNeighbours(const CommandEnv& env)
    : prefs(env.states ? env.states->prefs : nullptr), account(env.io, vault_label::platform_keychain(), claims),
      person(env.io) {}

SigningKeyPresence CoreGroupTrustServices::load_key(std::string_view context) {
  const auto key = sync::authority::load_key(store_, context);
  if (std::holds_alternative<sync::authority::KeyPresent>(key)) return SigningKeyPresence::Present;
  if (std::holds_alternative<sync::authority::KeyAbsent>(key)) return SigningKeyPresence::Missing;
  return SigningKeyPresence::Unreadable;
}

}  // namespace kelo_core::plugins::vault_unlock
