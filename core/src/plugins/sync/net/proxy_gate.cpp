/*
 * Decides whether a connection goes out directly, through the local SOCKS port or not at all. A
 * gate is a handle to a shared record, so the installed copy and those given to callers see the
 * same switch and state. One gate can be installed per process; until then, and for loopback
 * hosts, callers get a fresh gate that is switched off.
 */
#include "plugins/sync/net/proxy_gate.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "kelo/runtime/sync.hpp"
#include "plugins/sync/net/http_transport.hpp"

namespace kelo_core::plugins::sync::proxy_gate {

struct ProxyGate::Record {
  // A leaf lock: held only to copy or replace the two values.
  mutable kelo::runtime::FairRwLock lock;
  bool enabled = false;
  TorProxyState state;
};

std::string_view to_string(TorProxyStateKind kind) noexcept {
  switch (kind) {
    case TorProxyStateKind::Starting: return "Starting";
    case TorProxyStateKind::Ready: return "Ready";
    case TorProxyStateKind::Failed: return "Failed";
    case TorProxyStateKind::Stopped: return "Stopped";
  }
  // Reached only by a value outside the enum; it reads as Stopped.
  return "Stopped";
}

// Lower-case names, unlike to_string. The array is indexed by the enum's number, so its order must
// match the enumerators. The port appears only when ready, as in
// {"kind":"ready","socksPort":9050}.
void to_json(nlohmann::json& j, const TorProxyState& state) {
  static constexpr const char* kNames[] = {"starting", "ready", "failed", "stopped"};
  j = nlohmann::json{{"kind", kNames[static_cast<std::size_t>(state.kind)]}};
  if (state.kind == TorProxyStateKind::Ready) j["socksPort"] = state.socks_port;
}

ProxyGate::ProxyGate() : record_(std::make_shared<Record>()) {}

TorProxyState ProxyGate::state() const {
  std::shared_lock lock(record_->lock);
  return record_->state;
}

// Const because it changes the shared record, not the handle.
void ProxyGate::set_state(TorProxyState state) const {
  std::unique_lock lock(record_->lock);
  record_->state = state;
}

bool ProxyGate::is_enabled() const {
  std::shared_lock lock(record_->lock);
  return record_->enabled;
}

void ProxyGate::set_enabled(bool enabled) const {
  std::unique_lock lock(record_->lock);
  record_->enabled = enabled;
}

// Switched off gives the default route, whatever the proxy state. Switched on, only Ready gives a
// port: with Starting the result is Refused plus that state, never a quiet fallback to a direct
// connection.
Route ProxyGate::route() const {
  bool enabled;
  TorProxyState state;
  {
    // Both values are copied under one lock. Two separate reads could pair an old switch with a
    // new state.
    std::shared_lock lock(record_->lock);
    enabled = record_->enabled;
    state = record_->state;
  }
  if (!enabled) return {};
  if (state.kind == TorProxyStateKind::Ready) return {Route::Kind::Socks, state.socks_port, state.kind};
  return {Route::Kind::Refused, 0, state.kind};
}

namespace {

// Written once; later readers need no lock.
std::once_flag g_install_once;
std::atomic<const ProxyGate*> g_installed{nullptr};

}  // namespace

// The first call wins and returns true; later calls return false and leave the installed gate as
// it was.
bool install(ProxyGate gate) {
  bool took = false;
  std::call_once(g_install_once, [&] {
    g_installed.store(new ProxyGate(std::move(gate)), std::memory_order_release);  // lives for the process
    took = true;
  });
  return took;
}

ProxyGate installed() {
  // Acquire pairs with the release in install, so a reader that sees the pointer also sees the
  // finished gate.
  const ProxyGate* gate = g_installed.load(std::memory_order_acquire);
  // Before install each call makes a separate gate, so a change made through one is not seen by
  // the next caller.
  return gate ? *gate : ProxyGate();
}

ProxyGate installed_for(std::string_view host) {
  if (http_transport::is_loopback_host(host)) return ProxyGate();
  return installed();
}

// A URL that does not parse is not exempt.
bool endpoint_is_tor_exempt(std::string_view endpoint_url) {
  const auto parsed = http_transport::parse_endpoint(endpoint_url);
  return parsed && http_transport::is_loopback_host(parsed->host);
}

}  // namespace kelo_core::plugins::sync::proxy_gate
