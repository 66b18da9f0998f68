// The schedule commands: the page reads and changes a vault's device-local
// backup schedule and reports the outcome of the backups it decided to run.
// No command needs an unlocked vault; the id is only the record's key.
#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/backup.hpp"
#include "kelo_core/host.hpp"
#include "plugins/backup/schedule_store.hpp"

namespace kelo_core::plugins::backup {
namespace fs = std::filesystem;
namespace sc = schedule;
using SKind = BackupScheduleError::Kind;

namespace {

constexpr std::string_view kScheduleTarget = "kelo_core::plugins::backup::schedule";

kelo::Unexpected<BackupScheduleError> fail(SKind k) { return kelo::err(BackupScheduleError{k}); }
// Sets the kind to Io and carries the failure's own kind beside it, the pair to_json_value turns
// into an "io_error_kind" field.
kelo::Unexpected<BackupScheduleError> fail_io(kelo_format::IoFailureKind k) {
  return kelo::err(BackupScheduleError{SKind::Io, k});
}

// A failed store write, logged once with the command's name.
template <class Joined>
kelo::Result<void, BackupScheduleError> reported(const Joined& r, std::string_view stage, std::string_view message) {
  if (!r) return fail_io(kelo_format::IoFailureKind::Other);  // the task never finished
  // The outer result belongs to the blocking task and the inner one to the store write, so both
  // must hold before the command reports success.
  if (*r) return {};
  const auto kind = kelo_format::from_io_error_kind(r->error());
  kelo::log::warn(kScheduleTarget, message, {{"stage", stage}, {"io_failure_kind", kelo_format::to_string(kind)}});
  return fail_io(kind);
}

// ordered_json keeps insertion order, so the page gets the keys in the order written here. A value
// that is not set becomes null rather than a missing key.
std::string config_json(const sc::ScheduleEntry& e) {
  const auto optional_ms = [](const std::optional<std::uint64_t>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["enabled"] = e.enabled;
  j["interval"] = sc::to_string(e.interval);
  j["targetFolder"] = e.target_folder ? nlohmann::ordered_json(*e.target_folder) : nullptr;
  j["retentionN"] = e.retention_n;
  j["lastScheduledSuccessAt"] = optional_ms(e.last_scheduled_success_at);
  j["lastBackupAttemptAt"] = optional_ms(e.last_backup_attempt_at);
  j["lastBackupStatus"] = sc::to_string(e.last_backup_status);
  // The page gets the number of ledger rows, not their paths: a ledger of three files is sent as
  // 3.
  j["trackedBackups"] = e.ledger.size();
  // A target folder that is not valid UTF-8 would make a strict dump throw; with this handler the
  // bad bytes are replaced.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string_view to_string(BackupScheduleError::Kind k) noexcept {
  return KELO_ENUM_NAMES(BackupScheduleError::Kind, KELO_BACKUP_SCHEDULE_ERROR_KINDS).name(k, "Io");
}

nlohmann::json to_json_value(const BackupScheduleError& e) {
  std::string kind(to_string(e.kind));
  // Only the first letter changes: "InvalidVaultId" becomes "invalidVaultId" and "Io" becomes
  // "io".
  kind[0] = static_cast<char>(kind[0] - 'A' + 'a');  // the page's camelCase names
  nlohmann::json j{{"kind", kind}};
  if (e.kind == SKind::Io) j["io_error_kind"] = kelo_format::to_string(e.io);
  return j;
}

kelo::Result<std::string, BackupScheduleError> backup_schedule_read(const CommandEnv& env, std::string_view vault_id) {
  const auto id = VaultId::parse(vault_id);
  if (!id) return fail(SKind::InvalidVaultId);
  const auto base = env.host.app_data_dir();
  if (!base) return fail_io(kelo_format::IoFailureKind::Other);
  // A vault without a record, or a store that cannot be read, yields the default record here, so
  // an error only means that the task itself did not finish.
  auto entry = env.runtime.run_blocking([&] { return sc::read_config(*base, *id); });
  if (!entry) return fail_io(kelo_format::IoFailureKind::Other);
  return config_json(*entry);
}

kelo::Result<void, BackupScheduleError> backup_schedule_write(const CommandEnv& env, std::string_view vault_id,
                                                              const ScheduleSettings& settings) {
  const auto id = VaultId::parse(vault_id);
  if (!id) return fail(SKind::InvalidVaultId);
  // An unknown interval name is refused before the store is touched, while a retention count out
  // of range is accepted and clamped by write_settings, so 0 is stored as 1.
  const auto interval = sc::parse_interval(settings.interval);
  if (!interval) return fail(SKind::InvalidInterval);
  const auto base = env.host.app_data_dir();
  if (!base) return fail_io(kelo_format::IoFailureKind::Other);
  auto written = env.runtime.run_blocking([&] {
    return sc::write_settings(*base, *id, settings.enabled, *interval, settings.target_folder, settings.retention_n);
  });
  return reported(written, "backup_schedule_write", "device-local backup schedule write failed");
}

kelo::Result<void, BackupScheduleError> backup_schedule_record_result(const CommandEnv& env, std::string_view vault_id,
                                                                      bool success,
                                                                      const std::optional<std::string>& written_path) {
  const auto id = VaultId::parse(vault_id);
  if (!id) return fail(SKind::InvalidVaultId);
  // A success has to name its file, since that path becomes the new ledger row; for a failure the
  // path is ignored.
  if (success && !written_path) return fail(SKind::MissingBackupPath);
  const auto base = env.host.app_data_dir();
  if (!base) return fail_io(kelo_format::IoFailureKind::Other);
  const std::uint64_t now = env.host.now_unix_millis();
  // Files named in the ledger are deleted once they are trimmed, so a path enters it only when it
  // lies under the stored target folder. With the folder "/b", "/b/x.kelo-backup" is accepted and
  // "/c/x.kelo-backup" refused; with no folder set, every success is refused.
  if (success && !sc::backup_path_under_target(*written_path, sc::read_config(*base, *id).target_folder)) {
    return fail(SKind::MissingBackupPath);
  }
  auto recorded = env.runtime.run_blocking([&] {
    return success ? sc::record_success(*base, *id, *written_path, now) : sc::record_failure(*base, *id, now);
  });
  return reported(recorded, "backup_schedule_record_result", "device-local backup schedule result write failed");
}

}  // namespace kelo_core::plugins::backup
