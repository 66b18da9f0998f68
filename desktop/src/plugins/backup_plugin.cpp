// The adapters of the "backup" plugin: exporting a vault into a backup
// container, cancelling running backups and the default file name. The
// plugin manages the process's one BackupRuntime.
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
  if (!args.ok()) return 0;
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<T>::max()) {
    args.refuse(key);
    return 0;
  }
  return static_cast<T>(v.get<std::uint64_t>());
}

constexpr CommandRow kBackupRows[] = {
    {"backup_cancel", Needs::Host,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) {
         auto backups = e.app->states().get<bk::BackupRuntime>();
         if (!backups) return r.fail(ShellError::StateNotManaged, "BackupRuntime");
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
         if (!backups) return r.fail(ShellError::StateNotManaged, "BackupRuntime");
         answer(r, bk::vault_export_backup(e.env(), *backups, request),
                [&](const bk::ExportSummary& s) { r.resolve_text(bk::export_summary_json(s)); });
       };
     }},
};

}  // namespace

Plugin backup_plugin(Options o) {
  Plugin p = table_plugin("backup", std::move(o), kBackupRows);
  p.setup = [](App& app) -> kelo::Result<void, std::string> {
    app.states().manage_new<bk::BackupRuntime>();  // an earlier one stays in force
    return {};
  };
  return p;
}

}  // namespace desktop::plugins
