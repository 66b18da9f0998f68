/*
 * Finds the local vault that belongs to an account number by comparing the number's hash with the
 * one in each vault's header. No key is derived and no phrase is needed, so a caller can select
 * the vault before starting any recovery.
 */
#include "plugins/vault_recover/phases.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "kelo_core/host.hpp"
#include "kelo_core/vault_registry.hpp"
#include "protocol/account/account_number.hpp"
#include "protocol/vault/vault_meta.hpp"

namespace kelo_core::plugins::vault_recover {

std::optional<VaultId> resolve_vault_by_account_number(const std::filesystem::path& data_dir,
                                                       std::string_view account_number) {
  const auto parsed = protocol::account_number::parse_account_number(account_number);
  if (!parsed) return std::nullopt;
  for (const auto& vault : vault_registry::discover_vaults(data_dir)) {
    // A vault whose header yields no hash is passed over, so one unreadable vault does not stop
    // the search. The first match in discovery order wins.
    const auto header = read_account_number_hash_from_header(vault.path);
    if (header && *header == parsed->hash.bytes) return vault.id;
  }
  return std::nullopt;
}

RecoveryResult<std::optional<VaultId>> resolve_vault_by_account_number_from_host(const HostCtx& host,
                                                                                 std::string_view account_number) {
  const auto data_dir = host.app_data_dir();
  if (!data_dir) return kelo::err(VaultRecoveryError::io_error(kelo_format::IoFailureKind::Other));
  return resolve_vault_by_account_number(*data_dir, account_number);
}

}  // namespace kelo_core::plugins::vault_recover
