// The Tor state as the window shows it: the network room's state with
// whether the configured endpoint is exempt, which only this room can read.
#include <nlohmann/json.hpp>

#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/sync_state.hpp"

namespace kelo_core::plugins::sync::tor {

nlohmann::ordered_json tor_state_json(const HostCtx& host, const kelo_format::VaultIo& io,
                                      const proxy_gate::ProxyGate& gate) {
  bool exempt = false;
  if (gate.is_enabled()) {
    if (auto path = config::config_path_for_read(host))
      if (auto cfg = config::read_config(io, *path))
        if (cfg->endpoint_url) exempt = proxy_gate::endpoint_is_tor_exempt(*cfg->endpoint_url);
  }
  return tor_state_json(gate, exempt);
}

}  // namespace kelo_core::plugins::sync::tor
