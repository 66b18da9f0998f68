// The front door of the core's "vault_change_password" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/kind_error.hpp"
#include "kelo_core/sync_cycle.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"

// The error of the password change, as the web UI sees it: {"kind": <variant
// name>}, plus "detail" (the IoFailureKind name) for IoError.
//
// Thread safety: plain values.

namespace kelo_core::plugins::vault_change_password {

// Declaration order is the tag order.
// The values are the list order, from 0.
#define KELO_VAULT_CHANGE_PASSWORD_ERROR_KINDS(X)                \
  X(InvalidCredentialOrVault)                                    \
  X(InvalidVaultMeta)                                            \
  /* No path of the command gives it; kept for the tag order. */ \
  X(ServerAckPending)                                            \
  X(VaultMetaChangedExternally)                                  \
  X(VaultLockedDuringChange)                                     \
  X(ChangePasswordInProgress)                                    \
  X(VaultNotUnlocked)                                            \
  X(SamePasswordRejected)                                        \
  X(WeakNewPassword)                                             \
  X(IoError)                                                     \
  X(JoinFailure)
enum class VaultChangePasswordErrorKind : std::uint8_t { KELO_VAULT_CHANGE_PASSWORD_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(VaultChangePasswordErrorKind kind) noexcept;

// IoError carries the I/O failure beneath it.
using VaultChangePasswordError = IoDetailError<VaultChangePasswordErrorKind, VaultChangePasswordErrorKind::IoError,
                                               VaultChangePasswordErrorKind::JoinFailure>;

nlohmann::json to_json_value(const VaultChangePasswordError& e);
void to_json(nlohmann::json& j, const VaultChangePasswordError& e);

template <class T>
using ChangePasswordResult = kelo::Result<T, VaultChangePasswordError>;

}  // namespace kelo_core::plugins::vault_change_password

// The command "change_password" of the "vault-change-password" plugin:
// replaces the password of the open vault. Only the password side of
// vault.meta changes: the unchanged root key is sealed again under a key
// derived from the new password (with the stored Argon2id parameters) under
// a fresh salt and nonce; the root key, the items key, the recovery wrap,
// any group tail and every other file stay as they are.
//
// The current password is proved against the file on disk, and the file
// must still be the one the vault was opened from (its digest in the slot):
// a file changed underneath, or one the slot's root key no longer opens,
// locks the vault (the user unlocks again). The new file is committed under
// the slot map's write lock (VaultRuntimeState::commit_unlocked_rewrite) and
// the vault.meta writer lock, quick unlock is withdrawn, and the new file is
// pushed to the sync server at once.
//
// Takes the authentication permit by try, after the cheap checks, and holds
// it through the rewrite and the commit. Both passwords and the root-key
// copy live in wiping containers and are wiped on every path.
//
// Log events under kelo_core::plugins::vault_change_password::commands.
//
// Thread safety: run on a worker; Argon2id and file I/O go to the blocking
// pool.

namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::vault_change_password {

// "vault.meta" in the id's vault root, else in the current root;
// IoError(Other) when the host has no app data directory.
ChangePasswordResult<std::filesystem::path> vault_meta_path(const HostCtx& host, const std::optional<VaultId>& id);

// The path of the active vault's vault.meta, the backup preemption, the
// command, then the lock teardown (after a forced relock) or the immediate
// push through `pusher` (after success; a null pusher pushes nothing).
ChangePasswordResult<void> change_password_from_host(const CommandEnv& env, sync::VaultMetaPusher* pusher,
                                                     kelo::SecretString current_password,
                                                     kelo::SecretString new_password);

}  // namespace kelo_core::plugins::vault_change_password
