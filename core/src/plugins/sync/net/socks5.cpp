/*
 * Opens a TCP connection to a host through a SOCKS5 proxy on this machine, using the CONNECT
 * command without authentication. connect_via_socks5 builds its request first, then alternates
 * writes and reads: greeting, method answer, request, reply. The two reply readers take exactly
 * the bytes of their message on success, so whatever the caller reads next belongs to the target.
 * Failures come back as a Socks5Error.
 */
#include "kelo_core/plugins/sync/socks5.hpp"

#include <array>
#include <vector>

namespace kelo_core::plugins::sync::socks5 {

namespace {

namespace http = kelo_core::http;

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuthentication = 0;
constexpr std::uint8_t kNoAcceptableMethods = 0xFF;
constexpr std::uint8_t kCommandConnect = 1;
constexpr std::uint8_t kAddressIpv4 = 1;
constexpr std::uint8_t kAddressDomain = 3;
constexpr std::uint8_t kAddressIpv6 = 4;

// Loops because read_some may return fewer bytes than asked for. A fault and an early end of the
// stream both count as a failed handshake; an empty span succeeds without reading.
kelo::Result<void, Socks5Error> read_exact(http::Stream& stream, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = stream.read_some(out.subspan(got));
    if (!n || *n == 0) return kelo::err(Socks5Error::of(Socks5ErrorKind::Handshake));
    got += *n;
  }
  return {};
}

// Reads and drops n bytes; n must not exceed the 258-byte buffer. The longest use is a domain
// reply, 255 + 2 = 257.
kelo::Result<void, Socks5Error> skip(http::Stream& stream, std::size_t n) {
  std::array<std::uint8_t, 258> buf{};
  return read_exact(stream, std::span(buf).first(n));
}

// The request gives the name's length in one byte, hence the limit of 255. Spaces, control
// characters and bytes outside ASCII are refused too.
bool sendable_host(std::string_view host) noexcept {
  if (host.empty() || host.size() > 255) return false;
  for (const char c : host) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

}  // namespace

std::string_view to_string(Socks5ErrorKind kind) noexcept {
  switch (kind) {
    case Socks5ErrorKind::ProxyUnreachable: return "ProxyUnreachable";
    case Socks5ErrorKind::Handshake: return "Handshake";
    case Socks5ErrorKind::NoAcceptableMethod: return "NoAcceptableMethod";
    case Socks5ErrorKind::ConnectRefused: return "ConnectRefused";
    case Socks5ErrorKind::InvalidHost: return "InvalidHost";
  }
  return "Handshake";
}

kelo::Result<void, Socks5Error> read_method_selection(http::Stream& stream) {
  std::array<std::uint8_t, 2> answer{};
  if (auto r = read_exact(stream, answer); !r) return r;
  if (answer[0] != kVersion) return kelo::err(Socks5Error::of(Socks5ErrorKind::Handshake));
  if (answer[1] == kNoAcceptableMethods) return kelo::err(Socks5Error::of(Socks5ErrorKind::NoAcceptableMethod));
  // The greeting offers a single method, so an answer naming another breaks the protocol.
  if (answer[1] != kNoAuthentication) return kelo::err(Socks5Error::of(Socks5ErrorKind::Handshake));
  return {};
}

kelo::Result<void, Socks5Error> read_connect_reply(http::Stream& stream) {
  std::array<std::uint8_t, 4> reply{};  // version, reply code, reserved, address type
  if (auto r = read_exact(stream, reply); !r) return r;
  if (reply[0] != kVersion) return kelo::err(Socks5Error::of(Socks5ErrorKind::Handshake));
  // The proxy's reply code is kept in the error. The rest of the reply stays unread, as the
  // connection is given up.
  if (reply[1] != 0) return kelo::err(Socks5Error{Socks5ErrorKind::ConnectRefused, reply[1]});
  switch (reply[3]) {
    // The address and its two port bytes are not used but must be drained, or they would be taken
    // for the first tunnelled data.
    case kAddressIpv4: return skip(stream, 4 + 2);
    case kAddressIpv6: return skip(stream, 16 + 2);
    case kAddressDomain: {
      std::array<std::uint8_t, 1> len{};
      if (auto r = read_exact(stream, len); !r) return r;
      return skip(stream, std::size_t{len[0]} + 2);
    }
    default: return kelo::err(Socks5Error::of(Socks5ErrorKind::Handshake));
  }
}

kelo::Result<http::TcpStream, Socks5Error> connect_via_socks5(std::uint16_t proxy_port, std::string_view host,
                                                              std::uint16_t port) {
  if (!sendable_host(host)) return kelo::err(Socks5Error::of(Socks5ErrorKind::InvalidHost));
  std::vector<std::uint8_t> connect;
  // Five bytes go before the name and two port bytes after it, high byte first: "ab" with port 443
  // gives 5, 1, 0, 3, 2, 'a', 'b', 1, 187.
  connect.reserve(host.size() + 7);
  connect.insert(connect.end(),
                 {kVersion, kCommandConnect, 0x00, kAddressDomain, static_cast<std::uint8_t>(host.size())});
  connect.insert(connect.end(), host.begin(), host.end());
  connect.push_back(static_cast<std::uint8_t>(port >> 8));
  connect.push_back(static_cast<std::uint8_t>(port & 0xFF));

  auto tcp = http::connect_tcp("127.0.0.1", proxy_port, http::AddressScope::LoopbackOnly, kProxyConnectTimeout);
  if (!tcp) return kelo::err(Socks5Error::of(Socks5ErrorKind::ProxyUnreachable));
  tcp->set_read_timeout(http::kSocketTimeout);
  tcp->set_write_timeout(http::kSocketTimeout);

  // The stream closes itself on every early return below.
  static constexpr std::uint8_t kGreeting[] = {kVersion, 1, kNoAuthentication};
  if (!tcp->write_all(kGreeting)) return kelo::err(Socks5Error::of(Socks5ErrorKind::Handshake));
  if (auto r = read_method_selection(*tcp); !r) return kelo::err(r.error());
  if (!tcp->write_all(connect)) return kelo::err(Socks5Error::of(Socks5ErrorKind::Handshake));
  if (auto r = read_connect_reply(*tcp); !r) return kelo::err(r.error());
  return std::move(*tcp);
}

}  // namespace kelo_core::plugins::sync::socks5
