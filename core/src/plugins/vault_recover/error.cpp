#include "kelo_core/vault_recover.hpp"

#include <nlohmann/json.hpp>


namespace kelo_core::plugins::vault_recover {

std::string_view to_string(VaultRecoveryErrorKind kind) noexcept {
  using K = VaultRecoveryErrorKind;
  switch (kind) {
    case K::VaultNotFound: return "VaultNotFound";
    case K::InvalidCredentialOrVault: return "InvalidCredentialOrVault";
    case K::InvalidVaultMeta: return "InvalidVaultMeta";
    case K::IoError: return "IoError";
    case K::RecoveryInProgress: return "RecoveryInProgress";
    case K::VaultOpenAsImportSource: return "VaultOpenAsImportSource";
    case K::VaultAlreadyUnlocked: return "VaultAlreadyUnlocked";
    case K::RecoveryAlreadyInProgress: return "RecoveryAlreadyInProgress";
    case K::VaultRecoveryRequiresActiveSession: return "VaultRecoveryRequiresActiveSession";
    case K::JoinFailure: return "JoinFailure";
    case K::RecoveryAbortedByLock: return "RecoveryAbortedByLock";
    case K::WeakNewPassword: return "WeakNewPassword";
  }
  return "JoinFailure";
}

nlohmann::json to_json_value(const VaultRecoveryError& e) { return kind_error_json(to_string(e.kind), io_detail(e)); }

void to_json(nlohmann::json& j, const VaultRecoveryError& e) { j = to_json_value(e); }

}  // namespace kelo_core::plugins::vault_recover
