// The web UI's view of the browsers' registration and its switch. The
// pairing commands of the same plugin join this table.
#include <nlohmann/json.hpp>

#include "desktop/clipper/install.hpp"
#include "desktop/desktop_host.hpp"
#include "plugins/plugins.hpp"

namespace desktop::plugins {

namespace {

namespace in = desktop::clipper::install;

// The command error: its variant's name alone, never a detail.
void reject_kind(Responder& r, const char* kind) { r.reject(nlohmann::json{{"kind", kind}}); }

void resolve_status(Responder& r, const in::InstallStatus& s) {
  // Its keys sort into the order the status gives them.
  r.resolve(nlohmann::json::parse(in::status_json(s)));
}

constexpr CommandRow kClipperInstallRows[] = {
    {"clipper_install_status", Needs::Host,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) {
         const auto data = e.host->app_data_dir();
         if (!data) return reject_kind(r, "AppDataUnavailable");
         resolve_status(r, in::status(*data));
       };
     }},
    {"clipper_install_set_enabled", Needs::Host,
     [](Invocation&, ArgReader& args) -> Body {
       const bool enabled = args.boolean("enabled");
       return [enabled](const CallEnv& e, Responder& r) {
         const auto data = e.host->app_data_dir();
         if (!data) return reject_kind(r, "AppDataUnavailable");
         const auto done = in::set_enabled(*data, enabled);
         if (!done) return reject_kind(r, "WriteFailed");
         resolve_status(r, *done);
       };
     }},
};

}  // namespace

bool handle_clipper_install(const Options& o, Invocation& inv) { return dispatch(kClipperInstallRows, o, inv); }

}  // namespace desktop::plugins
