// Screen-capture protection over an app on the headless shell: the override
// status and the plugin's commands, the command-line opt-out rule at start
// and from a later launch, KELO_FRAMELESS, which windows apply reaches, and
// the `site` every log line names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/app_context.hpp"
#include "desktop/desktop_host.hpp"
#include "desktop/headless_shell.hpp"
#include "desktop/plugin_table.hpp"
#include "desktop/plugins/detached_window.hpp"
#include "desktop/screen_capture.hpp"
#include "desktop/setup.hpp"
#include "desktop/shell.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/screen_capture_override.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/testing/memory_keychain.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_core/vault_label.hpp"
#include "testkit/temp_dir.hpp"

namespace screen_capture_test {

namespace {

namespace fs = std::filesystem;
namespace sc = desktop::screen_capture;
using nlohmann::json;

const std::string kFlag = "--disable-screen-capture-protection";

// Counts lines, not occurrences: a line holding the needle twice adds one.
std::size_t lines_with(const kelo_core::testing::LogCapture& log, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& l : *log.lines) n += l.find(needle) != std::string::npos;
  return n;
}

// An app with the whole plugin table over temporary directories. The fixture manages no
// ScreenCaptureState itself; a test that needs one calls manage_state, and the others exercise the
// paths that run without it.
class ScreenCapture : public ::testing::Test {
 protected:
  ScreenCapture() {
    // Static, so one keychain serves the tests of this fixture and outlives each app built here.
    static const kelo_core::testing::MemoryKeychain keychain;
    (void)kelo_core::vault_label::set_host_keychain(keychain);
    auto ctx = desktop::generate_context();
    EXPECT_TRUE(ctx.has_value());
    desktop::AppBuilder builder;
    for (auto& p : desktop::plugin_table({dirs_, {}, std::nullopt})) builder.plugin(std::move(p));
    auto built = builder.build(std::move(*ctx), shell_, rt_);
    EXPECT_TRUE(built.has_value());
    app_ = std::move(*built);
  }
  // Stops the runtime before the members go, while the app, the shell and the temporary directory
  // still exist.
  ~ScreenCapture() override { rt_.shutdown(); }

  // Returns the same object the app now holds, so a test can change a flag directly or see what a
  // command did to it.
  std::shared_ptr<sc::ScreenCaptureState> manage_state() {
    auto state = std::make_shared<sc::ScreenCaptureState>();
    app_->states().manage(state);
    return state;
  }
  desktop::IpcAnswer call(std::string command, std::string args = "{}") {
    return desktop::invoke_and_wait(*app_, desktop::IpcCall{"main", "main", desktop::CallOrigin::local_asset(),
                                                            "screen-capture", std::move(command), std::move(args)});
  }

  testkit::TempDir tmp_;
  // Built from tmp_, which therefore has to be declared above it: members are initialized in
  // declaration order.
  desktop::AppDirs dirs_{tmp_ / "data", tmp_ / "logs", tmp_ / "config"};
  kelo::runtime::Runtime rt_{{.workers = 2, .blocking = 2}};
  desktop::HeadlessShell shell_;
  std::unique_ptr<desktop::App> app_;
};

// Sets KELO_FRAMELESS for one scope.
class FramelessEnv {
 public:
  // A null value unsets the variable, which is different from setting it to empty text.
  explicit FramelessEnv(const char* value) {
    // Copied into a string because the pointer from getenv may stop being valid once setenv or
    // unsetenv runs.
    if (const char* v = std::getenv("KELO_FRAMELESS")) saved_ = v;
    if (value) ::setenv("KELO_FRAMELESS", value, 1);
    else ::unsetenv("KELO_FRAMELESS");
  }
  // The environment belongs to the whole process, so the earlier value, or its absence, is put
  // back for the tests that follow.
  ~FramelessEnv() {
    if (saved_) ::setenv("KELO_FRAMELESS", saved_->c_str(), 1);
    else ::unsetenv("KELO_FRAMELESS");
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace

TEST(ScreenCaptureRules, OverrideStatus) {
  struct Row {
    bool file_disabled, via_flag, requested;
    const char* json;
    bool effective_protection;
  };
  // The two results point in opposite directions. `effective` in the JSON says the opt-out is in
  // force, which is file_disabled or via_flag; state.effective() says protection is on, which
  // needs `requested` and neither opt-out. In the last row nothing opts out, so the JSON says
  // false, yet protection is off because it was not requested.
  const Row rows[] = {
      {false, false, true, R"({"disabled":false,"via_flag":false,"effective":false,"supported":false})", true},
      {true, false, true, R"({"disabled":true,"via_flag":false,"effective":true,"supported":false})", false},
      {false, true, true, R"({"disabled":false,"via_flag":true,"effective":true,"supported":false})", false},
      {true, true, true, R"({"disabled":true,"via_flag":true,"effective":true,"supported":false})", false},
      {false, false, false, R"({"disabled":false,"via_flag":false,"effective":false,"supported":false})", false},
  };
  for (const auto& row : rows) {
    sc::ScreenCaptureState state;
    state.file_disabled = row.file_disabled;
    state.via_flag = row.via_flag;
    state.requested = row.requested;
    EXPECT_EQ(sc::override_status_json(state), row.json);
    EXPECT_EQ(state.effective(), row.effective_protection) << row.json;
  }
}

TEST(ScreenCaptureRules, TheOptOutOnTheCommandLine) {
  struct Row {
    std::vector<std::string> argv;  // the program path first
    bool via_flag;
  };
  // The flag has to match exactly: other letter case or a space at either end is refused. A deep
  // link cancels it whether it comes before or after, and is itself recognised despite a leading
  // space and capitals. "kelonotes.md" lacks the colon, so it is an ordinary argument and the flag
  // stands.
  const Row rows[] = {
      {{"kelo-desktop", kFlag}, true},
      {{"kelo-desktop", "notes.md", kFlag}, true},
      {{"kelo-desktop"}, false},
      {{"kelo-desktop", "--DISABLE-SCREEN-CAPTURE-PROTECTION"}, false},
      {{"kelo-desktop", " " + kFlag}, false},
      {{"kelo-desktop", kFlag + " "}, false},
      {{"kelo-desktop", kFlag, " KELO:open/note"}, false},  // a deep link wins
      {{"kelo-desktop", "kelo:", kFlag}, false},
      {{"kelo-desktop", kFlag, "kelonotes.md"}, true},
  };
  for (const auto& row : rows) {
    std::string shown;
    // The brackets make leading and trailing spaces visible in a failure message.
    for (const auto& a : row.argv) shown += "[" + a + "]";
    // Both functions take the program path first and must agree on each row, so a first start and
    // a later launch follow one rule.
    EXPECT_EQ(sc::opt_out_in(row.argv), row.via_flag) << shown;
    EXPECT_EQ(sc::flag_in_delivered_argv(row.argv), row.via_flag) << shown;
  }
  // A later launch's program path is not one of its arguments.
  EXPECT_FALSE(sc::flag_in_delivered_argv({kFlag}));
  // An empty list has no program path to skip and must still answer false.
  EXPECT_FALSE(sc::flag_in_delivered_argv({}));
}

TEST(ScreenCaptureRules, KeloFramelessValues) {
  struct Row {
    const char* value;
    bool frameless;
  };
  // Outer whitespace and letter case are ignored, but a space inside the word is not, so "t rue"
  // is refused. The null entry stands for an unset variable.
  const Row rows[] = {
      {" TRUE ", true}, {"1", true},      {"on", true},     {"Yes", true},    {"\ttrue\n", true},
      {"2", false},     {"enabled", false}, {"", false},    {"t rue", false}, {nullptr, false},
  };
  for (const auto& row : rows) EXPECT_EQ(sc::frameless_requested(row.value), row.frameless) << (row.value ? row.value : "unset");
}

TEST_F(ScreenCapture, InitProtectsFramesAndShowsTheMainWindow) {
  for (const char* value : {" TRUE ", "2", "enabled"}) {
    SCOPED_TRACE(value);
    const FramelessEnv env(value);
    // The three passes share one shell, so the calls recorded by the previous pass are dropped
    // first.
    shell_.clear_window_calls();
    ASSERT_TRUE(sc::init(*app_));
    // Of the three values only this one asks for a frameless window. The whole list is compared,
    // so the decorations must go before the window is shown, and the other values must leave them
    // alone.
    const bool dropped = std::string_view(value) == " TRUE ";
    std::vector<std::string> want;
    if (dropped) want.push_back("decorated main false");
    want.push_back("show main");
    EXPECT_EQ(shell_.window_calls(), want);
  }
}

TEST_F(ScreenCapture, TheOverrideCommands) {
  auto state = manage_state();
  auto got = call("screen_capture_override_get");
  ASSERT_TRUE(got.ok) << got.json;
  EXPECT_EQ(got.json, R"({"disabled":false,"via_flag":false,"effective":false,"supported":false})");

  auto set = call("screen_capture_override_set", R"({"disabled":true})");
  ASSERT_TRUE(set.ok) << set.json;
  EXPECT_EQ(set.json, R"({"disabled":true,"via_flag":false,"effective":true,"supported":false})");
  EXPECT_TRUE(state->file_disabled);
  EXPECT_TRUE(fs::exists(tmp_ / "config" / "screen-capture.json"));
  // The argument list carries no flag, so the true value can only come from the file the command
  // wrote.
  EXPECT_TRUE(sc::override_at_startup(*app_, dirs_, {"kelo-desktop"}).file_disabled);  // the next start reads it

  // A file that cannot be written changes nothing.
  fs::remove(tmp_ / "config" / "screen-capture.json");
  fs::remove_all(tmp_ / "config");
  // A regular file in place of the directory makes the write fail whatever the user's permissions,
  // where a read-only directory would not stop root. The temporary stream closes at the end of the
  // statement, before the command runs.
  std::ofstream(tmp_ / "config") << "not a directory";
  set = call("screen_capture_override_set", R"({"disabled":false})");
  EXPECT_FALSE(set.ok);
  EXPECT_EQ(json::parse(set.json).at("kind"), "Io") << set.json;
  // Still true although the call asked for false: a failed write must not leave the running state
  // different from what was last stored.
  EXPECT_TRUE(state->file_disabled);
  EXPECT_EQ(call("screen_capture_override_get").json,
            R"({"disabled":true,"via_flag":false,"effective":true,"supported":false})");
}

TEST_F(ScreenCapture, WithoutAConfigDirectoryTheOverrideIsOff) {
  desktop::AppDirs no_config = dirs_;
  // Without a directory there is no file to read, but the command line still counts and
  // `requested` keeps its value of true.
  no_config.config.reset();
  const auto flags = sc::override_at_startup(*app_, no_config, {"kelo-desktop", kFlag});
  EXPECT_FALSE(flags.file_disabled);
  EXPECT_TRUE(flags.via_flag);
  EXPECT_TRUE(flags.requested);
}

TEST_F(ScreenCapture, ApplyReachesDetachedWindowsOnlyBesideTheMainWindow) {
  manage_state();
  desktop::WindowConfig note;
  note.label = "note-0190a6e4-0000-7000-8000-000000000001";
  ASSERT_TRUE(shell_.create_window(note));
  // The registry takes the window label and the note id; substr(5) drops "note-", leaving
  // "0190a6e4-0000-7000-8000-000000000001".
  app_->states().get<desktop::detached_window::DetachedWindowRegistry>()->register_window(note.label, note.label.substr(5));
  // A note window the registry does not hold is not a detached window.
  desktop::WindowConfig stray;
  // Shares the "note-" prefix but is never registered, so apply must go by the registry and not by
  // the label. If it went by the label, the count below would be 3.
  stray.label = "note-stray";
  ASSERT_TRUE(shell_.create_window(stray));
  {
    kelo_core::testing::LogCapture log;
    sc::apply(*app_, true, "runtime_apply");
    EXPECT_EQ(lines_with(log, "screen_capture_protection_unsupported"), 2u);  // main and the note window
  }
  // The registered note window stays open, yet apply must stop at the missing main window: one
  // line in all, and none for the note.
  ASSERT_TRUE(shell_.destroy_window("main"));
  // A new capture, so the counts below cover the second apply alone.
  kelo_core::testing::LogCapture log;
  sc::apply(*app_, true, "runtime_apply");
  EXPECT_EQ(lines_with(log, "reason=\"window_not_found\""), 1u);
  EXPECT_EQ(lines_with(log, "screen_capture_protection_unsupported"), 0u);
  EXPECT_EQ(log.lines->size(), 1u);
}

TEST_F(ScreenCapture, ASecondLaunchHonoursTheOptOutUnlessItCarriesALink) {
  struct Row {
    std::vector<std::string> argv;
    bool via_flag;
  };
  const Row rows[] = {
      {{"/usr/bin/kelo-desktop", kFlag}, true},
      {{"/usr/bin/kelo-desktop", kFlag, "kelo:open/0190a6e4"}, false},
  };
  auto state = manage_state();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.argv.size());
    // Both rows share one state. Without this reset the second row would start with the true left
    // by the first and could not show that the link cancels the flag.
    state->via_flag = false;
    shell_.clear_window_calls();
    desktop::setup::SetupOptions options;
    options.dirs = dirs_;
    desktop::setup::on_second_launch(*app_, options, desktop::SecondLaunch{row.argv, "/"});
    EXPECT_EQ(state->via_flag.load(), row.via_flag);
    // The main window is presented in both rows; the link affects only the opt-out.
    EXPECT_EQ(shell_.window_calls(), std::vector<std::string>{"present main"});
  }
}

TEST_F(ScreenCapture, EveryLineNamesItsSite) {
  kelo_core::testing::LogCapture log;
  {
    // Without a managed state first: every absent-state line too.
    sc::apply(*app_, false, "runtime_apply");
    (void)sc::mirror_effective(*app_, "detached_window_create");
    sc::show_protected(*app_, "webview_reveal");
    ASSERT_TRUE(sc::init(*app_));
  }
  auto state = manage_state();
  {
    const FramelessEnv env("1");
    (void)sc::override_at_startup(*app_, dirs_, {"kelo-desktop", kFlag});
    ASSERT_TRUE(sc::init(*app_));
  }
  sc::apply(*app_, true, "lock_reset");
  sc::on_second_launch(*app_, {"kelo-desktop", kFlag});
  namespace so = kelo_core::screen_capture_override;
  const auto host = desktop::desktop_host(*app_, dirs_);
  // Three callbacks link the core override code to this app: store the file flag, read the
  // command-line flag, and apply protection again for the site it names. They capture `state` by
  // reference, so `shell` must not outlive this test body.
  const so::ScreenCaptureShell shell{[&](bool v) { state->file_disabled = v; }, [&] { return state->via_flag.load(); },
                                     [&](std::string_view site) { sc::apply(*app_, sc::replay_target(*app_, site), site); }};
  ASSERT_TRUE(so::screen_capture_override_set(*host, *desktop::desktop_vault_io(*app_), shell, true));
  ASSERT_TRUE(shell_.destroy_window("main"));
  // The main window is already gone, so this covers the lines logged when there is nothing to
  // show.
  sc::show_protected(*app_, "clipper_raise");

  // Keeps the loop below from passing merely because little or nothing was logged.
  ASSERT_GE(log.lines->size(), 10u);
  for (const auto& line : *log.lines) {
    // Lines that mention neither word come from other parts of the app and owe no site.
    if (line.find("screen") == std::string::npos && line.find("frameless") == std::string::npos) continue;
    EXPECT_NE(line.find("site=\""), std::string::npos) << line;
  }
  // The loop checks only lines that exist; these exact counts also notice one that is lost or
  // logged twice.
  EXPECT_EQ(lines_with(log, "screen_capture_state_absent"), 5u);
  EXPECT_EQ(lines_with(log, "linux_frameless_enabled"), 1u);
  EXPECT_EQ(lines_with(log, "screen_capture_override_flag_relaunch"), 1u);
  EXPECT_EQ(lines_with(log, "screen_capture_override_written"), 1u);
}

}  // namespace screen_capture_test
