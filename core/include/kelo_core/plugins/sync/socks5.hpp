// The SOCKS5 connector (RFC 1928, no authentication, the target named by
// domain so that no name is looked up here): a TCP stream to a target host
// through the local proxy at 127.0.0.1, for the connections the proxy gate
// routes through Tor.
//
// Thread safety: no shared state; each call blocks its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "http/tcp.hpp"
#include "kelo/result.hpp"

namespace kelo_core::plugins::sync::socks5 {

enum class Socks5ErrorKind : std::uint8_t {
  ProxyUnreachable = 0,    // no TCP connection to the proxy
  Handshake = 1,           // an I/O failure, early end or protocol violation
  NoAcceptableMethod = 2,  // the proxy refused every offered method (0xFF)
  ConnectRefused = 3,      // with the proxy's reply code, never 0
  InvalidHost = 4,         // the host cannot be sent as a SOCKS5 domain name
};
std::string_view to_string(Socks5ErrorKind kind) noexcept;

struct Socks5Error {
  Socks5ErrorKind kind = Socks5ErrorKind::Handshake;
  std::uint8_t reply = 0;  // ConnectRefused only
  static Socks5Error of(Socks5ErrorKind kind) noexcept { return {kind, 0}; }
  friend bool operator==(const Socks5Error&, const Socks5Error&) = default;
};

inline constexpr std::chrono::seconds kProxyConnectTimeout{5};

// The host (1 to 255 bytes of printable ASCII, no space) is checked before
// any socket is opened. The stream keeps 180-second read and write
// time-outs; on every failure the socket is closed.
kelo::Result<kelo_core::http::TcpStream, Socks5Error> connect_via_socks5(std::uint16_t proxy_port,
                                                                         std::string_view host, std::uint16_t port);

// The proxy's answer to the greeting: version 5, method 0 (no
// authentication), else Handshake, or NoAcceptableMethod for 0xFF.
kelo::Result<void, Socks5Error> read_method_selection(kelo_core::http::Stream& stream);
// The reply to CONNECT, and the bound address after it, skipped.
kelo::Result<void, Socks5Error> read_connect_reply(kelo_core::http::Stream& stream);

}  // namespace kelo_core::plugins::sync::socks5
