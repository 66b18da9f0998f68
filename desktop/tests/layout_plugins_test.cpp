// The "workspace" and "graph-layout" plugins through the plugin table, the
// staged workspace emptied by the lock and written by the exit persist.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "desktop/plugins/layout.hpp"
#include "kelo_core/workspace.hpp"
#include "unlocked_app.hpp"

namespace layout_plugins_test {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace workspace_cmd = kelo_core::plugins::workspace::commands;

using unlocked_app::kCheapKdf;

class LayoutPlugins : public ::testing::Test {
 protected:
  // The staged descriptor is shared by the process and not held by the rig: it is taken through a
  // free function that names no app. Taking and dropping it here keeps one test's stage out of the
  // next.
  void TearDown() override { (void)workspace_cmd::take_staged_descriptor(); }

  // Arguments travel as raw JSON text, so a test can send mistyped or incomplete ones as they are.
  desktop::IpcAnswer call(std::string plugin, std::string command, std::string args = "{}") {
    return rig_.call_text(std::move(plugin), std::move(command), std::move(args));
  }
  // With exceptions off, text that is not JSON gives a discarded value instead of throwing out of
  // the parse.
  static json parsed(const desktop::IpcAnswer& a) { return json::parse(a.json, nullptr, false); }

  // A new vault, unlocked; its root.
  fs::path unlocked_vault() {
    rig_.create_and_unlock();
    return rig_.root();
  }

  unlocked_app::UnlockedApp rig_;
};

}  // namespace

// Each plugin handles its own names, exactly; a name in other letters, or
// another plugin's, is not its own.
TEST_F(LayoutPlugins, TheFiveCommandsAndNothingElse) {
  // No vault exists in this test. A row with good arguments therefore ends in SlotNotUnlocked,
  // while workspace_write without its descriptor ends in InvalidArgs, so arguments are checked
  // ahead of the vault. Staging is the one command here that succeeds.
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
    // Tests the first character: "" starts with the terminating null and so selects the branch for
    // success.
    if (*row.kind) {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(parsed(answer).value("kind", ""), row.kind) << answer.json;
    } else {
      EXPECT_TRUE(answer.ok) << answer.json;
      EXPECT_EQ(answer.json, "null");
    }
  }
  // A table of its own lets the test call a handler directly and see its return value, which an
  // answer from the rig would not show.
  auto table = desktop::plugin_table({rig_.dirs, {}, kCheapKdf});
  // One wrong letter case, one trailing space and one name that belongs to the other plugin.
  const std::pair<const char*, const char*> foreign[] = {
      {"workspace", "Workspace_read"}, {"graph-layout", "graph_layout_write "}, {"graph-layout", "workspace_read"}};
  for (const auto& [plugin, command] : foreign) {
    const auto p = std::find_if(table.begin(), table.end(), [&](const auto& x) { return x.name == plugin; });
    ASSERT_NE(p, table.end());
    const desktop::IpcCall c{"main", "main", desktop::CallOrigin::local_asset(), plugin, command, "{}"};
    // Only the handler's return value matters here, so the responder is built from a null; false
    // means the plugin does not claim the name.
    desktop::Invocation inv(*rig_.app, c, std::make_shared<json>(json::object()), {}, desktop::Responder(nullptr));
    EXPECT_FALSE(p->handler(inv)) << plugin << "|" << command;
  }
}

TEST_F(LayoutPlugins, AVaultsLayoutFilesThroughTheCommands) {
  const fs::path root = unlocked_vault();
  // Never stored: null, not an error.
  EXPECT_EQ(call("workspace", "workspace_read").json, "null");
  EXPECT_EQ(call("graph-layout", "graph_layout_read").json, "null");

  ASSERT_TRUE(call("workspace", "workspace_write", R"({"descriptor":"{\"open\":[\"n1\"]}"})").ok);
  // The descriptor comes back as text, not as an object. A json built from a string is a string
  // value, so dump quotes and escapes it: {"open":["n1"]} is expected as "{\"open\":[\"n1\"]}".
  EXPECT_EQ(call("workspace", "workspace_read").json, json("{\"open\":[\"n1\"]}").dump());
  ASSERT_TRUE(call("graph-layout", "graph_layout_write", R"({"payload":"{\"n1\":[0,1]}"})").ok);
  // The stored bytes are kept from before the refused write, so even a rewrite with other bytes
  // for the same layout would be noticed.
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
  // Taking hands the stage over to the caller; its vault field is empty because none was unlocked
  // when it was staged.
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
  // Staging alone creates no file in the vault; it appears only with the exit step.
  EXPECT_FALSE(fs::exists(root / "vault.workspace"));
  ASSERT_TRUE(desktop::setup::persist_on_exit(*rig_.app, desktop::setup::kExitPersistLimit,
                                              desktop::plugins::persist_workspace_on_exit));
  ASSERT_TRUE(fs::exists(root / "vault.workspace"));
  // Reading through the command, and not from the file, shows that what the exit wrote is in the
  // form the vault reads back.
  EXPECT_EQ(call("workspace", "workspace_read").json, json("{\"open\":[]}").dump());
}

// The layout commands of "prefs" decode their arguments before the body:
// a mistyped one is InvalidArgs naming the key; a decoded one reaches the
// body, whose own checks answer InvalidValue, and which without a vault
// answers SlotNotUnlocked.
TEST_F(LayoutPlugins, ThePrefsLayoutCommandsReadTheirArguments) {
  const std::string view = R"({"id":"v","name":"V","view_type":"list","filters":{"kind":"all"}})";
  // card and group lack their closing brace so that each row can add fields first: card plus
  // ,"span":0} gives {"id":"c","kind":"notes","span":0}. view above is complete as it stands.
  const std::string card = R"({"id":"c","kind":"notes")";
  const std::string group = R"({"id":"g","name":"","color":"group-teal","filter":{"kind":"all"})";
  // No vault is unlocked, so the kind tells how far a row got. Version 4294967295 is the largest
  // 32-bit unsigned value and decodes; 4294967296 and -1 do not. A span of 0 decodes but the body
  // refuses it with InvalidValue, while 300, -1 and 1.5 fail as InvalidArgs on cards. Lists with
  // repeated names, such as b, a, b, get as far as the missing vault.
  struct Row {
    std::string command;
    std::string args;
    std::string kind;
    std::string refused_key = "";
  } rows[] = {
      {"upsert_saved_view", R"({"view":)" + view + "}", "SlotNotUnlocked"},
      {"upsert_saved_view", R"({"view":{"id":"v","name":"V","view_type":"list"}})", "InvalidArgs", "view"},
      {"delete_saved_view", R"({"id":"v"})", "SlotNotUnlocked"},
      {"set_view_order", R"({"order":["b","a","b"]})", "SlotNotUnlocked"},
      {"set_view_approval", R"({"viewId":"v","version":4294967295})", "SlotNotUnlocked"},
      {"set_view_approval", R"({"viewId":"v","version":4294967296})", "InvalidArgs", "version"},
      {"set_view_approval", R"({"viewId":"v","version":-1})", "InvalidArgs", "version"},
      {"set_view_approval", R"({"viewId":"b","version":3,"definition":)" + view + "}", "InvalidValue"},
      {"set_view_approval", R"({"viewId":"v","version":null,"definition":)" + view + "}", "SlotNotUnlocked"},
      {"set_hidden_bar_items", R"({"items":["a",1]})", "InvalidArgs", "items"},
      {"set_bar_items_order", R"({"order":[]})", "SlotNotUnlocked"},
      {"set_ribbon_items", R"({"items":[]})", "SlotNotUnlocked"},
      {"set_ribbon_items", json{{"items", std::vector<std::string>(129, "x")}}.dump(), "InvalidValue"},
      {"set_ribbon_items", R"({})", "InvalidArgs", "items"},
      {"set_ribbon_visible", R"({"visible":"false"})", "InvalidArgs", "visible"},
      {"set_right_panel_tab_order", R"({"order":["x","x"]})", "SlotNotUnlocked"},
      {"set_right_panel_hidden_tabs", R"({})", "InvalidArgs", "items"},
      {"set_right_panel_active_tab", R"({})", "SlotNotUnlocked"},
      {"set_startup_open", R"({"mode":"home","note":null})", "SlotNotUnlocked"},
      {"set_startup_open", R"({"mode":5})", "InvalidArgs", "mode"},
      {"set_item_order", R"({"order":{"":["W/","n","n"],"W/":[]}})", "SlotNotUnlocked"},
      {"set_item_order", R"({"order":{"":["n",1]}})", "InvalidArgs", "order"},
      {"set_item_colors", R"({"colors":{"n":"clay"}})", "SlotNotUnlocked"},
      {"set_item_colors", R"({"colors":{"n":1}})", "InvalidArgs", "colors"},
      {"set_folder_icons", R"({"icons":{"W/":null}})", "InvalidArgs", "icons"},
      {"set_color_groups", R"({"groups":[)" + group + R"(,"enabled":true,"note":"x"}]})", "SlotNotUnlocked"},
      {"set_color_groups", R"({"groups":[)" + group + "}]}", "InvalidArgs", "groups"},
      {"set_color_groups", R"({"groups":[)" + group + R"(,"enabled":"yes"}]})", "InvalidArgs", "groups"},
      {"set_favorites", R"({"order":["b","a","b"]})", "SlotNotUnlocked"},
      {"set_home_cards", R"({"cards":[)" + card + R"(,"title":"x"}]})", "SlotNotUnlocked"},
      {"set_home_cards", R"({"cards":[["c","notes",2,{"a":"b"}]]})", "SlotNotUnlocked"},
      {"set_home_cards", R"({"cards":[)" + card + R"(,"span":0}]})", "InvalidValue"},
      {"set_home_cards", R"({"cards":[)" + card + R"(,"span":300}]})", "InvalidArgs", "cards"},
      {"set_home_cards", R"({"cards":[)" + card + R"(,"span":-1}]})", "InvalidArgs", "cards"},
      {"set_home_cards", R"({"cards":[)" + card + R"(,"span":1.5}]})", "InvalidArgs", "cards"},
      {"set_home_cards", R"({"cards":[)" + card + R"(,"options":null}]})", "InvalidArgs", "cards"},
      {"set_home_cards", R"({"cards":[)" + card + R"(,"options":{"a":1}}]})", "InvalidArgs", "cards"},
      {"set_home_open_on_start", R"({"enabled":"true"})", "InvalidArgs", "enabled"},
      {"set_active_workspace", R"({"value":null})", "SlotNotUnlocked"},
      {"export_view_manifest", R"({"view":)" + view + R"(,"targetPath":"/tmp/x.json"})", "InvalidArgs", "overwrite"},
      {"read_view_manifest", json{{"targetPath", (rig_.tmp / "none.json").string()}}.dump(), "Unreadable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command + " " + row.args);
    const auto answer = call("prefs", row.command, row.args);
    // No row may succeed: what passes the argument and value checks still lacks a vault, and the
    // manifest to read does not exist.
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(parsed(answer).value("kind", ""), row.kind) << answer.json;
    // Only the rows that expect InvalidArgs name a key; for the others detail is not checked.
    if (!row.refused_key.empty()) {
      EXPECT_EQ(parsed(answer).value("detail", ""), row.refused_key) << answer.json;
    }
  }
}

// Through the commands into an unlocked vault's record and back.
TEST_F(LayoutPlugins, ALayoutSettingReadsBack) {
  (void)unlocked_vault();
  // The second b shows that the list must come back with its order and repetition intact.
  ASSERT_TRUE(call("prefs", "set_ribbon_items", R"({"items":["b","a","b"]})").ok);
  ASSERT_TRUE(call("prefs", "set_home_cards", R"({"cards":[{"id":"c","kind":"notes","span":2}]})").ok);
  // Both settings are read from one record, so the second write must not have lost the first.
  const auto record = parsed(call("prefs", "prefs_read"));
  EXPECT_EQ(record.at("ribbon_items"), json({"b", "a", "b"}));
  EXPECT_EQ(record.at("home_cards").at(0).at("span"), 2);
}

}  // namespace layout_plugins_test
