// The "diagnostics" plugin through the headless shell and the application's
// real command authority: names, argument checks, the managed LogSink, and
// the JSON of answers and errors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/app_context.hpp"
#include "desktop/headless_shell.hpp"
#include "desktop/plugins/diagnostics/plugin.hpp"
#include "kelo/log/crash.hpp"
#include "kelo/log/sink.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "testkit/temp_dir.hpp"

namespace diagnostics_plugin_test {

namespace fs = std::filesystem;
using desktop::IpcAnswer;

namespace {

class DiagnosticsPlugin : public ::testing::Test {
 protected:
  // Each test calls this first and chooses whether a log sink is managed. It is not done in a
  // constructor because fatal assertions need a function that returns void.
  void build(bool with_sink) {
    auto ctx = desktop::generate_context();
    ASSERT_TRUE(ctx.has_value());
    desktop::AppBuilder b;
    // Supplies a vault state in which no vault is unlocked, which is why "vault_usage" answers
    // null in these tests.
    b.plugin({"session", {}, [](desktop::App& app) -> kelo::Result<void, std::string> {
                app.states().manage_new<kelo_core::VaultRuntimeState>();
                return {};
              }});
    if (with_sink) {
      b.plugin({"log-sink", {}, [this](desktop::App& app) -> kelo::Result<void, std::string> {
                  app.states().manage(sink_);
                  return {};
                }});
    }
    b.plugin(desktop::diagnostics::init(
        dirs_,
        [this](const fs::path& p) {
          // Records the folder instead of showing it, so a test can check which path the plugin
          // would reveal.
          revealed_ = p;
          return true;
        }));
    auto built = b.build(std::move(*ctx), shell_, runtime_);
    ASSERT_TRUE(built.has_value());
    app_ = std::move(*built);
  }
  void TearDown() override { runtime_.shutdown(); }

  // The window name can be changed, because the command authority also looks at which window is
  // asking.
  IpcAnswer call(std::string command, std::string args = "{}", std::string window = "main") {
    return desktop::invoke_and_wait(*app_, desktop::IpcCall{window, window, desktop::CallOrigin::local_asset(),
                                                            "diagnostics", std::move(command), std::move(args)});
  }

  // The order counts: the directories lie inside the temporary folder, and the sink below takes
  // its folder from them.
  testkit::TempDir tmp_;
  desktop::AppDirs dirs_{tmp_ / "share/app", tmp_ / "share/app/logs", tmp_ / "config/app"};
  // The sink starts switched off, so the first "get" in the tests answers false.
  std::shared_ptr<kelo::log::LogSink> sink_ = std::make_shared<kelo::log::LogSink>(*dirs_.log, false);
  kelo::runtime::Runtime runtime_{{.workers = 2, .blocking = 1}};
  desktop::HeadlessShell shell_;
  std::unique_ptr<desktop::App> app_;
  fs::path revealed_;
};

}  // namespace

TEST_F(DiagnosticsPlugin, CommandsAnswerWithTheirJson) {
  build(true);
  // The rows run in order and build on one another: the same "get" answers false before the "set"
  // and true after it. The last row shows that a bare file name is refused as a destination.
  struct Row {
    const char* command;
    const char* args;
    IpcAnswer expected;
  } rows[] = {
      {"diagnostic_log_enabled_get", "{}", {true, "false"}},
      {"diagnostic_log_enabled_set", R"({"enabled":true})", {true, "null"}},
      {"diagnostic_log_enabled_get", "{}", {true, "true"}},
      {"crash_record_state", "{}", {true, "null"}},
      {"crash_record_clear", "{}", {true, "null"}},
      {"report_manifest", "{}", {true, R"({"crash_at_epoch_seconds":null,"log_files":0,"total_bytes":0})"}},
      {"vault_usage", "{}", {true, "null"}},
      {"reveal_logs_folder", "{}", {true, "null"}},
      {"save_report", R"({"block":"b","destination":"report.txt"})", {false, R"({"kind":"InvalidDestination"})"}},
  };
  for (const auto& r : rows) EXPECT_EQ(call(r.command, r.args), r.expected) << r.command;
  EXPECT_TRUE(sink_->enabled());
  // Compared in canonical form, since the temporary folder may be reached through a symbolic link.
  EXPECT_EQ(revealed_, fs::canonical(*dirs_.log));

  const auto digest = call("build_digest");
  ASSERT_TRUE(digest.ok);
  EXPECT_EQ(nlohmann::json::parse(digest.json).get<std::string>().size(), 71u);

  fs::create_directories(tmp_ / "out");
  // An absolute path in a folder that exists is accepted, unlike the bare file name in the table
  // above.
  EXPECT_EQ(call("save_report", nlohmann::json{{"block", "b"}, {"destination", (tmp_ / "out/r.txt").string()}}.dump()),
            (IpcAnswer{true, "null"}));
  // The unnamed stream closes at the end of this statement, so the record is complete on disk
  // before the next call reads it. The time written, 1700000000, has to come back unchanged.
  std::ofstream(*dirs_.log / "crash.log") << kelo::log::crash::record_text(1700000000, "x:1");
  EXPECT_EQ(call("crash_record_state"), (IpcAnswer{true, R"({"at_epoch_seconds":1700000000})"}));
}

TEST_F(DiagnosticsPlugin, BadArgumentsUnknownNamesAndOtherWindows) {
  build(true);
  EXPECT_FALSE(call("diagnostic_log_enabled_set", R"({"enabled":"yes"})").ok);
  EXPECT_FALSE(call("save_report", R"({"block":"b"})").ok);
  EXPECT_FALSE(call("diagnostic_log_enabled_set", R"({})").ok);
  // A refused "set" must leave no stored setting behind, so the file is not there at all.
  EXPECT_FALSE(fs::exists(*dirs_.config / "diagnostic-log.json"));
  // Command names are matched with their case, so a capital letter makes the name unknown.
  EXPECT_FALSE(call("Build_digest").ok);
  // The same command with the same arguments succeeds from "main"; only the window differs here.
  EXPECT_FALSE(call("build_digest", "{}", "note-0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b").ok);
}

TEST_F(DiagnosticsPlugin, WithoutALogSinkOnlyTheSinkFreeCommandsRun) {
  build(false);
  const auto refused = call("diagnostic_log_enabled_set", R"({"enabled":true})");
  EXPECT_FALSE(refused.ok);
  // The error names the missing state, which tells this refusal apart from one about the
  // arguments.
  EXPECT_NE(refused.json.find("LogSink"), std::string::npos) << refused.json;
  EXPECT_FALSE(fs::exists(*dirs_.config / "diagnostic-log.json"));
  // Without a sink even the commands that only read or reveal the log folder are refused, not
  // answered as if there were no logs.
  for (const char* c : {"crash_record_state", "crash_record_clear", "reveal_logs_folder", "report_manifest"})
    EXPECT_FALSE(call(c).ok) << c;
  // Reading the switch still works without a sink and gives false, whereas setting it is an error.
  EXPECT_EQ(call("diagnostic_log_enabled_get"), (IpcAnswer{true, "false"}));
  EXPECT_EQ(call("vault_usage"), (IpcAnswer{true, "null"}));
  EXPECT_TRUE(call("build_digest").ok);
}

}  // namespace diagnostics_plugin_test
