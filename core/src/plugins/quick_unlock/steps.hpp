// The steps of the quick-unlock commands below their front door: the
// directory they act on, set-up and redemption on a directory whose
// vault.meta was read, and the PIN unlock with the neighbours given.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kelo_core/quick_unlock.hpp"

namespace kelo_core::plugins::quick_unlock {

// The root of the active vault, or the current vault root when none is
// unlocked; InvalidVaultMeta without an app data directory.
QuickUnlockResult<std::filesystem::path> active_dir(const VaultRuntimeState& state, const HostCtx& host);

// The permit, root-key and sealing steps of set-up on a directory whose
// vault.meta was read.
QuickUnlockResult<void> setup_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                       const MetaRead& meta, kelo::SecretString pin);

// The credential half of a PIN unlock, for a caller that holds the
// authentication permit: reads the credential (missing: NotConfigured; a bad
// header wipes it, "corrupt_blob"), refuses an exhausted counter (wipes,
// "attempts_over_cap"), derives the key on the blocking pool and opens the
// credential. A PIN that does not open it counts one attempt: the fifth wipes
// the credential ("attempts_exhausted", AttemptsExhausted); before that the
// count is stored and the answer is WrongCredential with the attempts left.
// Success resets the count to 0 (a failed reset is only logged) and gives the
// root key. `meta` is the vault's parsed vault.meta; the PIN is wiped.
QuickUnlockResult<kelo::SecretArray<32>> redeem_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                         const protocol::vault_meta::VaultMeta& meta,
                                                         kelo::SecretString pin);

// Null on success. The PIN is wiped on every path.
QuickUnlockResult<void> quick_unlock_with_pin(const CommandEnv& env,
                                              const vault_unlock::PipelineServices& services,
                                              std::optional<std::string_view> vault_id, kelo::SecretString pin);

}  // namespace kelo_core::plugins::quick_unlock
