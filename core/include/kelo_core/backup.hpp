// The front door of the core's "backup" feature: writing a vault's sealed
// files into one verified backup container, restoring one into a new locked
// vault, cancelling a running backup, the default file name, the pre-emption
// through which an operation that needs the authentication permit stops a
// running backup first, and the device-local backup schedule.
//
// An export holds the authentication permit for its whole run and the slot
// map's write lock while it copies everything but the attachments, so no
// vault write lands half in the backup; attachments are copied after the
// lock is released and refused when their size changed meanwhile.
//
// Thread safety: every function may be called from any thread; the export
// blocks its caller (a worker) until it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_format/backup_writer.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::backup {

using kelo_format::backup_container::backup_export_error_kind;
using kelo_format::backup_container::BackupExportError;
using kelo_format::backup_container::BackupRestoreError;
using kelo_format::backup_container::export_summary_json;
using kelo_format::backup_container::ExportSummary;
using kelo_format::backup_container::to_json_value;

inline constexpr std::string_view kProgressEvent = "backup://progress";

// One per process: the cancel flags of the backups that are running. Each
// operation runs with a flag of its own, lowered when it starts, so that a
// cancel aimed at one operation is never lowered by the start of another.
class BackupRuntime {
 public:
  enum class Operation : std::uint8_t { Export, Restore };

  // A running operation's registration; it ends with the value.
  class Running {
   public:
    Running(Running&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), flag_(std::move(o.flag_)) {}
    Running& operator=(Running&&) = delete;
    Running(const Running&) = delete;
    ~Running();
    std::shared_ptr<const std::atomic<bool>> flag() const { return flag_; }

   private:
    friend class BackupRuntime;
    Running(BackupRuntime* owner, std::shared_ptr<std::atomic<bool>> flag) : owner_(owner), flag_(std::move(flag)) {}
    BackupRuntime* owner_;
    std::shared_ptr<std::atomic<bool>> flag_;
  };

  // Registers an operation with its own lowered flag.
  Running start(Operation op);
  // Raises the flag of every running operation: one call stops them all.
  void cancel_all();
  // Raises the flags of the running exports only.
  void cancel_exports();
  std::size_t running() const;

 private:
  struct Entry {
    Operation op;
    std::shared_ptr<std::atomic<bool>> flag;
  };
  void finish(const std::atomic<bool>* flag);

  // Lock order: a leaf; nothing else is taken while it is held.
  mutable std::mutex mu_;
  std::vector<Entry> running_;
};

struct ExportBackupRequest {
  std::string vault_id;
  std::string destination;
};

// The "vault_export_backup" command, with the flags of `backups`. Progress
// goes out as "backup://progress" through the host; on success the time is
// recorded as the vault's last backup when it is the unlocked vault.
kelo::Result<ExportSummary, BackupExportError> vault_export_backup(const CommandEnv& env, BackupRuntime& backups,
                                                                   const ExportBackupRequest& request);

// The "backup_cancel" command: raises every running backup's flag.
void backup_cancel(BackupRuntime& backups);

// "Kelo backup YYYY-MM-DD HHMM.kelo-backup" for the caller's local time;
// wider numbers are written in full.
struct LocalMinute {
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
};
std::string backup_default_filename(const LocalMinute& at);

// Returns at once when the authentication permit is free; otherwise asks
// running exports to stop and waits up to 80 x 25 ms for the permit. Never
// takes the permit, never fails.
void preempt_inflight_backup_for_user_auth(VaultRuntimeState& state, BackupRuntime& backups);

// ---- restore -------------------------------------------------------------------

// Either value lets a restore go on beside the vault it collides with; the
// existing vault is never replaced.
enum class CollisionPolicy : std::uint8_t { KeepBoth, ReplaceExisting };

struct RestoreOptions {
  std::optional<CollisionPolicy> on_collision;
  bool salvage = false;  // leave out members whose digest does not match
};

struct RestoreBackupRequest {
  std::string source;
  RestoreOptions options;
};

struct RestoreOutcome {
  std::string vault_id;
  std::uint32_t members = 0;
  std::uint64_t bytes = 0;
  std::uint32_t notes = 0;
  std::uint32_t snapshots = 0;
  std::uint32_t attachments = 0;
  std::optional<std::string> collided_vault_id;
  std::vector<std::string> skipped;
  friend bool operator==(const RestoreOutcome&, const RestoreOutcome&) = default;
};

// The outcome's JSON object, keys in the order above.
std::string restore_outcome_json(const RestoreOutcome& o);

// The "vault_restore_backup" command: verifies the container, extracts it
// into a private staging directory under "vaults" and publishes it, locked,
// under a fresh id with one rename. Existing vaults are never written.
kelo::Result<RestoreOutcome, BackupRestoreError> vault_restore_backup(const CommandEnv& env, BackupRuntime& backups,
                                                                      const RestoreBackupRequest& request);

// Removes the staging directories other processes left in `vaults_dir`;
// this process's own are kept (a restore of it may be using them).
void sweep_stale_staging(const std::filesystem::path& vaults_dir);

// Observation points inside a restore, for tests that stop the process
// between two steps. Production code never installs an observer.
enum class RestoreStep : std::uint8_t {
  Validated,     // the container verified; nothing written
  Extracted,     // every member in the staging directory
  PermitTaken,   // the authentication permit held
  BeforeRename,  // the staging tree flushed; not yet published
  Renamed,       // published; the vaults directory not yet flushed
};
using RestoreStepObserver = void (*)(RestoreStep);
void set_restore_step_observer(RestoreStepObserver observer) noexcept;

// ---- schedule ------------------------------------------------------------------

struct BackupScheduleError {
#define KELO_BACKUP_SCHEDULE_ERROR_KINDS(X) \
  X(InvalidVaultId)                         \
  X(InvalidInterval)                        \
  X(MissingBackupPath)                      \
  X(Io)
  enum class Kind : std::uint8_t { KELO_BACKUP_SCHEDULE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
  Kind kind = Kind::Io;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;  // Io only
  friend bool operator==(const BackupScheduleError&, const BackupScheduleError&) = default;
};

std::string_view to_string(BackupScheduleError::Kind k) noexcept;
// {"kind":"invalidVaultId"}, {"kind":"io","io_error_kind":"PermissionDenied"}.
nlohmann::json to_json_value(const BackupScheduleError& e);

struct ScheduleSettings {
  bool enabled = false;
  std::string interval;  // "every-unlock", "daily" or "weekly"
  std::optional<std::string> target_folder;
  std::uint32_t retention_n = 7;  // clamped to 1..365
};

// The vault's schedule as the page reads it (the record, or the default one):
// the text of a JSON object with camelCase keys. Nothing is written.
kelo::Result<std::string, BackupScheduleError> backup_schedule_read(const CommandEnv& env, std::string_view vault_id);
kelo::Result<void, BackupScheduleError> backup_schedule_write(const CommandEnv& env, std::string_view vault_id,
                                                              const ScheduleSettings& settings);
// Records a scheduled backup's outcome; a success names the file written,
// which must be a ".kelo-backup" file under the target folder, and the
// oldest backups past the retention count are deleted.
kelo::Result<void, BackupScheduleError> backup_schedule_record_result(const CommandEnv& env, std::string_view vault_id,
                                                                      bool success,
                                                                      const std::optional<std::string>& written_path);

}  // namespace kelo_core::plugins::backup
