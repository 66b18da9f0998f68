// The clean-up after a vault's files were swept.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "kelo_core/vault_delete.hpp"

namespace kelo_core::plugins::vault_delete {

// The clean-up after a sweep that removed the directory in whole or in
// part, in order: the teardown hook, the label, the device-local secret
// (addressed by the account-number hash, when known), the carrier file.
void run_post_delete_teardown(const CommandEnv& env, const DeleteKeychains& keychains, const VaultId& id,
                              const std::optional<std::array<std::uint8_t, 16>>& account_number_hash);

}  // namespace kelo_core::plugins::vault_delete
