// The adapters of the "backup" plugin: exporting a vault into a backup
// container, restoring one into a new vault, cancelling running backups, the
// default file name, and the device-local backup schedule. The plugin
// manages the process's one BackupRuntime.
#include <limits>

#include <nlohmann/json.hpp>

#include "kelo_core/backup.hpp"
#include "plugins/plugins.hpp"

namespace desktop::plugins {

namespace {

namespace bk = kelo_core::plugins::backup;

// An unsigned number no larger than T holds; refused (0) otherwise.
template <class T>
T unsigned_arg(ArgReader& args, std::string_view key) {
  const nlohmann::json& v = args.value(key);
  // Also true of an argument refused earlier: the number is then not looked at and 0 is returned.
  if (!args.ok()) return 0;
  // Compared at 64 bits before the cast; narrowed first, a month of 256 would turn into 0 and
  // pass. The limit is the type's, not the calendar's: as std::uint8_t, 255 and 13 both pass here
  // and 256 is refused.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<T>::max()) {
    args.refuse(key);
    return 0;
  }
  return static_cast<T>(v.get<std::uint64_t>());
}


// "options" of a restore: an object {"on_collision", "salvage"} (other keys
// ignored), or the array [on_collision, salvage]; absent or null means the
// defaults. A refusal names "options".
bk::RestoreOptions restore_options(ArgReader& args) {
  bk::RestoreOptions options;
  const nlohmann::json* v = args.optional_value("options");
  if (!v) return options;
  // Both forms are reduced to these two pointers, so the checks below are written once. A null
  // pointer means the field was not given and its default stays.
  const nlohmann::json* collision = nullptr;
  const nlohmann::json* salvage = nullptr;
  if (v->is_object()) {
    if (const auto it = v->find("on_collision"); it != v->end()) collision = &*it;
    if (const auto it = v->find("salvage"); it != v->end()) salvage = &*it;
  } else if (v->is_array() && v->size() <= 2) {
    // By position: [] keeps both defaults, ["keep-both"] sets the policy alone, and an array of
    // three is refused.
    if (!v->empty()) collision = &(*v)[0];
    if (v->size() == 2) salvage = &(*v)[1];
  } else {
    args.refuse("options");
    return options;
  }
  // A null policy counts as not given. The same is not true of salvage below, where null is not a
  // boolean and is refused.
  if (collision && !collision->is_null()) {
    // A value that is not a string compares unequal to both names and so ends in the refusal.
    if (*collision == "keep-both") {
      options.on_collision = bk::CollisionPolicy::KeepBoth;
    } else if (*collision == "replace-existing") {
      options.on_collision = bk::CollisionPolicy::ReplaceExisting;
    } else {
      args.refuse("options");
    }
  }
  if (salvage) {
    if (salvage->is_boolean()) {
      options.salvage = salvage->get<bool>();
    } else {
      args.refuse("options");
    }
  }
  return options;
}

// "settings" of a schedule write; a refusal names "settings".
bk::ScheduleSettings schedule_settings(ArgReader& args) {
  bk::ScheduleSettings s;
  const nlohmann::json& v = args.value("settings");
  if (!args.ok()) return s;
  // Gives null for a missing key and also when v is not an object, so a wrong type of "settings"
  // fails the test below as a missing "enabled".
  const auto field = [&](const char* key) -> const nlohmann::json* {
    const auto it = v.is_object() ? v.find(key) : v.end();
    return v.is_object() && it != v.end() ? &*it : nullptr;
  };
  const auto* enabled = field("enabled");
  const auto* interval = field("interval");
  const auto* folder = field("targetFolder");
  const auto* retention = field("retentionN");
  // Three fields are required; targetFolder may be absent or null. Each type is tested before its
  // value is read, since get() on the wrong type throws. A retention of 4294967296 no longer fits
  // 32 bits and is refused, while 0 passes, as does any text for the interval.
  if (!enabled || !enabled->is_boolean() || !interval || !interval->is_string() || !retention ||
      !retention->is_number_unsigned() || retention->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max() ||
      (folder && !folder->is_null() && !folder->is_string())) {
    args.refuse("settings");
    return s;
  }
  // Filled only after every check has passed, so a refused write returns the defaults and not a
  // mix.
  s.enabled = enabled->get<bool>();
  s.interval = interval->get<std::string>();
  if (folder && folder->is_string()) s.target_folder = folder->get<std::string>();
  s.retention_n = retention->get<std::uint32_t>();
  return s;
}

// Cancel, export and restore all look up the same managed BackupRuntime; that shared object is the
// link between a cancel and the runs it is meant for. The schedule rows work without it.
constexpr CommandRow kBackupRows[] = {
    {"backup_cancel", Needs::Host,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) {
         auto backups = e.app->states().get<bk::BackupRuntime>();
         if (!backups) return r.fail(ShellError::StateNotManaged, "BackupRuntime");
         // Takes no vault or run id. The caller gets null either way, so the answer does not tell
         // whether a backup was running.
         bk::backup_cancel(*backups);
         r.resolve(nullptr);
       };
     },
     Runs::Inline},
    {"backup_default_filename", Needs::Host,
     [](Invocation&, ArgReader& args) -> Body {
       const auto year = unsigned_arg<std::uint16_t>(args, "year");
       const auto month = unsigned_arg<std::uint8_t>(args, "month");
       const auto day = unsigned_arg<std::uint8_t>(args, "day");
       const auto hour = unsigned_arg<std::uint8_t>(args, "hour");
       const auto minute = unsigned_arg<std::uint8_t>(args, "minute");
       // Copies the five numbers; args is gone by the time the body runs.
       return [=](const CallEnv&, Responder& r) {
         r.resolve(bk::backup_default_filename({year, month, day, hour, minute}));
       };
     },
     Runs::Inline},
    {"vault_export_backup", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       bk::ExportBackupRequest request;
       request.vault_id = args.text("vaultId");
       request.destination = args.text("destination");
       return [request = std::move(request)](const CallEnv& e, Responder& r) {
         auto backups = e.app->states().get<bk::BackupRuntime>();
         // Looked up when the body runs; if setup has not managed a runtime, the export is
         // answered here and nothing is started.
         if (!backups) return r.fail(ShellError::StateNotManaged, "BackupRuntime");
         answer(r, bk::vault_export_backup(e.env(), *backups, request),
                [&](const bk::ExportSummary& s) { r.resolve_text(bk::export_summary_json(s)); });
       };
     }},
    {"vault_restore_backup", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       bk::RestoreBackupRequest request;
       request.source = args.text("source");
       // A refused "options" still returns a value, so the refusal is to be found in args and not
       // in the request.
       request.options = restore_options(args);
       return [request = std::move(request)](const CallEnv& e, Responder& r) {
         auto backups = e.app->states().get<bk::BackupRuntime>();
         if (!backups) return r.fail(ShellError::StateNotManaged, "BackupRuntime");
         answer(r, bk::vault_restore_backup(e.env(), *backups, request),
                [&](const bk::RestoreOutcome& o) { r.resolve_text(bk::restore_outcome_json(o)); });
       };
     }},
    {"backup_schedule_read", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       return [vault_id = args.text("vaultId")](const CallEnv& e, Responder& r) {
         // The schedule already comes as JSON text and is passed through without being parsed
         // again.
         answer(r, bk::backup_schedule_read(e.env(), vault_id), [&](const std::string& dto) { r.resolve_text(dto); });
       };
     }},
    {"backup_schedule_write", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       std::string vault_id = args.text("vaultId");
       bk::ScheduleSettings settings = schedule_settings(args);
       return [vault_id = std::move(vault_id), settings = std::move(settings)](const CallEnv& e, Responder& r) {
         answer_null(r, bk::backup_schedule_write(e.env(), vault_id, settings));
       };
     }},
    {"backup_schedule_record_result", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       std::string vault_id = args.text("vaultId");
       const bool success = args.boolean("success");
       // Independent of success: a path is neither demanded after a success nor refused after a
       // failure.
       std::optional<std::string> path = args.optional_text("writtenPath");
       return [vault_id = std::move(vault_id), success, path = std::move(path)](const CallEnv& e, Responder& r) {
         answer_null(r, bk::backup_schedule_record_result(e.env(), vault_id, success, path));
       };
     }},
};

}  // namespace

Plugin backup_plugin(Options o) {
  Plugin p = table_plugin("backup", std::move(o), kBackupRows);
  // The runtime is created here and not in a row, so that the commands find one common object
  // instead of each making its own.
  p.setup = [](App& app) -> kelo::Result<void, std::string> {
    app.states().manage_new<bk::BackupRuntime>();  // an earlier one stays in force
    return {};
  };
  return p;
}

}  // namespace desktop::plugins
