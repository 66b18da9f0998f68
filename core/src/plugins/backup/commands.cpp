/*
 * Runs a backup export for the page and keeps the register of running backup operations through
 * which they are cancelled. An export holds the auth permit from start to end, while its entry in
 * BackupRuntime carries the flag its hooks watch. Cancelling only sets flags; the work stops when
 * it next looks, and its Running handle then takes the entry out. User authentication, which needs
 * the same permit, uses this to push a running export aside.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/backup.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "plugins/backup/progress.hpp"
#include "kelo_core/plugins/prefs/store.hpp"

namespace kelo_core::plugins::backup {
namespace fs = std::filesystem;
namespace bc = kelo_format::backup_container;
using Kind = BackupExportError::Kind;

namespace {

constexpr std::string_view kTarget = "kelo_core::plugins::backup::commands";

kelo::Unexpected<BackupExportError> fail(Kind k) { return kelo::err(BackupExportError::of(k)); }

// The steps under the permit: phase one with every vault held still, then
// finalize, then the last backup time.
kelo::Result<ExportSummary, BackupExportError> export_core(const CommandEnv& env, BackupRuntime& backups,
                                                           const fs::path& vault_dir, const fs::path& destination,
                                                           const std::shared_ptr<bc::ProgressSender>& progress) {
  // The application's own folders, as every export keeps out of them (a
  // host without a config or log folder has nothing there to keep).
  std::vector<kelo_format::dest_guard::ProtectedRoot> protected_roots{env.host.app_data_dir()};
  if (auto log = env.host.app_log_dir()) protected_roots.emplace_back(std::move(log));
  if (auto config = env.host.app_config_dir()) protected_roots.emplace_back(std::move(config));
  auto permit = env.state.auth_permit().try_acquire();
  if (!permit) return fail(Kind::AuthOperationInProgress);
  // Registered only once the permit is held, so a refused export leaves no entry. Being declared
  // later, it is also destroyed first: the entry disappears before the permit is released.
  const BackupRuntime::Running running = backups.start(BackupRuntime::Operation::Export);
  bc::ContainerHooks hooks(progress, running.flag());

  auto phase_one = env.state.run_holding_slot_map(
      [&] { return env.runtime.run_blocking([&] { return bc::export_phase_one(vault_dir, destination, protected_roots, hooks, &env.runtime); }); });
  // A failed task removed its staging file on the way out.
  if (!phase_one) return fail(Kind::JoinFailure);
  if (!*phase_one) return kelo::err(phase_one->error());

  // The slot map is no longer held here, only the permit, so vaults are not kept still while the
  // container is finalized.
  auto summary = env.runtime.run_blocking(
      [&] { return bc::export_finalize(std::move(**phase_one), destination, hooks, &env.runtime); });
  if (!summary) return fail(Kind::JoinFailure);
  if (!*summary) return kelo::err(summary->error());

  const std::uint64_t now = env.host.now_unix_secs();
  // A clock reading of zero is not recorded as a backup time.
  if (now > 0) {
    auto recorded =
        prefs::commands::record_last_backup_at_with_dir(vault_dir, env.state, env.hooks, env.io, env.host, now);
    // The backup is already complete, so failing to note its time doesn't fail the export. A
    // locked vault can be exported too, and then this write is refused.
    if (!recorded) {
      const bool locked = recorded.error().kind == prefs::PrefsWriteErrorKind::SlotNotUnlocked;
      kelo::log::debug(kTarget, "last_backup_at not recorded",
                       {{"stage", "record_last_backup_at"}, {"outcome", locked ? "locked_export" : "write_failed"}});
    }
  }
  return std::move(**summary);
}

}  // namespace

BackupRuntime::Running::~Running() {
  // The flag's address identifies the entry. The Running shares ownership of the flag, so no other
  // operation can have the same address meanwhile.
  if (owner_) owner_->finish(flag_.get());
}

// The returned handle keeps a pointer to this object, so the BackupRuntime must outlive it;
// dropping the handle ends the registration.
BackupRuntime::Running BackupRuntime::start(Operation op) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  running_.push_back({op, flag});
  return Running(this, std::move(flag));
}

void BackupRuntime::cancel_all() {
  std::lock_guard lock(mu_);
  for (const Entry& e : running_) e.flag->store(true);
}

// Restores are left running, since they take the permit only for their last steps.
void BackupRuntime::cancel_exports() {
  std::lock_guard lock(mu_);
  for (const Entry& e : running_) {
    if (e.op == Operation::Export) e.flag->store(true);
  }
}

std::size_t BackupRuntime::running() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

void BackupRuntime::finish(const std::atomic<bool>* flag) {
  std::lock_guard lock(mu_);
  std::erase_if(running_, [&](const Entry& e) { return e.flag.get() == flag; });
}

kelo::Result<ExportSummary, BackupExportError> vault_export_backup(const CommandEnv& env, BackupRuntime& backups,
                                                                   const ExportBackupRequest& request) {
  const auto id = VaultId::parse(request.vault_id);
  // A malformed id is answered before a path is built from it.
  if (!id) return fail(Kind::VaultNotFound);
  const auto data_dir = env.host.app_data_dir();
  if (!data_dir) return kelo::err(BackupExportError::io_error(kelo_format::IoFailureKind::Other));
  const fs::path vault_dir = paths::vault_root_for_id_from_base(*data_dir, *id);

  // Returns once the last progress event is out, so the page gets no event after the result.
  auto result = with_progress_forwarder(env, [&](std::shared_ptr<bc::ProgressSender> sender) {
    return export_core(env, backups, vault_dir, fs::path(request.destination), sender);
  });

  if (result) {
    kelo::log::info(kTarget, "vault backup exported and verified",
                    {{"event", "vault_backup_exported"}, {"members", result->members}});
  } else {
    kelo::log::warn(kTarget, "vault backup export failed",
                    {{"stage", "export_backup"}, {"error_kind", backup_export_error_kind(result.error())}});
  }
  return result;
}

// Returns at once, without waiting for the operations to stop.
void backup_cancel(BackupRuntime& backups) {
  backups.cancel_all();
  kelo::log::info(kTarget, "", {{"event", "vault_backup_cancel_requested"}});
}

std::string backup_default_filename(const LocalMinute& at) {
  const auto& [year, month, day, hour, minute] = at;
  // Hour and minute are joined without a colon, which some file systems refuse in names: hour 9
  // and minute 5 give 0905.
  char buf[64];
  std::snprintf(buf, sizeof buf, "Kelo backup %04u-%02u-%02u %02u%02u.kelo-backup", unsigned{year}, unsigned{month},
                unsigned{day}, unsigned{hour}, unsigned{minute});
  return buf;
}

// Asks running exports to stop and waits for the permit to come free, at most 80 × 25 ms, about
// two seconds. It returns in either case and says nothing about the outcome, so the caller still
// has to acquire the permit and handle a refusal. The wait blocks the calling thread.
void preempt_inflight_backup_for_user_auth(VaultRuntimeState& state, BackupRuntime& backups) {
  // The permit is released again at the end of this expression; this only tests it.
  const auto permit_free = [&] { return state.auth_permit().try_acquire().has_value(); };
  if (permit_free()) return;
  backups.cancel_exports();
  for (int i = 0; i < 80; ++i) {
    if (permit_free()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace kelo_core::plugins::backup
