#include <nlohmann/json.hpp>

#include "kelo_core/sync.hpp"
#include "plugins/sync/config.hpp"
#include "plugins/sync/join.hpp"

namespace kelo_core::plugins::sync::endpoint {

kelo::Result<std::string, nlohmann::json> sync_set_endpoint(kelo::runtime::Runtime& runtime, const HostCtx& host,
                                                            const kelo_format::VaultIo& io,
                                                            const EndpointChange& change) {
  using config::SyncConfigError;
  using Kind = config::SyncConfigErrorKind;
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
    const bool refused = stored.error().kind == Kind::InvalidUrl || stored.error().kind == Kind::InsecureScheme;
    return kelo::err(nlohmann::json(refused ? SyncConfigError::of(Kind::Unreachable) : stored.error()));
  }
  return nlohmann::json(*stored).dump();  // "fingerprint" sorts before "pin_source"
}

}  // namespace kelo_core::plugins::sync::endpoint
