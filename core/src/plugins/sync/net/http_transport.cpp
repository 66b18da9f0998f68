/*
 * Turns an endpoint URL into a transport and carries plain HTTP over loopback TCP. build_transport
 * relies on parse_endpoint for the host and port, picks the plain or TLS transport by scheme and
 * wraps either in the body cap. HttpTransport has two separate paths: ordinary requests take turns
 * on one kept connection, while each event stream opens its own.
 */
#include "plugins/sync/net/http_transport.hpp"

#include "plugins/sync/net/sse_open.hpp"
#include "plugins/sync/net/tls_transport.hpp"

namespace kelo_core::plugins::sync::http_transport {

namespace http = kelo_core::http;
namespace codec = kelo_core::http::codec;

std::optional<ParsedEndpoint> parse_endpoint(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, sep);
  const std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User info before the host is not supported, so an "@" in the authority refuses the whole URL.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  std::optional<std::string_view> port_text;
  // IPv6 literals contain colons themselves, so brackets must be handled before the search for a
  // port colon. The host is stored without them.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  } else {
    host = authority;
  }
  std::optional<std::uint64_t> port;
  if (port_text) port = http::parse_unsigned_text(*port_text, 10, UINT16_MAX);

  if (scheme == "https")
    return ParsedEndpoint{"https", std::string(host), static_cast<std::uint16_t>(port.value_or(443))};
  if (scheme == "http") {
    // The stored endpoint may name no port, or an empty one: the default.
    // Port text that is not a number is refused rather than read as 80.
    if (port_text && !port_text->empty() && !port) return std::nullopt;
    return ParsedEndpoint{"http", std::string(host), static_cast<std::uint16_t>(port.value_or(80))};
  }
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) noexcept {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

// One spelling per origin, for comparing: lower-case host and a port that is always written out.
// Scheme https with host "ABC" and no port ends in "abc:443".
std::optional<std::string> endpoint_origin(std::string_view url) {
  const auto parsed = parse_endpoint(url);
  if (!parsed) return std::nullopt;
  std::string host = parsed->host;
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // A colon in the host means an IPv6 literal; without its brackets the port could not be told
  // from the address.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return parsed->scheme + "://" + host + ":" + std::to_string(parsed->port);
}

kelo::Result<BoxedTransport, TransportError> build_transport(std::string_view endpoint_url) {
  const auto parsed = parse_endpoint(endpoint_url);
  if (!parsed) return kelo::err(TransportError::BadRequest);
  BoxedTransport inner;
  if (parsed->scheme == "http") {
    // Refused before any socket exists. The connection later asks for LoopbackOnly as well, so the
    // name and the address are both held to this machine.
    if (!is_loopback_host(parsed->host)) return kelo::err(TransportError::BadRequest);
    inner = std::make_unique<HttpTransport>(parsed->host, parsed->port);
  } else {
    inner = std::make_unique<tls_transport::TlsTransport>(parsed->host, parsed->port);
  }
  // The cap wraps both kinds of transport, so callers never hold an uncapped one from here.
  return BoxedTransport(std::make_unique<transport::CappedTransport>(std::move(inner), http::kSyncBodyCap));
}

namespace {

// Every connect failure becomes Network. Both timeouts are set before the stream is handed over,
// so no caller starts without them.
kelo::Result<http::TcpStream, TransportError> connect_loopback(const std::string& host, std::uint16_t port) {
  auto tcp = http::connect_tcp(host, port, http::AddressScope::LoopbackOnly);
  if (!tcp) return kelo::err(TransportError::Network);
  tcp->set_read_timeout(http::kSocketTimeout);
  tcp->set_write_timeout(http::kSocketTimeout);
  return std::move(*tcp);
}

}  // namespace

kelo::Result<TransportResponseExt, TransportError> HttpTransport::request_ext(
    HttpMethod method, std::string_view path, const HeaderList& headers, std::span<const std::uint8_t> body,
    std::optional<std::string_view> bearer) const {
  const auto request = codec::build_http_request_ext(method, path, host_, headers, body, bearer);
  // Passed to the round trip as a callback, so the codec can open a connection itself when it
  // needs one; it captures this and is used only within the call.
  const codec::Connector connect = [this]() -> kelo::Result<std::unique_ptr<http::Stream>, TransportError> {
    auto tcp = connect_loopback(host_, port_);
    if (!tcp) return kelo::err(tcp.error());
    return std::unique_ptr<http::Stream>(std::make_unique<http::TcpStream>(std::move(*tcp)));
  };
  // The request is built before the lock is taken. From here the lock covers the whole exchange,
  // because two requests interleaved on one connection would mix their answers.
  std::lock_guard lock(mu_);
  // The codec must know about HEAD: such an answer may announce a length but has no body to read.
  return codec::keepalive_roundtrip(kept_, connect, request, method == HttpMethod::Head, http::kSyncBodyCap);
}

kelo::Result<SseStream, SseOpenError> HttpTransport::open_sse(
    std::string_view path, std::optional<std::string_view> bearer,
    std::optional<std::chrono::milliseconds> read_timeout) const {
  // A connection of its own, without mu_ or kept_, so a long-lived stream does not hold up
  // ordinary requests.
  auto tcp = connect_loopback(host_, port_);
  if (!tcp) return kelo::err(SseOpenError::of(tcp.error()));
  // Replaces the socket timeout set at connect, since a stream may be quiet for longer than a
  // normal answer takes.
  if (!tcp->set_read_timeout(read_timeout)) return kelo::err(SseOpenError::of(TransportError::Network));
  // Taken while tcp still owns the socket; the next step moves the stream away.
  auto handle = tcp->shutdown_handle();
  if (!handle) return kelo::err(SseOpenError::of(TransportError::Network));
  return transport::open_sse_on(std::make_unique<http::TcpStream>(std::move(*tcp)), std::move(*handle), host_, path,
                                bearer);
}

}  // namespace kelo_core::plugins::sync::http_transport
