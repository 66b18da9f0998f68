/*
 * Reads, writes and puts back the one preference a SettingIntent points at. The intent's target
 * drives two parallel switches: read_target picks the field out of a loaded record, and
 * write_with_dir picks the setter that stores it. PrefWriteAdapter::write_setting joins them,
 * reading the old values first so that they can be returned once the write has succeeded. An undo
 * calls write_target directly with restoring set. The vault directory is passed in or held as
 * root_, so callers obtain it once from pinned_vault_dir and keep using the same one.
 */
#include <utility>

#include "kelo/log/log.hpp"
#include "kelo_core/plugins/agent/apply_adapters.hpp"
#include "kelo_core/plugins/agent/host_commands.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/plugins/prefs/note_settings.hpp"
#include "kelo_core/plugins/prefs/set_mutation.hpp"
#include "kelo_core/plugins/prefs/store.hpp"

namespace kelo_core::plugins::agent::host_commands {

namespace {

namespace prefs_cmd = prefs::commands;
namespace note_set = prefs::note_settings;
using setting::SettingTarget;
using prefs::PrefsWriteError;
using prefs::PrefsWriteErrorKind;

// A null value means "unset" and is passed on or turned into a clear call, depending on the
// setter. The folder matters only for NewNoteLocation and is dropped for other targets. Restoring
// reaches only the periodic note and daily template setters, inverted: a normal write passes true
// as their last argument, an undo passes false.
kelo::Result<void, PrefsWriteError> write_with_dir(std::optional<std::string> value, std::optional<std::string> folder,
                                                   const std::filesystem::path& root, const CommandEnv& env,
                                                   const setting::SettingIntent& intent, bool restoring) {
  switch (intent.target) {
    case SettingTarget::PeriodicNotes: {
      const std::string period(intent.period);
      const std::string part(intent.part);
      return note_set::write_periodic_note_setting(root, env, period, part, std::move(value), !restoring);
    }
    case SettingTarget::DailyFolder:
      // An empty optional clears the setting instead of storing an empty string, which lets an
      // undo return to the unset state.
      if (value) return note_set::set_daily_folder_with_dir(root, env, std::move(*value));
      return note_set::clear_daily_folder_with_dir(root, env);
    case SettingTarget::DailyTemplate:
      return note_set::write_daily_template(root, env, std::move(value), !restoring);
    case SettingTarget::DailyDateFormat:
      if (value) return note_set::set_daily_date_format_with_dir(root, env, std::move(*value));
      return note_set::clear_daily_date_format_with_dir(root, env);
    case SettingTarget::DateFormat:
      return prefs_cmd::set_typography_field_with_dir(root, env.io, env.host, env.state, env.hooks, "date_format",
                                               std::move(value), &PrefsView::date_format);
    case SettingTarget::TimeFormat:
      return prefs_cmd::set_typography_field_with_dir(root, env.io, env.host, env.state, env.hooks, "time_format",
                                               std::move(value), &PrefsView::time_format);
    case SettingTarget::NewNoteLocation:
      return note_set::set_new_note_location_with_dir(root, env, std::move(value), std::move(folder));
  }
  // Reached only when the target matches none of the cases, so an unknown target ends as an error
  // and writes nothing.
  return kelo::err(PrefsWriteError(PrefsWriteErrorKind::InvalidValue));
}

// Builds the key that read_target looks up in periodic_notes: a period "weekly" and a part
// "folder" would give "weekly.folder".
std::string periodic_key(const setting::SettingIntent& intent) {
  std::string key(intent.period);
  key += '.';
  key += intent.part;
  return key;
}

}  // namespace

// Must cover the same targets as write_with_dir: a target that can be written but not read would
// report no previous value, and an undo would then clear the setting.
std::optional<std::string> read_target(const PrefsView& record, const setting::SettingIntent& intent) {
  switch (intent.target) {
    case SettingTarget::PeriodicNotes: {
      const auto it = record.periodic_notes.find(periodic_key(intent));
      // A key that isn't in the map reads as unset, not as an error.
      if (it == record.periodic_notes.end()) return std::nullopt;
      return std::string(it->second);
    }
    case SettingTarget::DailyFolder:
      return record.daily_folder;
    case SettingTarget::DailyTemplate:
      return record.daily_template;
    case SettingTarget::DailyDateFormat:
      return record.daily_date_format;
    case SettingTarget::DateFormat:
      return record.date_format;
    case SettingTarget::TimeFormat:
      return record.time_format;
    case SettingTarget::NewNoteLocation:
      return record.new_note_location;
  }
  return std::nullopt;
}

std::optional<std::string> read_target_folder(const PrefsView& record, const setting::SettingIntent& intent) {
  if (intent.target != SettingTarget::NewNoteLocation) return std::nullopt;
  return record.new_note_location_folder;
}

// The detailed write error is dropped here; callers in the agent see WriteFailed whatever the
// cause.
AgentResult<void> write_target(std::optional<std::string> value, std::optional<std::string> folder,
                               const std::filesystem::path& root, const CommandEnv& env,
                               const setting::SettingIntent& intent, bool restoring) {
  if (!write_with_dir(std::move(value), std::move(folder), root, env, intent, restoring)) {
    return agent_err(AgentErrorKind::WriteFailed);
  }
  return {};
}

// The lock check comes first so that a locked slot is reported as SlotNotUnlocked rather than as a
// general write failure.
AgentResult<std::filesystem::path> pinned_vault_dir(const CommandEnv& env) {
  if (auto unlocked = require_unlocked(env.state); !unlocked) return kelo::err(unlocked.error());
  auto root = prefs_cmd::setter_root(env);
  if (!root) return agent_err(AgentErrorKind::WriteFailed);
  return std::move(*root);
}

// Maps a read failure onto the write error type, so that reading before a write fails in the same
// terms as the write. The Io case also carries the underlying io detail across.
kelo::Result<prefs_cmd::OriginRead, PrefsWriteError> prefs_read_reporting_origin(const std::filesystem::path& root,
                                                                          const CommandEnv& env) {
  auto read = prefs_cmd::prefs_read_with_dir_reporting_origin(root, env.state, env.io);
  if (read) return std::move(*read);
  const auto& e = read.error();
  switch (e.kind) {
    case prefs::PrefsReadErrorKind::SlotNotUnlocked:
      return kelo::err(PrefsWriteError(PrefsWriteErrorKind::SlotNotUnlocked));
    case prefs::PrefsReadErrorKind::InvalidVaultMeta:
      return kelo::err(PrefsWriteError(PrefsWriteErrorKind::InvalidVaultMeta));
    case prefs::PrefsReadErrorKind::Io: {
      PrefsWriteError w(PrefsWriteErrorKind::Io);
      w.io = e.io;
      return kelo::err(w);
    }
  }
  return kelo::err(PrefsWriteError(PrefsWriteErrorKind::Io));
}

AgentResult<apply::PreviousValues> PrefWriteAdapter::write_setting(const setting::SettingIntent& intent,
                                                                   const std::optional<std::string>& value,
                                                                   const std::optional<std::string>& folder) {
  auto read = prefs_read_reporting_origin(root_, env_);
  // A degraded read is refused like a failed one: its values may not be the person's own, and an
  // undo would later write them back as if they were.
  if (!read || read->origin == prefs_cmd::PrefsOrigin::Degraded) return agent_err(AgentErrorKind::WriteFailed);
  apply::PreviousValues previous;
  // The plain copy is wiped as soon as previous holds the value. An unset setting leaves
  // previous.value empty, which an undo takes as "clear it again".
  if (auto v = read_target(read->record, intent)) {
    previous.value.emplace(*v);
    kelo::wipe_string(*v);
  }
  if (auto f = read_target_folder(read->record, intent)) {
    previous.folder.emplace(*f);
    kelo::wipe_string(*f);
  }
  // Must stay after the read above, or previous would hold the new value. On failure the collected
  // values are discarded, since nothing needs undoing.
  if (auto written = write_target(value, folder, root_, env_, intent, false); !written) {
    return kelo::err(written.error());
  }
  return previous;
}

// Has two kinds of "no": an error when the record could not be written, and false when the write
// went through but the folder was not accepted. Callers must check both.
AgentResult<bool> PrefWriteAdapter::ensure_folder(std::string_view folder) {
  bool usable = false;
  // The callback sets usable while the record is being updated, so the flag means something only
  // after the write has succeeded.
  auto written = prefs_cmd::update_prefs_with_dir(root_, env_.io, env_.host, env_.state, env_.hooks,
                                           [&](PrefsView& record) {
                                             usable = prefs::set_mutation::ensure_deliberate_folder(record, folder);
                                           });
  if (!written) return agent_err(AgentErrorKind::WriteFailed);
  kelo::log::info(prefs_cmd::kLogTarget, "", {{"event", "prefs_written"}, {"field", "deliberate_folders"}});
  return usable;
}

}  // namespace kelo_core::plugins::agent::host_commands
