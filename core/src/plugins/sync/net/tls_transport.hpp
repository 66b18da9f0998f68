// TlsTransport: the SyncTransport for "https" endpoints, every real sync
// server. HTTP/1.1 over TLS 1.3 or 1.2, trusting only the root certificates
// compiled into the program (never the system store, whatever SSL_CERT_FILE
// or any file says), the certificate checked against the host name or IP
// address, server name indication for names only. No fingerprint is pinned.
//
// Each connection asks the proxy gate how to go out: directly, through the
// local SOCKS5 proxy of the Tor child (the name goes to the proxy
// unresolved), or, while routing is on and the proxy is not ready, not at
// all. A kept connection remembers its route and is not reused once the
// gate decides otherwise.
//
// Thread safety: as SyncTransport. request and request_ext hold the
// transport's lock for the whole round trip; request_bound_to_exporter,
// open_sse and verify_endpoint use connections of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kelo_core/plugins/sync/tls_client.hpp"
#include "plugins/sync/net/proxy_gate.hpp"
#include "plugins/sync/net/transport.hpp"

namespace kelo_core::plugins::sync::tls_transport {

using transport::HeaderList;
using transport::HttpMethod;
using transport::SseOpenError;
using transport::SseStream;
using transport::TransportError;
using transport::TransportResponse;
using transport::TransportResponseExt;

// The compiled-in roots, in table order.
std::vector<std::span<const std::uint8_t>> compiled_roots();

class TlsConnection;

class TlsTransport final : public transport::SyncTransport {
 public:
  // The compiled-in roots and the gate installed_for gives for the host.
  TlsTransport(std::string host, std::uint16_t port);
  // Tests: exactly these anchors, and this gate.
  TlsTransport(std::string host, std::uint16_t port, const TrustAnchors& anchors, proxy_gate::ProxyGate gate);
  ~TlsTransport() override;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  kelo::Result<TransportResponseExt, TransportError> request_ext(HttpMethod method, std::string_view path,
                                                                 const HeaderList& headers,
                                                                 std::span<const std::uint8_t> body,
                                                                 std::optional<std::string_view> bearer) const override;
  kelo::Result<SseStream, SseOpenError> open_sse(std::string_view path, std::optional<std::string_view> bearer,
                                                 std::optional<std::chrono::milliseconds> read_timeout) const override;
  // A fresh connection each time, never kept. On TLS 1.2 the exported bytes
  // are unique to the connection only with the extended master secret: a
  // connection without it fails with Tls and nothing is sent.
  kelo::Result<TransportResponse, TransportError> request_bound_to_exporter(
      HttpMethod method, std::string_view path, std::optional<std::string_view> bearer, std::string_view label,
      std::size_t length, const transport::ExporterBodyBuilder& build_body) const override;

  // Connects and completes the handshake, then closes without a request.
  kelo::Result<void, TransportError> verify_endpoint() const;

  const std::string& host() const noexcept { return host_; }
  std::uint16_t port() const noexcept { return port_; }

 private:
  friend class TlsClientStream;
  struct ClientConfig;

  // Decides the route, connects and completes the handshake: BadRequest for
  // a host that is no server name or that the proxy cannot be sent, Tls for
  // a handshake the TLS layer refuses, Network for everything else.
  kelo::Result<std::unique_ptr<TlsConnection>, TransportError> connect(proxy_gate::Route* route_used) const;

  const std::string host_;
  const std::uint16_t port_;
  std::shared_ptr<const ClientConfig> config_;
  const proxy_gate::ProxyGate gate_;
  mutable std::mutex mu_;  // guards kept_ and kept_route_; a leaf lock, held for one whole exchange
  mutable std::unique_ptr<kelo_core::http::BufferedStream> kept_;
  mutable proxy_gate::Route kept_route_;
};

}  // namespace kelo_core::plugins::sync::tls_transport
