/*
 * Turns a failed password change into its JSON error object, built from the name of its kind and
 * the detail io_detail gives.
 */
#include "kelo_core/vault_change_password.hpp"

#include <nlohmann/json.hpp>


namespace kelo_core::plugins::vault_change_password {

std::string_view to_string(VaultChangePasswordErrorKind kind) noexcept {
  using K = VaultChangePasswordErrorKind;
  return KELO_ENUM_NAMES(K, KELO_VAULT_CHANGE_PASSWORD_ERROR_KINDS).name(kind, "JoinFailure");
}

nlohmann::json to_json_value(const VaultChangePasswordError& e) { return kind_error_json(to_string(e.kind), io_detail(e)); }

// nlohmann::json finds this overload by argument-dependent lookup.
void to_json(nlohmann::json& j, const VaultChangePasswordError& e) { j = to_json_value(e); }

}  // namespace kelo_core::plugins::vault_change_password
