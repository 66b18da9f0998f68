// Endpoint URLs beside the stored-endpoint check, path scoping, the body
// cap, and the plain transport against real loopback servers: Python's
// http.server (HTTP/1.0, one connection a request) and Node's http
// (keep-alive, chunked, event streams).
#include "plugins/sync/net/http_transport.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "http_peers.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/net/tls_transport.hpp"

namespace http_transport_test {

namespace {

using namespace kelo_core::plugins::sync::http_transport;
using kelo_core::plugins::sync::config::SyncConfigErrorKind;
using kelo_core::plugins::sync::config::validate_endpoint_url;
using kelo_core::plugins::sync::transport::CappedTransport;
using kelo_core::plugins::sync::transport::NamespacedTransport;
using kelo_core::plugins::sync::transport::SseOpenErrorKind;
using kelo_core::plugins::sync::transport::SyncTransport;
using kelo_core::testing::bytes_of;
using kelo_core::testing::PeerProcess;
using kelo_core::testing::text_of;
// A pointer to answer_field under a short name. From "port=4100 count=2", field(body, "port")
// gives "4100"; a name that is not there gives an empty string.
constexpr auto field = kelo_core::testing::answer_field;
using namespace std::chrono_literals;

// Runs each URL through parse_endpoint, validate_endpoint_url and build_transport, which differ on
// purpose: a URL may parse and still be refused as a stored endpoint or as a transport.
TEST(SyncEndpointParse, TableBesideTheStoredEndpointCheck) {
  using K = SyncConfigErrorKind;
  struct Case {
    const char* url;
    // Nothing here means that parse_endpoint refuses the URL.
    std::optional<ParsedEndpoint> want;
    std::optional<K> stored_check;  // validate_endpoint_url; nothing: accepted
    bool plain_transport;           // build_transport gives the plain transport (https: the TLS one)
  };
  const Case cases[] = {
      {"https://sync.example.com/prefix/path", ParsedEndpoint{"https", "sync.example.com", 443}, {}, false},
      {"https://sync.example.com:", ParsedEndpoint{"https", "sync.example.com", 443}, {}, false},
      {"https://sync.example.com:99999", ParsedEndpoint{"https", "sync.example.com", 443}, {}, false},
      {"https://[2001:db8::1]:8443/x", ParsedEndpoint{"https", "2001:db8::1", 8443}, {}, false},
      {"https://h?q#f", ParsedEndpoint{"https", "h", 443}, {}, false},
      {"http://[::1]:8080", ParsedEndpoint{"http", "::1", 8080}, {}, true},
      {"http://[::1]:/x", ParsedEndpoint{"http", "::1", 80}, {}, true},
      {"http://[::1]junk", ParsedEndpoint{"http", "::1", 80}, K::InvalidUrl, true},
      {"http://127.0.0.1:+3000/sync", ParsedEndpoint{"http", "127.0.0.1", 3000}, {}, true},
      {"http://localhost", ParsedEndpoint{"http", "localhost", 80}, {}, true},
      {"http://localhost:", ParsedEndpoint{"http", "localhost", 80}, {}, true},
      {"http://LOCALHOST:1", ParsedEndpoint{"http", "LOCALHOST", 1}, K::InsecureScheme, false},
      {"http://127.0.0.2:1", ParsedEndpoint{"http", "127.0.0.2", 1}, K::InsecureScheme, false},
      {"http://10.0.0.1:80", ParsedEndpoint{"http", "10.0.0.1", 80}, K::InsecureScheme, false},
      {"http://localhost.evil.com:80", ParsedEndpoint{"http", "localhost.evil.com", 80}, K::InsecureScheme, false},
      // The stored check leaves ports to the transport; a port that is no
      // number is refused here rather than taken for 80.
      {"http://localhost:abc", std::nullopt, {}, false},
      {"http://localhost:65536", std::nullopt, {}, false},
      {"https://user@host", std::nullopt, K::InvalidUrl, false},
      {"HTTPS://host", std::nullopt, K::InvalidUrl, false},
      {"ftp://host:21", std::nullopt, K::InvalidUrl, false},
      {"https://[::1", std::nullopt, K::InvalidUrl, false},
      {"https://", std::nullopt, K::InvalidUrl, false},
      {"sync.example.com", std::nullopt, K::InvalidUrl, false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_endpoint(c.url);
    EXPECT_EQ(parsed, c.want) << c.url;
    const auto stored = validate_endpoint_url(c.url);
    // Turns the result into the table's form: nothing when the URL was accepted, otherwise the
    // kind of the error.
    EXPECT_EQ(stored ? std::nullopt : std::optional<K>(stored.error().kind), c.stored_check) << c.url;
    if (parsed && parsed->scheme == "http") {
      // Plain HTTP: the stored check and the loopback rule agree on the host.
      EXPECT_EQ(is_loopback_host(parsed->host), stored.has_value() || stored.error().kind != K::InsecureScheme)
          << c.url;
    }
    const auto built = build_transport(c.url);
    if (c.plain_transport) {
      ASSERT_TRUE(built) << c.url;
      // build_transport wraps the real transport in a CappedTransport, so the cast goes through
      // the cap to the inner one. This reference cast throws if the wrapper is missing; the
      // pointer cast after it gives null, which the assertion reports.
      const auto& capped = dynamic_cast<const CappedTransport&>(**built);
      const auto* plain = dynamic_cast<const HttpTransport*>(&capped.inner());
      ASSERT_NE(plain, nullptr) << c.url;
      EXPECT_EQ(plain->host(), c.want->host) << c.url;
      EXPECT_EQ(plain->port(), c.want->port) << c.url;
    } else if (c.want && c.want->scheme == "https") {
      ASSERT_TRUE(built) << c.url;
      const auto& capped = dynamic_cast<const CappedTransport&>(**built);
      const auto* tls = dynamic_cast<const kelo_core::plugins::sync::tls_transport::TlsTransport*>(&capped.inner());
      ASSERT_NE(tls, nullptr) << c.url;
      EXPECT_EQ(tls->host(), c.want->host) << c.url;
      EXPECT_EQ(tls->port(), c.want->port) << c.url;
    } else {
      ASSERT_FALSE(built) << c.url;
      EXPECT_EQ(built.error(), TransportError::BadRequest) << c.url;
    }
  }
}

// The loopback check compares exact text, without folding case or normalising addresses. "::1"
// passes, but "[::1]" and the long form of the same address do not, so callers must pass the host
// as parse_endpoint gives it, without brackets.
TEST(SyncEndpointParse, LoopbackNamesAndOrigins) {
  for (const char* yes : {"127.0.0.1", "::1", "localhost"}) EXPECT_TRUE(is_loopback_host(yes)) << yes;
  for (const char* no : {"LOCALHOST", "[::1]", "127.0.0.2", "localhost.", "", "0:0:0:0:0:0:0:1"})
    EXPECT_FALSE(is_loopback_host(no)) << no;

  // An origin is the scheme, the lower-case host and an explicit port, with the path dropped, so
  // two spellings of one server compare equal. IPv6 hosts get their brackets back, and a URL whose
  // port is refused has no origin.
  const std::pair<const char*, std::optional<std::string>> origins[] = {
      {"https://Sync.Example.COM/x", "https://sync.example.com:443"},
      {"https://sync.example.com:443/y", "https://sync.example.com:443"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"https://[2001:DB8::1]", "https://[2001:db8::1]:443"},
      {"http://localhost:abc", std::nullopt},
  };
  for (const auto& [url, want] : origins) EXPECT_EQ(endpoint_origin(url), want) << url;
}

TEST(SyncNamespacedTransport, ScopedPaths) {
  // The account is joined with "?" or, when the path already has a query, with "&". "/sync/" and
  // "/attachments/" match as prefixes, so "/sync" alone and "/b2b/sync/x" stay as they are.
  // "/vault.meta" matches only as a whole, so neither "/vault.meta.old" nor "/vault.meta?x=1" is
  // touched.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"/sync/pull", "/sync/pull?account=abc"},
      {"/sync/pull?since=3", "/sync/pull?since=3&account=abc"},
      {"/attachments/ab12", "/attachments/ab12?account=abc"},
      {"/vault.meta", "/vault.meta?account=abc"},
      {"/vault.meta.old", "/vault.meta.old"},
      {"/vault.meta?x=1", "/vault.meta?x=1"},
      {"/sync", "/sync"},
      {"/auth/login", "/auth/login"},
      {"/b2b/sync/x", "/b2b/sync/x"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(NamespacedTransport::scoped(path, "abc"), want) << path;
}

// Answers every request with a body of the scripted size.
class SizedBody final : public SyncTransport {
 public:
  // The body length is fixed for the object's life; status 200 and empty headers leave the size as
  // the one thing a cap can object to.
  explicit SizedBody(std::size_t n) : n_(n) {}
  kelo::Result<TransportResponseExt, TransportError> request_ext(HttpMethod, std::string_view path, const HeaderList&,
                                                                 std::span<const std::uint8_t>,
                                                                 std::optional<std::string_view>) const override {
    // Gives the cap test an inner error to see passed through. It returns before last_path is set,
    // so a failed call leaves the earlier path in place.
    if (path == "/fail") return kelo::err(TransportError::Tls);
    last_path = std::string(path);
    return TransportResponseExt{std::vector<std::uint8_t>(n_, 'x'), {}, 200};
  }
  kelo::Result<SseStream, SseOpenError> open_sse(std::string_view path, std::optional<std::string_view>,
                                                 std::optional<std::chrono::milliseconds>) const override {
    last_path = std::string(path);
    // The stream is always refused, after the path has been noted; that is enough to check both
    // the error and the path that arrived.
    return kelo::err(SseOpenError::unauthorized());
  }
  // The path the latest call arrived with, after any wrapper has changed it. Mutable because the
  // transport's calls are const.
  mutable std::string last_path;

 private:
  std::size_t n_;
};

// One byte over the cap is the server's answer, not a lost connection.
TEST(SyncCappedTransport, BodyOfTheCapPassesOneMoreIsTooLarge) {
  // The cap is 16 bytes and inclusive: a body of 16 passes and one of 17 fails.
  for (const auto& [size, ok] : {std::pair{16u, true}, std::pair{17u, false}}) {
    CappedTransport capped(std::make_unique<SizedBody>(size), 16);
    auto plain = capped.request(HttpMethod::Get, "/", {}, std::nullopt);
    auto ext = capped.request_ext(HttpMethod::Get, "/", {}, {}, std::nullopt);
    // SizedBody does not override this call and has no TLS session, so the callback is expected to
    // run with empty key material. The body cap has to hold on this route too.
    auto bound = capped.request_bound_to_exporter(HttpMethod::Post, "/", std::nullopt, "L", 32,
                                                  [](std::span<const std::uint8_t> km) {
                                                    EXPECT_TRUE(km.empty());
                                                    return kelo::SecretBytes{};
                                                  });
    // All three ways of asking must agree for the same size, so that none of them goes round the
    // cap.
    for (bool got : {plain.has_value(), ext.has_value(), bound.has_value()}) EXPECT_EQ(got, ok) << size;
    if (!ok) {
      EXPECT_EQ(plain.error(), TransportError::ResponseTooLarge);
      EXPECT_EQ(ext.error(), TransportError::ResponseTooLarge);
      EXPECT_EQ(bound.error(), TransportError::ResponseTooLarge);
    }
  }
  // A one-byte body is far under the cap, so these errors can only come from the inner transport:
  // the cap must hand them on unchanged and not turn them into ResponseTooLarge.
  CappedTransport capped(std::make_unique<SizedBody>(1), 16);
  EXPECT_EQ(capped.request(HttpMethod::Get, "/fail", {}, std::nullopt).error(), TransportError::Tls);
  EXPECT_EQ(capped.open_sse("/sync/poke", std::nullopt, std::nullopt).error().kind, SseOpenErrorKind::Unauthorized);
}

TEST(SyncNamespacedTransport, EveryCallGoesOutScoped) {
  // Bodies are empty because only last_path matters here. The wrapper works on this very object,
  // so inner is declared first and outlives it.
  SizedBody inner(0);
  NamespacedTransport ns(inner, "n1");
  ASSERT_TRUE(ns.request(HttpMethod::Get, "/sync/pull", {}, std::nullopt));
  EXPECT_EQ(inner.last_path, "/sync/pull?account=n1");
  ASSERT_TRUE(ns.request_ext(HttpMethod::Get, "/vault.meta", {}, {}, std::nullopt));
  EXPECT_EQ(inner.last_path, "/vault.meta?account=n1");
  (void)ns.open_sse("/sync/poke", std::nullopt, std::nullopt);
  // The result of open_sse is dropped, since SizedBody refuses each stream; the path it noted is
  // what counts.
  EXPECT_EQ(inner.last_path, "/sync/poke?account=n1");
  ASSERT_TRUE(ns.request_bound_to_exporter(HttpMethod::Post, "/sync/x", std::nullopt, "L", 32,
                                           [](std::span<const std::uint8_t>) { return kelo::SecretBytes{}; }));
  EXPECT_EQ(inner.last_path, "/sync/x?account=n1");
}

// Owns a server process together with the port it reported. Destroying it kills the server, so it
// must live as long as the transport under test. The process is held by pointer because
// PeerProcess can be neither copied nor moved.
struct ServerPort {
  std::unique_ptr<PeerProcess> process;
  std::uint16_t port = 0;
};

// Waits, for up to the 10 seconds line_after allows, until the server prints a line such as "PORT
// 40123", and keeps 40123. If no such line comes, port stays 0, and the tests assert on that and
// show the server's output.
ServerPort start_server(std::vector<std::string> argv) {
  ServerPort s{std::make_unique<PeerProcess>(argv), 0};
  const auto port = s.process->line_after("PORT ");
  if (port) s.port = static_cast<std::uint16_t>(std::stoi(*port));
  return s;
}

TEST(SyncHttpTransport, AgainstPythonHttpOneZero) {
  auto server = start_server({"python3", kelo_core::testing::http_script("python_server.py")});
  ASSERT_NE(server.port, 0) << server.process->output();
  auto t = build_transport("http://127.0.0.1:" + std::to_string(server.port) + "/ignored/prefix");
  // The path in the endpoint URL is no prefix for requests: the server below sees "/a?b=1", not
  // "/ignored/prefix/a?b=1".
  ASSERT_TRUE(t);

  auto get = (*t)->request(HttpMethod::Get, "/a?b=1", {}, std::string_view("tok"));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  const std::string first = text_of(get->body);
  // rfind from position 0 can match only at the start, so this asks whether the echoed request
  // begins with that line.
  EXPECT_EQ(first.rfind("GET /a?b=1\n", 0), 0u) << first;
  // The line feed in each needle pins the whole value. Host therefore carries no port, although
  // the server is not on port 80, and a GET without a body still states a length of 0.
  for (const char* line : {"Host: 127.0.0.1\n", "Authorization: Bearer tok\n", "Content-Length: 0\n"})
    EXPECT_NE(first.find(line), std::string::npos) << line << " in " << first;
  EXPECT_EQ(first.find("User-Agent"), std::string::npos);

  auto post = (*t)->request(HttpMethod::Post, "/status/404", bytes_of("{\"a\":1}"), std::nullopt);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404);  // a status is an answer, never an error
  const std::string second = text_of(post->body);
  // No headers were passed in, so the content type was added by the transport.
  EXPECT_NE(second.find("Content-Type: application/json\n"), std::string::npos) << second;
  EXPECT_NE(second.find("{\"a\":1}"), std::string::npos);
  // HTTP/1.0 keeps no connection: each request came on a socket of its own.
  EXPECT_NE(field(first, "port"), field(second, "port"));

  // An answer to HEAD has no body, whatever length its headers state; a client that waited for one
  // would hang or fail here.
  auto head = (*t)->request(HttpMethod::Head, "/h", {}, std::nullopt);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

TEST(SyncHttpTransport, AgainstNodeKeepAliveAndChunked) {
  auto server = start_server({"node", kelo_core::testing::http_script("node_server.js"), "127.0.0.1", "5000"});
  ASSERT_NE(server.port, 0) << server.process->output();
  // "localhost" is tried as ::1 first, then 127.0.0.1, where node listens.
  auto t = build_transport("http://localhost:" + std::to_string(server.port));
  ASSERT_TRUE(t);
  auto a = (*t)->request(HttpMethod::Get, "/one", {}, std::nullopt);
  auto b = (*t)->request(HttpMethod::Get, "/two", {}, std::nullopt);
  ASSERT_TRUE(a && b);
  const std::string first = text_of(a->body), second = text_of(b->body);
  EXPECT_EQ(field(first, "count"), "1");
  EXPECT_EQ(field(first, "host"), "localhost");
  // The count goes from 1 to 2, so the server saw two requests, and the equal client ports below
  // show that both used one connection.
  EXPECT_EQ(field(second, "count"), "2");
  EXPECT_EQ(field(first, "port"), field(second, "port")) << "two requests, one socket";
}

TEST(SyncHttpTransport, IdleConnectionClosedByTheServerIsReplacedOnce) {
  auto server = start_server({"node", kelo_core::testing::http_script("node_server.js"), "127.0.0.1", "5000"});
  ASSERT_NE(server.port, 0) << server.process->output();
  // Built directly rather than through build_transport: one object must keep its connection
  // between the two requests, and no cap is needed.
  HttpTransport t("127.0.0.1", server.port);
  auto a = t.request(HttpMethod::Get, "/then-close", {}, std::nullopt);
  ASSERT_TRUE(a);
  std::this_thread::sleep_for(300ms);  // the server has closed the idle connection
  auto b = t.request(HttpMethod::Get, "/two", {}, std::nullopt);
  ASSERT_TRUE(b);
  // The first request counted 1. A count of 2 means the attempt on the dead connection never
  // reached the server as a request; sending it twice would give 3. The differing ports below show
  // that a new connection was opened.
  EXPECT_EQ(field(text_of(b->body), "count"), "2") << "the request went out once";
  EXPECT_NE(field(text_of(a->body), "port"), field(text_of(b->body), "port"));
}

TEST(SyncHttpTransport, IpLiteralsAndAbsentListener) {
  auto v6 = start_server({"node", kelo_core::testing::http_script("node_server.js"), "::1", "5000"});
  ASSERT_NE(v6.port, 0) << v6.process->output();
  auto t = build_transport("http://[::1]:" + std::to_string(v6.port));
  ASSERT_TRUE(t);
  auto r = (*t)->request(HttpMethod::Get, "/", {}, std::nullopt);
  ASSERT_TRUE(r);
  // An IPv6 literal goes into the Host header with its brackets, although the transport holds the
  // host without them.
  EXPECT_EQ(field(text_of(r->body), "host"), "[::1]");

  // The port was bound and released a moment ago, so normally nothing listens there and the
  // connect is refused. That is reported as Network.
  HttpTransport nobody("127.0.0.1", kelo_core::testing::free_loopback_port());
  EXPECT_EQ(nobody.request(HttpMethod::Get, "/", {}, std::nullopt).error(), TransportError::Network);
  // A name that is not a loopback literal is never resolved.
  HttpTransport named("example.com", 80);
  // The plain transport keeps to loopback by itself, even when it is built directly and the check
  // in build_transport has not run.
  EXPECT_EQ(named.request(HttpMethod::Get, "/", {}, std::nullopt).error(), TransportError::Network);
}

TEST(SyncHttpTransport, EventStreams) {
  auto server = start_server({"node", kelo_core::testing::http_script("node_server.js"), "127.0.0.1", "5000"});
  ASSERT_NE(server.port, 0) << server.process->output();
  HttpTransport t("127.0.0.1", server.port);
  // Only 401 is told apart as unauthorized; 403 comes back as a plain Network error. The zero
  // time-out fails as well, on a path that opens normally just below with 5000 ms.
  EXPECT_EQ(t.open_sse("/sse/401", "tok", 5000ms).error(), SseOpenError::unauthorized());
  EXPECT_EQ(t.open_sse("/sse/403", "tok", 5000ms).error(), SseOpenError::of(TransportError::Network));
  EXPECT_EQ(t.open_sse("/sse/200", "tok", 0ms).error(), SseOpenError::of(TransportError::Network));

  auto s = t.open_sse("/sse/200", "tok", 5000ms);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->chunked);
  std::string seen;
  std::uint8_t buf[256];
  // A read may return part of an event, so the pieces are gathered until the blank line that ends
  // one. The assertion inside stops the loop if the stream fails or ends early.
  while (seen.find("\n\n") == std::string::npos) {
    auto n = s->reader->read_some(buf);
    ASSERT_TRUE(n && *n > 0);
    seen.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_NE(seen.find("data: hello text/event-stream"), std::string::npos) << seen;
  // Nothing more comes; a shutdown from another thread ends the blocked read.
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    s->shutdown.shutdown();
  });
  const auto start = std::chrono::steady_clock::now();
  auto n = s->reader->read_some(buf);
  stopper.join();
  // Either an error or a clean end will do: what matters is that the blocked read returns and
  // yields no data.
  EXPECT_TRUE(!n || *n == 0);
  // The bound lies below the 5000 ms given to open_sse, so a read that merely ran out that time
  // would not pass as ended by the shutdown.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace

}  // namespace http_transport_test
