// The "mcp" plugin's two settings views through the headless shell, over a
// real vault whose grants, quiet folders and index are set the way the page
// sets them.
#include <gtest/gtest.h>

#include <fstream>

#include "unlocked_app.hpp"

namespace mcp_plugin_test {

namespace {

using nlohmann::json;
using unlocked_app::detail;
using unlocked_app::kind;

// An index record as the page pushes it after reading a note.
json note(std::string id, std::optional<std::string> folder, bool trashed = false) {
  json flags = json::object();
  if (trashed) flags["trashed"] = "2024-05-01";
  return {{"noteId", std::move(id)},
          {"title", "t"},
          {"folder", folder ? json(*folder) : json(nullptr)},
          {"wikilinks", json::array()},
          {"tags", json::array()},
          {"properties", json::array()},
          {"live", !trashed},
          {"grantable", !trashed},
          {"template", false},
          {"flags", flags}};
}

class McpPlugin : public ::testing::Test {
 protected:
  void index(const json& record) { rig_.ok("vault-indices", "vault_indices_apply", record); }
  void grant(std::string name, json excluded, json writes = json::array(), json disabled = json::array()) {
    rig_.ok("prefs", "set_mcp_connection_grant",
            {{"name", std::move(name)}, {"excludedFolders", excluded}, {"writeFolders", writes},
             {"disabledVerbs", disabled}});
  }
  // The answer's text, which must keep the views' key order.
  std::string view_text(std::string command, const json& args = json::object()) {
    const auto answer = rig_.call("mcp", std::move(command), args);
    EXPECT_TRUE(answer.ok) << answer.json;
    return answer.json;
  }
  json view(std::string command, const json& args = json::object()) {
    return json::parse(view_text(std::move(command), args));
  }

  unlocked_app::UnlockedApp rig_;
};

}  // namespace

TEST_F(McpPlugin, AnswersVaultLockedWithoutAnUnlockedVault) {
  for (const char* command : {"mcp_external_access", "mcp_grant_preview"}) {
    const auto answer = rig_.call("mcp", command, {{"excluded", json::array()}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, R"({"kind":"vaultLocked"})") << command;
  }
  rig_.create_and_unlock();
  EXPECT_TRUE(rig_.call("mcp", "mcp_external_access").ok);
  rig_.lock();
  EXPECT_EQ(rig_.call("mcp", "mcp_external_access").json, R"({"kind":"vaultLocked"})");
}

TEST_F(McpPlugin, ThePreviewNeedsAListOfTexts) {
  rig_.create_and_unlock();
  for (const char* args : {R"({})", R"({"excluded":"work"})", R"({"excluded":["work",1]})", R"({"excluded":null})"}) {
    const auto answer = rig_.call_text("mcp", "mcp_grant_preview", args);
    EXPECT_EQ(kind(answer), "InvalidArgs") << args << " " << answer.json;
    EXPECT_EQ(detail(answer), "excluded") << args;
  }
}

// A vault.prefs that cannot be opened reads as the defaults, so the views
// show the vault with no grants rather than failing.
TEST_F(McpPlugin, AnUnreadablePreferenceFileGivesTheDefaultViews) {
  rig_.create_and_unlock();
  index(note("0190a6e4-0000-7000-8000-000000000001", "Work"));
  grant("Claude", json::array({"work"}));
  // Every copy of the record, the double buffer's older slot too.
  int garbled = 0;
  for (const auto& entry : std::filesystem::directory_iterator(rig_.root())) {
    if (!entry.path().filename().string().starts_with("vault.prefs")) continue;
    std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << "not a sealed record";
    ++garbled;
  }
  ASSERT_GT(garbled, 0);
  const std::string access = view_text("mcp_external_access");
  const std::string head = R"({"connections":[],"folders":["work/"],"noteCount":1,"writeRequests":[],)"
                           R"("readBudget":{"notesPerWindow":300,"windowSeconds":900},"toolCatalog":[)"
                           R"({"verb":"note_search","enabled":true,"availableInBuild":true,"isWrite":false},)";
  EXPECT_EQ(access.substr(0, head.size()), head);
  EXPECT_EQ(json::parse(access)["toolCatalog"].size(), 12u);
  EXPECT_EQ(view_text("mcp_grant_preview", {{"excluded", json::array()}}),
            R"({"noteCount":1,"folderCount":1,"excludedCount":0,"excludedFolders":[],"folders":["work/"]})");
}

// The user types an exclusion for a folder that does not exist yet: the
// preview leaves it out, the grant keeps it, and once the folder appears the
// connection cannot read it and it is no longer stale.
TEST_F(McpPlugin, ATypedExclusionHoldsForAFolderMadeLater) {
  rig_.create_and_unlock();
  index(note("0190a6e4-0000-7000-8000-000000000001", "Work"));
  index(note("0190a6e4-0000-7000-8000-000000000002", "Work/Plans"));
  index(note("0190a6e4-0000-7000-8000-000000000003", std::nullopt));
  index(note("0190a6e4-0000-7000-8000-000000000004", "Diary"));
  index(note("0190a6e4-0000-7000-8000-000000000005", "Bin", true));
  rig_.ok("prefs", "set_ai_excluded_folders", {{"mutation", {{"add", {"Diary"}}}}});
  rig_.ok("prefs", "set_cli_excluded_folders", {{"mutation", {{"add", {"Ghost"}}}}});

  const json typed = {" Later/Secrets ", "work/PLANS"};
  EXPECT_EQ(view_text("mcp_grant_preview", {{"excluded", typed}}),
            R"({"noteCount":2,"folderCount":2,"excludedCount":2,"excludedFolders":["diary/","work/plans/"],)"
            R"("folders":["","work/"]})");
  grant("Claude", typed, json::array({"Work"}), json::array({"note_move"}));

  auto access = view("mcp_external_access");
  ASSERT_EQ(access["connections"].size(), 1u);
  auto claude = access["connections"][0];
  EXPECT_EQ(claude["excludedFolders"], json({"diary/", "ghost/", "later/secrets/", "work/plans/"}));
  EXPECT_EQ(claude["staleExcludedFolders"], json({"ghost/", "later/secrets/"}));
  EXPECT_EQ(claude["noteCount"], 2);
  EXPECT_EQ(claude["folderCount"], 2);
  EXPECT_EQ(claude["lastUsedAt"], nullptr);
  EXPECT_EQ(claude["tools"].size(), 12u);
  EXPECT_EQ(access["folders"], json({"", "diary/", "work/", "work/plans/"}));
  EXPECT_EQ(access["noteCount"], 4);

  // The folder appears.
  index(note("0190a6e4-0000-7000-8000-000000000006", "Later/Secrets/Plans"));
  index(note("0190a6e4-0000-7000-8000-000000000007", "Later"));
  access = view("mcp_external_access");
  claude = access["connections"][0];
  EXPECT_EQ(claude["staleExcludedFolders"], json({"ghost/"}));
  EXPECT_EQ(claude["noteCount"], 3);
  EXPECT_EQ(claude["folderCount"], 3);
  const auto after = view("mcp_grant_preview", {{"excluded", typed}});
  EXPECT_EQ(after["folders"], json({"", "later/", "work/"}));
  EXPECT_EQ(after["excludedFolders"], json({"diary/", "later/secrets/", "work/plans/"}));
  EXPECT_EQ(after["noteCount"], 3);

  // The declared key order of a connection.
  const std::string text = view_text("mcp_external_access");
  std::size_t last = 0;
  for (const char* key : {"\"name\"", "\"legacy\"", "\"legacyFolders\"", "\"excludedFolders\"", "\"staleExcludedFolders\"",
                          "\"writeFolders\"", "\"approvedAt\"", "\"lastUsedAt\"", "\"noteCount\"", "\"folderCount\"",
                          "\"tools\""}) {
    const std::size_t at = text.find(key, last);
    ASSERT_NE(at, std::string::npos) << key;
    last = at;
  }
}

}  // namespace mcp_plugin_test
