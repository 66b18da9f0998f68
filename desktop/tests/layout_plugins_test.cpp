// The "workspace" and "graph-layout" plugins through the plugin table, the
// staged workspace emptied by the lock and written by the exit persist.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "desktop/app_context.hpp"
#include "desktop/headless_shell.hpp"
#include "desktop/plugin_table.hpp"
#include "desktop/plugins/layout.hpp"
#include "desktop/setup.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/plugins/workspace/commands.hpp"
#include "kelo_core/testing/memory_keychain.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_label/keychain.hpp"
#include "kelo_core/vault_paths.hpp"
#include "testkit/temp_dir.hpp"

namespace layout_plugins_test {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace workspace_cmd = kelo_core::plugins::workspace::commands;

constexpr protocol::types::KdfParams kCheapKdf{8192, 1, 1, 0x13};
constexpr std::string_view kPassword = "Kelo-layout-plugins-pass-5120";

void install_test_keychain() {
  static const kelo_core::testing::MemoryKeychain keychain;
  static const bool installed = kelo_core::vault_label::set_host_keychain(keychain);
  (void)installed;
}

class LayoutPlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    install_test_keychain();
    auto ctx = desktop::generate_context();
    ASSERT_TRUE(ctx.has_value());
    desktop::AppBuilder builder;
    for (auto& p : desktop::plugin_table({dirs_, {}, kCheapKdf})) builder.plugin(std::move(p));
    auto built = builder.build(std::move(*ctx), shell_, rt_);
    ASSERT_TRUE(built.has_value());
    app_ = std::move(*built);
    desktop::setup::SetupOptions options;
    options.dirs = dirs_;
    desktop::setup::before_show(*app_, options);
    desktop::setup::after_show(*app_, options);
  }
  void TearDown() override {
    (void)workspace_cmd::take_staged_descriptor();
    rt_.shutdown();
  }

  desktop::IpcAnswer call(std::string plugin, std::string command, std::string args = "{}") {
    return desktop::invoke_and_wait(*app_, desktop::IpcCall{"main", "main", desktop::CallOrigin::local_asset(),
                                                            std::move(plugin), std::move(command), std::move(args)});
  }
  static json parsed(const desktop::IpcAnswer& a) { return json::parse(a.json, nullptr, false); }

  // A new vault, unlocked; its root.
  fs::path unlocked_vault() {
    const auto begun = call("vault-creation", "begin", json{{"password", kPassword}}.dump());
    EXPECT_TRUE(begun.ok) << begun.json;
    const auto token = parsed(begun).at("session_token").get<std::string>();
    const auto committed = call("vault-creation", "commit", json{{"sessionToken", token}}.dump());
    EXPECT_TRUE(committed.ok) << committed.json;
    const std::string id = parsed(committed).get<std::string>();
    const auto unlocked = call("vault-unlock", "unlock", json{{"vaultId", id}, {"password", kPassword}}.dump());
    EXPECT_TRUE(unlocked.ok) << unlocked.json;
    return kelo_core::paths::vault_root_for_id_from_base(*dirs_.data, *kelo_core::VaultId::parse(id));
  }

  testkit::TempDir tmp_;
  desktop::AppDirs dirs_{tmp_ / "share/app", tmp_ / "share/app/logs", tmp_ / "config/app"};
  kelo::runtime::Runtime rt_{{.workers = 4, .blocking = 4}};
  desktop::HeadlessShell shell_;
  std::unique_ptr<desktop::App> app_;
};

}  // namespace

// Each plugin handles its own names, exactly; a name in other letters, or
// another plugin's, is not its own.
TEST_F(LayoutPlugins, TheFiveCommandsAndNothingElse) {
  struct Row {
    const char* plugin;
    const char* command;
    const char* args;
    const char* kind;  // empty: answered null
  } rows[] = {
      {"workspace", "workspace_read", "{}", "SlotNotUnlocked"},
      {"workspace", "workspace_write", R"({"descriptor":"{}"})", "SlotNotUnlocked"},
      {"workspace", "workspace_write", R"({})", "InvalidArgs"},
      {"workspace", "workspace_stage", R"({"descriptor":7})", "InvalidArgs"},
      {"workspace", "workspace_stage", R"({"descriptor":"{}"})", ""},
      {"graph-layout", "graph_layout_read", "{}", "SlotNotUnlocked"},
      {"graph-layout", "graph_layout_write", R"({"payload":"{}"})", "SlotNotUnlocked"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.plugin) + "|" + row.command + " " + row.args);
    const auto answer = call(row.plugin, row.command, row.args);
    if (*row.kind) {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(parsed(answer).value("kind", ""), row.kind) << answer.json;
    } else {
      EXPECT_TRUE(answer.ok) << answer.json;
      EXPECT_EQ(answer.json, "null");
    }
  }
  auto table = desktop::plugin_table({dirs_, {}, kCheapKdf});
  const std::pair<const char*, const char*> foreign[] = {
      {"workspace", "Workspace_read"}, {"graph-layout", "graph_layout_write "}, {"graph-layout", "workspace_read"}};
  for (const auto& [plugin, command] : foreign) {
    const auto p = std::find_if(table.begin(), table.end(), [&](const auto& x) { return x.name == plugin; });
    ASSERT_NE(p, table.end());
    const desktop::IpcCall c{"main", "main", desktop::CallOrigin::local_asset(), plugin, command, "{}"};
    desktop::Invocation inv(*app_, c, std::make_shared<json>(json::object()), {}, desktop::Responder(nullptr));
    EXPECT_FALSE(p->handler(inv)) << plugin << "|" << command;
  }
}

TEST_F(LayoutPlugins, AVaultsLayoutFilesThroughTheCommands) {
  const fs::path root = unlocked_vault();
  // Never stored: null, not an error.
  EXPECT_EQ(call("workspace", "workspace_read").json, "null");
  EXPECT_EQ(call("graph-layout", "graph_layout_read").json, "null");

  ASSERT_TRUE(call("workspace", "workspace_write", R"({"descriptor":"{\"open\":[\"n1\"]}"})").ok);
  EXPECT_EQ(call("workspace", "workspace_read").json, json("{\"open\":[\"n1\"]}").dump());
  ASSERT_TRUE(call("graph-layout", "graph_layout_write", R"({"payload":"{\"n1\":[0,1]}"})").ok);
  const std::string graph_before = testkit::read_text(root / "vault.graph");

  // Without its payload the write is refused before the file is touched.
  const auto refused = call("graph-layout", "graph_layout_write", R"({"text":"x"})");
  EXPECT_EQ(parsed(refused).value("kind", ""), "InvalidArgs") << refused.json;
  EXPECT_EQ(testkit::read_text(root / "vault.graph"), graph_before);
  EXPECT_EQ(call("graph-layout", "graph_layout_read").json, json("{\"n1\":[0,1]}").dump());
}

// A stage needs no vault; the lock's teardown wipes what was staged.
TEST_F(LayoutPlugins, TheLockEmptiesTheStagedWorkspace) {
  ASSERT_TRUE(call("workspace", "workspace_stage", R"({"descriptor":"before any vault"})").ok);
  auto staged = workspace_cmd::take_staged_descriptor();
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->text.view(), "before any vault");
  EXPECT_FALSE(staged->vault);

  (void)unlocked_vault();
  ASSERT_TRUE(call("workspace", "workspace_stage", R"({"descriptor":"staged"})").ok);
  ASSERT_TRUE(call("vault-unlock", "lock").ok);
  EXPECT_FALSE(workspace_cmd::take_staged_descriptor());
}

// The exit persist's workspace step writes what was staged into the vault
// it was staged in.
TEST_F(LayoutPlugins, TheExitWritesTheStagedWorkspace) {
  const fs::path root = unlocked_vault();
  ASSERT_TRUE(call("workspace", "workspace_stage", R"({"descriptor":"{\"open\":[]}"})").ok);
  EXPECT_FALSE(fs::exists(root / "vault.workspace"));
  ASSERT_TRUE(desktop::setup::persist_on_exit(*app_, desktop::setup::kExitPersistLimit,
                                              desktop::plugins::persist_workspace_on_exit));
  ASSERT_TRUE(fs::exists(root / "vault.workspace"));
  EXPECT_EQ(call("workspace", "workspace_read").json, json("{\"open\":[]}").dump());
}

}  // namespace layout_plugins_test
