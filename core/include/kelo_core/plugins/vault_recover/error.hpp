// The error of both recovery phases, as the web UI sees it: {"kind": <variant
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

namespace kelo_core::plugins::vault_recover {

// Declaration order is the tag order.
enum class VaultRecoveryErrorKind : std::uint8_t {
  VaultNotFound = 0,
  InvalidCredentialOrVault = 1,
  InvalidVaultMeta = 2,
  IoError = 3,
  RecoveryInProgress = 4,
  VaultOpenAsImportSource = 5,
  VaultAlreadyUnlocked = 6,
  RecoveryAlreadyInProgress = 7,
  VaultRecoveryRequiresActiveSession = 8,
  JoinFailure = 9,
  RecoveryAbortedByLock = 10,
  WeakNewPassword = 11,
};

std::string_view to_string(VaultRecoveryErrorKind kind) noexcept;

// IoError carries the I/O failure beneath it.
using VaultRecoveryError = IoDetailError<VaultRecoveryErrorKind, VaultRecoveryErrorKind::IoError,
                                         VaultRecoveryErrorKind::JoinFailure>;

nlohmann::json to_json_value(const VaultRecoveryError& e);
void to_json(nlohmann::json& j, const VaultRecoveryError& e);

template <class T>
using RecoveryResult = kelo::Result<T, VaultRecoveryError>;

}  // namespace kelo_core::plugins::vault_recover
