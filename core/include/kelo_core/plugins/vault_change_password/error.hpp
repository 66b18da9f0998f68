// The error of the password change, as the web UI sees it: {"kind": <variant
// name>}, plus "detail" (the IoFailureKind name) for IoError.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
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

struct VaultChangePasswordError {
  VaultChangePasswordErrorKind kind = VaultChangePasswordErrorKind::JoinFailure;
  // Meaningful for IoError only.
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;

  VaultChangePasswordError() = default;
  VaultChangePasswordError(VaultChangePasswordErrorKind k) noexcept : kind(k) {}  // NOLINT: implicit on purpose
  static VaultChangePasswordError io_error(kelo_format::IoFailureKind k) noexcept {
    VaultChangePasswordError e(VaultChangePasswordErrorKind::IoError);
    e.io = k;
    return e;
  }
  friend bool operator==(const VaultChangePasswordError& a, const VaultChangePasswordError& b) noexcept {
    return a.kind == b.kind && (a.kind != VaultChangePasswordErrorKind::IoError || a.io == b.io);
  }
};

nlohmann::json to_json_value(const VaultChangePasswordError& e);
void to_json(nlohmann::json& j, const VaultChangePasswordError& e);

template <class T>
using ChangePasswordResult = kelo::Result<T, VaultChangePasswordError>;

}  // namespace kelo_core::plugins::vault_change_password
