// The proxy gate: the one process-wide record of whether Tor routing is on
// and what state the local SOCKS5 proxy of the Tor child is in. Every
// connection to a host off this machine asks it how to connect: directly,
// through the proxy, or (routing on, proxy not ready) not at all. The gate
// does no I/O. The routing flag is written only by the routing setting, the
// proxy state only by the sidecar supervisor.
//
// Thread safety: a ProxyGate is a cheap shared handle; every copy sees the
// same record, read and written from any thread under a fair read-write
// lock that is never held across I/O. install runs once at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelo_core::plugins::sync::proxy_gate {

// Declaration order is part of the contract.
enum class TorProxyStateKind : std::uint8_t { Starting = 0, Ready = 1, Failed = 2, Stopped = 3 };
// "Starting", "Ready", "Failed", "Stopped".
std::string_view to_string(TorProxyStateKind kind) noexcept;

struct TorProxyState {
  TorProxyStateKind kind = TorProxyStateKind::Stopped;
  std::uint16_t socks_port = 0;  // Ready only: the proxy listens on 127.0.0.1 there

  static TorProxyState ready(std::uint16_t port) noexcept { return {TorProxyStateKind::Ready, port}; }
  static TorProxyState of(TorProxyStateKind kind) noexcept { return {kind, 0}; }
  friend bool operator==(const TorProxyState&, const TorProxyState&) = default;
};
// {"kind": "starting"|"ready"|"failed"|"stopped"}, plus "socksPort" for ready.
void to_json(nlohmann::json& j, const TorProxyState& state);

// How one connection attempt goes out: decided from flag and state read
// together, so no attempt sees a Ready tag with another state's port.
struct Route {
  enum class Kind : std::uint8_t { Direct, Socks, Refused };
  Kind kind = Kind::Direct;
  std::uint16_t socks_port = 0;                               // Socks only
  TorProxyStateKind refused_in = TorProxyStateKind::Stopped;  // Refused only: the proxy's state
  friend bool operator==(const Route&, const Route&) = default;
};

class ProxyGate {
 public:
  // Routing off, state Stopped.
  ProxyGate();

  TorProxyState state() const;
  void set_state(TorProxyState state) const;
  bool is_enabled() const;
  void set_enabled(bool enabled) const;
  // Off: Direct. On and Ready: Socks with its port. On otherwise: Refused.
  Route route() const;

  bool same_gate(const ProxyGate& other) const noexcept { return record_ == other.record_; }

 private:
  struct Record;
  std::shared_ptr<Record> record_;
};

// Installs the application's gate; false, keeping the installed one, when
// one is installed already.
bool install(ProxyGate gate);
// The installed gate, or a fresh one (routing off) when none is.
ProxyGate installed();
// A fresh gate with routing off for exactly "127.0.0.1", "localhost" and
// "::1": connections to this machine are never routed through Tor. Every
// other host gets installed().
ProxyGate installed_for(std::string_view host);
// The endpoint URL parses and its host is one of those three names.
bool endpoint_is_tor_exempt(std::string_view endpoint_url);

}  // namespace kelo_core::plugins::sync::proxy_gate
