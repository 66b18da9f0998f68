#include "plugins/sync/cycle/conflict.hpp"

namespace kelo_core::plugins::sync::conflict {

std::string_view to_string(ConflictError e) noexcept {
  return KELO_ENUM_NAMES(ConflictError, KELO_CONFLICT_ERROR_KINDS).name(e, "ConflictError");
}

// The parsed record's optional sections map onto what a reconciliation keeps
// as follows: the membership section (sealed group id) and its roster travel
// with the local copy, since they describe this device's view of the group;
// the 72-byte person binding rides with the preferred password wrap.
kelo::Result<protocol::vault_meta::VaultMeta, ConflictError> merge_vault_meta(
    const protocol::vault_meta::VaultMeta& local, const protocol::vault_meta::VaultMeta& pulled,
    bool prefer_pulled) {
  if (local.account_number_hash != pulled.account_number_hash) return kelo::err(ConflictError::VaultIdMismatch);
  if (local.recovery_salt != pulled.recovery_salt || local.recovery_nonce != pulled.recovery_nonce ||
      local.recovery_wrapped_root_key != pulled.recovery_wrapped_root_key)
    return kelo::err(ConflictError::RecoveryWrapMismatch);
  if (local.kdf_params != pulled.kdf_params || local.items_key_id != pulled.items_key_id ||
      local.items_key_nonce != pulled.items_key_nonce || local.wrapped_items_key != pulled.wrapped_items_key)
    return kelo::err(ConflictError::ItemsWrapMismatch);

  protocol::vault_meta::VaultMeta merged = prefer_pulled ? pulled : local;
  merged.membership = local.membership;
  return merged;
}

}  // namespace kelo_core::plugins::sync::conflict
