// The device-local backup schedule: one record per vault in
// "vaults/backup-schedule.json" of the app data directory, with the ledger
// of the backup files scheduled runs wrote. The file holds no vault content,
// only flags, folder paths and times.
//
// Every change loads, changes and rewrites the whole file atomically under
// one process-wide mutex (a leaf: nothing is taken while it is held). A file
// that does not read as a store at all is renamed aside to
// "backup-schedule.json.unreadable" before the next write, so its bytes
// survive; a single bad record is left out and the others kept.
//
// All functions block; the commands run them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/vault_id.hpp"

namespace kelo_core::plugins::backup::schedule {

inline constexpr std::string_view kStoreFile = "backup-schedule.json";
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";
inline constexpr std::uint32_t kDefaultRetention = 7;
inline constexpr std::uint32_t kMaxRetention = 365;

enum class BackupInterval : std::uint8_t { EveryUnlock, Daily, Weekly };
enum class BackupStatus : std::uint8_t { Never, Success, Failed };

std::string_view to_string(BackupInterval i) noexcept;
std::string_view to_string(BackupStatus s) noexcept;
// The lower-case names only.
std::optional<BackupInterval> parse_interval(std::string_view text) noexcept;
std::optional<BackupStatus> parse_status(std::string_view text) noexcept;

struct ScheduleEntry {
  VaultId id;
  bool enabled = false;
  BackupInterval interval = BackupInterval::Daily;
  std::optional<std::string> target_folder;
  std::uint32_t retention_n = kDefaultRetention;
  std::vector<std::string> ledger;  // oldest first
  std::optional<std::uint64_t> last_scheduled_success_at;
  std::optional<std::uint64_t> last_backup_attempt_at;
  BackupStatus last_backup_status = BackupStatus::Never;
  friend bool operator==(const ScheduleEntry&, const ScheduleEntry&) = default;
};

// The default record of a vault.
ScheduleEntry default_entry(const VaultId& id);

struct BackupScheduleStore {
  std::vector<ScheduleEntry> entries;  // file order
  // The file exists but did not read as a store.
  bool unreadable = false;
};

// 0 becomes 1, anything above 365 becomes 365.
std::uint32_t clamp_retention(std::uint32_t n) noexcept;

// Never fails: a missing file is an empty store.
BackupScheduleStore load_store(const std::filesystem::path& base);
// The first record of the vault, or the default record. Writes nothing.
ScheduleEntry read_config(const std::filesystem::path& base, const VaultId& id);
// The first record of the vault, a default one appended when there is none.
ScheduleEntry& ensure_entry(BackupScheduleStore& store, const VaultId& id);

// The compact JSON text of the records, keys sorted.
std::string store_json_text(const std::vector<ScheduleEntry>& entries);
// Creates "vaults" when missing, keeps an unreadable file aside, then
// replaces the file atomically.
kelo::Result<void, std::error_code> write_store_file(const std::filesystem::path& base,
                                                     const BackupScheduleStore& store);

kelo::Result<void, std::error_code> write_settings(const std::filesystem::path& base, const VaultId& id, bool enabled,
                                                   BackupInterval interval, std::optional<std::string> target_folder,
                                                   std::uint32_t retention_n);
// Appends the path, stamps both times, and trims the oldest rows past the
// retention count; a trimmed row's file is deleted only when it is a
// regular file (as lstat sees it) named "*.kelo-backup" under the record's
// target folder.
kelo::Result<void, std::error_code> record_success(const std::filesystem::path& base, const VaultId& id,
                                                   const std::string& written_path, std::uint64_t now_ms);
kelo::Result<void, std::error_code> record_failure(const std::filesystem::path& base, const VaultId& id,
                                                   std::uint64_t now_ms);

// Whether `path` is a ".kelo-backup" file below `target_folder`, compared
// component by component without touching the disk; any ".." refuses.
bool backup_path_under_target(std::string_view path, const std::optional<std::string>& target_folder);

}  // namespace kelo_core::plugins::backup::schedule
