// The access gate in front of the MCP tools, over a stand-in vault: which
// check answers first, what each tool is handed and what it is charged; and
// the stamp of a connection's last use on a real preference record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp_fakes.hpp"
#include "plugins/mcp/budget.hpp"
#include "plugins/mcp/call_tool.hpp"
#include "plugins/prefs/mcp_grants.hpp"
#include "prefs_vault_fixture.hpp"
#include "protocol/json/json_tree.hpp"

namespace mcp_gate_test {

namespace {

namespace mcp = kelo_core::plugins::mcp;
namespace tools = mcp::tools;
using mcp::McpCallFailure;
using mcp::McpCallOutcome;
using mcp::McpToolError;
using mcp_fakes::FakeSource;
using mcp_fakes::FakeWriter;
using protocol::prefs::McpConnectionGrant;
using protocol::prefs::mcp::McpScopeModel;

constexpr const char* kWork = "0190f3a0-0000-7000-8000-000000000001";

McpConnectionGrant exclude_grant(std::vector<std::string> excluded, std::vector<std::string> writes = {},
                                 std::vector<std::string> disabled = {}) {
  McpConnectionGrant g;
  g.model = McpScopeModel::Exclude;
  g.excluded_folders = std::move(excluded);
  g.write_folders = std::move(writes);
  g.disabled_verbs = std::move(disabled);
  return g;
}

std::vector<std::string> every_verb() {
  std::vector<std::string> verbs;
  for (const auto tool : mcp::kToolsInWireOrder) verbs.emplace_back(mcp::wire(tool));
  return verbs;
}

class McpGate : public ::testing::Test {
 protected:
  McpGate() : writer(source) {
    source.note(kWork, "Work", true, "---\nfolder: Work\n---\n# Plan\nalpha\n");
    source.exact = {{kWork, {"alpha"}, 1.0f}};
    McpConnectionGrant older;
    older.model = McpScopeModel::Folders;
    older.folders = {"work/"};
    grants = {{"Claude", exclude_grant({"private/"}, {"work/"})},
              {"Old", older},
              {"Quiet", exclude_grant({}, {}, every_verb())}};
  }

  McpCallOutcome call(std::string_view connection, std::string_view tool, std::string_view arguments,
                      bool with_writer = true) {
    protocol::json_tree::JsonParser parser(arguments, 64);
    auto tree = parser.parse_value();
    EXPECT_TRUE(tree) << arguments;
    const std::vector<std::string> none;
    return tools::call_tool({connection, tool, *tree, grants, none, none, ledger, "9.9.9", now_ms, source,
                             with_writer ? &writer : nullptr});
  }

  // The refusal's code, or the failure's / answer's case.
  std::string answer(const McpCallOutcome& out) {
    if (const auto* e = std::get_if<McpToolError>(&out)) return std::string(e->reason());
    if (const auto* f = std::get_if<McpCallFailure>(&out)) {
      switch (*f) {
        case McpCallFailure::NoSuchTool: return "NoSuchTool";
        case McpCallFailure::MalformedArguments: return "MalformedArguments";
        case McpCallFailure::VaultLocked: return "VaultLocked";
        case McpCallFailure::Internal: return "Internal";
      }
    }
    if (std::holds_alternative<mcp::McpQueuedWrite>(out)) return "QueuedWrite";
    return "Value";
  }

  protocol::prefs::mcp::McpConnections grants;
  FakeSource source;
  FakeWriter writer;
  mcp::budget::BudgetLedger ledger;
  std::uint64_t now_ms = 5'000'000;
};

}  // namespace

TEST_F(McpGate, TheFirstFailingCheckAnswers) {
  const std::string note = std::string(R"({"note_id":")") + kWork + "\"}";
  struct Case {
    const char* connection;
    const char* tool;
    std::string arguments;
    const char* want;
  };
  const std::vector<Case> cases = {
      // No grant wins over a bad tool name and bad arguments.
      {"Nobody", "no_such_tool", "[1,2]", "no_grant"},
      {" Claude\t", "vault_list", "{}", "Value"},
      {"claude", "vault_list", "{}", "no_grant"},
      {"Claude", "Vault_List", "{}", "NoSuchTool"},
      {"Claude", "note_search", R"({"query":"a","query":"a"})", "MalformedArguments"},
      {"Claude", "note_search", R"({"query":"a","extra":1})", "MalformedArguments"},
      {"Claude", "note_read", R"({"note_id":"not-an-id"})", "invalid_note_id"},
      {"Claude", "note_read", note, "Value"},
      // The older model is asked to re-approve whatever the tool.
      {"Old", "vault_state", "{}", "reapproval_required"},
      {"Old", "no_such_tool", "{}", "NoSuchTool"},
      {"Quiet", "note_search", R"({"query":"alpha"})", "verb_disabled"},
      {"Quiet", "vault_state", "{}", "Value"},
      {"Claude", "note_create", R"({"folder":"Shared","title":"t","body":"b"})", "QueuedWrite"},
      {"Claude", "note_create", R"({"folder":"Work","title":"t","body":"b"})", "Value"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer(call(c.connection, c.tool, c.arguments)), c.want) << c.connection << " " << c.tool << " " << c.arguments;
  // Without a writer a write cannot happen.
  EXPECT_EQ(answer(call("Claude", "note_create", R"({"folder":"Work","title":"t","body":"b"})", false)), "Internal");
  // A locked vault refuses from the first source operation on.
  source.lock_after = 0;
  EXPECT_EQ(answer(call("Claude", "vault_list", "{}")), "vault_unavailable");
}

TEST_F(McpGate, TheBudgetIsCheckedBeforeAndChargedAfterTheTool) {
  const std::string note = std::string(R"({"note_id":")") + kWork + "\"}";
  ASSERT_EQ(answer(call("Claude", "note_read", note)), "Value");
  EXPECT_EQ(ledger.window("Claude")->used, 1u);
  // Tools that spend nothing leave no record.
  ASSERT_EQ(answer(call("Quiet", "vault_state", "{}")), "Value");
  EXPECT_FALSE(ledger.has_record("Quiet"));
  // The trimmed name is the one charged.
  ASSERT_EQ(answer(call(" Claude ", "note_search", R"({"query":"alpha"})")), "Value");
  EXPECT_EQ(ledger.window("Claude")->used, 2u);
  ASSERT_TRUE(ledger.charge("Claude", now_ms, mcp::budget::kNotesPerWindow));
  const auto refused = call("Claude", "note_read", note);
  ASSERT_EQ(answer(refused), "budget_exhausted");
  EXPECT_EQ(std::get<McpToolError>(refused).number(), 900u);
  // The budget does not stand in the way of what reads no note text.
  EXPECT_EQ(answer(call("Claude", "vault_list", "{}")), "Value");
}

TEST_F(McpGate, TheAnswerIsTheCallResultWithItsStructuredValue) {
  const auto out = call("Claude", "vault_state", "{}");
  const auto& result = std::get<mcp::McpCallValue>(out).result;
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(result["structuredContent"]["appVersion"], "9.9.9");
  EXPECT_EQ(result["structuredContent"]["writeFolderCount"], 1);
  const auto queued = std::get<mcp::McpQueuedWrite>(call("Claude", "note_create",
                                                         R"({"folder":" Shared ","title":"A\tplan","body":"b"})"));
  EXPECT_EQ(queued.folder_key, "shared/");
  EXPECT_EQ(queued.summary, "A plan");
  EXPECT_EQ(queued.verb, "note_create");
}

// ---------------------------------------------------------------------------
// The stamp of a connection's last use

class McpLastUsed : public prefs_vault_fixture::PrefsVault {
 protected:
  std::optional<std::uint64_t> last_used(const std::string& name) {
    const auto prefs = read();
    const auto it = prefs.mcp_connections.find(name);
    return it == prefs.mcp_connections.end() ? std::nullopt : it->second.last_used_at;
  }
  bool touch(std::string_view name) {
    auto r = kelo_core::plugins::prefs::mcp_grants::touch_mcp_connection_last_used_with_dir(env(), root(), name);
    EXPECT_TRUE(r.has_value());
    return r && *r;
  }
};

TEST_F(McpLastUsed, StampsAtMostOnceInFiveMinutes) {
  unlock();
  write([](protocol::prefs::PrefsView& p) { p.mcp_connections["Claude"] = exclude_grant({}); });
  const std::uint64_t t0 = host.now_unix_secs();
  EXPECT_TRUE(touch("Claude"));
  EXPECT_EQ(last_used("Claude"), t0);
  const auto bytes = file_bytes();
  host.advance_millis(299'000);
  EXPECT_FALSE(touch("Claude"));
  // Unchanged: the record is not written again.
  EXPECT_EQ(file_bytes(), bytes);
  host.advance_millis(1'000);
  EXPECT_TRUE(touch("Claude"));
  EXPECT_EQ(last_used("Claude"), t0 + 300);
  // A stamp from the future (the clock was set back) is replaced.
  write([&](protocol::prefs::PrefsView& p) { p.mcp_connections["Claude"].last_used_at = t0 + 10'000; });
  EXPECT_TRUE(touch("Claude"));
  EXPECT_EQ(last_used("Claude"), t0 + 300);
  // No grant of that name, or no name at all: nothing is stamped.
  EXPECT_FALSE(touch("Nobody"));
  EXPECT_FALSE(touch(""));
  EXPECT_FALSE(last_used("Nobody"));
}

}  // namespace mcp_gate_test
