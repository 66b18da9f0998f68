#include "plugins/vault_unlock/core_neighbours.hpp"

#include "kelo_core/vault_label.hpp"

namespace kelo_core::plugins::vault_unlock {

CoreNeighbours::CoreNeighbours(const CommandEnv& env)
    : prefs(env.states ? env.states->prefs : nullptr), account(env.io, vault_label::platform_keychain(), claims),
      person(env.io) {}

}  // namespace kelo_core::plugins::vault_unlock
