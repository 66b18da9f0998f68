// The steps of a restore below its command, for the command and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelo_core/backup.hpp"

namespace kelo_core::plugins::backup {

// A container verified whole: its table, the members left out for a digest
// mismatch (salvage only), and the identity of the vault it holds.
struct ValidatedBackup {
  std::vector<kelo_format::backup_container::MemberRecord> members;
  std::vector<std::string> skipped;
  std::array<std::uint8_t, 16> identity{};
};

// Blocks; run on the blocking pool, which also takes a share of the
// hashing when `runtime` is given. Nothing is written.
kelo::Result<ValidatedBackup, BackupRestoreError> validate_backup_file(
    const std::filesystem::path& source, kelo_format::backup_container::ContainerHooks& hooks, bool salvage,
    kelo::runtime::Runtime* runtime = nullptr);

// The id of the first discovered vault whose vault.meta carries `identity`.
std::optional<std::string> detect_collision(const std::filesystem::path& data_dir,
                                            const std::array<std::uint8_t, 16>& identity);

// ".restore-staging-<pid>-<n>" in `vaults_dir`, n from a process-wide
// counter; not created.
std::filesystem::path staging_dir(const std::filesystem::path& vaults_dir);

// The restore on a known app data directory; the caller owns the hooks.
kelo::Result<RestoreOutcome, BackupRestoreError> restore_backup_core(
    const CommandEnv& env, const std::filesystem::path& data_dir, const std::filesystem::path& source,
    kelo_format::backup_container::ContainerHooks& hooks, bool salvage, std::optional<CollisionPolicy> policy);

}  // namespace kelo_core::plugins::backup
