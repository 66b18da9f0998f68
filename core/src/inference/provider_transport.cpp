// One HTTPS/1.1 exchange with a remote provider on a fresh connection: the proxy gate decides the route
// (Tor's SOCKS5 proxy by name, directly to the first address, or nothing at all while routing is on and
// the proxy is not ready), and the TLS session runs over a cancellable stream, so a call can be abandoned
// from another thread and a provider gone silent is noticed.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "http/codec.hpp"
#include "inference/cancellable_io.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/remote_provider.hpp"
#include "kelo_core/plugins/sync/socks5.hpp"
#include "kelo_core/plugins/sync/tls_client.hpp"

namespace kelo_core::inference::provider_transport {

namespace {

namespace gate_ns = plugins::sync::proxy_gate;
namespace socks5 = plugins::sync::socks5;
using cancellable_io::CancellableStream;
using cancellable_io::StreamFault;
using plugins::sync::tls_transport::TlsClientStream;

// The log target passed with each event this transport writes; seed_jobs.cpp uses the same string
// for its own.
constexpr std::string_view kTarget = "kelo::ai";

// The first address of `host` only, `wait` to connect; the socket comes back blocking.
kelo::Result<int, ProviderTransportError> connect_first(const std::string& host, std::uint16_t port,
                                                        std::chrono::milliseconds wait) {
  // AF_UNSPEC lets the resolver answer with IPv4 or IPv6, and the socket then takes its family
  // from the entry found. The time in `wait` starts only after the lookup and the connect call.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
    if (found) ::freeaddrinfo(found);
    return kelo::err(ProviderTransportError::Unreachable);
  }
  // Non-blocking, so that connect returns at once and the poll below can bound the wait.
  // Close-on-exec keeps the descriptor out of programs this process starts.
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    ::freeaddrinfo(found);
    return kelo::err(ProviderTransportError::Unreachable);
  }
  const int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
  // errno is saved before freeaddrinfo and close, which may overwrite it. The address list must
  // live until connect has read ai_addr from it.
  const int connect_errno = errno;
  ::freeaddrinfo(found);
  // From here until the final return this function owns the socket, so later failures go through
  // here to close it.
  const auto fail = [fd](ProviderTransportError e) {
    ::close(fd);
    return kelo::err(e);
  };
  // Serves both places a connect error can appear: errno straight after the call, and SO_ERROR
  // after the wait.
  const auto of_errno = [](int e) {
    if (e == ECONNREFUSED) return ProviderTransportError::Refused;
    if (e == ETIMEDOUT) return ProviderTransportError::Timeout;
    return ProviderTransportError::Unreachable;
  };
  if (rc != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; any other error is final. A
    // result of zero means it connected at once and the wait is skipped.
    if (connect_errno != EINPROGRESS) return fail(of_errno(connect_errno));
    pollfd p{fd, POLLOUT, 0};
    // The deadline is fixed once, so a signal that interrupts poll does not restart the wait: with
    // 5000 ms to spend and an interruption after 1200, the next poll gets 3800.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    int r = 0;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Less than a millisecond left truncates to 0 and counts as a timeout. The test also keeps a
      // negative number from poll, which would take it as no limit.
      if (left.count() <= 0) {
        r = 0;
        break;
      }
      r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r >= 0 || errno != EINTR) break;
    }
    if (r == 0) return fail(ProviderTransportError::Timeout);
    if (r < 0) return fail(ProviderTransportError::Unreachable);
    // A ready socket only says that the attempt has ended. SO_ERROR tells how: 0 is connected,
    // anything else is the errno of the failed connect.
    int so = 0;
    socklen_t len = sizeof so;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) return fail(ProviderTransportError::Unreachable);
    if (so != 0) return fail(of_errno(so));
  }
  // Only O_NONBLOCK is cleared and the other status flags stay. On success the descriptor passes
  // to the caller, who must close it.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(ProviderTransportError::Unreachable);
  return fd;
}

}  // namespace

// These names go into the error_kind field of the log events. A value outside the enumeration
// falls through to "exchange".
std::string_view label(ProviderTransportError e) noexcept {
  switch (e) {
    case ProviderTransportError::Unreachable: return "unreachable";
    case ProviderTransportError::Refused: return "refused";
    case ProviderTransportError::Timeout: return "timeout";
    case ProviderTransportError::TlsNotTrusted: return "tls_not_trusted";
    case ProviderTransportError::Exchange: return "exchange";
    case ProviderTransportError::Unauthorized: return "unauthorized";
    case ProviderTransportError::QuotaExhausted: return "quota_exhausted";
    case ProviderTransportError::RequestRejected: return "request_rejected";
    case ProviderTransportError::Cancelled: return "cancelled";
  }
  return "exchange";
}

// Called for any status but 200, so a 204 or a 302 ends as Exchange just as a 500 does.
ProviderTransportError status_cause(std::uint16_t status) noexcept {
  switch (status) {
    case 400: return ProviderTransportError::RequestRejected;
    case 401:
    case 403: return ProviderTransportError::Unauthorized;
    case 402:
    case 429: return ProviderTransportError::QuotaExhausted;
    default: return ProviderTransportError::Exchange;
  }
}

// Two causes lose detail here: an untrusted TLS peer becomes Unreachable, told apart only by the
// log label, and a cancelled call becomes Deferred, not a failed inference.
EngineError engine_error_of(ProviderTransportError e) noexcept {
  switch (e) {
    case ProviderTransportError::Unreachable: return EngineError::Unreachable;
    case ProviderTransportError::Refused: return EngineError::Refused;
    case ProviderTransportError::Timeout: return EngineError::Timeout;
    case ProviderTransportError::TlsNotTrusted: return EngineError::Unreachable;
    case ProviderTransportError::Exchange: return EngineError::InferenceFailed;
    case ProviderTransportError::Unauthorized: return EngineError::Unauthorized;
    case ProviderTransportError::QuotaExhausted: return EngineError::QuotaExhausted;
    case ProviderTransportError::RequestRejected: return EngineError::RequestRejected;
    case ProviderTransportError::Cancelled: return EngineError::Deferred;
  }
  return EngineError::InferenceFailed;
}

// Empty when the wire name matches no known provider.
std::optional<std::string_view> resolve_host(std::string_view wire) noexcept {
  const auto p = provider_from_wire(wire);
  if (!p) return std::nullopt;
  return provider_registry::host(*p);
}

// Sets only the host; the port, the anchors and the gate keep the defaults of ProviderRoute.
ProviderRoute compiled_route(RemoteProvider p) {
  ProviderRoute r;
  r.host = std::string(provider_registry::host(p));
  return r;
}

ProviderTransport::ProviderTransport(std::string host) : ProviderTransport(std::move(host), never_cancelled()) {}

ProviderTransport::ProviderTransport(std::string host, CancelCheck cancel)
    : ProviderTransport(ProviderRoute{std::move(host), 443, std::nullopt, std::nullopt}, std::move(cancel),
                        TransportOptions{}) {}

// An empty check is replaced with one that never fires, so the code below can use cancel_ without
// testing it first.
ProviderTransport::ProviderTransport(ProviderRoute route, CancelCheck cancel, TransportOptions options)
    : route_(std::move(route)), cancel_(cancel ? std::move(cancel) : never_cancelled()), options_(std::move(options)) {}

// The request is built first, then the TLS session, the route and the socket, and the handshake
// runs with the first write. The object itself is not changed, so each call stands alone.
kelo::Result<std::vector<std::uint8_t>, ProviderTransportError> ProviderTransport::exchange(
    ProviderMethod method, RemoteProvider p, std::span<const std::uint8_t> body,
    std::optional<std::string_view> key) const {
  const auto http_method = method == ProviderMethod::Get ? http::HttpMethod::Get : http::HttpMethod::Post;
  const auto path = method == ProviderMethod::Get ? provider_registry::models_path(p) : provider_registry::chat_path(p);
  const auto request =
      http::codec::build_http_request_ext(http_method, path, route_.host, provider_registry::extra_headers(p), body, key);

  // A clock given in the options drives the elapsed times here and is handed to the stream as
  // well; connect_first keeps to the steady clock.
  const auto now = [this] { return options_.clock ? options_.clock() : std::chrono::steady_clock::now(); };
  const auto start = now();
  const auto elapsed_ms = [&]() -> std::uint64_t {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count());
  };
  const auto connect_failed = [&](ProviderTransportError cause) {
    kelo::log::warn(kTarget, "",
                    {{"event", "provider_connect_failed"}, {"error_kind", label(cause)}, {"elapsed_ms", elapsed_ms()}});
    return kelo::err(cause);
  };

  // Null stands for a route that brings no anchors. Otherwise the pointer refers into route_,
  // which lives as long as this object.
  const plugins::sync::tls_transport::TrustAnchors* anchors = route_.anchors ? &*route_.anchors : nullptr;
  auto tls = TlsClientStream::create(route_.host, anchors);
  if (!tls)
    return connect_failed(tls.error() == http::TransportError::BadRequest ? ProviderTransportError::Unreachable
                                                                          : ProviderTransportError::TlsNotTrusted);

  // A gate carried by the route wins over the one installed for the host. The gate is asked for
  // its route once, so the kind and the SOCKS port below come from the same answer.
  const gate_ns::ProxyGate gate = route_.gate ? *route_.gate : gate_ns::installed_for(route_.host);
  const gate_ns::Route how = gate.route();
  int fd = -1;
  switch (how.kind) {
    case gate_ns::Route::Kind::Refused:
      // Returning here, and not falling back to Direct, is what keeps the provider's name and
      // address off the network while the proxy is down.
      kelo::log::warn(kTarget, "Tor routing is on and the proxy is not ready; refusing to reach the provider",
                      {{"event", "provider_tor_fail_closed"}, {"reason", gate_ns::to_string(how.refused_in)}});
      return connect_failed(ProviderTransportError::Unreachable);
    case gate_ns::Route::Kind::Socks: {
      // The host goes to the proxy as a name, so connect_first and its local lookup are not used
      // on this path.
      auto proxied = socks5::connect_via_socks5(how.socks_port, route_.host, route_.port);
      if (!proxied)
        return connect_failed(proxied.error().kind == socks5::Socks5ErrorKind::ConnectRefused
                                  ? ProviderTransportError::Refused
                                  : ProviderTransportError::Unreachable);
      // The cancellable stream owns a descriptor of its own; the proxied stream closes its copy.
      fd = ::fcntl(proxied->fd(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return connect_failed(ProviderTransportError::Unreachable);
      break;
    }
    case gate_ns::Route::Kind::Direct: {
      auto direct = connect_first(route_.host, route_.port, options_.connect_timeout);
      if (!direct) return connect_failed(direct.error());
      fd = *direct;
      break;
    }
  }

  auto stream = std::make_unique<CancellableStream>(fd, cancel_, options_.idle, options_.socket_tick, options_.clock);
  // Kept to ask for the last fault once the stream has been moved into the TLS session. It stays
  // valid while `io` below holds that session.
  const CancellableStream* under = stream.get();
  (*tls)->attach(std::move(stream));
  kelo::log::info(kTarget, "", {{"event", "provider_request"}, {"request_bytes", request.size()},
                                {"elapsed_ms", elapsed_ms()}});

  http::BufferedStream io(std::move(*tls));
  // The handshake runs inside the first write.
  if (!io.write_all(std::span<const std::uint8_t>(request.data(), request.size()))) {
    // The fault the stream recorded is the precise cause and is asked first. Without one, a raised
    // check still counts as a cancel, and the rest is Exchange.
    if (under->last_fault() == StreamFault::Cancelled) return kelo::err(ProviderTransportError::Cancelled);
    if (under->last_fault() == StreamFault::IdleDeadline) return kelo::err(ProviderTransportError::Timeout);
    return kelo::err(raised(cancel_) ? ProviderTransportError::Cancelled : ProviderTransportError::Exchange);
  }

  // On a failed read a raised check outranks the idle deadline, so a call that was both abandoned
  // and late reports Cancelled.
  auto read = http::codec::read_http_response(io, false, options_.body_cap);
  if (!read) {
    // A provider silent past the idle deadline is late, not wrong.
    const auto cause = under->last_fault() == StreamFault::Cancelled || raised(cancel_) ? ProviderTransportError::Cancelled
                       : under->last_fault() == StreamFault::IdleDeadline            ? ProviderTransportError::Timeout
                                                                                     : ProviderTransportError::Exchange;
    kelo::log::warn(kTarget, "",
                    {{"event", "provider_read_failed"}, {"error_kind", label(cause)}, {"elapsed_ms", elapsed_ms()}});
    return kelo::err(cause);
  }
  const auto status = read->response.status;
  kelo::log::info(kTarget, "", {{"event", "provider_exchange"}, {"status", status},
                                {"body_bytes", read->response.body.size()}, {"elapsed_ms", elapsed_ms()}});
  // For an error status only the cause goes back to the caller; the body is dropped and just its
  // size is logged.
  if (status != 200) return kelo::err(status_cause(status));
  return std::move(read->response.body);
}

}  // namespace kelo_core::inference::provider_transport
