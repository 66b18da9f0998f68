/*
 * Changes and reads the sync server setting for the page, with results and errors in JSON form. A
 * new URL must pass a connection check before it is stored, so a failed check leaves the stored
 * setting as it was.
 */
#include <nlohmann/json.hpp>

#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/join.hpp"

namespace kelo_core::plugins::sync::endpoint {

kelo::Result<std::string, nlohmann::json> sync_set_endpoint(kelo::runtime::Runtime& runtime, const HostCtx& host,
                                                            const kelo_format::VaultIo& io,
                                                            const EndpointChange& change) {
  using config::SyncConfigError;
  using Kind = config::SyncConfigErrorKind;
  // Without a URL there is nothing to connect to, so the change goes straight to set_endpoint.
  if (change.endpoint_url) {
    // A URL the setting refuses fails the check too: the page only ever
    // hears that the server cannot be reached.
    if (auto reached = join::verify_join_tls(runtime, *change.endpoint_url); !reached)
      return kelo::err(nlohmann::json(SyncConfigError::of(
          reached.error() == transport::TransportError::Tls ? Kind::TlsFailure : Kind::Unreachable)));
  }
  auto stored =
      config::set_endpoint(change.endpoint_url, change.confirmed_fingerprint, change.invite_code, host, io);
  if (!stored) {
    // Both refusals of the URL are folded into Unreachable, matching the check above; other
    // storage errors pass through unchanged.
    const bool refused = stored.error().kind == Kind::InvalidUrl || stored.error().kind == Kind::InsecureScheme;
    return kelo::err(nlohmann::json(refused ? SyncConfigError::of(Kind::Unreachable) : stored.error()));
  }
  return nlohmann::json(*stored).dump();  // "fingerprint" sorts before "pin_source"
}

}  // namespace kelo_core::plugins::sync::endpoint

namespace kelo_core::plugins::sync::endpoint {

kelo::Result<nlohmann::ordered_json, nlohmann::json> sync_get_endpoint(const HostCtx& host,
                                                                      const kelo_format::VaultIo& io) {
  auto path = config::config_path_for_read(host);
  if (!path) return kelo::err(nlohmann::json(path.error()));
  auto cfg = config::read_config(io, *path);
  if (!cfg) return kelo::err(nlohmann::json(cfg.error()));
  const nlohmann::json view = config::SyncEndpointView::from(*cfg);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Copies the members one by one to fix their order. The plain JSON type sorts by key and would
  // put cert_pin_hex before endpoint_url.
  for (const char* key : {"endpoint_url", "cert_pin_hex", "pin_source", "invite_code"}) out[key] = view.at(key);
  return out;
}

}  // namespace kelo_core::plugins::sync::endpoint
