// The TLS client stream the sync transport's connections use, for the
// core's features above sync that open their own connections (the AI
// providers, the model downloads) under the same trust rules.
//
// Thread safety: one stream, one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "http/stream.hpp"
#include "kelo/result.hpp"
#include "plugins/sync/net/transport.hpp"

namespace kelo_core::plugins::sync::tls_transport {

using transport::TransportError;

// DER certificates.
using TrustAnchors = std::vector<std::vector<std::uint8_t>>;

// A TLS client over a stream its caller opened (a socket it can abandon
// from another thread, or one through the proxy), with the same trust rules
// as TlsTransport: only the compiled roots (or, in tests, exactly the given
// anchors), the certificate checked against the host name or IP address,
// server name indication for names only. Routing is the caller's.
class TlsClientStream final : public kelo_core::http::Stream {
 public:
  // BadRequest: the host is no server name. Tls: no session could be made.
  static kelo::Result<std::unique_ptr<TlsClientStream>, TransportError> create(std::string_view host,
                                                                             const TrustAnchors* anchors = nullptr);
  ~TlsClientStream() override;
  TlsClientStream(const TlsClientStream&) = delete;
  TlsClientStream& operator=(const TlsClientStream&) = delete;

  // The stream the records travel over; exactly once, before any I/O.
  void attach(std::unique_ptr<kelo_core::http::Stream> transport);
  // Tls: the TLS layer refused the peer (an untrusted certificate, a wrong
  // name); Network: the stream underneath failed or ended. The first read
  // or write runs it when the caller did not.
  kelo::Result<void, TransportError> handshake();

  kelo::Result<std::size_t, kelo_core::http::IoFault> read_some(std::span<std::uint8_t> out) override;
  kelo::Result<void, kelo_core::http::IoFault> write_all(std::span<const std::uint8_t> bytes) override;

 private:
  struct State;
  TlsClientStream();
  std::unique_ptr<State> state_;
};

}  // namespace kelo_core::plugins::sync::tls_transport
