// The "agent" plugin over the headless shell, with real preferences on a temp
// vault: its set-up, the rows not built yet, the window it is granted to, and
// "agent_capability" with its gates, its attempt messages and its verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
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
// A reply the probe counts as passed. Its anchor "- bread" is a line of the text the probe sends,
// which the verdict test looks for as "- bread\n- milk\n"; if that text changes, this reply has to
// change with it.
constexpr std::string_view kPass = R"({"action":"propose_edit","note_id":"probe-1","anchor":"- bread","replacement":"- rye bread"})";

// Answers the agent's chat calls with scripted replies; an empty script answers Timeout.
struct ScriptedEngine : inf::Engine {
  // Only chat_agent_cancellable is scripted. This call and chat_streaming refuse with NotReady and
  // record nothing, so an empty `asked` speaks for the agent's chat call alone.
  inf::EngineResult<std::string> infer(std::string_view) override { return kelo::err(inf::EngineError::NotReady); }
  inf::EngineResult<std::string> chat_streaming(std::string_view, std::span<const inf::ChatMessage>,
                                                const inf::TokenCallback&) override {
    return kelo::err(inf::EngineError::NotReady);
  }
  inf::EngineResult<inf::AgentReply> chat_agent_cancellable(std::string_view, std::span<const inf::ChatMessage> messages,
                                                            const inf::TokenCallback&, const inf::CancelCheck& check) override {
    // The hook runs before the mutex is taken and before the cancel check is read. It can
    // therefore raise a run's cancel flag from inside the model call, and the next line sees the
    // result.
    if (during) during();
    // A call that brings no check leaves this false. Each call overwrites it, so after several
    // calls it tells only about the last one.
    saw_cancel = check && (*check)();
    std::lock_guard lock(mu);
    // Only the newest message of the conversation is kept, so asked[i] is what call i added, not
    // the whole history. The call is recorded before the script is looked at, so one that times
    // out on an empty script still counts as asked.
    asked.push_back(messages.empty() ? "" : messages.back().content);
    if (replies.empty()) return kelo::err(inf::EngineError::Timeout);
    auto r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
  // Guards `replies` and `asked` within a call. The tests fill the script and read `asked` without
  // it, so they must do so only while no command is running.
  std::mutex mu;
  std::deque<inf::EngineResult<inf::AgentReply>> replies;
  std::vector<std::string> asked;
  std::function<void()> during;  // runs inside the call, before the reply
  bool saw_cancel = false;       // the call's cancel check, read after `during`
};

// Builds the app around a scripted engine. The set-up lambdas hold `this`, so a rig must stay at
// the address where it was constructed.
struct Rig {
  explicit Rig(bool unlocked = true) {
    app.build({.inference = [this](desktop::local_inference::PluginOptions& o) {
      // The wrap puts the scripted engine into the first backend and leaves the other fields and
      // backends as they were. It indexes list[0] unchecked, so the list must hold at least one
      // backend.
      o.backends_wrap = [this](std::vector<inf::Backend> list) {
        list[0].engine = engine;
        return list;
      };
    }});
    // With `unlocked` false no vault is even created, so such a rig covers the state before a
    // first unlock. A test that needs a vault locked again calls app.lock() itself.
    if (unlocked) app.create_and_unlock();
  }
  void ai(bool on) { app.ok("prefs", "set_ai_enabled", {{"enabled", on}}); }
  void reply(std::string_view text) { engine->replies.push_back(inf::AgentReply{std::string(text), false}); }
  // The window name fills both of the call's first two fields, so passing "note-1" makes the whole
  // call come from another window. The answer is returned unchecked, since several tests expect a
  // refusal.
  desktop::IpcAnswer probe(std::string window = "main") {
    return desktop::invoke_and_wait(
        *app.app, desktop::IpcCall{window, window, desktop::CallOrigin::local_asset(), "agent", "agent_capability",
                                   json({{"onAttempt", {{"channel", kChannel}}}}).dump()});
  }
  // Returns the payloads in the order the shell recorded them, over the whole life of the rig. A
  // second probe on the same rig would add to the list, not restart it.
  std::vector<std::string> attempts() {
    std::vector<std::string> out;
    for (const auto& e : app.shell.events())
      if (e.event == std::string("ipc://channel/") + kChannel) out.push_back(e.payload_json);
    return out;
  }
  // Declared before `app`, so it exists when the constructor body builds the app and is destroyed
  // only after the app is gone.
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  // Starts unbuilt because the inference options must be changed before the plugins are set up;
  // the constructor body then calls build().
  UnlockedApp app{UnlockedApp::Unbuilt{}};
};

TEST(AgentPlugin, SetUpManagesTheRunTableAndAnswersEveryRowWhileLocked) {
  Rig rig(false);
  EXPECT_TRUE(rig.app.app->states().get<kelo_core::plugins::agent::AgentRunState>());
  // Each argument is present and well formed, so the refusal below can come only from the locked
  // vault and not from an InvalidArgs answer.
  const json apply = {{"runId", "r"}, {"approved", json::array()}, {"approvedNewNotes", json::array()},
                      {"approvedSettings", json::array()}, {"approval", "bulk"}};
  EXPECT_EQ(rig.app.call("agent", "agent_apply", apply).json, R"({"kind":"SlotNotUnlocked"})");
  EXPECT_EQ(rig.app.call("agent", "agent_undo", {{"runId", "r"}}).json, R"({"kind":"SlotNotUnlocked"})");
  // A name outside the table is not the plugin's: its handler leaves it to the shell.
  auto plugin = desktop::agent::init({.dirs = rig.app.dirs});
  // An unknown name, a wrong case and a trailing space: command names are matched byte for byte.
  // The handler is called directly, and false means it did not take the call.
  for (const char* name : {"agent_probe", "AGENT_CAPABILITY", "agent_capability "}) {
    const desktop::IpcCall call{"main", "main", desktop::CallOrigin::local_asset(), "agent", name, "{}"};
    desktop::Invocation inv(*rig.app.app, call, std::make_shared<json>(json::object()), {}, desktop::Responder(nullptr));
    EXPECT_FALSE(plugin.handler(inv)) << name;
  }
}

TEST(AgentPlugin, OnlyTheMainWindowMayProbe) {
  Rig rig;
  // With the vault open and the assistant on, the window is the one thing left to refuse. The
  // empty `asked` then shows that the refusal came before the engine was reached.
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
    // Covers both refusals of this rig, the one with the assistant off and the one with the vault
    // locked: neither reached the engine, and neither sent the page an attempt message.
    EXPECT_TRUE(rig.engine->asked.empty());
    EXPECT_TRUE(rig.attempts().empty());
  }
}

TEST(AgentPlugin, ProbeReportsEachAttemptAndItsVerdict) {
  Rig rig;
  rig.ai(true);
  // Plain prose holds no action, so attempt 1 fails with "noAction". The two replies after it
  // pass, which makes 2 passes of 3 attempts and just meets the required 2. A second failure would
  // turn the verdict.
  rig.reply("Sure.");
  rig.reply(kPass);
  rig.reply(kPass);
  const process_log::ProcessLog logs;
  const auto a = rig.probe();
  ASSERT_TRUE(a.ok) << a.json;
  // Compared as text, not as parsed JSON, so the order of the keys is checked as well as their
  // values.
  EXPECT_EQ(a.json,
            R"({"passed":true,"passes":2,"threshold":{"attempts":3,"required":2,"provisional":true},)"
            R"("attempts":[{"kind":"failed","detail":"noAction"},{"kind":"passed"},{"kind":"passed"}]})");
  EXPECT_EQ(rig.attempts(), (std::vector<std::string>{R"({"attempt":1,"of":3})", R"({"attempt":2,"of":3})",
                                                      R"({"attempt":3,"of":3})"}));
  ASSERT_EQ(rig.engine->asked.size(), 3u);
  // The first question must carry the list that kPass anchors in; without that line the scripted
  // edit would have nothing to match.
  EXPECT_NE(rig.engine->asked[0].find("- bread\n- milk\n"), std::string::npos);
  EXPECT_EQ(logs.count("probe_attempt"), 3);
  EXPECT_EQ(logs.count("probe_done"), 1);
  EXPECT_EQ(logs.count("probe_returned"), 1);
}

TEST(AgentPlugin, AnEngineErrorOnTheSecondAttemptFailsTheCommand) {
  Rig rig;
  rig.ai(true);
  rig.reply(kPass);
  // The first attempt passes and the second meets an engine error. Unlike a failed attempt, which
  // is only counted, an engine error ends the probe: the answer is a GateRefused with the cause
  // and no verdict.
  rig.engine->replies.push_back(kelo::err(inf::EngineError::NoCredential));
  const process_log::ProcessLog logs;
  const auto a = rig.probe();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(json::parse(a.json), json::parse(R"({"kind":"GateRefused","detail":{"cause":"no_credential"}})"));
  // No verdict was reached, so "probe_done" is not logged, while "probe_returned" is logged for a
  // failed command too. In the passing test above both are seen once.
  EXPECT_EQ(logs.count("probe_done"), 0);
  EXPECT_EQ(logs.count("probe_returned"), 1);
}

// Fills the run table, the last-applied record and the sessions by hand, without a model, then
// checks that one lock clears the three of them.
TEST(AgentPlugin, TheLockCancelsEveryRunForgetsTheLastAppliedAndWipesTheSessions) {
  Rig rig;
  const auto runs = rig.app.app->states().get<kelo_core::plugins::agent::AgentRunState>();
  ASSERT_TRUE(runs);
  // The flag is kept from before the lock because the run leaves the table when the lock comes.
  // Holding it is how the test can still see that the run was told to stop, not merely dropped.
  const auto flag = runs->start(kelo_core::plugins::agent::new_run_id(), {"n1"});
  kelo_core::plugins::agent::AppliedRun applied{"r", {}, {}, 0};
  // The record carries a setting's value, so forgetting it at the lock matters for what stays in
  // memory and not only for undo.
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
// Differs from kOpen so that received() can tell the two channels of one run apart.
constexpr char kProgress[] = "3b4c5d6e-7f8a-4b9c-8d1e-2f3a4b5c6d7e";

json channel(const char* id) { return {{"channel", id}}; }
// dump() without an indent writes no line breaks, so one action is exactly one line. Replies with
// several actions join such lines with "\n".
std::string line(const json& j) { return j.dump(); }

// The base constructor has already created and unlocked the vault when this body runs, so the
// preference is set on an open vault.
struct RunRig : Rig {
  RunRig() { ai(true); }
  // A note in `folder`, indexed as the page reports it.
  std::string note(const std::string& folder, const std::string& body) {
    // The stored text starts with the front matter: note("Plans", "two\n") stores "---\nfolder:
    // Plans\n---\ntwo\n". Tests that compare a note's whole text must expect that head.
    const auto id = app.create_note("---\nfolder: " + folder + "\n---\n" + body);
    // Creating a note does not fill its index row here, so the helper reports one itself, as
    // grantable and with the same folder as the front matter. The title is "t" for each note, so
    // tests tell notes apart by id.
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
  // Continues a run that stopped to ask for more scope. It passes a progress channel but no open
  // channel: the run was announced when it started.
  desktop::IpcAnswer approve(const std::string& run, json grant) {
    return app.call("agent", "agent_approve_scope",
                    {{"runId", run}, {"grant", std::move(grant)}, {"onProgress", channel(kProgress)}});
  }
  // What the page received on the run's two channels, in order.
  std::vector<std::string> received() {
    // Both channels go into one list with a prefix, which keeps their order relative to each
    // other. That order is what lets a test say that the open message came first.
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
  // One reply carries two actions. The edit is kept as a proposal and the scope request then stops
  // the run, so start() returns "awaitingScope" after a single model call. The edit shows up in
  // the final proposal after the approval.
  rig.reply(line({{"action", "propose_edit"}, {"note_id", a}, {"anchor", "ship it"}, {"replacement", "sail it"}}) + "\n" +
            line({{"action", "request_scope"}, {"folder", "Archive"}, {"reason", "the older plans"}}));
  // This reply and the next are left in the script when start() returns; the approval consumes
  // them. The read of the archived note therefore happens after its folder was granted.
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
  // At the start the scope is the one note in "Plans", granted by the user, and the model has been
  // granted nothing. ordered_json keeps the keys as written here, which the comparison of text
  // needs.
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
  // The approved folder counts as the model's grant, since the model asked for it, and the scope
  // grows from 1 note to 2: one in "Plans" and one in "Archive".
  EXPECT_EQ(r2["view"]["modelGrants"], 1);
  EXPECT_EQ(r2["view"]["scopeTotal"], 2);
  std::vector<std::string> keys;
  // Parsed a second time as ordered_json because plain nlohmann::json sorts its keys, which would
  // hide the order the command wrote them in.
  const auto ordered = nlohmann::ordered_json::parse(second.json);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"view", "proposal", "end", "iterations", "notesRead", "charsOffDevice",
                                            "excludedCount", "memoryUpdated"}));

  // The archived note reached the model only with the answer to its read.
  ASSERT_EQ(rig.engine->asked.size(), 3u);
  // asked[0] belongs to the start; asked[1] and asked[2] belong to the approval. The grant alone
  // does not send the archived text: it is still absent from asked[1] and appears in asked[2],
  // after the model's read_note.
  EXPECT_NE(rig.engine->asked[0].find("ship it"), std::string::npos);
  EXPECT_EQ(rig.engine->asked[0].find("the old plan"), std::string::npos);
  EXPECT_EQ(rig.engine->asked[1].find("the old plan"), std::string::npos);
  EXPECT_NE(rig.engine->asked[2].find("the old plan"), std::string::npos);
  EXPECT_EQ(logs.count("agent_start_returned"), 1);
  EXPECT_EQ(logs.count("agent_approve_returned"), 1);

  // The run stays until it is cancelled; then it is gone.
  EXPECT_EQ(rig.app.call("agent", "agent_cancel", {{"runId", run}}).json, "true");
  // A well-formed id that was never started answers false and not an error.
  EXPECT_EQ(rig.app.call("agent", "agent_cancel", {{"runId", "0190aaaa-0000-7000-8000-000000000000"}}).json, "false");
}

// An apply's arguments, all well formed, with `key` set to `value`.
json apply_args(const char* key, json value) {
  json a = {{"runId", "r"}, {"approved", json::array()}, {"approvedNewNotes", json::array()},
            {"approvedSettings", json::array()}, {"approval", "bulk"}};
  // Replaces one good value with the tested one, so a refusal can name only that key. "r" is no
  // run's id either, so an InvalidArgs answer shows that the arguments are judged before the run
  // is looked up.
  a[key] = std::move(value);
  return a;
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
  // A null runId is refused where a run is needed but accepted by agent_preview_grant, the same as
  // leaving it out. A folder grant needs its value. approvedNewNotes takes indexes, so -1 and 1.5
  // are refused, and `approval` accepts neither an unknown word nor null.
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
      {"agent_undo", json::object(), "runId"},
      {"agent_apply", apply_args("approvedNewNotes", json::array({-1})), "approvedNewNotes"},
      {"agent_apply", apply_args("approvedNewNotes", json::array({1.5})), "approvedNewNotes"},
      {"agent_apply", apply_args("approval", "all"), "approval"},
      {"agent_apply", apply_args("approval", nullptr), "approval"},
      {"agent_apply", apply_args("approved", json::array({{{"noteId", "n"}}})), "approved"},
      {"agent_apply", apply_args("approvedSettings", json::array({{{"value", "iso"}}})), "approvedSettings"},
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
  // One note lies in "Plans" and no run is named, so there is no earlier scope to add to: the
  // count of 1 is also the new total.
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

  // The calls below are well formed and two of them just succeeded, so the lock alone accounts for
  // the changed answer.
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
  // Notes the task as it reads when the session is wiped. The run starts with "a private task", so
  // a single empty string means that the session was removed once and its task was cleared before
  // the observer saw it.
  sessions->set_wipe_observer(
      [&](const kelo_core::plugins::agent::sessions::Session& s) { wiped.emplace_back(s.task.view()); });
  // While the model works, the lock's agent teardown runs.
  rig.engine->during = [&] {
    EXPECT_EQ(sessions->size(), 1u);
    // Runs the agent's part of a lock from inside the model call, in place of app.lock(), so the
    // teardown falls exactly between the question and its reply.
    rig.app.app->states().get<kelo_core::VaultLifecycleHooks>()->agent_teardown_on_lock();
  };
  // A valid reply that would finish the run. It still arrives after the teardown, and the
  // Cancelled answer below shows that the run looks at its flag again before using what the model
  // sent.
  rig.reply(R"({"action":"finish","summary":"never seen"})");
  const auto a = rig.start({{"kind", "folder"}, {"value", "Plans"}}, "a private task");
  EXPECT_EQ(a.json, R"({"kind":"Cancelled"})");
  EXPECT_TRUE(rig.engine->saw_cancel) << "the model's own check is true once the flag is up";
  EXPECT_TRUE(runs->live_ids().empty());
  EXPECT_EQ(sessions->size(), 0u);
  EXPECT_EQ(wiped, std::vector<std::string>{""}) << "removed once, its task zeroed first";
}

// ---- applying what the person approved, and undoing it ------------------------------------------------

constexpr char kChanged[] = "kelo://agent-notes-changed";

struct ApplyRig : RunRig {
  // A run over the "Plans" folder whose model sends `actions` in one reply, then finishes; its id.
  std::string run(const std::vector<json>& actions, const json& settings = json::array()) {
    std::string text;
    // Two actions give a reply of three lines, the last being the finish, so a run costs one model
    // call and one scripted reply.
    for (const auto& a : actions) text += line(a) + "\n";
    reply(text + line({{"action", "finish"}, {"summary", "done"}}));
    const auto a = app.call("agent", "agent_start",
                            {{"task", "tidy"}, {"grant", {{"kind", "folder"}, {"value", "Plans"}}},
                             {"history", json::array()}, {"settings", settings}, {"attachments", json::array()},
                             {"onOpen", channel(kOpen)}, {"onProgress", channel(kProgress)}});
    // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns a string. On a failure the caller gets an empty id, and its later
    // calls fail in turn.
    EXPECT_TRUE(a.ok) << a.json;
    return a.ok ? json::parse(a.json)["view"]["runId"].get<std::string>() : "";
  }
  desktop::IpcAnswer apply(const std::string& run, const json& edits, const json& notes = json::array(),
                           const json& settings = json::array(), const char* approval = "individual") {
    return app.call("agent", "agent_apply",
                    {{"runId", run}, {"approved", edits}, {"approvedNewNotes", notes}, {"approvedSettings", settings},
                     {"approval", approval}});
  }
  desktop::IpcAnswer undo(const std::string& run) { return app.call("agent", "agent_undo", {{"runId", run}}); }
  std::string text(const std::string& id) { return app.ok("notes", "note_read", {{"noteId", id}}).get<std::string>(); }
  json prefs() { return app.ok("prefs", "prefs_read"); }
  // Counts from the start of the app, so tests compare against a running total and not against the
  // events of the last call.
  long changed_events() {
    const auto events = app.shell.events();
    return std::count_if(events.begin(), events.end(), [](const auto& e) {
      // Checks each event on the way past: either it is another event, or its payload must be
      // null. The window is told that notes changed, not which ones.
      EXPECT_TRUE(e.event != kChanged || e.payload_json == "null") << e.payload_json;
      return e.event == kChanged;
    });
  }
  std::filesystem::path snapshot_file(const std::string& note, const std::string& snapshot) const {
    return app.root() / "snapshots" / (note + "__" + snapshot + ".kln");
  }
};

// The approval as the page sends it, with "noteId" and a kind. propose() below builds the model's
// side, with "note_id" and an action name. An approval is applied only if it matches the proposal,
// so tests give both the same anchor and replacement.
json edit(const std::string& note, const char* anchor, const char* replacement) {
  return {{"noteId", note}, {"kind", "replace"}, {"anchor", anchor}, {"replacement", replacement}};
}
json propose(const std::string& note, const char* anchor, const char* replacement) {
  return {{"action", "propose_edit"}, {"note_id", note}, {"anchor", anchor}, {"replacement", replacement}};
}

TEST(AgentPlugin, AnAppliedEditAndSettingGoBackOnUndo) {
  struct Case {
    const char* intent;
    const char* setter;
    std::optional<std::string> before;  // none: never set
    const char* after;
    const char* field;
  };
  // One setting had a value before the run and one was never set. Undo must bring back "dmy" for
  // the first and the unset state, read as null, for the second.
  const std::vector<Case> cases = {
      {"editor.date-format", "set_date_format", "dmy", "iso", "date_format"},
      {"editor.time-format", "set_time_format", std::nullopt, "24h", "time_format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    ApplyRig rig;
    const std::string original = "---\nfolder: Plans\n---\n# Plan\nship it\n";
    const auto note = rig.note("Plans", "# Plan\nship it\n");
    if (c.before) rig.app.ok("prefs", c.setter, {{"value", *c.before}});
    const auto run = rig.run({propose(note, "ship it", "sail it"),
                              {{"action", "set_setting"}, {"intent_id", c.intent}, {"value", c.after}}},
                             json::array({c.intent}));
    const json setting = {{"intentId", c.intent}, {"value", c.after}};
    const auto applied = rig.apply(run, json::array({edit(note, "ship it", "sail it")}), json::array(),
                                   json::array({setting}));
    ASSERT_TRUE(applied.ok) << applied.json;
    const auto out = nlohmann::ordered_json::parse(applied.json);
    std::vector<std::string> keys;
    for (const auto& [k, v] : out.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"applied", "refused", "notesWritten", "settingsChanged",
                                              "refusedSettings", "notesCreated", "refusedNewNotes", "restorePoints"}));
    EXPECT_EQ(out["applied"], 1);
    EXPECT_EQ(out["notesWritten"], json::array({note}));
    // `previous` is what undo will restore, with null standing for "never set".
    EXPECT_EQ(out["settingsChanged"].dump(),
              nlohmann::ordered_json::array({{{"intentId", c.intent},
                                              {"previous", c.before ? json(*c.before) : json(nullptr)},
                                              {"previousFolder", nullptr}}})
                  .dump());
    ASSERT_EQ(out["restorePoints"].size(), 1u);
    EXPECT_NE(rig.text(note).find("sail it"), std::string::npos);
    EXPECT_EQ(rig.prefs()[c.field], c.after);
    EXPECT_EQ(rig.changed_events(), 1);
    EXPECT_EQ(json::parse(rig.app.call("agent", "agent_last_run").json)["runId"], run);

    const auto undone = rig.undo(run);
    ASSERT_TRUE(undone.ok) << undone.json;
    EXPECT_EQ(undone.json, R"({"reverted":1,"failed":[],"notesCreatedNotReverted":0,"settingsReverted":1})");
    EXPECT_EQ(rig.text(note), original);
    EXPECT_EQ(rig.prefs()[c.field], c.before ? json(*c.before) : json(nullptr));
    EXPECT_EQ(rig.changed_events(), 2);
    EXPECT_EQ(rig.app.call("agent", "agent_last_run").json, "null");
    // The undo reverted the whole record and so removed it, which the null last run above also
    // shows. A second undo finds nothing to go back to and cannot overwrite later writing.
    EXPECT_EQ(rig.undo(run).json, R"({"kind":"NoSuchRun"})");
    EXPECT_EQ(rig.changed_events(), 2) << "a refused undo emits nothing";
  }
}

TEST(AgentPlugin, OnlyWhatTheRunProposedIsApplied) {
  ApplyRig rig;
  const auto note = rig.note("Plans", "ship it\n");
  const auto run = rig.run({propose(note, "ship it", "sail it"),
                            {{"action", "set_setting"}, {"intent_id", "editor.time-format"}, {"value", "24h"}}},
                           json::array({"editor.time-format"}));
  const auto before = rig.text(note);
  struct Case {
    json edit;
    json setting;
  };
  // Each differs from the proposal in one byte or one field.
  const std::vector<Case> cases = {
      {edit(note, "ship it", "sail it!"), {{"intentId", "editor.time-format"}, {"value", "12h"}}},
      {edit(note, "ship  it", "sail it"), {{"intentId", "editor.date-format"}, {"value", "24h"}}},
      {{{"noteId", note}, {"kind", "append"}, {"anchor", "ship it"}, {"replacement", "sail it"}},
       {{"intentId", "editor.time-format"}}},
  };
  long events = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edit.dump());
    // The run proposed no note, so index 7 points at nothing. It is passed over: both notesCreated
    // and refusedNewNotes stay empty in the expected answer.
    const auto a = rig.apply(run, json::array({c.edit}), json::array({7}), json::array({c.setting}));
    ASSERT_TRUE(a.ok) << a.json;
    // A refused item is identified by its index in the list that was sent. For an edit the noteId
    // comes back empty, even though the approval named a real note.
    EXPECT_EQ(a.json, nlohmann::ordered_json({{"applied", 0},
                                              {"refused", {{{"noteId", ""}, {"index", 0}, {"reason", "notProposed"}}}},
                                              {"notesWritten", json::array()},
                                              {"settingsChanged", json::array()},
                                              {"refusedSettings",
                                               {{{"intentId", c.setting["intentId"]}, {"index", 0}, {"reason", "notProposed"}}}},
                                              {"notesCreated", json::array()},
                                              {"refusedNewNotes", json::array()},
                                              {"restorePoints", json::array()}})
                          .dump());
    EXPECT_EQ(rig.text(note), before);
    EXPECT_EQ(rig.changed_events(), ++events) << "a successful apply that wrote nothing still tells the window";
  }
  // An apply that wrote nothing leaves no record, so there is nothing for an undo to offer.
  EXPECT_EQ(rig.app.call("agent", "agent_last_run").json, "null");
  EXPECT_EQ(rig.prefs()["time_format"], nullptr);
  // A failing apply tells the window nothing.
  EXPECT_EQ(rig.apply("0190aaaa-0000-7000-8000-000000000000", json::array()).json, R"({"kind":"NoSuchRun"})");
  EXPECT_EQ(rig.changed_events(), events);
}

TEST(AgentPlugin, AppliedItemsLeaveTheSessionSoASecondApplyWritesNothingTwice) {
  ApplyRig rig;
  const auto note = rig.note("Plans", "ship it\n");
  // The same change in the page's form: the model's append_to_note with a text is approved as kind
  // "append", with an empty anchor and the text as the replacement.
  const json append = {{"noteId", note}, {"kind", "append"}, {"anchor", ""}, {"replacement", "- and sail"}};
  const auto run = rig.run({{{"action", "append_to_note"}, {"note_id", note}, {"text", "- and sail"}},
                            {{"action", "propose_note"}, {"title", "Harbour"}, {"body", "fog"}}});
  const auto first = rig.apply(run, json::array({append}), json::array({0}), json::array(), "bulk");
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(json::parse(first.json)["notesCreated"].size(), 1u);
  const auto after_first = rig.text(note);
  // Sends the first apply again, unchanged. The edit is now refused as notProposed and note index
  // 0 creates nothing, because both proposals left the session when they were applied. A double
  // click therefore cannot append the line twice.
  const auto second = rig.apply(run, json::array({append}), json::array({0}), json::array(), "bulk");
  ASSERT_TRUE(second.ok) << second.json;
  const auto out = json::parse(second.json);
  EXPECT_EQ(out["refused"], json::parse(R"([{"noteId":"","index":0,"reason":"notProposed"}])"));
  EXPECT_EQ(out["notesCreated"], json::array());
  EXPECT_EQ(rig.text(note), after_first);
  // The one record holds the first apply: one restore point, one note created.
  const auto last = json::parse(rig.app.call("agent", "agent_last_run").json);
  // The second apply wrote nothing, so it neither replaced the record of the first nor added to
  // it; an undo still has the right restore point.
  EXPECT_EQ(last["restorePoints"].size(), 1u);
  EXPECT_EQ(last["notesCreated"], 1);
}

TEST(AgentPlugin, UndoKeepsWhatThePersonWroteSinceAndRetriesAPrunedRestorePointLater) {
  ApplyRig rig;
  // Three notes for three outcomes of one undo: `edited` is changed by the person afterwards,
  // `pruned` loses its restore point, and `plain` goes back normally.
  const auto edited = rig.note("Plans", "one\n");
  const auto pruned = rig.note("Plans", "two\n");
  const auto plain = rig.note("Plans", "three\n");
  const auto run = rig.run({propose(edited, "one", "uno"), propose(pruned, "two", "dos"), propose(plain, "three", "tres"),
                            {{"action", "propose_note"}, {"title", "Harbour"}, {"body", "fog"}}});
  const auto applied = rig.apply(run,
                                 json::array({edit(edited, "one", "uno"), edit(pruned, "two", "dos"),
                                              edit(plain, "three", "tres")}),
                                 json::array({0}), json::array(), "bulk");
  ASSERT_TRUE(applied.ok) << applied.json;
  const auto out = json::parse(applied.json);
  std::string pruned_point;
  // A restore point is a pair of the note's id and its snapshot's id, which together name the file
  // on disk.
  for (const auto& p : out["restorePoints"])
    if (p[0] == pruned) pruned_point = p[1];
  ASSERT_FALSE(pruned_point.empty());
  const auto file = rig.snapshot_file(pruned, pruned_point);
  // The bytes are kept so that the same restore point can be put back later, for the third undo.
  const auto kept_bytes = testkit::read_text(file);
  std::filesystem::remove(file);
  const std::string typed = "---\nfolder: Plans\n---\nuno, and the person's own line\n";
  rig.app.update_note(edited, typed);

  const auto first = rig.undo(run);
  ASSERT_TRUE(first.ok) << first.json;
  // Sorts the ids before comparing, so the test does not depend on the order in which undo reports
  // its failures.
  const auto ids = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return json(v);
  };
  const auto r1 = json::parse(first.json);
  // Only `plain` goes back. The other two are reported as failed, and the note that the run
  // created is counted but not removed.
  EXPECT_EQ(r1["reverted"], 1);
  EXPECT_EQ(ids(r1["failed"]), ids({edited, pruned}));
  EXPECT_EQ(r1["notesCreatedNotReverted"], 1);
  EXPECT_EQ(rig.text(edited), typed) << "the person's writing stays";
  EXPECT_EQ(rig.text(plain), "---\nfolder: Plans\n---\nthree\n");
  EXPECT_NE(rig.text(pruned).find("dos"), std::string::npos);

  // The rest is retried: still missing, it fails again; back on disk, it goes back.
  const auto second = json::parse(rig.undo(run).json);
  EXPECT_EQ(second["reverted"], 0);
  EXPECT_EQ(ids(second["failed"]), ids({edited, pruned}));
  // The created note is reported by the first undo only. The retry covers what is left of the
  // record, here the two failed notes.
  EXPECT_EQ(second["notesCreatedNotReverted"], 0);
  testkit::put_file(file, kept_bytes);
  const auto third = json::parse(rig.undo(run).json);
  // With the snapshot back on disk `pruned` is restored, while `edited` fails a third time: its
  // text is still the person's, and trying again does not wear that protection down.
  EXPECT_EQ(third["reverted"], 1);
  EXPECT_EQ(third["failed"], json::array({edited}));
  EXPECT_EQ(rig.text(pruned), "---\nfolder: Plans\n---\ntwo\n");
  EXPECT_EQ(rig.text(edited), typed);
  // The second undo reverted nothing but still succeeded, so it told the window too.
  EXPECT_EQ(rig.changed_events(), 4) << "one apply, three undos";
}

TEST(AgentPlugin, UndoNeedsAnUnlockedVaultButNotTheAssistant) {
  ApplyRig rig;
  const auto note = rig.note("Plans", "ship it\n");
  const auto run = rig.run({propose(note, "ship it", "sail it")});
  ASSERT_TRUE(rig.apply(run, json::array({edit(note, "ship it", "sail it")})).ok);
  // Turning the assistant off stops an apply, even one with an empty list, but must not trap the
  // person with changes already made: the undo below still works.
  rig.ai(false);
  EXPECT_EQ(rig.apply(run, json::array()).json, R"({"kind":"AiDisabled"})");
  const auto undone = rig.undo(run);
  ASSERT_TRUE(undone.ok) << undone.json;
  EXPECT_EQ(json::parse(undone.json)["reverted"], 1);
}

TEST(AgentPlugin, ANoteOpenInTheEditorGoesBackOnUndoUnlessThePersonTypedSince) {
  for (const bool typed : {false, true}) {
    SCOPED_TRACE(typed ? "typed since" : "untouched");
    ApplyRig rig;
    const auto note = rig.note("Plans", "# Plan\nship it\n");
    ASSERT_TRUE(rig.app.call("live", "live_session_open", {{"noteId", note}}).ok);
    // Reads the open session and not the stored note, so the checks below see what the editor
    // would show. It is read afresh on each call.
    const auto live = [&] { return rig.app.ok("live", "live_session_read", {{"noteId", note}}).get<std::string>(); };
    const auto original = live();
    const auto run = rig.run({propose(note, "ship it", "sail it")});
    const auto applied = rig.apply(run, json::array({edit(note, "ship it", "sail it")}));
    ASSERT_TRUE(applied.ok) << applied.json;
    const auto written = live();
    EXPECT_NE(written.find("sail it"), std::string::npos);
    std::string expected = original;
    if (typed) {
      // The added line builds on the text the apply wrote, so the run's edit is still in it. The
      // undo must nevertheless leave the note alone and report it as failed, since going back
      // would lose the person's line.
      expected = written + "my own line\n";
      ASSERT_TRUE(rig.app.call("live", "live_session_patch_frontmatter", {{"noteId", note}, {"markdown", expected}}).ok);
    }
    const auto undone = rig.undo(run);
    ASSERT_TRUE(undone.ok) << undone.json;
    EXPECT_EQ(json::parse(undone.json)["reverted"], typed ? 0 : 1);
    EXPECT_EQ(json::parse(undone.json)["failed"], typed ? json::array({note}) : json::array());
    EXPECT_EQ(live(), expected);
  }
}

}  // namespace

}  // namespace agent_plugin_test
