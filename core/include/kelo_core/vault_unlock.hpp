// The front door of the core's "vault_unlock" feature: the unlock commands with this build's services,
// which reach the sync rooms, and the commands of other features that open a vault with them. Opening a
// vault itself, and the types these commands name, sit in the "vault_open" door below.
#pragma once

#include <optional>
#include <string>

#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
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
