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
                                                            const inf::TokenCallback&, const inf::CancelCheck& check) override {
    if (during) during();
    saw_cancel = check && (*check)();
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
  std::function<void()> during;  // runs inside the call, before the reply
  bool saw_cancel = false;       // the call's cancel check, read after `during`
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
  for (const char* name : {"agent_apply", "agent_undo"}) {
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


// ---- the run commands over the open vault ------------------------------------------------------------

constexpr char kOpen[] = "2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d";
constexpr char kProgress[] = "3b4c5d6e-7f8a-4b9c-8d1e-2f3a4b5c6d7e";

json channel(const char* id) { return {{"channel", id}}; }
std::string line(const json& j) { return j.dump(); }

struct RunRig : Rig {
  RunRig() { ai(true); }
  // A note in `folder`, indexed as the page reports it.
  std::string note(const std::string& folder, const std::string& body) {
    const auto id = app.create_note("---\nfolder: " + folder + "\n---\n" + body);
    app.ok("vault-indices", "vault_indices_apply",
           {{"noteId", id}, {"title", "t"}, {"folder", folder}, {"wikilinks", json::array()}, {"tags", json::array()},
            {"properties", json::array()}, {"live", true}, {"grantable", true}, {"template", false},
            {"flags", json::object()}});
    return id;
  }
  desktop::IpcAnswer start(json grant, const std::string& task = "Rename the plans.") {
    return app.call("agent", "agent_start",
                    {{"task", task}, {"grant", std::move(grant)}, {"history", json::array()},
                     {"settings", json::array()}, {"attachments", json::array()}, {"onOpen", channel(kOpen)},
                     {"onProgress", channel(kProgress)}});
  }
  desktop::IpcAnswer approve(const std::string& run, json grant) {
    return app.call("agent", "agent_approve_scope",
                    {{"runId", run}, {"grant", std::move(grant)}, {"onProgress", channel(kProgress)}});
  }
  // What the page received on the run's two channels, in order.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    for (const auto& e : app.shell.events()) {
      if (e.event == std::string("ipc://channel/") + kOpen) out.push_back("open " + e.payload_json);
      if (e.event == std::string("ipc://channel/") + kProgress) out.push_back("progress " + e.payload_json);
    }
    return out;
  }
};

TEST(AgentPlugin, ARunReadsOnlyWhatItIsGivenAndEndsWithItsProposals) {
  RunRig rig;
  const auto a = rig.note("Plans", "# Plan\nship it\n");
  const auto b = rig.note("Archive", "# Old\nthe old plan\n");
  rig.reply(line({{"action", "propose_edit"}, {"note_id", a}, {"anchor", "ship it"}, {"replacement", "sail it"}}) + "\n" +
            line({{"action", "request_scope"}, {"folder", "Archive"}, {"reason", "the older plans"}}));
  rig.reply(line({{"action", "read_note"}, {"note_id", b}}));
  rig.reply(line({{"action", "finish"}, {"summary", "Renamed the plan."}}));
  const process_log::ProcessLog logs;

  const auto first = rig.start({{"kind", "folder"}, {"value", "Plans"}});
  ASSERT_TRUE(first.ok) << first.json;
  const auto r1 = json::parse(first.json);
  EXPECT_EQ(r1["end"]["kind"], "awaitingScope");
  EXPECT_EQ(r1["end"]["request"], json({{"kind", "folder"}, {"folder", "Archive"}}));
  const std::string run = r1["view"]["runId"];
  const auto got = rig.received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "open " + nlohmann::ordered_json({{"runId", run}, {"scopeTotal", 1}, {"userGrants", 1}, {"modelGrants", 0},
                                    {"cancelled", false}}).dump());
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& g) { return g.starts_with("open "); }), 1);

  const auto second = rig.approve(run, {{"kind", "folder"}, {"value", "Archive"}});
  ASSERT_TRUE(second.ok) << second.json;
  const auto r2 = json::parse(second.json);
  EXPECT_EQ(r2["end"], json({{"kind", "finished"}}));
  EXPECT_EQ(r2["proposal"]["edits"], json::parse(R"([{"noteId":")" + a +
                                                 R"(","kind":"replace","anchor":"ship it","replacement":"sail it"}])"));
  EXPECT_EQ(r2["proposal"]["summary"], "Renamed the plan.");
  EXPECT_EQ(r2["view"]["modelGrants"], 1);
  EXPECT_EQ(r2["view"]["scopeTotal"], 2);
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(second.json);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"view", "proposal", "end", "iterations", "notesRead", "charsOffDevice",
                                            "excludedCount", "memoryUpdated"}));

  // The archived note reached the model only with the answer to its read.
  ASSERT_EQ(rig.engine->asked.size(), 3u);
  EXPECT_NE(rig.engine->asked[0].find("ship it"), std::string::npos);
  EXPECT_EQ(rig.engine->asked[0].find("the old plan"), std::string::npos);
  EXPECT_EQ(rig.engine->asked[1].find("the old plan"), std::string::npos);
  EXPECT_NE(rig.engine->asked[2].find("the old plan"), std::string::npos);
  EXPECT_EQ(logs.count("agent_start_returned"), 1);
  EXPECT_EQ(logs.count("agent_approve_returned"), 1);

  // The run stays until it is cancelled; then it is gone.
  EXPECT_EQ(rig.app.call("agent", "agent_cancel", {{"runId", run}}).json, "true");
  EXPECT_EQ(rig.app.call("agent", "agent_cancel", {{"runId", "0190aaaa-0000-7000-8000-000000000000"}}).json, "false");
}

TEST(AgentPlugin, RunArgumentsAreTheShellsToRefuse) {
  RunRig rig;
  const auto a = rig.note("Plans", "ship it\n");
  const auto runs = rig.app.app->states().get<kelo_core::plugins::agent::AgentRunState>();
  struct Case {
    const char* command;
    json args;
    const char* key;  // the refused key; none: accepted
  };
  const json grant = {{"kind", "folder"}, {"value", "Plans"}};
  const std::vector<Case> cases = {
      {"agent_start", {{"task", "t"}, {"history", json::array()}, {"settings", json::array()},
                       {"attachments", json::array()}, {"onOpen", channel(kOpen)}, {"onProgress", channel(kProgress)}},
       "grant"},
      {"agent_start", {{"task", "t"}, {"grant", {{"kind", "everything"}}}, {"history", json::array()},
                       {"settings", json::array()}, {"attachments", json::array()}, {"onOpen", channel(kOpen)},
                       {"onProgress", channel(kProgress)}},
       "grant"},
      {"agent_start", {{"task", "t"}, {"grant", grant}, {"history", json::array({{{"role", "bot"}, {"text", "x"}}})},
                       {"settings", json::array()}, {"attachments", json::array()}, {"onOpen", channel(kOpen)},
                       {"onProgress", channel(kProgress)}},
       "history"},
      {"agent_start", {{"task", "t"}, {"grant", grant}, {"history", json::array()}, {"settings", json::array()},
                       {"attachments", json::array({{{"name", "n"}}})}, {"onOpen", channel(kOpen)},
                       {"onProgress", channel(kProgress)}},
       "attachments"},
      {"agent_approve_scope", {{"runId", nullptr}, {"grant", grant}, {"onProgress", channel(kProgress)}}, "runId"},
      {"agent_cancel", {{"runId", nullptr}}, "runId"},
      {"agent_cancel", json::object(), "runId"},
      {"agent_preview_grant", {{"runId", nullptr}, {"grant", grant}}, nullptr},
      {"agent_preview_grant", {{"grant", grant}}, nullptr},
      {"agent_preview_grant", {{"grant", {{"kind", "folder"}}}}, "grant"},
      {"agent_last_run", json::object(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    const auto answer = rig.app.call("agent", c.command, c.args);
    if (c.key) {
      EXPECT_EQ(unlocked_app::kind(answer), "InvalidArgs") << answer.json;
      EXPECT_EQ(unlocked_app::detail(answer), c.key);
    } else {
      EXPECT_TRUE(answer.ok) << answer.json;
    }
  }
  EXPECT_EQ(rig.app.call("agent", "agent_preview_grant", {{"grant", grant}}).json,
            R"({"noteCount":1,"excludedCount":0,"unknownCount":0,"newTotal":1})");
  EXPECT_EQ(rig.app.call("agent", "agent_last_run").json, "null");
  // Another window is refused before anything runs.
  const auto other = desktop::invoke_and_wait(
      *rig.app.app, desktop::IpcCall{"note-1", "note-1", desktop::CallOrigin::local_asset(), "agent", "agent_start",
                                     json({{"task", "t"}, {"grant", grant}, {"history", json::array()},
                                           {"settings", json::array()}, {"attachments", json::array()},
                                           {"onOpen", channel(kOpen)}, {"onProgress", channel(kProgress)}})
                                         .dump()});
  EXPECT_EQ(unlocked_app::kind(other), "CommandNotAllowed");
  EXPECT_TRUE(runs->live_ids().empty()) << "no refused start registered a run";
  EXPECT_TRUE(rig.engine->asked.empty());
  (void)a;

  rig.app.lock();
  EXPECT_EQ(rig.app.call("agent", "agent_last_run").json, R"({"kind":"SlotNotUnlocked"})");
  EXPECT_EQ(rig.app.call("agent", "agent_preview_grant", {{"grant", grant}}).json, R"({"kind":"SlotNotUnlocked"})");
  EXPECT_EQ(rig.start(grant).json, R"({"kind":"SlotNotUnlocked"})");
}

TEST(AgentPlugin, TheLockDuringAStepEndsItAndWipesItsSession) {
  RunRig rig;
  rig.note("Plans", "ship it\n");
  rig.note("Plans", "and more\n");
  const auto runs = rig.app.app->states().get<kelo_core::plugins::agent::AgentRunState>();
  const auto sessions = rig.app.app->states().get<kelo_core::plugins::agent::sessions::AgentSessionState>();
  std::vector<std::string> wiped;
  sessions->set_wipe_observer(
      [&](const kelo_core::plugins::agent::sessions::Session& s) { wiped.emplace_back(s.task.view()); });
  // While the model works, the lock's agent teardown runs.
  rig.engine->during = [&] {
    EXPECT_EQ(sessions->size(), 1u);
    rig.app.app->states().get<kelo_core::VaultLifecycleHooks>()->agent_teardown_on_lock();
  };
  rig.reply(R"({"action":"finish","summary":"never seen"})");
  const auto a = rig.start({{"kind", "folder"}, {"value", "Plans"}}, "a private task");
  EXPECT_EQ(a.json, R"({"kind":"Cancelled"})");
  EXPECT_TRUE(rig.engine->saw_cancel) << "the model's own check is true once the flag is up";
  EXPECT_TRUE(runs->live_ids().empty());
  EXPECT_EQ(sessions->size(), 0u);
  EXPECT_EQ(wiped, std::vector<std::string>{""}) << "removed once, its task zeroed first";
}

}  // namespace

}  // namespace agent_plugin_test
