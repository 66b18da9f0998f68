// Endpoint URLs and the plain-HTTP transport. parse_endpoint reads the
// scheme, host and port of an endpoint URL (its path is never used);
// build_transport makes the capped transport for it: HttpTransport for
// "http" to a loopback name (plain HTTP never leaves the machine), the TLS
// transport for "https".
//
// Thread safety: the free functions are pure; HttpTransport follows
// SyncTransport's promise.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo_core/plugins/sync/endpoint_url.hpp"
#include "plugins/sync/net/transport.hpp"

namespace kelo_core::plugins::sync::http_transport {

using transport::BoxedTransport;
using transport::HeaderList;
using transport::HttpMethod;
using transport::SseOpenError;
using transport::SseStream;
using transport::TransportError;
using transport::TransportResponseExt;

// The endpoint's transport, capped at 64 MiB. BadRequest for a URL that
// does not parse and for plain HTTP to any host but a loopback name.
kelo::Result<BoxedTransport, TransportError> build_transport(std::string_view endpoint_url);

// Plain TCP to a loopback address, one kept-alive connection.
class HttpTransport final : public transport::SyncTransport {
 public:
  HttpTransport(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  kelo::Result<TransportResponseExt, TransportError> request_ext(HttpMethod method, std::string_view path,
                                                                 const HeaderList& headers,
                                                                 std::span<const std::uint8_t> body,
                                                                 std::optional<std::string_view> bearer) const override;
  kelo::Result<SseStream, SseOpenError> open_sse(std::string_view path, std::optional<std::string_view> bearer,
                                                 std::optional<std::chrono::milliseconds> read_timeout) const override;

  const std::string& host() const noexcept { return host_; }
  std::uint16_t port() const noexcept { return port_; }

 private:
  const std::string host_;
  const std::uint16_t port_;
  mutable std::mutex mu_;  // guards kept_; a leaf lock, held for one whole exchange
  mutable std::unique_ptr<kelo_core::http::BufferedStream> kept_;
};

}  // namespace kelo_core::plugins::sync::http_transport
