// The steps of a vault deletion below its command: the sequence with the
// keychains given, the sweep with and without keys, the clean-up after it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kelo_core/vault_delete.hpp"

namespace kelo_core::plugins::vault_delete {

// The whole sequence for one id text.
DeleteResult<void> vault_delete_from_host(const CommandEnv& env, const DeleteKeychains& keychains,
                                          std::string_view vault_id);

// Permit, slot decision, sweep. The permit is held until it returns.
DeleteResult<void> vault_delete_with_dir(kelo::runtime::Runtime& runtime, VaultRuntimeState& state,
                                         const std::filesystem::path& vault_root, const VaultId& id);

// The no-keys path: vault.meta in the root must be a regular file (links
// followed), else VaultNotFound and nothing is removed.
DeleteResult<void> dispatch_empty_arm(kelo::runtime::Runtime& runtime, const std::filesystem::path& vault_root);

// The sweep job on the blocking pool, awaited; Io(Other) when the job
// could not run to its end.
DeleteResult<void> delete_vault_files_no_zeroize(kelo::runtime::Runtime& runtime,
                                                 const std::filesystem::path& vault_root);

// Failures left: PartialDelete with their count; none: success.
DeleteResult<void> sweep_outcome_to_delete_result(vault_sweep::SweepOutcome outcome);

// The clean-up after a sweep that removed the directory in whole or in
// part, in order: the teardown hook, the label, the device-local secret
// (addressed by the account-number hash, when known), the carrier file.
void run_post_delete_teardown(const CommandEnv& env, const DeleteKeychains& keychains, const VaultId& id,
                              const std::optional<std::array<std::uint8_t, 16>>& account_number_hash);

}  // namespace kelo_core::plugins::vault_delete
