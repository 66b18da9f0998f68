/*
 * Tests the fake sync server from the outside, as a client on loopback sockets, and through its
 * command channel. All but the TLS test use a fixture that provisions one account, then send
 * hand-written HTTP requests and check the answers, events and recorded violations. read_answer
 * parses answers from plain sockets and TLS alike, since it takes the receive step as a function.
 * Calls that are expected to report a test failure go through the shared pointer, which SetUp
 * points at the current fixture's server.
 */
#include "testkit/fake_sync_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "testkit/temp_dir.hpp"

namespace fake_sync_server_test {
namespace {

using namespace std::chrono_literals;

const std::string kAccount(32, 'a');
const std::string kDevice(32, 'b');
const std::string kToken(64, 'c');

// Returns -1 when nothing accepts the connection, which the first test uses to show that a closed
// server has given up its port.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // A read that gets nothing for 10 seconds fails, so a silent server ends in a missing answer and
  // not in a hang.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

using Receive = std::function<long(char*, std::size_t)>;

// Reads one answer, its body by Content-Length.
std::optional<Answer> read_answer(const Receive& recv) {
  std::string data;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const long n = recv(buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  Answer a;
  std::size_t pos = data.find("\r\n");
  // In "HTTP/1.1 200 OK" the code stands after the 9 characters of "HTTP/1.1 ".
  a.status = std::stoi(data.substr(9, 3));
  // pos stands on the line break before the next header. For "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" it
  // goes from 15 to 21, which is head_end, and the loop stops before the blank line.
  while (pos < head_end) {
    const std::size_t next = data.find("\r\n", pos + 2);
    const std::string line = data.substr(pos + 2, next - pos - 2);
    if (const auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    pos = next;
  }
  if (!a.headers.count("content-length")) return std::nullopt;
  const std::size_t length = std::stoul(a.headers["content-length"]);
  // The last read may have brought part of the body along with the head, so the count starts from
  // those bytes.
  a.body = data.substr(head_end + 4);
  while (a.body.size() < length) {
    const long n = recv(buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    a.body.append(buf, static_cast<std::size_t>(n));
  }
  return a;
}

std::optional<Answer> read_answer(int fd) {
  return read_answer([fd](char* buf, std::size_t size) { return ::recv(fd, buf, size, 0); });
}

bool send_all(int fd, const std::string& request) {
  // A short send counts as a failure. MSG_NOSIGNAL turns a peer that has closed into an error
  // return instead of a SIGPIPE that would end the test program.
  return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

std::optional<Answer> http(std::uint16_t port, const std::string& request) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  std::optional<Answer> a = send_all(fd, request) ? read_answer(fd) : std::nullopt;
  ::close(fd);
  return a;
}

// Written as the client writes it: a bare Host and always a Content-Length.
std::string get_request(const std::string& target, const std::string& token = {}) {
  // Without a token the Authorization line is left out, as in the /vault.meta read, which names
  // its account in the query.
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") + "Content-Length: 0\r\n\r\n";
}

std::string push_request(std::string_view body) {
  return "POST /sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// The fixture's server, for statements that gtest's failure checks run
// outside the test body.
testkit::FakeSyncServer* shared = nullptr;

class FakeSyncServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared = &server;
    // A fatal failure here keeps gtest from running the test body, so each body can count on the
    // account and token.
    ASSERT_TRUE(server.command("provision", nlohmann::json{{"account", kAccount}, {"device", kDevice},
                                                           {"token", kToken}}.dump()).ok);
  }
  // The first test relies on both settings: it reads page_size back and waits for a request event.
  testkit::FakeSyncServer server{{.config_json = R"({"page_size":2,"request_events":true})"}};
};

TEST_F(FakeSyncServerTest, AnswersOverLoopbackAndEndsWhenClosed) {
  EXPECT_EQ(server.endpoint(), "http://127.0.0.1:" + std::to_string(server.port()));
  const auto config = nlohmann::json::parse(server.command("config").json);
  EXPECT_EQ(config["config"]["page_size"], 2);

  const auto put = http(server.port(), "PUT /vault.meta HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                           kToken + "\r\nContent-Length: 9\r\n\r\nNTV5 meta");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  const auto get = http(server.port(), get_request("/vault.meta?account=" + kAccount));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "NTV5 meta");

  // The reader thread keeps events apart from replies.
  const auto event = server.wait_event("request");
  ASSERT_TRUE(event);
  // Both requests went to /vault.meta, so the event of either one satisfies this.
  EXPECT_EQ(nlohmann::json::parse(*event)["route"], "vault_meta");
  const auto refused = server.command("no_such_command");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("no_such_command"), std::string::npos);
  const auto dump = nlohmann::json::parse(server.command("dump").json);
  EXPECT_TRUE(dump["accounts"][kAccount]["vault_meta_sha256"].is_string());

  const std::uint16_t port = server.port();
  server.close();
  EXPECT_FALSE(server.running());
  EXPECT_EQ(connect_loopback(port), -1);
}

TEST_F(FakeSyncServerTest, ProvisionGivesAWorkingToken) {
  const std::string token = server.provision(kAccount, std::string(32, 'd'));
  ASSERT_EQ(token.size(), 64u);
  EXPECT_NE(token, kToken);
  const auto devices = http(server.port(), get_request("/auth/devices", token));
  ASSERT_TRUE(devices);
  const auto listed = nlohmann::json::parse(devices->body)["devices"];
  // Fatal, because listed is const and indexing past its end is undefined.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["device_id_hex"], std::string(32, 'd'));
  // The request carried the new device's token, so that device is the current one and not kDevice.
  EXPECT_TRUE(listed[1]["is_current"]);
  // A refused provision is a test failure, not a hang.
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(shared->provision("", ""), ""), "did not provision");
}

TEST_F(FakeSyncServerTest, AHeldPushIsReportedAndAnsweredOnRelease) {
  ASSERT_TRUE(server.command("fault_add", R"({"match":{"route":"push"},"action":{"kind":"hold"}})").ok);
  const int fd = connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, push_request(R"({"blobs":[]})")));
  const auto held = server.wait_event("held");
  ASSERT_TRUE(held);
  EXPECT_EQ(nlohmann::json::parse(*held)["path"], "/sync/push");
  // The id in the held event names the request to let go. The answer is read only after this, on
  // the socket that has been open since the push.
  ASSERT_TRUE(server.command("release", nlohmann::json{{"hold", nlohmann::json::parse(*held)["hold"]}}.dump()).ok);
  const auto answer = read_answer(fd);
  ::close(fd);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(nlohmann::json::parse(answer->body), nlohmann::json::parse(R"({"results":[],"head_id_hex":""})"));
}

TEST_F(FakeSyncServerTest, ClosingEndsAServerThatStillHoldsARequest) {
  ASSERT_TRUE(server.command("fault_add", R"({"match":{"route":"push"},"action":{"kind":"hold"}})").ok);
  const int fd = connect_loopback(server.port());
  ASSERT_TRUE(send_all(fd, push_request(R"({"blobs":[]})")));
  ASSERT_TRUE(server.wait_event("held"));
  const auto started = std::chrono::steady_clock::now();
  // fd is still open here, so the server cannot end merely because the client hung up.
  server.close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_FALSE(server.running());
  ::close(fd);
}

TEST_F(FakeSyncServerTest, AClientFaultLeftBehindFailsTheTest) {
  for (const char* cursor : {"5", "3"}) {
    const auto pulled = http(server.port(), get_request(std::string("/sync/pull?cursor=") + cursor, kToken));
    ASSERT_TRUE(pulled);
    EXPECT_EQ(pulled->status, 200);
  }
  const auto taken = nlohmann::json::parse(server.take_violations());
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]["kind"], "cursor_went_back");
  EXPECT_EQ(server.take_violations(), "[]");

  // The 4 is above the last cursor 3 but below the earlier 5, so the test holds the server to the
  // highest cursor seen. The list was emptied above, so close() has this new violation to report
  // and not the old one.
  http(server.port(), get_request("/sync/pull?cursor=4", kToken));
  EXPECT_NONFATAL_FAILURE(shared->close(), "cursor_went_back");
}

TEST_F(FakeSyncServerTest, AServerThatEndedFailsTheNextCommandWithoutKillingTheTest) {
  ASSERT_TRUE(server.command("shutdown").ok);
  // Once the reader has seen its stdout end, the server is gone and a write
  // to its stdin meets a closed pipe, which must not raise SIGPIPE here.
  while (server.next_event(2s)) {
  }
  // The end of stdout can be seen before the process has closed its stdin, so it gets a moment to
  // finish.
  std::this_thread::sleep_for(200ms);
  EXPECT_NONFATAL_FAILURE(shared->command("dump", "{}", 2s), "fake sync server");
  server.close();
  EXPECT_FALSE(server.running());
}

// One TLS connection over loopback, checked against `ca` only.
struct TlsClient {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  TlsClient(std::uint16_t port, const std::filesystem::path* ca) {
    ctx = SSL_CTX_new(TLS_client_method());
    // With no ca the context trusts no authority at all, since OpenSSL loads its default ones only
    // on request.
    if (ca != nullptr) SSL_CTX_load_verify_locations(ctx, ca->c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ssl = SSL_new(ctx);
    // Set before the handshake, so the certificate must also be issued for the loopback address
    // and not just signed by the CA.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    fd = connect_loopback(port);
    SSL_set_fd(ssl, fd);
  }
  ~TlsClient() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    // SSL_set_fd does not hand over the socket, so it is closed here separately.
    if (fd >= 0) ::close(fd);
  }
  bool handshake() { return SSL_connect(ssl) == 1; }
  std::optional<Answer> request(const std::string& req) {
    if (SSL_write(ssl, req.data(), static_cast<int>(req.size())) != static_cast<int>(req.size())) return std::nullopt;
    return read_answer([this](char* buf, std::size_t size) {
      return static_cast<long>(SSL_read(ssl, buf, static_cast<int>(size)));
    });
  }
};

TEST(FakeSyncServerTls, ServesHttpsToAClientThatTrustsTheTestCa) {
  // Declared before the server, so the certificate files are removed only after the server is
  // gone.
  const testkit::TempDir dir;
  const auto tls = testkit::make_test_tls(dir.path());
  testkit::FakeSyncServer::Options options;
  options.tls_cert = tls.cert.string();
  options.tls_key = tls.key.string();
  testkit::FakeSyncServer server(options);
  EXPECT_EQ(server.endpoint(), "https://127.0.0.1:" + std::to_string(server.port()));

  TlsClient trusting(server.port(), &tls.ca);
  ASSERT_TRUE(trusting.handshake());
  EXPECT_EQ(SSL_get_verify_result(trusting.ssl), X509_V_OK);
  // Written by hand: the server checks the member order the client writes.
  const std::string init =
      R"({"account_hash_hex":")" + kAccount + R"(","username":")" + kAccount + R"(","client_nonce":"n"})";
  ASSERT_TRUE(server.command("provision", nlohmann::json{{"account", kAccount}, {"secret_hex", "00"}}.dump()).ok);
  const auto answer = trusting.request("POST /auth/scram/init HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                       std::to_string(init.size()) + "\r\n\r\n" + init);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(nlohmann::json::parse(answer->body)["cbind"], "tls-exporter");

  // The same server, met without the CA: the failure shows that the first handshake rested on it.
  TlsClient stranger(server.port(), nullptr);
  EXPECT_FALSE(stranger.handshake());
}

}  // namespace
}  // namespace fake_sync_server_test
