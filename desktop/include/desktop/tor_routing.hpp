// Tor routing in kelo-desktop: the process-wide proxy gate and the sidecar
// supervisor made at set-up, the saved setting restored before any
// connection is attempted, the supervisor stopped at exit, and the route a
// connection made outside the core (the self-update) must take.
//
// Thread safety: set_up and restore on the GTK thread during set-up; the
// rest from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "desktop/app.hpp"
#include "desktop/app_dirs.hpp"
#include "kelo_core/sync_net.hpp"

namespace desktop::tor_routing {

namespace tor = kelo_core::plugins::sync::tor;
namespace proxy_gate = kelo_core::plugins::sync::proxy_gate;

// Where kelo-tor is looked for: the running program's directory unless set
// (tests point it at a stand-in; none: the directory cannot be resolved).
struct SidecarProgramDir {
  std::optional<std::filesystem::path> dir;
};

// The gate, installed process-wide and managed, and a supervisor reporting
// to it, managed; then the saved setting applied, blocking until done (the
// child is only started: readiness comes later).
void set_up_and_restore(App& app, const AppDirs& dirs);

// The supervisor bound to kelo-tor's directory and the app data directory.
kelo::Result<tor::LocalSidecar, tor::StartError> local_sidecar(App& app, const AppDirs& dirs,
                                                                std::shared_ptr<tor::TorSidecar> sidecar);

// Stops the managed supervisor, if there is one: no child is left.
void stop_sidecar(App& app);

// How a connection to `url` made outside the core goes out: a loopback
// endpoint directly, else as the installed gate says. `exempt_while_on`:
// direct although routing is on, so the caller follows no redirect.
proxy_gate::Route route_for(std::string_view url, bool* exempt_while_on = nullptr);

}  // namespace desktop::tor_routing
