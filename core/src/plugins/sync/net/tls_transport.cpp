/*
 * Carries HTTP requests and event streams over OpenSSL, and offers the same TLS client over a
 * stream the caller supplies. A ClientConfig holds the trusted roots and verification settings and
 * makes one SSL session per connection; TlsConnection then owns that session and passes its
 * records through a custom BIO to an http::Stream. TlsTransport::connect picks the route, opens
 * the socket and completes the handshake, and only request_ext keeps a connection for reuse.
 * TlsClientStream splits the same work into create, attach and a handshake that runs at the latest
 * on the first read or write.
 */
#include "plugins/sync/net/tls_transport.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include "kelo/log/log.hpp"
#include "kelo_core/plugins/sync/socks5.hpp"
#include "plugins/sync/net/sse_open.hpp"
#include "plugins/sync/net/tls_roots.hpp"

namespace kelo_core::plugins::sync::tls_transport {

namespace http = kelo_core::http;
namespace codec = kelo_core::http::codec;
using proxy_gate::Route;

namespace {

constexpr std::string_view kTlsTarget = "kelo_core::plugins::sync::tls_transport";

// The TLS records go through the connection's own stream (its TcpStream,
// or the stream a caller of TlsClientStream gave), so writes never raise
// SIGPIPE and a socket fault keeps its kind.
struct SocketBio {
  http::Stream* tcp = nullptr;
  // Set by the callbacks when the stream fails, because OpenSSL itself only sees -1. TlsConnection
  // reads it afterwards to report the cause.
  std::optional<http::IoFault> fault;
};

int socket_bio_write(BIO* bio, const char* data, int len) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // write_all takes the whole buffer or fails, so there is no short write to report. With the
  // retry flags clear, OpenSSL treats -1 as final and not as a request to try again.
  auto r = s->tcp->write_all({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)});
  if (!r) {
    s->fault = r.error();
    return -1;
  }
  return len;
}

int socket_bio_read(BIO* bio, char* out, int len) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  auto n = s->tcp->read_some({reinterpret_cast<std::uint8_t*>(out), static_cast<std::size_t>(len)});
  if (!n) {
    s->fault = n.error();
    return -1;
  }
  return static_cast<int>(*n);
}

// OpenSSL flushes its BIO during the handshake and takes a failed flush as a failed write. Nothing
// is buffered here, so a flush simply succeeds.
long socket_bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int socket_bio_create(BIO* bio) {
  // OpenSSL refuses to read or write a BIO whose init flag is not set.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socket_bio_method() {
  // Built once on first use and never freed, since the BIOs made from it keep pointing to it.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelo tcp");
    if (!m) std::abort();
    BIO_meth_set_write(m, socket_bio_write);
    BIO_meth_set_read(m, socket_bio_read);
    BIO_meth_set_ctrl(m, socket_bio_ctrl);
    BIO_meth_set_create(m, socket_bio_create);
    return m;
  }();
  return method;
}

enum class ServerName : std::uint8_t { Dns, Ip, Invalid };

bool is_ip_literal(const std::string& host) {
  in6_addr buf;
  // The buffer is large enough for either family; only the return codes matter.
  return ::inet_pton(AF_INET, host.c_str(), &buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

// A DNS name as a certificate can name it: labels of letters, digits,
// hyphens and underscores, 1 to 63 bytes each, no hyphen at either end,
// 253 bytes in all, an optional final dot; not all digits and dots.
bool is_dns_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) return false;
  std::size_t start = 0;
  // The bound is <= so that an empty last label is seen too: "a.." loses one dot above, then "a"
  // passes, start becomes 2, equal to the size, and the empty label is refused.
  while (start <= host.size()) {
    const auto dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = dot + 1;
  }
  return true;
}

ServerName server_name_of(const std::string& host) {
  // Addresses are tested first. A malformed one such as 1.2.3 is not taken for a name either,
  // because is_dns_name refuses digits and dots alone.
  if (is_ip_literal(host)) return ServerName::Ip;
  if (is_dns_name(host)) return ServerName::Dns;
  return ServerName::Invalid;
}

// The end of the stream without close_notify, which OpenSSL reports as a
// protocol error.
bool last_error_is_unexpected_eof() {
  // Peeking leaves the queue as it is, so this must run before ERR_clear_error and on the thread
  // of the failed call.
  const unsigned long code = ERR_peek_last_error();
  return code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

}  // namespace

// One TLS connection over its TCP socket.
class TlsConnection final : public http::Stream {
 public:
  // Keeps tcp_ as a non-owning pointer to the stream that stream_ owns, so that socket timeouts
  // and the shutdown handle stay within reach.
  TlsConnection(http::TcpStream tcp, SSL* ssl) : TlsConnection(std::make_unique<http::TcpStream>(std::move(tcp)), ssl) {
    tcp_ = static_cast<http::TcpStream*>(stream_.get());
  }
  // Over a stream the caller made; tcp() is not available then.
  TlsConnection(std::unique_ptr<http::Stream> stream, SSL* ssl) : stream_(std::move(stream)), ssl_(ssl) {
    bio_state_.tcp = stream_.get();
    BIO* bio = BIO_new(socket_bio_method());
    if (!bio) std::abort();
    // The BIO holds the address of bio_state_, so this object must stay where it is; the deleted
    // copy operations rule out moves as well.
    BIO_set_data(bio, &bio_state_);
    // The session takes over the single BIO reference for both directions, and SSL_free releases
    // it.
    SSL_set_bio(ssl_, bio, bio);
  }
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;
  ~TlsConnection() override {
    // close_notify is sent only after a completed handshake. It goes out through bio_state_ and
    // stream_, which still exist here because members are destroyed after the destructor's body.
    if (established_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
    }
    SSL_free(ssl_);
    ERR_clear_error();
  }

  kelo::Result<void, TransportError> handshake() {
    // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work would
    // distort its answer.
    ERR_clear_error();
    const int rc = SSL_connect(ssl_);
    if (rc == 1) {
      established_ = true;
      return {};
    }
    const int e = SSL_get_error(ssl_, rc);
    // Tls is reported only when the TLS layer itself failed, for example over an untrusted
    // certificate. A socket fault or a peer that hung up counts as Network.
    const bool tls_refusal = e == SSL_ERROR_SSL && !bio_state_.fault && !last_error_is_unexpected_eof();
    ERR_clear_error();
    return kelo::err(tls_refusal ? TransportError::Tls : TransportError::Network);
  }

  kelo::Result<std::size_t, http::IoFault> read_some(std::span<std::uint8_t> out) override {
    ERR_clear_error();
    // A fault left from an earlier call must not be reported for this one.
    bio_state_.fault.reset();
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, out.data(), out.size(), &n) == 1) return n;
    // This result and the next one depend on the error queue, so both are taken before it is
    // cleared.
    const int e = SSL_get_error(ssl_, 0);
    const bool eof = last_error_is_unexpected_eof();
    ERR_clear_error();
    // The peer sent close_notify, the one case that reads as a clean end of the stream.
    if (e == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    if (bio_state_.fault) return kelo::err(*bio_state_.fault);
    // A peer gone without close_notify: no clean end, so a body framed by
    // the end of the stream is never taken from a cut connection.
    if (eof || e == SSL_ERROR_SYSCALL) return kelo::err(http::IoFault::ConnectionLost);
    return kelo::err(http::IoFault::Other);
  }

  kelo::Result<void, http::IoFault> write_all(std::span<const std::uint8_t> bytes) override {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ERR_clear_error();
      bio_state_.fault.reset();
      std::size_t n = 0;
      if (SSL_write_ex(ssl_, bytes.data() + sent, bytes.size() - sent, &n) != 1) {
        ERR_clear_error();
        return kelo::err(bio_state_.fault.value_or(http::IoFault::Other));
      }
      sent += n;
    }
    return {};
  }

  // Keying material under `label`, no context. Nothing on TLS 1.2 without
  // the extended master secret, where it would not be unique to this
  // connection.
  std::optional<kelo::SecretBytes> export_keying_material(std::string_view label, std::size_t length) {
    // SSL_get_extms_support can also answer with a negative value while the handshake is
    // unfinished, hence the comparison with 1.
    if (SSL_version(ssl_) < TLS1_3_VERSION && SSL_get_extms_support(ssl_) != 1) return std::nullopt;
    kelo::SecretBytes out(length);
    ERR_clear_error();
    const int ok = SSL_export_keying_material(ssl_, out.data(), out.size(), label.data(), label.size(), nullptr, 0, 0);
    ERR_clear_error();
    if (ok != 1) return std::nullopt;
    return out;
  }

  http::TcpStream& tcp() noexcept { return *tcp_; }
  std::optional<http::IoFault> stream_fault() const noexcept { return bio_state_.fault; }

 private:
  std::unique_ptr<http::Stream> stream_;
  http::TcpStream* tcp_ = nullptr;
  SocketBio bio_state_;
  SSL* ssl_;
  bool established_ = false;
};

// Owns the context from which sessions are made. Each SSL holds its own reference to that context,
// so a session may outlive this object.
struct TlsTransport::ClientConfig {
  SSL_CTX* ctx = nullptr;

  explicit ClientConfig(const std::vector<std::span<const std::uint8_t>>& anchors) : ctx(new_client_ctx(anchors)) {}
  ~ClientConfig() { SSL_CTX_free(ctx); }
  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;

  static SSL_CTX* new_client_ctx(const std::vector<std::span<const std::uint8_t>>& anchors) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // The library always has these versions; without them nothing here can work.
    if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
      std::abort();
    // The store starts empty and no default path is ever loaded into it:
    // the anchors given are the only roots.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto der : anchors) {
      // d2i_X509 advances the pointer it is given, so it works on a copy.
      const unsigned char* p = der.data();
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      // An anchor that does not parse is left out and the others still count. With no anchor left,
      // no server certificate can be verified.
      if (!cert) continue;
      X509_STORE_add_cert(store, cert);
      // The store holds its own reference, so this one is dropped whether or not the add
      // succeeded.
      X509_free(cert);
    }
    // Without this setting a client handshake completes even when the certificate fails
    // verification.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ERR_clear_error();
    return ctx;
  }

  // A session for `host`: its name checked against the certificate (and
  // sent as SNI), or its address; null when the session or the check
  // cannot be set up.
  SSL* new_session(const std::string& host, bool dns_name) const {
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return nullptr;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A wildcard must fill its whole label: *.example.com can match, w*.example.com cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Without a name or address set here, any certificate under a trusted root would pass, so a
    // failure yields no session at all.
    const bool named = dns_name ? SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                                      SSL_set1_host(ssl, host.c_str()) == 1
                                : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    if (!named) {
      SSL_free(ssl);
      ERR_clear_error();
      return nullptr;
    }
    return ssl;
  }
};

std::vector<std::span<const std::uint8_t>> compiled_roots() {
  std::vector<std::span<const std::uint8_t>> out;
  out.reserve(kTlsRootCount);
  for (std::size_t i = 0; i < kTlsRootCount; ++i) out.emplace_back(kTlsRoots[i].der, kTlsRoots[i].size);
  return out;
}

namespace {

// The spans point into anchors and are valid only while it lives. That is enough for ClientConfig,
// which parses them in its constructor.
std::vector<std::span<const std::uint8_t>> spans_of(const TrustAnchors& anchors) {
  return {anchors.begin(), anchors.end()};
}

}  // namespace

// host_ is declared before gate_ and is therefore set first, so the gate can be chosen from it;
// the parameter has already been moved from by then.
TlsTransport::TlsTransport(std::string host, std::uint16_t port)
    : host_(std::move(host)),
      port_(port),
      config_(std::make_shared<const ClientConfig>(compiled_roots())),
      gate_(proxy_gate::installed_for(host_)) {}

TlsTransport::TlsTransport(std::string host, std::uint16_t port, const TrustAnchors& anchors,
                           proxy_gate::ProxyGate gate)
    : host_(std::move(host)),
      port_(port),
      config_(std::make_shared<const ClientConfig>(spans_of(anchors))),
      gate_(std::move(gate)) {}

TlsTransport::~TlsTransport() = default;

kelo::Result<std::unique_ptr<TlsConnection>, TransportError> TlsTransport::connect(Route* route_used) const {
  const ServerName kind = server_name_of(host_);
  if (kind == ServerName::Invalid) return kelo::err(TransportError::BadRequest);
  // Made before any network work. Until a TlsConnection takes it over, ssl is a plain pointer that
  // a failed connection attempt has to free.
  SSL* ssl = config_->new_session(host_, kind == ServerName::Dns);
  if (!ssl) return kelo::err(TransportError::Tls);

  const Route route = gate_.route();
  if (route_used) *route_used = route;
  // Starts as a Network failure, so a branch that opens nothing need not set it. Refused relies on
  // this and does not fall back to a direct connection.
  kelo::Result<http::TcpStream, TransportError> tcp = kelo::err(TransportError::Network);
  switch (route.kind) {
    case Route::Kind::Socks: {
      auto proxied = socks5::connect_via_socks5(route.socks_port, host_, port_);
      if (proxied)
        tcp = std::move(*proxied);
      else if (proxied.error().kind == socks5::Socks5ErrorKind::InvalidHost)
        tcp = kelo::err(TransportError::BadRequest);
      break;
    }
    case Route::Kind::Refused:
      kelo::log::warn(kTlsTarget, "Tor routing is on and the proxy is not ready; refusing to connect",
                      {{"event", "sync_tor_fail_closed"},
                       {"reason", kelo::log::Debug{std::string(proxy_gate::to_string(route.refused_in))}}});
      break;
    case Route::Kind::Direct: {
      auto direct = http::connect_tcp(host_, port_, http::AddressScope::Any);
      if (direct) tcp = std::move(*direct);
      break;
    }
  }
  if (!tcp) {
    SSL_free(ssl);
    return kelo::err(tcp.error());
  }
  // Set before the handshake, so its reads and writes are bounded as well.
  tcp->set_read_timeout(http::kSocketTimeout);
  tcp->set_write_timeout(http::kSocketTimeout);
  auto conn = std::make_unique<TlsConnection>(std::move(*tcp), ssl);
  // conn owns the session and the socket by now, so returning here releases both.
  if (auto hs = conn->handshake(); !hs) return kelo::err(hs.error());
  return conn;
}

kelo::Result<TransportResponseExt, TransportError> TlsTransport::request_ext(
    HttpMethod method, std::string_view path, const HeaderList& headers, std::span<const std::uint8_t> body,
    std::optional<std::string_view> bearer) const {
  const auto request = codec::build_http_request_ext(method, path, host_, headers, body, bearer);
  // Filled only when connect_fresh runs. When the kept connection serves the request it stays
  // empty, and kept_route_ keeps its value.
  std::optional<Route> opened;
  const codec::Connector connect_fresh = [&]() -> kelo::Result<std::unique_ptr<http::Stream>, TransportError> {
    Route route;
    // The route recorded is the one connect really used, because the gate may change its answer
    // after the check made under the lock.
    auto conn = connect(&route);
    opened = route;
    if (!conn) return kelo::err(conn.error());
    return std::unique_ptr<http::Stream>(std::move(*conn));
  };
  std::lock_guard lock(mu_);
  // A connection kept from before routing changed must not carry this
  // request around the proxy, or through it after routing went off.
  if (kept_ && !(kept_route_ == gate_.route())) kept_.reset();
  auto r = codec::keepalive_roundtrip(kept_, connect_fresh, request, method == HttpMethod::Head, http::kSyncBodyCap);
  if (kept_ && opened) kept_route_ = *opened;
  return r;
}

kelo::Result<SseStream, SseOpenError> TlsTransport::open_sse(
    std::string_view path, std::optional<std::string_view> bearer,
    std::optional<std::chrono::milliseconds> read_timeout) const {
  auto conn = connect(nullptr);
  if (!conn) return kelo::err(SseOpenError::of(conn.error()));
  // Replaces the read timeout that connect set; the write timeout stays.
  if (!(*conn)->tcp().set_read_timeout(read_timeout)) return kelo::err(SseOpenError::of(TransportError::Network));
  // Taken before the connection is moved into open_sse_on, after which it is out of reach here.
  auto handle = (*conn)->tcp().shutdown_handle();
  if (!handle) return kelo::err(SseOpenError::of(TransportError::Network));
  return transport::open_sse_on(std::move(*conn), std::move(*handle), host_, path, bearer);
}

kelo::Result<TransportResponse, TransportError> TlsTransport::request_bound_to_exporter(
    HttpMethod method, std::string_view path, std::optional<std::string_view> bearer, std::string_view label,
    std::size_t length, const transport::ExporterBodyBuilder& build_body) const {
  auto conn = connect(nullptr);
  if (!conn) return kelo::err(conn.error());
  // The body is built from a value of this very connection, so the handshake must come first. The
  // finished request cannot simply be repeated over another connection, where the exported bytes
  // would differ.
  const auto keying_material = (*conn)->export_keying_material(label, length);
  if (!keying_material) return kelo::err(TransportError::Tls);
  const kelo::SecretBytes body = build_body(*keying_material);
  const auto request = codec::build_http_request_ext(method, path, host_, {}, body, bearer);
  http::BufferedStream io(std::move(*conn));
  if (!io.write_all(request)) return kelo::err(TransportError::Network);
  auto read = codec::read_http_response(io, method == HttpMethod::Head, http::kSyncBodyCap);
  if (!read) return kelo::err(codec::response_error(read.error()));
  return std::move(read->response).without_headers();
}

kelo::Result<void, TransportError> TlsTransport::verify_endpoint() const {
  // The handshake is complete when connect returns. Leaving the function destroys conn, which
  // sends close_notify.
  auto conn = connect(nullptr);
  if (!conn) return kelo::err(conn.error());
  return {};
}

// ---- a TLS client over a stream the caller opened ------------------------------------------------------

struct TlsClientStream::State {
  std::shared_ptr<const TlsTransport::ClientConfig> config;
  // Either this or conn owns the session, never both. The destructor frees it only if no stream
  // was ever attached.
  SSL* pending = nullptr;  // the session until a stream is attached
  std::unique_ptr<TlsConnection> conn;
  bool handshaken = false;
  ~State() {
    if (pending) SSL_free(pending);
  }
};

TlsClientStream::TlsClientStream() : state_(std::make_unique<State>()) {}
// Defined here because destroying state_ needs the complete State type.
TlsClientStream::~TlsClientStream() = default;

kelo::Result<std::unique_ptr<TlsClientStream>, TransportError> TlsClientStream::create(std::string_view host,
                                                                                       const TrustAnchors* anchors) {
  const std::string name(host);
  const ServerName kind = server_name_of(name);
  if (kind == ServerName::Invalid) return kelo::err(TransportError::BadRequest);
  // The compiled roots are parsed once per process; test anchors per call.
  static const std::shared_ptr<const TlsTransport::ClientConfig> compiled =
      std::make_shared<const TlsTransport::ClientConfig>(compiled_roots());
  auto out = std::unique_ptr<TlsClientStream>(new TlsClientStream());
  out->state_->config = anchors ? std::make_shared<const TlsTransport::ClientConfig>(spans_of(*anchors)) : compiled;
  out->state_->pending = out->state_->config->new_session(name, kind == ServerName::Dns);
  if (!out->state_->pending) return kelo::err(TransportError::Tls);
  return out;
}

void TlsClientStream::attach(std::unique_ptr<http::Stream> transport) {
  // A second attach, or one without a session, is a programming error and ends the process.
  if (!state_->pending || state_->conn) std::abort();
  // exchange clears pending as the connection takes the session; otherwise both would free it.
  state_->conn = std::make_unique<TlsConnection>(std::move(transport), std::exchange(state_->pending, nullptr));
}

kelo::Result<void, TransportError> TlsClientStream::handshake() {
  if (!state_->conn) return kelo::err(TransportError::Network);
  // read_some and write_all call this each time, so a completed handshake must return at once.
  if (state_->handshaken) return {};
  auto r = state_->conn->handshake();
  if (r) state_->handshaken = true;
  return r;
}

kelo::Result<std::size_t, http::IoFault> TlsClientStream::read_some(std::span<std::uint8_t> out) {
  // The first read runs the handshake if nothing has yet. On failure it gives the fault the stream
  // recorded, or Other when there is none, as with a refused certificate or no attached stream.
  if (!handshake()) return kelo::err(state_->conn ? state_->conn->stream_fault().value_or(http::IoFault::Other)
                                                  : http::IoFault::Other);
  return state_->conn->read_some(out);
}

kelo::Result<void, http::IoFault> TlsClientStream::write_all(std::span<const std::uint8_t> bytes) {
  // A caller may also write first; the handshake and its errors are handled as in read_some.
  if (!handshake()) return kelo::err(state_->conn ? state_->conn->stream_fault().value_or(http::IoFault::Other)
                                                  : http::IoFault::Other);
  return state_->conn->write_all(bytes);
}

}  // namespace kelo_core::plugins::sync::tls_transport
