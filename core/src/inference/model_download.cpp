// One model file over HTTPS/1.1 into the caller's writer: the route the proxy gate gives (never around Tor
// while routing is on), the compiled roots, a byte cap, and a cancellation check asked between reads. The
// socket sits under a cancellable stream, so a cancellation also ends a read waiting on a stalled server.
#include "kelo_core/model_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "http/codec.hpp"
#include "http/tcp.hpp"
#include "inference/cancellable_io.hpp"
#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/plugins/sync/socks5.hpp"
#include "kelo_core/plugins/sync/tls_client.hpp"

namespace kelo_core::inference::model_download {

namespace {

namespace gate_ns = plugins::sync::proxy_gate;
namespace socks5 = plugins::sync::socks5;
using cancellable_io::CancellableStream;
using plugins::sync::tls_transport::TlsClientStream;

constexpr std::string_view kTarget = "kelo_core::inference::model_download";
// Also the most that one call to the writer receives.
constexpr std::size_t kCopyChunk = 65536;
constexpr std::size_t kLineLimit = 1024;  // counting its line feed
constexpr auto kSocketTimeout = std::chrono::seconds(180);
constexpr auto kTick = std::chrono::milliseconds(200);

using Fail = kelo::Result<std::uint64_t, ModelDownloadError>;

// For the kinds that carry no HTTP status; the status field stays 0.
ModelDownloadError of(ModelDownloadErrorKind kind) { return {kind, 0}; }

// One line of at most 1024 bytes with its line feed, CR and LF stripped, UTF-8.
kelo::Result<std::string, ModelDownloadErrorKind> read_line(http::BufferedStream& in) {
  // Collects the line across as many buffer fills as it takes, since a line may arrive split over
  // several reads.
  std::string line;
  for (;;) {
    auto avail = in.fill_buf();
    // The end of the stream before a line feed is an error, so a half-received line is not taken
    // for a whole one.
    if (!avail || avail->empty()) return kelo::err(ModelDownloadErrorKind::Network);
    const auto lf = std::find(avail->begin(), avail->end(), std::uint8_t('\n'));
    // The line feed is counted when found: for "1a\r\n" it sits at offset 3 and take is 4. Without
    // one, the whole buffer is taken and the loop goes on.
    const std::size_t take = static_cast<std::size_t>(lf - avail->begin()) + (lf != avail->end() ? 1 : 0);
    // Tested before appending, so the line cannot outgrow the limit: 1023 bytes and a line feed
    // pass, one byte more fails.
    if (line.size() + take > kLineLimit) return kelo::err(ModelDownloadErrorKind::Network);
    line.append(reinterpret_cast<const char*>(avail->data()), take);
    // Consumes no further than the line feed, which leaves the chunk data behind a size line for
    // the next read.
    in.consume(take);
    if (lf != avail->end()) break;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Well-formed UTF-8 only (no overlong forms, surrogates or code points past U+10FFFF).
  if (!kelo::utf8::is_valid(line)) return kelo::err(ModelDownloadErrorKind::Network);
  return line;
}

std::optional<std::uint64_t> parse_number(std::string_view text, unsigned base) {
  return http::parse_unsigned_text(text, base, UINT64_MAX);
}

// What copy_body needs to find the end of the body, together with the status that decides whether
// it is read at all.
struct Head {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
};

std::string lower(std::string_view s) {
  std::string out(s);
  // Changes A to Z only, so the result does not depend on the locale and other bytes pass through
  // untouched.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

kelo::Result<Head, ModelDownloadErrorKind> read_head(http::BufferedStream& in) {
  // One budget variable serves the status line and the header lines alike.
  std::size_t budget = http::codec::kHeadBudget;
  const auto next = [&]() -> kelo::Result<std::string, ModelDownloadErrorKind> {
    auto line = http::codec::read_line_limited(in, budget);
    // A failed read and a stream that ends before the head does are both reported as Network.
    if (!line || !*line) return kelo::err(ModelDownloadErrorKind::Network);
    return std::move(**line);
  };
  auto status_line = next();
  if (!status_line) return kelo::err(status_line.error());
  Head head;
  {
    const std::string_view s = *status_line;
    const auto sp1 = s.find(' ');
    if (sp1 == std::string_view::npos) return kelo::err(ModelDownloadErrorKind::Network);
    const auto rest = s.substr(sp1 + 1);
    // For "HTTP/1.1 200 OK", sp1 is 8, rest is "200 OK" and the code is 200. Without a reason
    // phrase find() gives npos, and substr takes all of rest.
    const auto code = parse_number(rest.substr(0, rest.find(' ')), 10);
    // The bound makes the narrowing to 16 bits below lossless.
    if (!code || *code > 65535) return kelo::err(ModelDownloadErrorKind::Network);
    head.status = static_cast<std::uint16_t>(*code);
  }
  for (;;) {
    auto line = next();
    if (!line) return kelo::err(line.error());
    // The blank line ends the head and leaves the reader at the first byte of the body.
    if (line->empty()) break;
    const auto colon = line->find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(trim_ascii(std::string_view(*line).substr(0, colon)));
    const std::string_view value = http::trim_unicode_ws(std::string_view(*line).substr(colon + 1));
    // Header names are case-insensitive in HTTP, hence the comparison on the lowered name.
    if (name == "content-length") head.content_length = parse_number(value, 10);
    // A search rather than an equality test, so "chunked" is also found in a list such as "gzip,
    // chunked".
    if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) head.chunked = true;
  }
  return head;
}

// The route the gate gives; the socket comes back as a descriptor of its own.
kelo::Result<int, ModelDownloadErrorKind> open_socket_via(const gate_ns::ProxyGate& gate, const std::string& host,
                                                          std::uint16_t port) {
  // The route is asked for once, so the whole connection follows a single decision.
  const gate_ns::Route how = gate.route();
  const auto own_fd = [](const http::TcpStream& tcp) -> kelo::Result<int, ModelDownloadErrorKind> {
    // The TcpStream is a local of the caller and goes away when open_socket_via returns. The
    // duplicate refers to the same connection and stays open on its own.
    const int fd = ::fcntl(tcp.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return kelo::err(ModelDownloadErrorKind::Network);
    return fd;
  };
  switch (how.kind) {
    // Returns instead of breaking out of the switch, because whatever leaves the switch connects
    // directly. A new route kind must keep to that.
    case gate_ns::Route::Kind::Refused:
      kelo::log::warn(kTarget, "Tor routing is on and the proxy is not ready; refusing to fetch a model",
                      {{"event", "model_download_tor_fail_closed"}, {"reason", gate_ns::to_string(how.refused_in)}});
      return kelo::err(ModelDownloadErrorKind::Network);
    case gate_ns::Route::Kind::Socks: {
      // The host goes to the proxy by name, with no lookup made here.
      auto proxied = socks5::connect_via_socks5(how.socks_port, host, port);
      if (!proxied) return kelo::err(ModelDownloadErrorKind::Network);
      return own_fd(*proxied);
    }
    case gate_ns::Route::Kind::Direct: break;
  }
  auto direct = http::connect_tcp(host, port, http::AddressScope::Any);
  if (!direct) return kelo::err(ModelDownloadErrorKind::Network);
  return own_fd(*direct);
}

// The read and write steps shared by the three ways a body can be framed. It holds references
// only, so it must not outlive the arguments and the buffer of copy_body.
struct Copier {
  http::BufferedStream& in;
  const BodyWriter& write;
  const CancelCheck& cancelled;
  std::array<std::uint8_t, kCopyChunk>& buf;

  // A read of at most `want` bytes; 0 at the end of the stream.
  kelo::Result<std::size_t, ModelDownloadErrorKind> read(std::size_t want) {
    // Asked before each read, so a cancellation is noticed between pieces even when data arrives
    // without a pause.
    if (raised(cancelled)) return kelo::err(ModelDownloadErrorKind::Cancelled);
    auto n = in.read_some(std::span<std::uint8_t>(buf.data(), std::min(want, buf.size())));
    // A cancellation that interrupts a waiting read surfaces as a read error, so the check is
    // asked again to name the real cause.
    if (!n) return kelo::err(raised(cancelled) ? ModelDownloadErrorKind::Cancelled : ModelDownloadErrorKind::Network);
    return *n;
  }
  // Hands over the first n bytes of the buffer. They are overwritten by the next read, so the
  // writer has to use or copy them before it returns.
  bool put(std::size_t n) { return write(std::span<const std::uint8_t>(buf.data(), n)); }

  kelo::Result<std::uint64_t, ModelDownloadErrorKind> exact(std::uint64_t length) {
    std::uint64_t left = length;
    while (left > 0) {
      // Never asks for more than is left, so bytes after the body stay in the reader. With full
      // reads, 150000 bytes arrive as 65536, 65536 and 18928; shorter reads only add rounds.
      auto n = read(static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyChunk)));
      if (!n) return kelo::err(n.error());
      // The stream ended with bytes still owed, so the body is cut short and must not count as
      // complete.
      if (*n == 0) return kelo::err(ModelDownloadErrorKind::Network);
      if (!put(*n)) return kelo::err(ModelDownloadErrorKind::Io);
      left -= *n;
    }
    return length;
  }
};

// Returns the number of body bytes written. An error can come after earlier pieces have reached
// the writer, so on failure the caller is left holding a partial file.
kelo::Result<std::uint64_t, ModelDownloadErrorKind> copy_body(http::BufferedStream& in, const Head& head,
                                                              const BodyWriter& write, std::uint64_t cap,
                                                              const CancelCheck& cancelled) {
  // One buffer per download, on the heap: thread-local storage of this size would shrink every thread's stack.
  auto buf = std::make_unique<std::array<std::uint8_t, kCopyChunk>>();
  Copier copy{in, write, cancelled, *buf};
  // Chunked framing is tested first and wins over a Content-Length, as HTTP/1.1 requires.
  if (head.chunked) {
    std::uint64_t total = 0;
    for (;;) {
      if (raised(cancelled)) return kelo::err(ModelDownloadErrorKind::Cancelled);
      auto line = read_line(in);
      if (!line) return kelo::err(line.error());
      std::string_view size_text(*line);
      // Drops any chunk extension: "1a;x=y" leaves "1a", which in base 16 is 26 bytes. Without a
      // semicolon the whole line is the size.
      size_text = http::trim_unicode_ws(size_text.substr(0, size_text.find(';')));
      const auto size = parse_number(size_text, 16);
      if (!size) return kelo::err(ModelDownloadErrorKind::Network);
      if (*size == 0) {
        // A chunk of size zero ends the data. Trailer lines may follow; they are read and dropped
        // up to the blank line that closes the message.
        for (;;) {
          auto trailer = read_line(in);
          if (!trailer) return kelo::err(trailer.error());
          if (trailer->empty()) return total;
        }
      }
      // Saturates instead of wrapping, since a huge size could otherwise wrap to a small total and
      // slip under the cap.
      total = *size > UINT64_MAX - total ? UINT64_MAX : total + *size;
      // Judged on the announced size, so a chunk that would pass the cap is refused before any of
      // it reaches the writer.
      if (total > cap) return kelo::err(ModelDownloadErrorKind::TooLarge);
      if (auto done = copy.exact(*size); !done) return kelo::err(done.error());
      // Each chunk's data is followed by a CR LF that its size does not count. Anything else here
      // means the size and the data disagree.
      std::uint8_t crlf[2];
      auto got = in.read_full(crlf);
      if (!got || *got != 2 || crlf[0] != '\r' || crlf[1] != '\n') return kelo::err(ModelDownloadErrorKind::Network);
    }
  }
  if (head.content_length) {
    // A declared length over the cap fails before the first write; one equal to the cap is
    // accepted.
    if (*head.content_length > cap) return kelo::err(ModelDownloadErrorKind::TooLarge);
    return copy.exact(*head.content_length);
  }
  // With neither framing given, the body runs until the stream ends and the total is whatever
  // arrived.
  std::uint64_t total = 0;
  for (;;) {
    auto n = copy.read(kCopyChunk);
    if (!n) return kelo::err(n.error());
    if (*n == 0) return total;
    total = *n > UINT64_MAX - total ? UINT64_MAX : total + *n;
    // Comes before the write, so the writer is never given more than cap bytes in all.
    if (total > cap) return kelo::err(ModelDownloadErrorKind::TooLarge);
    if (!copy.put(*n)) return kelo::err(ModelDownloadErrorKind::Io);
  }
}

}  // namespace

std::string_view to_string(ModelDownloadErrorKind kind) noexcept {
  switch (kind) {
    case ModelDownloadErrorKind::BadRequest: return "bad_request";
    case ModelDownloadErrorKind::Network: return "network";
    case ModelDownloadErrorKind::Tls: return "tls";
    case ModelDownloadErrorKind::HttpStatus: return "http_status";
    case ModelDownloadErrorKind::TooLarge: return "too_large";
    case ModelDownloadErrorKind::Cancelled: return "cancelled";
    case ModelDownloadErrorKind::Io: return "io";
  }
  return "network";
}

void to_json(nlohmann::json& j, const ModelDownloadError& error) {
  j = nlohmann::json::object();
  j["kind"] = std::string(to_string(error.kind));
  // The detail is present for this kind alone, because the others have no status to report.
  if (error.kind == ModelDownloadErrorKind::HttpStatus) j["detail"] = error.status;
}

kelo::Result<std::uint64_t, ModelDownloadError> download_https(std::string_view host, std::uint16_t port,
                                                                std::string_view path, const BodyWriter& write,
                                                                std::uint64_t cap, const CancelCheck& cancelled) {
  // Leaves the trust settings at their defaults; download_https_with picks the installed gate and
  // passes no anchors where none are set.
  return download_https_with(host, port, path, write, cap, cancelled, DownloadTrust{});
}

kelo::Result<std::uint64_t, ModelDownloadError> download_https_with(std::string_view host, std::uint16_t port,
                                                                     std::string_view path, const BodyWriter& write,
                                                                     std::uint64_t cap, const CancelCheck& cancelled,
                                                                     const DownloadTrust& trust) {
  const std::string name(host);
  const gate_ns::ProxyGate gate = trust.gate ? *trust.gate : gate_ns::installed_for(name);
  // Made before the socket is opened, so a host name or trust setup that TLS cannot use fails
  // without any network traffic.
  auto tls = TlsClientStream::create(name, trust.anchors ? &*trust.anchors : nullptr);
  if (!tls)
    return kelo::err(of(tls.error() == http::TransportError::BadRequest ? ModelDownloadErrorKind::BadRequest
                                                                        : ModelDownloadErrorKind::Tls));
  auto fd = open_socket_via(gate, name, port);
  if (!fd) return kelo::err(of(fd.error()));
  // The check is also asked at every 200 ms tick of a waiting read; the 180 s idle deadline stands for the
  // socket time-out a stalled server meets.
  auto stream = std::make_unique<CancellableStream>(*fd, cancelled ? cancelled : never_cancelled(), kSocketTimeout,
                                                    kTick);
  (*tls)->attach(std::move(stream));
  // Needs the stream attached above, and must succeed before the request is written, so that the
  // path travels encrypted to a server that has been verified.
  if (auto hs = (*tls)->handshake(); !hs)
    return kelo::err(of(hs.error() == http::TransportError::Tls ? ModelDownloadErrorKind::Tls
                                                                : ModelDownloadErrorKind::Network));

  const http::HeaderList headers{{"Accept", "application/octet-stream"}};
  const auto request = http::codec::build_http_request_ext(http::HttpMethod::Get, path, name, headers, {}, std::nullopt);
  // The reader takes over the TLS stream, and from here on all traffic goes through it. It may
  // already hold body bytes read along with the head, which a read past it would miss.
  http::BufferedStream in(std::move(*tls));
  if (!in.write_all(std::span<const std::uint8_t>(request.data(), request.size())))
    return kelo::err(of(ModelDownloadErrorKind::Network));
  // Fills the buffer without consuming, so read_head still sees these bytes. A server that closes
  // without answering ends here.
  if (auto first = in.fill_buf(); !first || first->empty()) return kelo::err(of(ModelDownloadErrorKind::Network));

  auto head = read_head(in);
  if (!head) return kelo::err(of(head.error()));
  // Redirects are not followed: a 302 is returned as HttpStatus with 302 as its detail, and the
  // body is left unread.
  if (head->status != 200) return kelo::err(ModelDownloadError{ModelDownloadErrorKind::HttpStatus, head->status});
  // The caller's cap can lower the built-in limit but not raise it.
  auto copied = copy_body(in, *head, write, std::min(cap, kDownloadCap), cancelled);
  if (!copied) return kelo::err(of(copied.error()));
  return *copied;
}

}  // namespace kelo_core::inference::model_download
