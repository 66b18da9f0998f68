/*
 * Names a recovery error's kind and builds its JSON from that name and io_detail; to_json is the
 * hook nlohmann::json finds by argument-dependent lookup, so both forms agree.
 */
#include "kelo_core/vault_recover.hpp"

#include <nlohmann/json.hpp>


namespace kelo_core::plugins::vault_recover {

std::string_view to_string(VaultRecoveryErrorKind kind) noexcept {
  using K = VaultRecoveryErrorKind;
  return KELO_ENUM_NAMES(K, KELO_VAULT_RECOVERY_ERROR_KINDS).name(kind, "JoinFailure");
}

nlohmann::json to_json_value(const VaultRecoveryError& e) { return kind_error_json(to_string(e.kind), io_detail(e)); }

void to_json(nlohmann::json& j, const VaultRecoveryError& e) { j = to_json_value(e); }

}  // namespace kelo_core::plugins::vault_recover
