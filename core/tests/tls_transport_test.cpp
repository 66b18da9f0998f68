// The TLS transport against real peers: openssl s_server with a CA this
// test makes (names, IP addresses, a self-signed certificate, the
// exporter), Node's https (keep-alive, event streams, its own export of the
// keying material), a TLS 1.2 server of the test's own with and without the
// extended master secret, and listeners that speak no TLS; and the routes
// the proxy gate gives, through Debian's microsocks, with a canary on
// 127.0.0.2 (not exempt: it stands for a remote host) that must see nothing
// while the proxy is not ready.
#include "plugins/sync/net/tls_transport.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "http_peers.hpp"
#include "kelo/hex.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "plugins/sync/net/http_transport.hpp"

namespace tls_transport_test {

namespace {

using namespace kelo_core::plugins::sync::tls_transport;
using kelo_core::plugins::sync::proxy_gate::ProxyGate;
using kelo_core::plugins::sync::proxy_gate::TorProxyState;
using kelo_core::plugins::sync::proxy_gate::TorProxyStateKind;
using kelo_core::plugins::sync::transport::SseOpenErrorKind;
using kelo_core::testing::PeerProcess;
using kelo_core::testing::text_of;
// A using-declaration cannot rename, so a constant gives the helper its shorter name here.
constexpr auto field = kelo_core::testing::answer_field;
using kelo_core::testing::ScriptedListener;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector, not an error; make() relies on this when it
// checks the size of the CA certificate it read.
std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A CA, a server certificate for this machine's names and addresses, one
// for another name, and a self-signed one.
struct TestPki {
  fs::path dir;
  // Holds the one DER certificate that make() reads back; a transport given these accepts srv.pem
  // and wrong.pem as issued by a known CA, but not self.pem.
  TrustAnchors anchors;  // the test CA only

  // The shell's output is thrown away, so a failing command shows only as false; std::system gives
  // 0 only when the command ran and exited with 0.
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

  // Runs in a fixed order because each step feeds the next: the CA key and certificate first, then
  // its DER copy, then the leaves signed with them. The && chain stops at the first failure, and
  // the caller gets false.
  bool make() {
    // The process id in the name keeps test processes that run at the same time from overwriting
    // each other's keys.
    dir = fs::temp_directory_path() / ("kelo-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string d = dir.string();
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    // Makes name.key and a signing request, then has the CA sign it into name.pem. The names go in
    // through an extension file at signing time, since openssl x509 -req does not carry extensions
    // over from the request by default.
    auto leaf = [&](const std::string& name, const std::string& san) {
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before openssl reads the file.
      std::ofstream(dir / (name + ".ext")) << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
      return run("openssl req " + key + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name +
                 ".csr -subj /CN=" + name) &&
             run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                 "/ca.key -CAcreateserial -days 2 -out " + d + "/" + name + ".pem -extfile " + d + "/" + name + ".ext");
    };
    const bool ok = run("openssl req -x509 " + key + " -keyout " + d + "/ca.key -out " + d +
                        "/ca.pem -days 2 -subj /CN=KeloTestCA -addext basicConstraints=critical,CA:TRUE -addext "
                        "keyUsage=critical,keyCertSign") &&
                    run("openssl x509 -in " + d + "/ca.pem -outform DER -out " + d + "/ca.der") &&
                    leaf("srv", "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:::1") &&
                    leaf("wrong", "DNS:other.example") &&
                    run("openssl req -x509 " + key + " -keyout " + d + "/self.key -out " + d +
                        "/self.pem -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
    // Runs even when a command above failed; the vector then has one possibly empty entry, so
    // anchors[0] on the next line always exists.
    anchors = {read_file(dir / "ca.der")};
    return ok && !anchors[0].empty();
  }
  std::string file(const std::string& name) const { return (dir / name).string(); }
};

// openssl s_server on 127.0.0.1 with one certificate; its output holds
// the keying material it exports and the bytes it receives.
struct SServer {
  // Changes with each attempt, so it means something only once process is set.
  std::uint16_t port = 0;
  // Stays null when no attempt came up; tests assert on it before they use the port.
  std::unique_ptr<PeerProcess> process;
  SServer(const TestPki& pki, const std::string& name) {
    // The port is picked first and bound later by openssl, so another process can take it in
    // between. Each failed attempt drops its child and tries a new port, five times at most.
    for (int attempt = 0; attempt < 5 && !process; ++attempt) {
      port = kelo_core::testing::free_loopback_port();
      // The label and the length of 32 must match what the tests pass to
      // request_bound_to_exporter: a different label or length gives different keying material,
      // and the comparison would fail.
      auto p = std::make_unique<PeerProcess>(std::vector<std::string>{
          "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", pki.file(name + ".pem"),
          "-key", pki.file(name + ".key"), "-keymatexport", "EXPORTER-Channel-Binding", "-keymatexportlen", "32"});
      // s_server prints ACCEPT once it listens, so a connection made after this line is not
      // refused for being early.
      if (p->wait_for("ACCEPT", 5s)) process = std::move(p);
    }
  }
};

// Node's HTTPS server with the srv certificate on a given address. The server chooses its port and
// prints it; port stays 0 when that line does not come, which is what the tests check.
struct NodeTls {
  std::uint16_t port = 0;
  std::unique_ptr<PeerProcess> process;
  NodeTls(const TestPki& pki, const std::string& host) {
    process = std::make_unique<PeerProcess>(
        std::vector<std::string>{"node", kelo_core::testing::http_script("node_server.js"), host, "5000",
                                 pki.file("srv.pem"), pki.file("srv.key")});
    if (auto p = process->line_after("PORT ")) port = static_cast<std::uint16_t>(std::stoi(*p));
  }
};

// A TLS 1.2 server of the test's own: one connection at a time, answering
// each request with "ok"; `no_ems` takes the extended master secret away.
class Tls12Server {
 public:
  // The callback can run before the body below has filled ctx_, so serve() waits for ready_, which
  // is set last. Setting the flag any earlier would let a connection use a context with no
  // certificate.
  Tls12Server(const TestPki& pki, bool no_ems) : listener_([this](int fd) { serve(fd); }) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The cap is what makes no_ems matter: TLS 1.3 has no such extension, as its key schedule
    // already covers the handshake.
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    if (no_ems) SSL_CTX_set_options(ctx_, SSL_OP_NO_EXTENDED_MASTER_SECRET);
    SSL_CTX_use_certificate_file(ctx_, pki.file("srv.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, pki.file("srv.key").c_str(), SSL_FILETYPE_PEM);
    ready_ = true;
  }
  ~Tls12Server() {
    ready_ = false;
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return listener_.port(); }
  // Returns a copy under the lock, since serve() appends from the listener's side while the test
  // reads.
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  // Reads up to the blank line that ends the request head, records it, then answers and closes. A
  // client that finishes the handshake but sends nothing leaves got empty, so it is neither
  // recorded nor answered.
  void serve(int fd) {
    while (!ready_) std::this_thread::sleep_for(1ms);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      std::string got;
      int n;
      while (got.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, n);
      {
        std::lock_guard lock(mu_);
        received_ += got;
      }
      if (!got.empty()) {
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
    }
    // SSL_set_fd leaves the descriptor with its owner, so this frees the TLS state and does not
    // close the socket.
    SSL_free(ssl);
    // OpenSSL's error queue belongs to the thread; entries left by a failed handshake could be
    // taken for errors of the next connection served on it.
    ERR_clear_error();
  }

  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> ready_{false};
  std::mutex mu_;
  std::string received_;
  // Declared last so that the flag, the mutex and the string exist before a callback can run, and
  // so that the listener is destroyed before them.
  ScriptedListener listener_;
};

class TlsTransportTest : public ::testing::Test {
 protected:
  // Making keys and certificates starts several openssl processes, so it is done once for the
  // suite. The outcome is kept in ok_ and reported by SetUp, where a failed assertion skips the
  // test body.
  static void SetUpTestSuite() {
    pki_ = new TestPki;
    ok_ = pki_->make();
  }
  static void TearDownTestSuite() {
    // The error_code overload keeps a failed clean-up from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(pki_->dir, ec);
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ok_) << "could not make the test CA with openssl"; }

  // Trusts the test CA alone and gets a fresh gate of its own, so a test that changes the
  // installed gate does not affect transports made here.
  TlsTransport transport(const std::string& host, std::uint16_t port) const {
    return TlsTransport(host, port, pki_->anchors, ProxyGate());
  }
  static TestPki* pki_;
  static bool ok_;
};
TestPki* TlsTransportTest::pki_ = nullptr;
bool TlsTransportTest::ok_ = false;

TEST_F(TlsTransportTest, CertificateChecksAgainstSServer) {
  SServer srv(*pki_, "srv"), wrong(*pki_, "wrong"), self(*pki_, "self");
  ASSERT_TRUE(srv.process && wrong.process && self.process);
  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
    // Empty means that the endpoint must verify.
    std::optional<TransportError> want;
  };
  // wrong is signed by the trusted CA, so its two rows fail on the name alone. The last two rows
  // use the port of a working server, so BadRequest comes from the host text and not from a failed
  // connection.
  const Case cases[] = {
      {"name in the certificate", "localhost", srv.port, std::nullopt},
      {"address in the certificate", "127.0.0.1", srv.port, std::nullopt},
      {"certificate for another name", "localhost", wrong.port, TransportError::Tls},
      {"address not in the certificate", "127.0.0.1", wrong.port, TransportError::Tls},
      {"self-signed", "localhost", self.port, TransportError::Tls},
      {"no server name", "bad host!", srv.port, TransportError::BadRequest},
      {"empty host", "", srv.port, TransportError::BadRequest},
  };
  for (const auto& c : cases) {
    const auto got = transport(c.host, c.port).verify_endpoint();
    // Turns success into an empty optional so that one comparison covers both outcomes, and an
    // unexpected success fails as clearly as a wrong error.
    EXPECT_EQ(got ? std::nullopt : std::optional(got.error()), c.want) << c.name;
  }
}

TEST_F(TlsTransportTest, OnlyTheCompiledInRootsCountWhateverTheEnvironmentSays) {
  SServer srv(*pki_, "srv");
  ASSERT_TRUE(srv.process);
  ::setenv("SSL_CERT_FILE", pki_->file("ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", pki_->dir.c_str(), 1);
  // Built without anchors, so it uses the compiled-in roots, and only after the variables are set,
  // so that OpenSSL would find them if it looked. They name the CA that signed srv, so honouring
  // them would make the check succeed.
  TlsTransport production("localhost", srv.port);
  // The result is held until the variables are unset; an assertion that returned earlier would
  // leave them set for the tests that follow.
  const auto got = production.verify_endpoint();
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), TransportError::Tls);
}

TEST_F(TlsTransportTest, EveryCompiledInRootIsACaCertificate) {
  const auto roots = compiled_roots();
  ASSERT_FALSE(roots.empty());
  for (std::size_t i = 0; i < roots.size(); ++i) {
    // d2i_X509 moves this pointer past what it parsed, so comparing it with the end of the entry
    // shows trailing bytes.
    const unsigned char* p = roots[i].data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(roots[i].size()));
    ASSERT_NE(cert, nullptr) << "entry " << i;
    EXPECT_EQ(p, roots[i].data() + roots[i].size()) << "entry " << i << " has bytes after the certificate";
    // X509_check_ca also gives other non-zero values for certificates that merely might be a CA,
    // such as old self-signed version 1 ones; 1 means that the basic constraints say so.
    EXPECT_EQ(X509_check_ca(cert), 1) << "entry " << i;
    X509_free(cert);
  }
}

TEST_F(TlsTransportTest, PeersThatSpeakNoTlsGetNoRequest) {
  struct Case {
    const char* name;
    std::string reply;  // sent at once; the connection then closes
    TransportError want;
  };
  const Case cases[] = {
      {"garbage", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", TransportError::Tls},
      {"closes at once", "", TransportError::Network},
  };
  for (const auto& c : cases) {
    // Declared before the listener because its callback uses both by reference and they must
    // outlive it.
    std::mutex mu;
    std::string seen;
    // Sends the reply, closes only its sending side and keeps reading until the client leaves, so
    // everything the client wrote is in seen, including anything sent after the failed handshake.
    ScriptedListener peer([&](int fd) {
      kelo_core::testing::send_text(fd, c.reply);
      ::shutdown(fd, SHUT_WR);
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        std::lock_guard lock(mu);
        seen.append(buf, static_cast<std::size_t>(n));
      }
    });
    auto t = transport("127.0.0.1", peer.port());
    const auto got = t.request(HttpMethod::Get, "/secret-path", {}, std::string_view("token"));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
    EXPECT_EQ(t.verify_endpoint().error(), c.want) << c.name;
    std::lock_guard lock(mu);
    // The bytes are recorded as they came off the wire, so a path or token sent without TLS would
    // be found as plain text.
    EXPECT_EQ(seen.find("secret-path"), std::string::npos) << c.name;
    EXPECT_EQ(seen.find("token"), std::string::npos) << c.name;
  }
}

TEST_F(TlsTransportTest, ExporterEqualsSServers) {
  SServer srv(*pki_, "srv");
  ASSERT_TRUE(srv.process);
  auto t = transport("localhost", srv.port);
  std::string exported;
  // The request blocks until an answer comes, and the answer is typed into s_server by this same
  // test, so the call needs a thread of its own.
  auto call = std::async(std::launch::async, [&] {
    return t.request_bound_to_exporter(HttpMethod::Post, "/auth/bound", std::nullopt, "EXPORTER-Channel-Binding", 32,
                                       [&](std::span<const std::uint8_t> km) {
                                         // Sends the hex text as the body, so s_server prints it
                                         // among the received bytes and the last check can look
                                         // for it there.
                                         exported = kelo::hex::encode_lower(km);
                                         return kelo::SecretBytes(exported.begin(), exported.end());
                                       });
  });
  // The head must have arrived before the answer is typed; otherwise the reply could go out before
  // there is a request.
  ASSERT_TRUE(srv.process->wait_for("POST /auth/bound HTTP/1.1", 10s)) << srv.process->output();
  srv.process->send_input("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto r = call.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(r->body), "ok");
  const auto theirs = srv.process->line_after("Keying material: ");
  ASSERT_TRUE(theirs);
  std::string lower = *theirs;
  // s_server prints upper-case hex while encode_lower gives lower case.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // 32 exported bytes make 64 hex digits; this also rules out two empty strings comparing equal.
  EXPECT_EQ(exported.size(), 64u);
  EXPECT_EQ(exported, lower);
  // The body the builder made went out after the head.
  EXPECT_TRUE(srv.process->wait_for(exported, 5s));
}

TEST_F(TlsTransportTest, BoundRequestsAgainstNodeLeaveTheKeptConnectionAlone) {
  NodeTls node(*pki_, "127.0.0.1");
  ASSERT_NE(node.port, 0) << node.process->output();
  auto t = transport("127.0.0.1", node.port);
  // Leaves a kept connection behind, whose port is compared with that of the last request.
  auto before = t.request(HttpMethod::Get, "/a", {}, std::nullopt);
  ASSERT_TRUE(before);
  std::string km[2];
  std::string theirs[2];
  for (int i = 0; i < 2; ++i) {
    auto r = t.request_bound_to_exporter(HttpMethod::Post, "/bind", std::string_view("tok"), "EXPORTER-Channel-Binding",
                                         32, [&](std::span<const std::uint8_t> k) {
                                           km[i] = kelo::hex::encode_lower(k);
                                           // The bytes of "{}", which the server reports back in
                                           // hex as 7b7d.
                                           return kelo::SecretBytes{0x7b, 0x7d};
                                         });
    ASSERT_TRUE(r);
    theirs[i] = field(text_of(r->body), "exporter");
    EXPECT_EQ(field(text_of(r->body), "body"), "7b7d");
  }
  EXPECT_EQ(km[0], theirs[0]);
  EXPECT_EQ(km[1], theirs[1]);
  // Exporter values differ between TLS sessions, so equal ones would mean that a connection was
  // shared.
  EXPECT_NE(km[0], km[1]) << "each bound request has a connection of its own";
  auto after = t.request(HttpMethod::Get, "/b", {}, std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_EQ(field(text_of(before->body), "port"), field(text_of(after->body), "port")) << "the kept connection stays";
  EXPECT_EQ(field(text_of(after->body), "host"), "127.0.0.1");
}

TEST_F(TlsTransportTest, IdleConnectionDroppedWithoutCloseNotifyIsReplacedOnce) {
  NodeTls node(*pki_, "127.0.0.1");
  ASSERT_NE(node.port, 0) << node.process->output();
  auto t = transport("127.0.0.1", node.port);
  auto a = t.request(HttpMethod::Get, "/then-close", {}, std::nullopt);
  ASSERT_TRUE(a);
  std::this_thread::sleep_for(300ms);  // the server has torn the idle socket down
  auto b = t.request(HttpMethod::Get, "/again", {}, std::nullopt);
  ASSERT_TRUE(b);
  // The server counts requests: /then-close is 1 and /again is 2. A request delivered on the dead
  // connection and then repeated would make it 3.
  EXPECT_EQ(field(text_of(b->body), "count"), "2") << "the request went out once";
  EXPECT_NE(field(text_of(a->body), "port"), field(text_of(b->body), "port"));
}

TEST_F(TlsTransportTest, Ipv6AddressAndEventStreams) {
  NodeTls node(*pki_, "::1");
  ASSERT_NE(node.port, 0) << node.process->output();
  // Takes the address in brackets from a URL, while the transport below is given the bare ::1.
  auto built = kelo_core::plugins::sync::http_transport::build_transport("https://[::1]:" + std::to_string(node.port));
  ASSERT_TRUE(built);
  // The production transport trusts no test CA; this one is otherwise alike.
  auto t = transport("::1", node.port);
  auto r = t.request(HttpMethod::Get, "/v6", {}, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(field(text_of(r->body), "host"), "[::1]");
  // A Tls error, not Network, shows that the bracketed address was parsed and the server reached;
  // only its certificate was refused.
  EXPECT_EQ((*built)->request(HttpMethod::Get, "/v6", {}, std::nullopt).error(), TransportError::Tls);

  // A 401 has a kind of its own, so callers can tell a rejected token from other refusals; a 403
  // is reported as Network.
  EXPECT_EQ(t.open_sse("/sse/401", "tok", 5000ms).error().kind, SseOpenErrorKind::Unauthorized);
  EXPECT_EQ(t.open_sse("/sse/403", "tok", 5000ms).error(), SseOpenError::of(TransportError::Network));
  EXPECT_EQ((*built)->open_sse("/sse/200", "tok", 5000ms).error(), SseOpenError::of(TransportError::Tls));
  auto s = t.open_sse("/sse/200", "tok", 5000ms);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->chunked);
  std::string seen;
  std::uint8_t buf[256];
  // One read may return part of an event, so pieces are joined until the blank line that ends it.
  // The assertion inside turns an ended stream into a failure instead of an endless loop.
  while (seen.find("\n\n") == std::string::npos) {
    auto n = s->reader->read_some(buf);
    ASSERT_TRUE(n && *n > 0);
    seen.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_NE(seen.find("data: hello text/event-stream"), std::string::npos);
  // Shuts the stream down from another thread while this one is blocked in read_some, which must
  // then return. Either an error or zero bytes will do.
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    s->shutdown.shutdown();
  });
  auto n = s->reader->read_some(buf);
  stopper.join();
  EXPECT_TRUE(!n || *n == 0);
}

TEST_F(TlsTransportTest, Tls12ExporterNeedsTheExtendedMasterSecret) {
  // Without the extended master secret, the TLS 1.2 master secret does not cover the whole
  // handshake, so an exported value is not tied to one connection and the bound request must be
  // refused.
  for (const bool no_ems : {true, false}) {
    Tls12Server server(*pki_, no_ems);
    auto t = transport("localhost", server.port());
    auto r = t.request_bound_to_exporter(HttpMethod::Post, "/auth/bound", std::nullopt, "EXPORTER-Channel-Binding", 32,
                                         [](std::span<const std::uint8_t>) { return kelo::SecretBytes{'x'}; });
    if (no_ems) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), TransportError::Tls);
      // Plain requests do not depend on the exporter.
      EXPECT_TRUE(t.request(HttpMethod::Get, "/plain", {}, std::nullopt));
      // Gives the server time to record a late request, so that the absence checked next means
      // something.
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(server.received().find("/auth/bound"), std::string::npos);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(text_of(r->body), "ok");
    }
  }
}

using kelo_core::testing::Microsocks;

bool via_proxy(const kelo::Result<TransportResponse, TransportError>& r) {
  return r && field(text_of(r->body), "addr").find("127.0.0.3") != std::string::npos;
}

// Counts lines, not occurrences: each comparison adds 0 or 1.
std::size_t lines_holding(const kelo_core::testing::LogCapture& log, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& l : *log.lines) n += l.find(needle) != std::string::npos;
  return n;
}

TEST_F(TlsTransportTest, RoutingOnWithTheProxyNotReadyFailsClosed) {
  // No callback is needed, since the test only asks how many connections were accepted.
  ScriptedListener canary(nullptr, "127.0.0.2");
  for (const auto state : {TorProxyStateKind::Starting, TorProxyStateKind::Failed, TorProxyStateKind::Stopped}) {
    const ProxyGate gate;
    gate.set_enabled(true);
    gate.set_state(TorProxyState::of(state));
    TlsTransport t("127.0.0.2", canary.port(), pki_->anchors, gate);
    // Made anew for each state, so the four warnings counted below belong to this state alone.
    kelo_core::testing::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t.request(HttpMethod::Get, "/sync/pull", {}, std::string_view("tok")).error(), TransportError::Network);
    EXPECT_EQ(t.verify_endpoint().error(), TransportError::Network);
    EXPECT_EQ(t.open_sse("/sync/poke", "tok", 1000ms).error(), SseOpenError::of(TransportError::Network));
    EXPECT_EQ(t.request_bound_to_exporter(HttpMethod::Post, "/auth", std::nullopt, "EXPORTER-Channel-Binding", 32,
                                          [](std::span<const std::uint8_t>) { return kelo::SecretBytes{}; })
                  .error(),
              TransportError::Network);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "nothing is waited for";
    const std::string reason = "reason=" + std::string(to_string(state));
    // One warning for each of the four calls above: request, verify_endpoint, open_sse and
    // request_bound_to_exporter.
    EXPECT_EQ(lines_holding(log,
                            "WARN kelo_core::plugins::sync::tls_transport: Tor routing is on and the proxy is "
                            "not ready; refusing to connect event=\"sync_tor_fail_closed\" " +
                                reason),
              4u)
        << (log.lines->empty() ? "" : log.lines->front());
  }
  // A connection attempt could still be on its way to the listener; the wait lets it be counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(canary.accepted(), 0) << "no byte reaches the network";
}

TEST_F(TlsTransportTest, KeptConnectionFollowsTheRoute) {
  Microsocks socks;
  ASSERT_TRUE(socks.up()) << socks.process.output();
  NodeTls node(*pki_, "127.0.0.2");
  ASSERT_NE(node.port, 0) << node.process->output();
  const ProxyGate gate;
  // The transport follows later changes made through gate, so the steps below switch the route of
  // one living transport.
  TlsTransport t("127.0.0.2", node.port, pki_->anchors, gate);
  auto get = [&] { return t.request(HttpMethod::Get, "/r", {}, std::nullopt); };

  auto direct = get();
  ASSERT_TRUE(direct);
  EXPECT_FALSE(via_proxy(direct));
  gate.set_enabled(true);
  gate.set_state(TorProxyState::ready(socks.port));
  auto proxied = get();
  ASSERT_TRUE(proxied) << "the kept direct connection gave way to one through the proxy";
  EXPECT_TRUE(via_proxy(proxied)) << text_of(proxied->body);
  auto again = get();
  ASSERT_TRUE(again);
  // Both requests show the same port, so the second reused the tunnel and did not open another.
  EXPECT_EQ(field(text_of(again->body), "port"), field(text_of(proxied->body), "port")) << "kept through the proxy";

  gate.set_state(TorProxyState::of(TorProxyStateKind::Starting));
  EXPECT_EQ(get().error(), TransportError::Network) << "the kept proxied connection is not used while refused";
  gate.set_state(TorProxyState::ready(socks.port));
  auto back = get();
  ASSERT_TRUE(back);
  // The refusal in between also dropped the kept connection: once the proxy is ready again, a new
  // one is opened and the port differs.
  EXPECT_NE(field(text_of(back->body), "port"), field(text_of(again->body), "port"));
  gate.set_enabled(false);
  auto off = get();
  ASSERT_TRUE(off);
  EXPECT_FALSE(via_proxy(off)) << "routing off: direct again";
}

TEST_F(TlsTransportTest, KeptDirectConnectionIsDroppedWhenRoutingTurnsOnUnready) {
  NodeTls node(*pki_, "127.0.0.2");
  ASSERT_NE(node.port, 0) << node.process->output();
  const ProxyGate gate;
  TlsTransport t("127.0.0.2", node.port, pki_->anchors, gate);
  ASSERT_TRUE(t.request(HttpMethod::Get, "/first", {}, std::nullopt));
  gate.set_enabled(true);
  gate.set_state(TorProxyState::of(TorProxyStateKind::Starting));
  // Routing is on but the proxy is not ready, so the open direct connection must not serve as a
  // way round the gate.
  EXPECT_EQ(t.request(HttpMethod::Get, "/second", {}, std::nullopt).error(), TransportError::Network);
  std::this_thread::sleep_for(50ms);
  // The first request was count 1; a second one sent over the old connection would show up as
  // count=2.
  EXPECT_EQ(node.process->output().find("count=2"), std::string::npos);
}

TEST_F(TlsTransportTest, InstalledGateRoutesRemoteHostsButNotLoopbackNames) {
  using kelo_core::plugins::sync::proxy_gate::install;
  using kelo_core::plugins::sync::proxy_gate::installed;
  // Starts from a fresh gate, so that state left by earlier tests does not matter.
  install(ProxyGate());
  // Changes made through this handle reach the transports below, which are given no gate and so
  // use the installed one.
  const ProxyGate gate = installed();
  gate.set_enabled(true);
  gate.set_state(TorProxyState::of(TorProxyStateKind::Starting));
  SServer srv(*pki_, "srv");
  ScriptedListener canary(nullptr, "127.0.0.2");
  kelo_core::testing::LogCapture log;
  // The production transports: their roots refuse the test CA, so reaching
  // the handshake at all shows the loopback name went out directly.
  const auto local = TlsTransport("localhost", srv.port).verify_endpoint();
  const auto remote = TlsTransport("127.0.0.2", canary.port()).verify_endpoint();
  // The installed gate is shared by the whole process, so it is reset before the first assertion
  // can return and leave routing on for later tests.
  gate.set_enabled(false);
  gate.set_state(TorProxyState::of(TorProxyStateKind::Stopped));
  ASSERT_TRUE(srv.process);
  EXPECT_EQ(local.error(), TransportError::Tls);
  EXPECT_EQ(remote.error(), TransportError::Network);
  EXPECT_EQ(lines_holding(log, "sync_tor_fail_closed"), 1u);
  EXPECT_EQ(canary.accepted(), 0);
}

}  // namespace

}  // namespace tls_transport_test
