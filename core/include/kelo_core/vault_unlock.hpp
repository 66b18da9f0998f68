// The front door of the core's "vault_unlock" feature: the unlock commands with this build's services,
// which reach the sync rooms, and the commands of other features that open a vault with them. Opening a
// vault itself, and the types these commands name, sit in the "vault_open" door below.
#pragma once

#include <optional>
#include <string>

#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/quick_unlock.hpp"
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

// Reopening a vault with its quick-unlock PIN: the whole command around the
// credential half (redeem_with_dir). The vault is chosen by "vaultId" (or the
// active one), its vault.meta read; the authentication permit is tried, a
// full unlock in this run and the absence of a staged newer vault.meta are
// required, the credential yields the root key, the vault's keys come from
// it and the vault.meta read again, and the slot is installed as the only
// unlocked vault. Import sources close, the vault it displaces is torn down,
// and the post-unlock pipeline runs after the permit is released.
//
// A lock that lands while the PIN key is being derived wins: the install is
// refused (Cancelled) and the keys are wiped.
//
// Log events: target kelo_core::plugins::quick_unlock::commands.
//
// Thread safety: run on a worker; the derivation goes to the blocking pool.

namespace kelo_core::plugins::quick_unlock {

struct PinUnlockRequest {
  // "vaultId"; malformed text counts as absent (the active vault).
  std::optional<std::string> vault_id;
  // Wiped on every path.
  kelo::SecretString pin;
};
// The command with this build's unlock neighbours; null on success.
QuickUnlockResult<void> quick_unlock_with_pin(const CommandEnv& env, PinUnlockRequest req);

// Null on success. The PIN is wiped on every path.
QuickUnlockResult<void> quick_unlock_with_pin(const CommandEnv& env,
                                              const vault_unlock::PipelineServices& services,
                                              std::optional<std::string_view> vault_id, kelo::SecretString pin);

}  // namespace kelo_core::plugins::quick_unlock
