// The command-line row's command as the page calls it, on the whole
// application: its key order, the activity clock after a real bridge
// request on the bridge's test clock, "kelo" on PATH as the file system
// has it, and the state error of an application without the clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "cli_bridge_fake.hpp"
#include "desktop/cli_bridge/framing.hpp"
#include "desktop/cli_bridge/plugin.hpp"
#include "desktop/cli_bridge/supervisor.hpp"
#include "kelo/runtime/periodic.hpp"
#include "testkit/temp_dir.hpp"
#include "unlocked_app.hpp"

namespace cli_bridge_plugin_test {

namespace {

namespace fs = std::filesystem;
namespace sv = desktop::cli_bridge::supervisor;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

std::string access_state(unlocked_app::UnlockedApp& app) {
  const auto answer = app.call("cli-bridge", "cli_access_state");
  EXPECT_TRUE(answer.ok) << answer.json;
  return answer.json;
}

class CliAccessState : public ::testing::Test {
 protected:
  fs::path home() const { return tmp_ / "home"; }
  fs::path path_dir() const { return tmp_ / "bin"; }
  // The application, once the environment is set.
  unlocked_app::UnlockedApp& start() {
    unlocked_app::UnlockedApp::Options options;
    options.bridge.clock = &clock_;
    options.bridge.lister = [l = lister_](desktop::App&) { return l; };
    app_.emplace(unlocked_app::UnlockedApp::Unbuilt{});
    fs::create_directories(*app_->dirs.data);
    app_->build(options);
    return *app_;
  }

  testkit::TempDir tmp_;
  kelo::runtime::ManualClock clock_;
  std::shared_ptr<cli_bridge_fake::RecordingLister> lister_ = std::make_shared<cli_bridge_fake::RecordingLister>();
  std::optional<cli_bridge_fake::ScopedEnv> env_;  // outlives the application's threads
  std::optional<unlocked_app::UnlockedApp> app_;
};

}  // namespace

// Never used since the start: null seconds, the keys in their declared
// order. After one bridge request and 3 s on the bridge's clock: 3.
TEST_F(CliAccessState, CountsTheSecondsSinceTheLastBridgeRequest) {
  fs::create_directories(path_dir());
  env_.emplace(Env{{"HOME", home().string()}, {"PATH", path_dir().string()}});
  auto& app = start();
  // What is installed is what lies beside this program file.
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path();
  const auto installed = [&](const char* name) { return fs::exists(beside / name) ? "true" : "false"; };
  EXPECT_EQ(access_state(app), R"({"last_used_secs_ago":null,"command_on_path":false,"shim_dir":")" +
                                   (home() / ".local" / "bin").string() +
                                   R"(","shim_dir_on_path":false,"programs":[{"name":"kelo","installed":)" +
                                   installed("kelo") + R"(,"on_path":false},{"name":"kelo-mcp","installed":)" +
                                   installed("kelo-mcp") + R"(,"on_path":false}]})");

  app.create_and_unlock();
  app.ok("prefs", "set_cli_enabled", {{"enabled", true}});
  const auto sock = *app.dirs.data / "cli.sock";
  const auto supervisor = sv::lifecycle_supervisor(*app.app);
  ASSERT_TRUE(cli_bridge_fake::eventually([&] {
    supervisor->tick();
    return fs::exists(sock);
  }));
  const int fd = cli_bridge_fake::connect_to(sock);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(desktop::cli_bridge::framing::write_frame(fd, R"({"cmd":"list"})"));
  ASSERT_TRUE(desktop::cli_bridge::framing::read_frame_within(fd, {std::chrono::steady_clock::now(), 10s}));
  ::close(fd);
  // The server records the end once the connection is closed.
  ASSERT_TRUE(cli_bridge_fake::eventually([&] {
    return nlohmann::json::parse(access_state(app))["last_used_secs_ago"] == 0;
  }));
  clock_.advance(3s);
  EXPECT_EQ(nlohmann::json::parse(access_state(app))["last_used_secs_ago"], 3);
  clock_.advance(999ms);
  EXPECT_EQ(nlohmann::json::parse(access_state(app))["last_used_secs_ago"], 3);
}

// "kelo" in a PATH directory: a directory counts, a dangling link does not,
// and kelo-mcp alone is not kelo.
TEST_F(CliAccessState, FindsKeloOnPathAsTheFileSystemHasIt) {
  const fs::path other = tmp_ / "other";
  fs::create_directories(path_dir());
  fs::create_directories(other);
  env_.emplace(Env{{"HOME", home().string()}, {"PATH", ":" + other.string() + "::" + path_dir().string()}});
  auto& app = start();
  const auto on_path = [&] { return nlohmann::json::parse(access_state(app))["command_on_path"].get<bool>(); };
  testkit::put_file(other / "kelo-mcp", "");
  EXPECT_FALSE(on_path());
  fs::create_directories(path_dir() / "kelo");
  EXPECT_TRUE(on_path());
  fs::remove(path_dir() / "kelo");
  fs::create_symlink(tmp_ / "gone", path_dir() / "kelo");
  EXPECT_FALSE(on_path());
  testkit::put_file(tmp_ / "gone", "");
  EXPECT_TRUE(on_path());
}

// No shim directory without an absolute HOME; no PATH finds nothing.
TEST_F(CliAccessState, AnswersNullForAHomeThatIsUnsetOrRelative) {
  for (const auto& home : std::vector<std::optional<std::string>>{std::nullopt, "", "rel/home"}) {
    SCOPED_TRACE(home.value_or("(unset)"));
    app_.reset();
    env_.emplace(Env{{"HOME", home}, {"PATH", std::nullopt}});
    auto& app = start();
    const auto state = nlohmann::json::parse(access_state(app));
    EXPECT_EQ(state["shim_dir"], nullptr);
    EXPECT_EQ(state["command_on_path"], false);
    EXPECT_EQ(state["shim_dir_on_path"], false);
    for (const auto& program : state["programs"]) EXPECT_EQ(program["on_path"], false);
  }
}

// An application that manages no activity clock answers the framework's
// state error naming it.
TEST(CliBridgePlugin, WithoutTheActivityClockAnswersTheStateError) {
  auto ctx = desktop::generate_context();
  ASSERT_TRUE(ctx.has_value());
  desktop::HeadlessShell shell;
  kelo::runtime::Runtime rt;
  desktop::AppBuilder builder;
  builder.plugin(desktop::plugins::cli_bridge_plugin());
  auto built = builder.build(std::move(*ctx), shell, rt);
  ASSERT_TRUE(built.has_value());
  const auto answer = desktop::invoke_and_wait(
      **built, desktop::IpcCall{"main", "main", desktop::CallOrigin::local_asset(), "cli-bridge", "cli_access_state", "{}"});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(unlocked_app::kind(answer), "StateNotManaged");
  EXPECT_EQ(unlocked_app::detail(answer), "lastAccess");
  rt.shutdown();
}

}  // namespace cli_bridge_plugin_test
