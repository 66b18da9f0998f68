// The "update" plugin: the device-wide "auto_check" setting. Checking for and
// installing a release are not answered yet (the shell answers them as
// missing commands). Errors are bare strings ("other").
#include "desktop/update_prefs.hpp"
#include "desktop/update_release.hpp"
#include "kelo/log/log.hpp"
#include "plugins/plugins.hpp"

namespace desktop::plugins {

namespace {

constexpr std::string_view kUpdateLogTarget = "desktop::plugins::update";

// Logs a failure of the configuration stage; the answer's text.
nlohmann::json update_config_failed(update::UpdateFailureKind kind, std::optional<kelo_format::IoFailureKind> io) {
  const std::string kind_name(update::failure_kind_name(kind));
  if (io) {
    kelo::log::warn(kUpdateLogTarget, "",
                    {{"event", "update_step_failed"},
                     {"stage", "config"},
                     {"kind", kind_name},
                     {"io_kind", std::string(kelo_format::to_string(*io))}});
  } else {
    kelo::log::warn(kUpdateLogTarget, "", {{"event", "update_step_failed"}, {"stage", "config"}, {"kind", kind_name}});
  }
  return nlohmann::json(std::string(update::check_error_text(kind)));
}

kelo::Result<std::filesystem::path, nlohmann::json> update_prefs_path(const PluginTableOptions& o) {
  if (!o.dirs.config) return kelo::err(update_config_failed(update::UpdateFailureKind::Other, std::nullopt));
  auto path = update::prefs::path_in(*o.dirs.config);
  if (!path) return kelo::err(update_config_failed(update::UpdateFailureKind::Other, path.error()));
  return std::move(*path);
}

bool handle_update(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  if (c == "update_get_auto_check") {
    inv.spawn([o](Responder& r) {
      auto path = update_prefs_path(*o);
      if (!path) return r.reject(path.error());
      r.resolve(update::prefs::read(*path));
    });
    return true;
  }
  if (c == "update_set_auto_check") {
    ArgReader args(inv);
    const bool enabled = args.boolean("enabled");
    if (!args.ok()) return true;
    inv.spawn([o, enabled](Responder& r) {
      auto path = update_prefs_path(*o);
      if (!path) return r.reject(path.error());
      if (auto written = update::prefs::write(*path, enabled); !written)
        return r.reject(update_config_failed(update::UpdateFailureKind::Other, written.error()));
      r.resolve(nullptr);
    });
    return true;
  }
  return false;
}

}  // namespace

Plugin update_plugin(Options o) { return make_plugin("update", std::move(o), handle_update); }

}  // namespace desktop::plugins
