// The steps of a recovery below its commands: the account-number header
// read, the phase-two job, both phases on a known vault.meta, and phase two
// with the neighbours and the push given.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "kelo_core/vault_meta_identity.hpp"
#include "kelo_core/vault_recover.hpp"

namespace kelo_core::plugins::vault_recover {

using kelo_core::read_account_number_hash_from_header;

// The phase-two job: the complete new file, its password side sealed for
// `new_password` under a fresh salt and nonce, after checking that
// `root_key` opens the file's content keys (run on the blocking pool).
RecoveryResult<kelo_format::Bytes> rewrite_password_side_job(std::span<const std::uint8_t> meta_bytes,
                                                             KeySpan32 root_key, kelo::SecretString new_password);

// Phase two without the post-unlock pipeline and the push. Without a
// usable "vaultId" the Recovering vault with the smallest id is completed.
RecoveryResult<void> complete_recovery_with_path(const CommandEnv& env, const std::filesystem::path& meta_path,
                                                 std::optional<VaultId> id, kelo::SecretString new_password);
RecoveryResult<void> complete_recovery_from_host(const CommandEnv& env, std::optional<std::string_view> vault_id,
                                                 kelo::SecretString new_password);

// The command "complete_recovery": phase two, then (on success only) the
// post-unlock pipeline and the push, whose outcomes do not change the
// answer. A null `pusher` pushes nothing.
RecoveryResult<void> complete_recovery(const CommandEnv& env, const vault_unlock::PipelineServices& services,
                                       VaultMetaPusher* pusher, std::optional<std::string_view> vault_id,
                                       kelo::SecretString new_password);

}  // namespace kelo_core::plugins::vault_recover
