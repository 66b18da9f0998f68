// The saved Tor routing setting, its restore at start-up and the switch.
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/plugins/sync/tor.hpp"
#include "kelo_core/sync_net.hpp"

namespace kelo_core::plugins::sync::tor {

namespace fs = std::filesystem;
using kelo_format::IoFailureKind;

namespace {

constexpr const char* kRoutingTarget = "kelo_core::tor_routing";

// The first lock of every setter call; the sidecar's mutex and the gate's
// lock are taken inside it, never the other way round.
std::mutex g_switch_mu;

}  // namespace

void to_json(nlohmann::json& j, const TorRoutingConfig& c) { j = nlohmann::json{{"enabled", c.enabled}}; }

void to_json(nlohmann::json& j, const TorRoutingError& e) {
  j = nlohmann::json{{"kind", KELO_ENUM_NAMES(TorRoutingErrorKind, KELO_TOR_ROUTING_ERROR_KINDS).name(e.kind, "Io")}};
  // Only these two kinds get a "detail"; for others the object holds "kind" alone.
  if (e.kind == TorRoutingErrorKind::Io) j["detail"] = std::string(kelo_format::to_string(e.io));
  if (e.kind == TorRoutingErrorKind::SidecarStartFailed) j["detail"] = std::string(to_string(e.start));
}

kelo::Result<fs::path, TorRoutingError> tor_config_path_from_host(const HostCtx& host, const kelo_format::VaultIo& io) {
  const auto dir = host.app_config_dir();
  if (!dir) return kelo::err(TorRoutingError::of_io(IoFailureKind::Other));
  // Reading and writing both come through here, so even a read creates the directory.
  if (auto made = io.create_dir_all(*dir); !made) return kelo::err(TorRoutingError::of_io(made.error()));
  return *dir / kTorRoutingFile;
}

// Accepts an object or a one-element array: {"enabled":true} and [true] give true, and {} gives
// false. Broken JSON, [1] or a repeated key gives nothing, which read_tor_routing treats as an
// unusable copy.
std::optional<bool> parse_tor_routing(std::string_view text) {
  // The keys of the record, to refuse a second "enabled".
  bool in_array = false;
  int enabled_keys = 0;
  const auto track = [&](int d, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::array_start && d == 0) in_array = true;
    // The parsed object keeps only one of two equal keys, so repeats must be counted during
    // parsing. Depth 1 is the record's own level; an "enabled" nested deeper does not count.
    if (event == E::key && !in_array && d == 1 && parsed == "enabled") ++enabled_keys;
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text, track, /*allow_exceptions=*/false);
  if (value.is_discarded() || enabled_keys > 1) return std::nullopt;
  if (value.is_array()) {
    if (value.size() != 1) return std::nullopt;
    // The record as a sequence: its one field, a bool.
    if (!value[0].is_boolean()) return std::nullopt;
    return value[0].get<bool>();
  }
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find("enabled");
  if (it == value.end()) return false;
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

kelo::Result<TorRoutingConfig, TorRoutingError> read_tor_routing(const HostCtx& host, const kelo_format::VaultIo& io) {
  auto path = tor_config_path_from_host(host, io);
  if (!path) return kelo::err(path.error());
  auto copies = io.read_candidates(*path);
  // Of the read failures only NotFound means off. Any other one reads as on, so that an unreadable
  // setting does not let traffic out directly.
  if (!copies) return TorRoutingConfig{copies.error() != IoFailureKind::NotFound};
  if (copies->empty()) return TorRoutingConfig{false};
  // The first copy that parses decides, whatever later copies say.
  for (const auto& bytes : *copies) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto enabled = parse_tor_routing(text)) return TorRoutingConfig{*enabled};
  }
  // Copies exist but none can be parsed, which reads as on, like an unreadable file.
  return TorRoutingConfig{true};
}

kelo::Result<void, TorRoutingError> write_tor_routing(const HostCtx& host, const kelo_format::VaultIo& io,
                                                      TorRoutingConfig config) {
  auto path = tor_config_path_from_host(host, io);
  if (!path) return kelo::err(path.error());
  std::string text;
  text.reserve(128);
  text = nlohmann::json(config).dump();
  kelo_format::Bytes bytes(text.begin(), text.end());
  if (auto wrote = io.write(*path, std::move(bytes), kelo_format::WriteOptions::vault_file()); !wrote)
    return kelo::err(TorRoutingError::of_io(wrote.error()));
  return {};
}

namespace {

// On when the file says so, cannot be read, or its path cannot be formed.
bool saved_on(const HostCtx& host, const kelo_format::VaultIo& io) {
  auto saved = read_tor_routing(host, io);
  return !saved || saved->enabled;
}

}  // namespace

bool restore_tor_routing_at(const HostCtx& host, const kelo_format::VaultIo& io, const proxy_gate::ProxyGate& gate,
                            SidecarControl& control) {
  if (!saved_on(host, io)) return false;
  // The gate goes on before the start, so connections are not sent directly while the child is
  // coming up.
  gate.set_enabled(true);
  (void)control.start();  // a failure leaves the state Failed: everything refused
  return true;
}

bool restore_without_sidecar(const HostCtx& host, const kelo_format::VaultIo& io, const proxy_gate::ProxyGate& gate,
                             TorSidecar& sidecar) {
  if (!saved_on(host, io)) return false;
  gate.set_enabled(true);
  // Nothing is started here. The sidecar is told, under its current generation, that the start
  // failed, so with the gate on connections are refused instead of going out directly.
  sidecar.observe(sidecar.generation(), SidecarEvent::StartFailed);
  return true;
}

kelo::Result<TorRoutingConfig, TorRoutingError> apply_tor_routing(const TorRoutingRequest& r) {
  std::lock_guard lock(g_switch_mu);
  // The path and the sidecar are checked before anything is switched, so either error leaves the
  // saved setting, the gate and the child as they were.
  auto path = tor_config_path_from_host(r.host, r.io);
  if (!path) return kelo::err(path.error());
  if (!r.sidecar) return kelo::err(TorRoutingError::of_start(r.sidecar.error()));
  // Saved before the switch, so a failed write leaves the running state alone. If the child then
  // fails to start, the saved setting still says on.
  if (auto wrote = write_tor_routing(r.host, r.io, TorRoutingConfig{r.enabled}); !wrote)
    return kelo::err(wrote.error());
  LocalSidecar& control = *r.sidecar;
  if (r.enabled) {
    // On before the child starts, and left on if the start fails: the caller gets the error, and
    // traffic does not fall back to direct connections.
    r.gate.set_enabled(true);
    auto started = r.runtime.run_blocking([&] { return control.start(); });
    if (!started) return kelo::err(TorRoutingError::of_start(StartError::SpawnFailed));
    if (!*started) return kelo::err(TorRoutingError::of_start(started->error()));
  } else {
    // The gate opens only once the child is gone.
    if (!r.runtime.run_blocking([&] { control.stop(); })) control.stop();
    r.gate.set_enabled(false);
  }
  kelo::log::info(kRoutingTarget, "", {{"event", "tor_routing_set"}, {"enabled", r.enabled}});
  return TorRoutingConfig{r.enabled};
}

nlohmann::ordered_json tor_state_json(const proxy_gate::ProxyGate& gate, bool exempt) {
  // Flag and state in one hold, so the pair is one moment's.
  const auto route = gate.route();
  const bool enabled = route.kind != proxy_gate::Route::Kind::Direct;
  // A Socks route carries its port and a Refused route the state it was refused in, so for both
  // the state comes from the same read as the flag.
  const proxy_gate::TorProxyState state =
      route.kind == proxy_gate::Route::Kind::Socks ? proxy_gate::TorProxyState::ready(route.socks_port)
      : route.kind == proxy_gate::Route::Kind::Refused ? proxy_gate::TorProxyState::of(route.refused_in)
                                                       : gate.state();
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["enabled"] = enabled;
  // Going through text turns the plain json value into an ordered_json one.
  j["state"] = nlohmann::ordered_json::parse(nlohmann::json(state).dump());
  j["exempt"] = exempt;
  return j;
}

}  // namespace kelo_core::plugins::sync::tor
