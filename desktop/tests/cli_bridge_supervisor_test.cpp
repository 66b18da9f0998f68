// The bridge's lifecycle supervisor over the whole application on the
// headless shell: a real vault made and unlocked through the commands, the
// command-line switches set through the "prefs" commands, the status file
// and the socket following them tick by tick, and the orderly exit leaving
// neither behind.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "cli_bridge_fake.hpp"
#include "desktop/cli_bridge/supervisor.hpp"
#include "desktop/setup.hpp"
#include "kelo/runtime/periodic.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "unlocked_app.hpp"

namespace cli_bridge_supervisor_test {

namespace {

namespace cb = desktop::cli_bridge;
namespace sv = desktop::cli_bridge::supervisor;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using cli_bridge_fake::connect_to;
using cli_bridge_fake::eventually;

std::optional<std::string> request(const fs::path& sock, std::string_view json) {
  const int fd = connect_to(sock);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  if (cb::framing::write_frame(fd, json))
    if (auto got = cb::framing::read_frame_within(fd, {Clock::now(), 10s})) out = std::string(got->begin(), got->end());
  ::close(fd);
  return out;
}

std::string status_of(const fs::path& dir) {
  std::ifstream in(dir / "cli-status", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

// The application with the bridge's task on a test clock and the recording
// lister behind every server it starts.
class Bridge : public ::testing::Test {
 protected:
  Bridge() : app_(unlocked_app::UnlockedApp::Unbuilt{}) {
    unlocked_app::UnlockedApp::Options options;
    options.bridge.clock = &clock_;
    options.bridge.lister = [l = lister_](desktop::App&) { return l; };
    // As at a real start, where the log set-up made it first.
    fs::create_directories(*app_.dirs.data);
    app_.build(options);
    // The first tick runs at once, on the worker pool; the tests start after it.
    EXPECT_TRUE(eventually([&] { return ticks() >= 1; }));
  }
  fs::path data() const { return *app_.dirs.data; }
  fs::path sock() const { return data() / "cli.sock"; }
  sv::Supervisor& supervisor() const { return *sv::lifecycle_supervisor(*app_.app); }
  // One period of the task's own clock, and the tick it runs.
  void next_tick() {
    clock_.wait_for_sleepers(1);
    const auto before = ticks();
    clock_.advance(sv::kTickPeriod);
    ASSERT_TRUE(eventually([&] { return ticks() > before; }));
  }
  int ticks() const { return supervisor().ticks(); }
  void set_cli(bool on) { app_.ok("prefs", "set_cli_enabled", {{"enabled", on}}); }

  kelo::runtime::ManualClock clock_;
  std::shared_ptr<cli_bridge_fake::RecordingLister> lister_ = std::make_shared<cli_bridge_fake::RecordingLister>();
  unlocked_app::UnlockedApp app_;
};

}  // namespace

// The typical life: "D" from the first tick, "O" and a socket once a vault
// with command-line access is unlocked, "L" and no socket when it locks,
// "D" for a vault with access off, and "D" when that one locks.
TEST_F(Bridge, TheStatusAndTheSocketFollowTheVaultTickByTick) {
  ASSERT_TRUE(eventually([&] { return status_of(data()) == "D"; }));
  EXPECT_EQ(stat_of(data() / "cli-status").st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(sock()));

  app_.create_and_unlock();
  set_cli(true);
  next_tick();
  EXPECT_EQ(status_of(data()), "O");
  ASSERT_TRUE(fs::exists(sock()));
  EXPECT_EQ(stat_of(sock()).st_mode & 0777, 0600u);
  lister_->ids = {"n1"};
  EXPECT_EQ(request(sock(), R"({"cmd":"list"})"), R"({"notes":["n1"],"ok":true})");

  app_.lock();
  next_tick();
  EXPECT_EQ(status_of(data()), "L");
  EXPECT_FALSE(fs::exists(sock()));
  EXPECT_LT(connect_to(sock()), 0);

  app_.unlock();
  set_cli(false);
  next_tick();
  EXPECT_EQ(status_of(data()), "D");
  EXPECT_FALSE(fs::exists(sock()));
  app_.lock();
  next_tick();
  EXPECT_EQ(status_of(data()), "D");
}

// The byte is written on a change only: ten ticks in one state leave the
// file as the first wrote it.
TEST_F(Bridge, TenTicksInOneStateWriteOnce) {
  ASSERT_TRUE(eventually([&] { return status_of(data()) == "D"; }));
  const auto first = stat_of(data() / "cli-status");
  std::this_thread::sleep_for(20ms);  // a rewrite would show a later time
  for (int i = 0; i < 10; ++i) next_tick();
  const auto after = stat_of(data() / "cli-status");
  EXPECT_EQ(after.st_ino, first.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, first.st_mtim.tv_sec);
}

// The vault's switch turns the limit off on the next tick and back on.
TEST_F(Bridge, TheRateLimitSwitchIsAppliedOnTheNextTick) {
  app_.create_and_unlock();
  set_cli(true);
  app_.ok("prefs", "set_cli_rate_limit_disabled", {{"disabled", true}});
  next_tick();
  EXPECT_TRUE(supervisor().limiter().off());
  app_.ok("prefs", "set_cli_rate_limit_disabled", {{"disabled", false}});
  next_tick();
  EXPECT_FALSE(supervisor().limiter().off());
}

// While the bind fails the supervisor retries every tick but says so once;
// a bind that then succeeds is said once at INFO.
TEST_F(Bridge, AFailingBindLogsOneErrorForTwentyTicks) {
  app_.create_and_unlock();
  set_cli(true);
  // Another listener answers at the path: the bind is refused.
  const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock().c_str());
  ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(other, 4), 0);

  kelo_core::testing::LogCapture log;
  for (int i = 0; i < 20; ++i) supervisor().tick();
  int errors = 0;
  for (const auto& line : *log.lines) errors += line.find("ERROR") != std::string::npos;
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(status_of(data()), "O");
  EXPECT_FALSE(supervisor().serving());

  ::close(other);
  fs::remove(sock());
  supervisor().tick();
  EXPECT_TRUE(supervisor().serving());
  supervisor().tick();
  int recovered = 0;
  for (const auto& line : *log.lines) recovered += line.find("bind_recovered") != std::string::npos;
  EXPECT_EQ(recovered, 1);
}

// At a first start nothing has made the app data directory yet. While its
// place is taken the status cannot be written; the next tick writes it once
// it can (the state itself never changed), so a running application is not
// mistaken for one that is not running.
TEST(BridgeFirstStart, TheStatusIsWrittenOnceItCanBeWithoutAStateChange) {
  kelo::runtime::ManualClock clock;
  unlocked_app::UnlockedApp app(unlocked_app::UnlockedApp::Unbuilt{});
  unlocked_app::UnlockedApp::Options options;
  options.bridge.clock = &clock;
  const fs::path data = *app.dirs.data;
  fs::create_directories(data.parent_path());
  std::ofstream(data) << "in the way";
  app.build(options);
  auto& supervisor = *sv::lifecycle_supervisor(*app.app);
  ASSERT_TRUE(eventually([&] { return supervisor.ticks() >= 1; }));
  EXPECT_FALSE(fs::is_directory(data));

  fs::remove(data);
  clock.wait_for_sleepers(1);
  const auto before = supervisor.ticks();
  clock.advance(sv::kTickPeriod);
  ASSERT_TRUE(eventually([&] { return supervisor.ticks() > before; }));
  EXPECT_EQ(status_of(data), "D");
}

// The orderly exit takes the bridge down before the final persist: neither
// the socket nor the status file remains, and a client finds no such file.
TEST_F(Bridge, TheExitLeavesNoSocketAndNoStatus) {
  app_.create_and_unlock();
  set_cli(true);
  next_tick();
  ASSERT_TRUE(fs::exists(sock()));
  ASSERT_EQ(status_of(data()), "O");

  EXPECT_TRUE(desktop::setup::persist_on_exit(*app_.app));
  EXPECT_FALSE(fs::exists(sock()));
  EXPECT_FALSE(fs::exists(data() / "cli-status"));
  EXPECT_LT(connect_to(sock()), 0);
  EXPECT_EQ(errno, ENOENT);
  clock_.advance(sv::kTickPeriod * 3);  // the task is stopped: nothing comes back
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(data() / "cli-status"));
}

}  // namespace cli_bridge_supervisor_test
