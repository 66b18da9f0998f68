// The command bodies of the "quick-unlock" plugin: status, set-up and
// removal of a PIN credential, the two biometric commands (this platform has
// no biometric hardware: they always refuse), and the credential half of a
// PIN redemption (reading, counting and opening the credential) for the
// PIN unlock of the desktop shell.
//
// Set-up and disable take the authentication permit without waiting (after
// asking a running backup to give it up) and hold it across their file work;
// status does not take it. The Argon2id derivation runs on the blocking
// pool; the files are read and written through VaultIo.
//
// Log events: target kelo_core::plugins::quick_unlock::commands.
//
// Thread safety: run each command on a worker.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kelo/runtime/runtime.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/plugins/quick_unlock/credential.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core {
class HostCtx;
class VaultLifecycleHooks;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::quick_unlock {

using QuickUnlockEnv = CommandEnv;

// The root of the active vault, or the current vault root when none is
// unlocked; InvalidVaultMeta without an app data directory.
QuickUnlockResult<std::filesystem::path> active_dir(const VaultRuntimeState& state, const HostCtx& host);

// "vaultId" names the vault (malformed text counts as absent: the active
// directory). `available` also needs the credential to be minted by this
// process: one left by an earlier process reads as configured but not
// available, so the interface asks for the password.
QuickUnlockResult<QuickUnlockStatus> quick_unlock_status_from_host(const VaultRuntimeState& state,
                                                                   const HostCtx& host,
                                                                   const kelo_format::VaultIo& io,
                                                                   std::optional<std::string_view> vault_id);

// Seals the active vault's root key under the PIN into the active directory
// and resets the attempt counter. The PIN is wiped on every path.
QuickUnlockResult<void> quick_unlock_setup_pin_from_host(const QuickUnlockEnv& env, kelo::SecretString pin);
// The permit, root-key and sealing steps of set-up on a directory whose
// vault.meta was read.
QuickUnlockResult<void> setup_with_dir(const QuickUnlockEnv& env, const std::filesystem::path& root,
                                       const MetaRead& meta, kelo::SecretString pin);

QuickUnlockResult<void> quick_unlock_disable_from_host(const QuickUnlockEnv& env);

// Always HardwareUnavailable.
QuickUnlockResult<void> quick_unlock_setup_biometric();
QuickUnlockResult<void> quick_unlock_with_biometric_from_host(const QuickUnlockEnv& env,
                                                              std::optional<std::string_view> vault_id);

// The credential half of a PIN unlock, for a caller that holds the
// authentication permit: reads the credential (missing: NotConfigured; a bad
// header wipes it, "corrupt_blob"), refuses an exhausted counter (wipes,
// "attempts_over_cap"), derives the key on the blocking pool and opens the
// credential. A PIN that does not open it counts one attempt: the fifth wipes
// the credential ("attempts_exhausted", AttemptsExhausted); before that the
// count is stored and the answer is WrongCredential with the attempts left.
// Success resets the count to 0 (a failed reset is only logged) and gives the
// root key. `meta` is the vault's parsed vault.meta; the PIN is wiped.
QuickUnlockResult<kelo::SecretArray<32>> redeem_with_dir(const QuickUnlockEnv& env, const std::filesystem::path& root,
                                                         const protocol::vault_meta::VaultMeta& meta,
                                                         kelo::SecretString pin);

}  // namespace kelo_core::plugins::quick_unlock
