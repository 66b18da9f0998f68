// The front door of the core's "backup" feature: writing a vault's sealed
// files into one verified backup container, cancelling a running backup, the
// default file name, and the pre-emption through which an operation that
// needs the authentication permit stops a running backup first.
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
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_format/backup_writer.hpp"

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

}  // namespace kelo_core::plugins::backup
