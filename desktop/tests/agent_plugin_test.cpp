// The "agent" plugin over the headless shell, with real preferences on a temp
// vault: its set-up, the rows not built yet, the window it is granted to, and
// "agent_capability" with its gates, its attempt messages and its verdict.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "desktop/plugins/agent.hpp"
#include "desktop/plugins/local_inference.hpp"
#include "kelo_core/plugins/agent/runs.hpp"
#include "kelo_core/plugins/agent/sessions.hpp"
#include "process_log.hpp"
#include "unlocked_app.hpp"

namespace agent_plugin_test {

namespace {

namespace inf = kelo_core::inference;
using nlohmann::json;
using unlocked_app::UnlockedApp;

constexpr char kChannel[] = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
constexpr std::string_view kPass = R"({"action":"propose_edit","note_id":"probe-1","anchor":"- bread","replacement":"- rye bread"})";

// Answers the agent's chat calls with scripted replies; an empty script answers Timeout.
struct ScriptedEngine : inf::Engine {
  inf::EngineResult<std::string> infer(std::string_view) override { return kelo::err(inf::EngineError::NotReady); }
  inf::EngineResult<std::string> chat_streaming(std::string_view, std::span<const inf::ChatMessage>,
                                                const inf::TokenCallback&) override {
    return kelo::err(inf::EngineError::NotReady);
  }
  inf::EngineResult<inf::AgentReply> chat_agent_cancellable(std::string_view, std::span<const inf::ChatMessage> messages,
                                                            const inf::TokenCallback&, const inf::CancelCheck&) override {
    std::lock_guard lock(mu);
    asked.push_back(messages.empty() ? "" : messages.back().content);
    if (replies.empty()) return kelo::err(inf::EngineError::Timeout);
    auto r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
  std::mutex mu;
  std::deque<inf::EngineResult<inf::AgentReply>> replies;
  std::vector<std::string> asked;
};

struct Rig {
  explicit Rig(bool unlocked = true) {
    app.build({.inference = [this](desktop::local_inference::PluginOptions& o) {
      o.backends_wrap = [this](std::vector<inf::Backend> list) {
        list[0].engine = engine;
        return list;
      };
    }});
    if (unlocked) app.create_and_unlock();
  }
  void ai(bool on) { app.ok("prefs", "set_ai_enabled", {{"enabled", on}}); }
  void reply(std::string_view text) { engine->replies.push_back(inf::AgentReply{std::string(text), false}); }
  desktop::IpcAnswer probe(std::string window = "main") {
    return desktop::invoke_and_wait(
        *app.app, desktop::IpcCall{window, window, desktop::CallOrigin::local_asset(), "agent", "agent_capability",
                                   json({{"onAttempt", {{"channel", kChannel}}}}).dump()});
  }
  std::vector<std::string> attempts() {
    std::vector<std::string> out;
    for (const auto& e : app.shell.events())
      if (e.event == std::string("ipc://channel/") + kChannel) out.push_back(e.payload_json);
    return out;
  }
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  UnlockedApp app{UnlockedApp::Unbuilt{}};
};

TEST(AgentPlugin, SetUpManagesTheRunTableAndLeavesUnbuiltRowsToTheShell) {
  Rig rig(false);
  EXPECT_TRUE(rig.app.app->states().get<kelo_core::plugins::agent::AgentRunState>());
  for (const char* name : {"agent_start", "agent_approve_scope", "agent_preview_grant", "agent_apply", "agent_undo",
                           "agent_cancel", "agent_last_run"}) {
    const auto a = rig.app.call("agent", name);
    EXPECT_EQ(unlocked_app::kind(a), "MissingCommand") << name;
  }
  // A name outside the table is not the plugin's: its handler leaves it to the shell.
  auto plugin = desktop::agent::init({.dirs = rig.app.dirs});
  for (const char* name : {"agent_probe", "AGENT_CAPABILITY", "agent_capability "}) {
    const desktop::IpcCall call{"main", "main", desktop::CallOrigin::local_asset(), "agent", name, "{}"};
    desktop::Invocation inv(*rig.app.app, call, std::make_shared<json>(json::object()), {}, desktop::Responder(nullptr));
    EXPECT_FALSE(plugin.handler(inv)) << name;
  }
}

TEST(AgentPlugin, OnlyTheMainWindowMayProbe) {
  Rig rig;
  rig.ai(true);
  EXPECT_EQ(unlocked_app::kind(rig.probe("note-1")), "CommandNotAllowed");
  EXPECT_TRUE(rig.engine->asked.empty());
}

TEST(AgentPlugin, GatesComeBeforeAnythingIsSent) {
  {
    Rig rig(false);
    const auto a = rig.probe();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, R"({"kind":"SlotNotUnlocked"})");
  }
  {
    Rig rig;
    rig.ai(false);
    const auto a = rig.probe();
    EXPECT_EQ(a.json, R"({"kind":"AiDisabled"})");
    rig.ai(true);
    rig.app.lock();
    EXPECT_EQ(rig.probe().json, R"({"kind":"SlotNotUnlocked"})") << "the vault check comes first";
    EXPECT_TRUE(rig.engine->asked.empty());
    EXPECT_TRUE(rig.attempts().empty());
  }
}

TEST(AgentPlugin, ProbeReportsEachAttemptAndItsVerdict) {
  Rig rig;
  rig.ai(true);
  rig.reply("Sure.");
  rig.reply(kPass);
  rig.reply(kPass);
  const process_log::ProcessLog logs;
  const auto a = rig.probe();
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json,
            R"({"passed":true,"passes":2,"threshold":{"attempts":3,"required":2,"provisional":true},)"
            R"("attempts":[{"kind":"failed","detail":"noAction"},{"kind":"passed"},{"kind":"passed"}]})");
  EXPECT_EQ(rig.attempts(), (std::vector<std::string>{R"({"attempt":1,"of":3})", R"({"attempt":2,"of":3})",
                                                      R"({"attempt":3,"of":3})"}));
  ASSERT_EQ(rig.engine->asked.size(), 3u);
  EXPECT_NE(rig.engine->asked[0].find("- bread\n- milk\n"), std::string::npos);
  EXPECT_EQ(logs.count("probe_attempt"), 3);
  EXPECT_EQ(logs.count("probe_done"), 1);
  EXPECT_EQ(logs.count("probe_returned"), 1);
}

TEST(AgentPlugin, AnEngineErrorOnTheSecondAttemptFailsTheCommand) {
  Rig rig;
  rig.ai(true);
  rig.reply(kPass);
  rig.engine->replies.push_back(kelo::err(inf::EngineError::NoCredential));
  const process_log::ProcessLog logs;
  const auto a = rig.probe();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(json::parse(a.json), json::parse(R"({"kind":"GateRefused","detail":{"cause":"no_credential"}})"));
  EXPECT_EQ(logs.count("probe_done"), 0);
  EXPECT_EQ(logs.count("probe_returned"), 1);
}

TEST(AgentPlugin, TheLockCancelsEveryRunForgetsTheLastAppliedAndWipesTheSessions) {
  Rig rig;
  const auto runs = rig.app.app->states().get<kelo_core::plugins::agent::AgentRunState>();
  ASSERT_TRUE(runs);
  const auto flag = runs->start(kelo_core::plugins::agent::new_run_id(), {"n1"});
  kelo_core::plugins::agent::AppliedRun applied{"r", {}, {}, 0};
  applied.settings.push_back({"editor.time-format", kelo::SecretString("24h"), std::nullopt});
  runs->record_applied(std::move(applied));
  const auto sessions = rig.app.app->states().get<kelo_core::plugins::agent::sessions::AgentSessionState>();
  ASSERT_TRUE(sessions);
  kelo_core::plugins::agent::sessions::OpenRequest open;
  open.run_id = "r";
  open.task = kelo::SecretString(std::string_view("tidy"));
  sessions->open(std::move(open), {"r"});
  rig.app.lock();
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(runs->live_ids().empty());
  EXPECT_FALSE(runs->last_applied());
  EXPECT_EQ(sessions->size(), 0u);
}

}  // namespace

}  // namespace agent_plugin_test
