// One model file fetched over HTTPS/1.1 into a writer the caller gives,
// under a byte cap and a cancellation check, through the Tor proxy when
// routing is on and never while routing is on and the proxy is not ready.
// Verifying and installing what arrived is the caller's business.
//
// Thread safety: blocking, any thread (the blocking pool); the check may be
// raised from another thread and is asked between body reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo_core/local_inference.hpp"
#include "kelo_core/plugins/sync/proxy_gate.hpp"

namespace kelo_core::inference::model_download {

// Declaration order is part of the contract.
enum class ModelDownloadErrorKind : std::uint8_t { BadRequest, Network, Tls, HttpStatus, TooLarge, Cancelled, Io };
// "bad_request", "network", "tls", "http_status", "too_large", "cancelled", "io".
std::string_view to_string(ModelDownloadErrorKind kind) noexcept;

struct ModelDownloadError {
  ModelDownloadErrorKind kind = ModelDownloadErrorKind::Network;
  std::uint16_t status = 0;  // HttpStatus only
  friend bool operator==(const ModelDownloadError&, const ModelDownloadError&) = default;
};
// {"kind": <name>}, plus "detail": <status> for http_status only.
void to_json(nlohmann::json& j, const ModelDownloadError& error);

// Takes the next bytes of the body; false when it could not write them.
using BodyWriter = std::function<bool(std::span<const std::uint8_t> bytes)>;

// The largest body any caller gets, whatever cap it asks for.
inline constexpr std::uint64_t kDownloadCap = 1ull << 30;

// GET `path` from host:port; the number of body bytes written.
kelo::Result<std::uint64_t, ModelDownloadError> download_https(std::string_view host, std::uint16_t port,
                                                                std::string_view path, const BodyWriter& write,
                                                                std::uint64_t cap, const CancelCheck& cancelled);

// Test seam: the trust anchors (DER) and the proxy gate a download uses. download_https is this with
// neither: the compiled roots and the gate installed for the host.
struct DownloadTrust {
  std::optional<std::vector<std::vector<std::uint8_t>>> anchors;
  std::optional<kelo_core::plugins::sync::proxy_gate::ProxyGate> gate;
};
kelo::Result<std::uint64_t, ModelDownloadError> download_https_with(std::string_view host, std::uint16_t port,
                                                                     std::string_view path, const BodyWriter& write,
                                                                     std::uint64_t cap, const CancelCheck& cancelled,
                                                                     const DownloadTrust& trust);

}  // namespace kelo_core::inference::model_download
