/*
 * Sets up Tor routing at startup and picks the route for each URL. set_up_and_restore installs the
 * proxy gate, manages it with the sidecar, then applies the saved setting; route_for later reads
 * the installed gate. stop_sidecar does nothing when no sidecar is managed.
 */
#include "desktop/tor_routing.hpp"

#include "desktop/desktop_host.hpp"
#include "desktop/plugins/extraction.hpp"
#include "kelo/log/log.hpp"
#include "kelo_format/std_vault_io.hpp"

namespace desktop::tor_routing {

namespace {

constexpr const char* kTorTarget = "kelo_desktop_lib";

}  // namespace

kelo::Result<tor::LocalSidecar, tor::StartError> local_sidecar(App& app, const AppDirs& dirs,
                                                                std::shared_ptr<tor::TorSidecar> sidecar) {
  // A managed SidecarProgramDir takes precedence over the resource directory.
  const auto where = app.states().get<SidecarProgramDir>();
  const auto program = where ? where->dir : extraction::resource_dir();
  return tor::local_sidecar(std::move(sidecar), program, desktop_host(app, dirs)->app_data_dir());
}

void set_up_and_restore(App& app, const AppDirs& dirs) {
  auto& states = app.states();
  const proxy_gate::ProxyGate gate;
  // A gate that is already installed is logged and setup goes on.
  if (!proxy_gate::install(gate)) kelo::log::error(kTorTarget, "", {{"event", "tor_gate_already_installed"}});
  states.manage(std::make_shared<proxy_gate::ProxyGate>(gate));
  states.manage(tor::TorSidecar::create(gate));
  // What was managed first stays in force.
  const auto managed_gate = states.get<proxy_gate::ProxyGate>();
  const auto sidecar = states.get<tor::TorSidecar>();
  const auto host = desktop_host(app, dirs);
  const auto io = desktop_vault_io(app);
  // Passed as a shared copy, because the failure branch below still needs the sidecar.
  auto control = local_sidecar(app, dirs, sidecar);
  if (!control) {
    kelo::log::warn(kTorTarget, "", {{"event", "tor_routing_restore_skipped"}});
    // Fail closed: a saved "on" keeps every remote connection refused.
    tor::restore_without_sidecar(*host, *io, *managed_gate, *sidecar);
    return;
  }
  const bool on = tor::restore_tor_routing_at(*host, *io, *managed_gate, *control);
  kelo::log::info(kTorTarget, "", {{"event", "tor_routing_restored"}, {"enabled", on}});
}

void stop_sidecar(App& app) {
  if (auto sidecar = app.states().get<tor::TorSidecar>()) sidecar->stop();
}

proxy_gate::Route route_for(std::string_view url, bool* exempt_while_on) {
  const auto gate = proxy_gate::installed();
  const bool exempt = proxy_gate::endpoint_is_tor_exempt(url);
  // True only when the exemption makes a difference: an exempt URL with the gate off gives false.
  // Callers may pass null.
  if (exempt_while_on) *exempt_while_on = exempt && gate.is_enabled();
  return exempt ? proxy_gate::Route{} : gate.route();
}

}  // namespace desktop::tor_routing
