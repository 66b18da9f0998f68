#include "kelo_core/vault_change_password.hpp"

#include <nlohmann/json.hpp>


namespace kelo_core::plugins::vault_change_password {

std::string_view to_string(VaultChangePasswordErrorKind kind) noexcept {
  using K = VaultChangePasswordErrorKind;
  switch (kind) {
    case K::InvalidCredentialOrVault: return "InvalidCredentialOrVault";
    case K::InvalidVaultMeta: return "InvalidVaultMeta";
    case K::ServerAckPending: return "ServerAckPending";
    case K::VaultMetaChangedExternally: return "VaultMetaChangedExternally";
    case K::VaultLockedDuringChange: return "VaultLockedDuringChange";
    case K::ChangePasswordInProgress: return "ChangePasswordInProgress";
    case K::VaultNotUnlocked: return "VaultNotUnlocked";
    case K::SamePasswordRejected: return "SamePasswordRejected";
    case K::WeakNewPassword: return "WeakNewPassword";
    case K::IoError: return "IoError";
    case K::JoinFailure: return "JoinFailure";
  }
  return "JoinFailure";
}

nlohmann::json to_json_value(const VaultChangePasswordError& e) { return kind_error_json(to_string(e.kind), io_detail(e)); }

void to_json(nlohmann::json& j, const VaultChangePasswordError& e) { j = to_json_value(e); }

}  // namespace kelo_core::plugins::vault_change_password
