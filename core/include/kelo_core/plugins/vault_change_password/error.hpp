// The error of the password change, as the web UI sees it: {"kind": <variant
// name>}, plus "detail" (the IoFailureKind name) for IoError.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo_core/kind_error.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::vault_change_password {

// Declaration order is the tag order.
enum class VaultChangePasswordErrorKind : std::uint8_t {
  InvalidCredentialOrVault = 0,
  InvalidVaultMeta = 1,
  // No path of the command gives it; kept for the tag order.
  ServerAckPending = 2,
  VaultMetaChangedExternally = 3,
  VaultLockedDuringChange = 4,
  ChangePasswordInProgress = 5,
  VaultNotUnlocked = 6,
  SamePasswordRejected = 7,
  WeakNewPassword = 8,
  IoError = 9,
  JoinFailure = 10,
};

std::string_view to_string(VaultChangePasswordErrorKind kind) noexcept;

// IoError carries the I/O failure beneath it.
using VaultChangePasswordError = IoDetailError<VaultChangePasswordErrorKind, VaultChangePasswordErrorKind::IoError,
                                               VaultChangePasswordErrorKind::JoinFailure>;

nlohmann::json to_json_value(const VaultChangePasswordError& e);
void to_json(nlohmann::json& j, const VaultChangePasswordError& e);

template <class T>
using ChangePasswordResult = kelo::Result<T, VaultChangePasswordError>;

}  // namespace kelo_core::plugins::vault_change_password
