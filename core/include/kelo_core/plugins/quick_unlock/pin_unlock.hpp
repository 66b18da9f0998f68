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
#pragma once

#include <optional>
#include <string_view>

#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/quick_unlock/commands.hpp"
#include "kelo_core/plugins/vault_unlock/neighbours.hpp"

namespace kelo_core::plugins::quick_unlock {

// Null on success. The PIN is wiped on every path.
QuickUnlockResult<void> quick_unlock_with_pin(const QuickUnlockEnv& env,
                                              const vault_unlock::PipelineServices& services,
                                              std::optional<std::string_view> vault_id, kelo::SecretString pin);

}  // namespace kelo_core::plugins::quick_unlock
