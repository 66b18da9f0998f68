// The bridge's socket server on a real socket in a temporary directory:
// owner-only, one request per connection, at most 16 at once, a deadline
// that holds even where the socket refuses its timeouts, and a teardown
// that never waits and lets the next server bind at once.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <thread>

#include "cli_bridge_fake.hpp"
#include "process_log.hpp"
#include "desktop/cli_bridge/socket.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/unprivileged.hpp"

namespace cli_bridge_socket_test {

namespace {

namespace cb = desktop::cli_bridge;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using cli_bridge_fake::connect_to;
using cli_bridge_fake::eventually;
using process_log::ProcessLog;

void send_request(int fd, std::string_view json) { ASSERT_TRUE(cb::framing::write_frame(fd, json)); }

// The reply frame, or none when the connection closed without one.
std::optional<std::string> reply_of(int fd, std::chrono::milliseconds within = 20s) {
  auto got = cb::framing::read_frame_within(fd, {Clock::now(), within});
  if (!got) return std::nullopt;
  return std::string(got->begin(), got->end());
}

// A lister whose listing waits for a permit, so connections stay live.
class GatedLister final : public cb::NoteLister {
 public:
  std::counting_semaphore<64> permits{0};
  std::atomic<int> waiting{0};
  kelo::Result<std::vector<std::string>, cb::Failure> list_notes() override {
    ++waiting;
    permits.acquire();
    --waiting;
    return std::vector<std::string>{"n"};
  }
  kelo::Result<std::string, cb::Failure> show_note(const std::string&) override { return text; }
  kelo::Result<std::vector<cb::SearchHit>, cb::Failure> search_notes(const std::string&) override { return {}; }
  kelo::Result<std::string, cb::Failure> create_note(const std::string&, const std::optional<std::string>&) override {
    return "id";
  }
  kelo::Result<cb::PeriodNote, cb::Failure> period(const std::string&) override { return cb::PeriodNote{}; }
  kelo::Result<bool, cb::Failure> period_append(const std::string&, const std::string&) override { return false; }
  cb::OpenOutcome open_plain_file(const std::string&) override { return cb::OpenOutcome::Opened; }
  cb::McpCallOutcome mcp_call(cb::McpCallRequest) override { return cb::McpCallFailure::Internal; }
  std::string text = "body";
};

// Socket options a test refuses: both timeouts.
class RefusingOps final : public cb::socket::SocketOps {
 public:
  int set_timeout(int, int, std::chrono::milliseconds) override {
    errno = ENOPROTOOPT;
    return -1;
  }
};

class Server : public ::testing::Test {
 protected:
  void TearDown() override {
    cb::socket::teardown(std::exchange(handle_, std::nullopt), rt_);
    lister_->permits.release(64);
    rt_.shutdown();
  }
  void start(cb::socket::ServerOptions options = {}) {
    auto spawned = cb::socket::spawn(tmp_.path(), lister_, limiter_, last_, std::move(options));
    ASSERT_TRUE(spawned) << spawned.error().message();
    handle_ = std::move(*spawned);
  }
  fs::path sock() const { return tmp_ / "cli.sock"; }

  ProcessLog log_;  // first: it outlives the server's threads' last events
  testkit::TempDir tmp_;
  kelo::runtime::Runtime rt_{{.workers = 2, .blocking = 2}};
  std::shared_ptr<GatedLister> lister_ = std::make_shared<GatedLister>();
  std::shared_ptr<cb::SharedRateLimiter> limiter_ = std::make_shared<cb::SharedRateLimiter>();
  std::shared_ptr<cb::LastAccess> last_ = std::make_shared<cb::LastAccess>();
  std::optional<cb::socket::ListenerHandle> handle_;
};

}  // namespace

TEST_F(Server, OwnerOnlyAndOneRequestPerConnection) {
  start();
  struct stat st {};
  ASSERT_EQ(::lstat(sock().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const int fd = connect_to(sock());
  ASSERT_GE(fd, 0);
  send_request(fd, R"({"cmd":"show","id":"n"})");
  EXPECT_EQ(reply_of(fd), R"({"body":"body","ok":true})");
  // Then the connection ends: no second request is read.
  char byte;
  EXPECT_EQ(::read(fd, &byte, 1), 0);
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return last_->elapsed_secs(Clock::now()).has_value(); }));
}

TEST_F(Server, SixteenLiveConnectionsAndTheSeventeenthRefused) {
  start();
  std::vector<int> live;
  for (int i = 0; i < cb::socket::MAX_CONNECTIONS; ++i) {
    live.push_back(connect_to(sock()));
    ASSERT_GE(live.back(), 0);
    send_request(live.back(), R"({"cmd":"list"})");
  }
  ASSERT_TRUE(eventually([&] { return lister_->waiting.load() == cb::socket::MAX_CONNECTIONS; }));

  const int refused = connect_to(sock());
  ASSERT_GE(refused, 0);
  char byte;
  EXPECT_EQ(::read(refused, &byte, 1), 0);  // closed without a byte
  ::close(refused);
  EXPECT_TRUE(eventually([&] { return log_.count("at_connection_cap") == 1; }));

  // One ends; then a new connection is served again.
  lister_->permits.release(1);
  int answered = -1;
  ASSERT_TRUE(eventually([&] {
    for (int fd : live) {
      char b;
      if (::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 1) answered = fd;
    }
    return answered >= 0;
  }));
  EXPECT_EQ(reply_of(answered), R"({"notes":["n"],"ok":true})");
  ASSERT_TRUE(eventually([&] { return lister_->waiting.load() == cb::socket::MAX_CONNECTIONS - 1; }));
  // The slot is freed a moment after the reply: retry until it is.
  std::optional<std::string> next;
  ASSERT_TRUE(eventually([&] {
    const int fd = connect_to(sock());
    send_request(fd, R"({"cmd":"show","id":"x"})");
    next = reply_of(fd, 5s);
    ::close(fd);
    return next.has_value();
  }));
  EXPECT_EQ(next, R"({"body":"body","ok":true})");
  lister_->permits.release(64);
  for (int fd : live) ::close(fd);
}

// A client that sends nothing is closed at the ten-second deadline, and the
// end of its connection is recorded.
TEST_F(Server, ASilentClientIsClosedAtTheDeadline) {
  start();
  const int fd = connect_to(sock());
  ASSERT_GE(fd, 0);
  const auto began = Clock::now();
  char byte;
  EXPECT_EQ(::read(fd, &byte, 1), 0);
  const auto took = Clock::now() - began;
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 15s);
  EXPECT_TRUE(eventually([&] { return last_->elapsed_secs(Clock::now()).has_value(); }));
  EXPECT_TRUE(eventually([&] { return log_.count("frame_error=\"io\"") == 1; }));
  ::close(fd);
}

// A socket that refuses its timeouts gets a watchdog: a client that never
// reads a large reply is still cut off at the deadline, while a request
// that finishes first is answered as usual.
TEST_F(Server, ARefusedSocketTimeoutArmsTheWatchdog) {
  lister_->text = std::string(8u << 20, 'x');
  start({.deadline = 1500ms, .ops = std::make_shared<RefusingOps>()});
  const int stuck = connect_to(sock());
  ASSERT_GE(stuck, 0);
  const auto began = Clock::now();
  send_request(stuck, R"({"cmd":"show","id":"n"})");
  ASSERT_TRUE(eventually([&] { return last_->elapsed_secs(Clock::now()).has_value(); }));
  const auto took = Clock::now() - began;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(eventually([&] { return log_.count("socket_opt_refused") == 1; }));
  ::close(stuck);

  lister_->text = "short";
  const int quick = connect_to(sock());
  send_request(quick, R"({"cmd":"show","id":"n"})");
  EXPECT_EQ(reply_of(quick), R"({"body":"short","ok":true})");
  ::close(quick);
}

// Another user never gets a request served, even where the socket's mode
// would let them connect.
TEST_F(Server, AnotherUsersConnectionIsClosedUnserved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user: runs as root, whose child drops to nobody";
  start();
  fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec,
                  fs::perm_options::replace);
  fs::permissions(sock(), fs::perms::all, fs::perm_options::replace);
  testkit::TempDir owned;
  const fs::path path = sock();
  const auto seen = testkit::run_unprivileged(owned.path(), [path] {
    const int fd = connect_to(path);
    if (fd < 0) return std::string("no connect: ") + std::strerror(errno);
    // The server may close before the request is even written.
    (void)cb::framing::write_frame(fd, std::string_view(R"({"cmd":"show","id":"n"})"));
    char byte;
    const std::string out = ::read(fd, &byte, 1) <= 0 ? "closed" : "answered";
    ::close(fd);
    return out;
  });
  EXPECT_EQ(seen, "closed");
  EXPECT_TRUE(eventually([&] { return log_.count("peer_refused") == 1; }));
  EXPECT_EQ(last_->elapsed_secs(Clock::now()), std::nullopt);
}

// Teardown returns at once, removes the socket and clears the clock; a new
// server binds right after it.
TEST_F(Server, TeardownThenSpawnWithinASecond) {
  start();
  int fd = connect_to(sock());
  send_request(fd, R"({"cmd":"show","id":"n"})");
  ASSERT_TRUE(reply_of(fd));
  ::close(fd);
  ASSERT_TRUE(eventually([&] { return last_->elapsed_secs(Clock::now()).has_value(); }));

  const auto began = Clock::now();
  cb::socket::teardown(std::exchange(handle_, std::nullopt), rt_);
  EXPECT_LT(Clock::now() - began, 40ms);
  EXPECT_FALSE(fs::exists(sock()));
  EXPECT_EQ(last_->elapsed_secs(Clock::now()), std::nullopt);
  EXPECT_LT(connect_to(sock()), 0);
  EXPECT_EQ(errno, ENOENT);

  start();
  fd = connect_to(sock());
  ASSERT_GE(fd, 0);
  send_request(fd, R"({"cmd":"show","id":"n"})");
  EXPECT_EQ(reply_of(fd), R"({"body":"body","ok":true})");
  ::close(fd);
  EXPECT_LT(Clock::now() - began, 1s);
}

// An independent client (Python's socket and struct) sends the exact
// request texts and compares every reply with its committed golden bytes,
// and with what Python's own sorted, compact writer makes of it.
TEST(CliBridgeWire, APythonClientGetsTheGoldenReplies) {
  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{{.workers = 1, .blocking = 1}};
  auto lister = std::make_shared<cli_bridge_fake::RecordingLister>();
  lister->ids = {"0190e1b2-4c3d-7a8b-9c0d-1e2f3a4b5c6d", "0190e1b2-4c3d-7a8b-9c0d-1e2f3a4b5c6e"};
  lister->text = "# Caf\xC3\xA9 \"quoted\" back\\slash\nline\ttab\x01 \xF0\x9F\x98\x80";
  lister->hits = {{"0190e1b2-4c3d-7a8b-9c0d-1e2f3a4b5c6d", "Caf\xC3\xA9"}};
  lister->flag = true;
  lister->mcp = cb::McpValue{nlohmann::json{{"content", {{{"text", "\xC3\xA9"}, {"type", "text"}}}},
                                            {"isError", false},
                                            {"structuredContent", {{"b", {1, 2}}, {"a", nullptr}}}}};
  auto server = cb::socket::spawn(tmp.path(), lister, std::make_shared<cb::SharedRateLimiter>(),
                                  std::make_shared<cb::LastAccess>());
  ASSERT_TRUE(server) << server.error().message();
  const std::string data = KELO_TEST_DATA_DIR;
  const std::string command = "python3 '" + data + "/cli_bridge_client.py' '" + (tmp / "cli.sock").string() + "' '" +
                              data + "/cli_bridge_goldens.txt'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  cb::socket::teardown(std::move(*server), rt);
  rt.shutdown();
}

}  // namespace cli_bridge_socket_test
