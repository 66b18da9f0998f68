// The one-request steps of remote operations: each builds its own transport
// from the endpoint URL, sends exactly one request, maps the status and
// drops the transport. The caller runs a step on the blocking pool and owns
// the retries. A transport that cannot be built, and any transport failure,
// is Transport.
//
// Thread safety: stateless; every step blocks its thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo/result.hpp"
#include "kelo_core/plugins/sync/device_error.hpp"
#include "plugins/sync/net/transport.hpp"

namespace kelo_core::plugins::sync::request_steps {

// GET `path` with the token. 200: the "invites" array of the answer's
// object; 403: none; 401: Unauthenticated.
kelo::Result<std::optional<nlohmann::json>, SyncDeviceError> fetch_invite_list(std::string endpoint_url,
                                                                               std::string path,
                                                                               kelo::SecretString token);
// PUT `body` to `path`; 401 and 403 are Unauthenticated.
kelo::Result<void, SyncDeviceError> upload_assistant_data(std::string endpoint_url, std::string path,
                                                          std::vector<std::uint8_t> body, kelo::SecretString token);
// GET "/vault.meta" with the token; 404 is none, 401 and 403
// Unauthenticated.
kelo::Result<std::optional<std::vector<std::uint8_t>>, SyncDeviceError> fetch_remote_vault_meta(
    std::string endpoint_url, kelo::SecretString token);
// GET "/vault.meta?account=<namespace>" without a token; anything but 200
// is DeviceNotFound.
kelo::Result<std::vector<std::uint8_t>, SyncDeviceError> fetch_public_vault_meta(std::string endpoint_url,
                                                                                 std::string account_namespace);
// The TLS handshake alone, on a transport built for an https endpoint; the
// transport's error as it is.
kelo::Result<void, transport::TransportError> verify_join_tls(std::string host, std::uint16_t port);

}  // namespace kelo_core::plugins::sync::request_steps
