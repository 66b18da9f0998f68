// The commands that drive an agent run, over a scripted model and in-memory
// readers: a run started, awaiting scope, approved and finished; the session
// a step takes and puts back; the seeded history dropped for good; cancel
// and the lock during a step; the grant refusals; the preview; the log
// events the commands write.
#include <gtest/gtest.h>

#include "agent_loop_fakes.hpp"
#include "kelo_core/plugins/agent/run_commands.hpp"
#include "log_capture.hpp"
#include "protocol/prefs/prefs_view.hpp"

namespace agent_run_commands_test {

namespace {

using namespace agent_loop_fakes;
namespace hc = kelo_core::plugins::agent::host_commands;
using json = nlohmann::ordered_json;
using K = ag::AgentErrorKind;

// Model replies are scripted as serialized JSON actions. Two of them joined by a newline make one
// reply that carries both actions.
std::string act(const json& j) { return j.dump(); }
std::string finish(std::string_view summary) { return act({{"action", "finish"}, {"summary", summary}}); }
std::string edit(std::string_view id, std::string_view anchor, std::string_view with) {
  return act({{"action", "propose_edit"}, {"note_id", id}, {"anchor", anchor}, {"replacement", with}});
}
// The reason is fixed because the first test compares it word for word in the awaitingScope
// result.
std::string ask_folder(std::string_view folder) {
  return act({{"action", "request_scope"}, {"folder", folder}, {"reason", "the older plans"}});
}

// The vault and the model as the commands reach them, all in memory.
struct FakeHost final : hc::RunHost {
  // Keeps only a reference to the host and reads its records and exclusions at each call. A test
  // can therefore change them between two commands and the next command sees the change.
  struct Scope final : ag::ScopeSource {
    FakeHost& h;
    explicit Scope(FakeHost& host) : h(host) {}
    RecordMap records() override { return h.records_; }
    ag::AgentResult<std::vector<std::string>> excluded_folders() override {
      if (h.fail_excluded) return ag::agent_err(K::ReadFailed);
      return h.exclusions.folders;
    }
  };
  // A new object is made for each step, but all of them point at the host's own fakes, so the
  // scripted replies and the recorded requests carry over from one step to the next.
  struct Ports final : hc::StepPorts {
    FakeHost& h;
    explicit Ports(FakeHost& host) : h(host) {}
    ag::AgentEngine& engine() override { return h.engine; }
    ag::NoteReader& reader() override { return h.reader; }
    ag::ExclusionSource& exclusions() override { return h.exclusions; }
    ag::CalendarReader* calendar() override { return &h.calendar; }
    ag::MemoryStore* memory() override { return &h.memory; }
    ag::AttachmentScopeSource* files() override { return &h.files; }
  };

  ag::AgentResult<void> require_unlocked() override {
    if (!unlocked) return ag::agent_err(K::SlotNotUnlocked);
    return {};
  }
  ag::AgentResult<void> require_ai_enabled() override {
    if (!ai) return ag::agent_err(K::AiDisabled);
    return {};
  }
  void refresh_backend() override { ++refreshes; }
  ag::ScopeSource& scope() override { return scope_; }
  // The read is counted before the readable check, so a failed read counts too. The excluded
  // folders come from the same fake that the step's ports hand out.
  std::optional<protocol::prefs::PrefsView> prefs() override {
    ++prefs_reads;
    if (!prefs_readable) return std::nullopt;
    protocol::prefs::PrefsView v;
    v.ai_enabled = ai;
    v.ai_provider = provider;
    v.ai_excluded_folders = exclusions.folders;
    return v;
  }
  RecordMap records() override { return records_; }
  // Each flag handed to a step is kept, so back() is the flag of the latest step and an empty list
  // proves that no step got as far as asking for its ports.
  std::unique_ptr<hc::StepPorts> step_ports(const ag::CancelFlag& cancel) override {
    step_flags.push_back(cancel);
    return std::make_unique<Ports>(*this);
  }

  // Fills both sides a run needs under one id: the record, which places the note in a folder, and
  // the body, which the reader returns.
  void note(const std::string& id, std::optional<std::string> folder, std::string body) {
    records_[id] = record(id + " title", std::move(folder));
    reader.bodies[id] = std::move(body);
  }

  bool unlocked = true;
  bool ai = true;
  bool prefs_readable = true;
  // Affects only the scope source. The exclusion source given to a running step does not look at
  // it.
  bool fail_excluded = false;
  std::optional<std::string> provider = std::string("local");
  int refreshes = 0;
  int prefs_reads = 0;
  std::vector<ag::CancelFlag> step_flags;
  RecordMap records_;
  ScriptedEngine engine;
  FakeReader reader;
  FakeExclusions exclusions;
  FakeCalendar calendar;
  FakeMemory memory;
  FakeFiles files;
  // Refers back to the host that contains it. A copied or moved host would carry a scope that
  // still reads the old object, so Rig builds its host in place.
  Scope scope_{*this};
};

// The channels of one command as one ordered list of what the window received.
struct Window {
  // Both channels append here, which lets a test check the order between them as well as the
  // content of each.
  std::vector<std::string> got;  // "open <json>" and "progress <json>"
  // The callback captures this, so the window has to outlive the command it is given to.
  hc::Send open() {
    return [this](std::string_view j) { got.push_back("open " + std::string(j)); };
  }
  hc::Send progress() {
    return [this](std::string_view j) { got.push_back("progress " + std::string(j)); };
  }
};

// Everything one command needs, wired together. Tests that walk through a table build a new one
// for each case, so no run, session or scripted reply leaks into the next case.
struct Rig {
  FakeHost host;
  ag::AgentRunState runs;
  hc::AgentSessionState sessions;
  Window window;
  std::vector<std::string> wiped_tasks;  // each leaving session's task, read after its wipe

  // The observer runs once a leaving session has been wiped, so its checks on edits, transcript
  // and summary apply in each test that uses this rig. The length of wiped_tasks tells how many
  // sessions left, and an empty entry shows that the task text was gone.
  Rig() {
    sessions.set_wipe_observer([this](const ag::sessions::Session& s) {
      wiped_tasks.emplace_back(s.task.view());
      for (const auto& e : s.proposal.edits) EXPECT_TRUE(e.anchor.empty() && e.replacement.empty());
      EXPECT_TRUE(s.transcript.empty());
      EXPECT_TRUE(s.proposal.summary.empty());
    });
  }
  hc::StartArgs args(ag::ScopeGrant grant, std::string task = "Tidy the plans.") {
    hc::StartArgs a;
    a.task = kelo::SecretString(task);
    a.grant = std::move(grant);
    return a;
  }
  ag::AgentResult<ag::AgentStepResult> start(hc::StartArgs a) {
    return hc::agent_start(std::move(a), runs, sessions, host, window.open(), window.progress());
  }
  ag::AgentResult<ag::AgentStepResult> start(ag::ScopeGrant grant) { return start(args(std::move(grant))); }
  // Takes no open channel: the window already knows the run id from the start, so an approval
  // reports progress only.
  ag::AgentResult<ag::AgentStepResult> approve(const std::string& run, ag::ScopeGrant grant) {
    return hc::agent_approve_scope(run, grant, runs, sessions, host, window.progress());
  }
  // Searches the serialized requests, so the text must hold no character that JSON escapes, such
  // as a quote or a newline. With no requests at all it returns true, so a caller must also check
  // that a step really ran.
  bool all_requests_lack(std::string_view text) const {
    for (const auto& r : host.engine.requests)
      if (r.dump().find(text) != std::string::npos) return false;
    return true;
  }
};

ag::ScopeGrant notes(std::vector<std::string> ids) { return ag::scope_grant::Notes{std::move(ids)}; }
ag::ScopeGrant folder(std::string f) { return ag::scope_grant::Folder{std::move(f)}; }

// Folds success and each error into one string, so a table of cases can name the expected outcome
// and a failed check prints the actual one.
std::string kind_of(const ag::AgentResult<ag::AgentStepResult>& r) {
  return r ? "ok" : std::string(r.error().name());
}

// ---- a run from start to finish ------------------------------------------------------------------------

TEST(AgentRunCommands, StartAwaitScopeApproveAndFinishWithBothStepsProposals) {
  Rig rig;
  rig.host.note("a", "Plans", "ship it\n");
  rig.host.note("b", "Archive", "old plan\n");
  // One reply proposes an edit and then asks for a folder. The step has to record the edit before
  // the request ends it, otherwise the proposal checked below would be empty.
  rig.host.engine.reply(edit("a", "ship it", "sail it") + "\n" + ask_folder("Archive"));
  // The second step takes two replies: b is read first, then edited in the same reply that
  // finishes the run.
  rig.host.engine.reply(act({{"action", "read_note"}, {"note_id", "b"}}));
  rig.host.engine.reply(edit("b", "old plan", "older plan") + "\n" + finish("Both plans renamed."));

  const auto first = rig.start(notes({"a"}));
  ASSERT_TRUE(first) << first.error().name();
  EXPECT_EQ(ag::to_json_value(first->end),
            json::parse(R"({"kind":"awaitingScope","request":{"kind":"folder","folder":"Archive"},"reason":"the older plans"})"));
  ASSERT_EQ(first->proposal.edits.size(), 1u);
  const std::string run = first->view.run_id;
  EXPECT_EQ(rig.host.step_flags.back(), *rig.runs.cancel_flag(run)) << "the model watches the run's own flag";

  const auto second = rig.approve(run, folder("Archive"));
  ASSERT_TRUE(second) << second.error().name();
  EXPECT_EQ(ag::to_json_value(second->end), json::parse(R"({"kind":"finished"})"));
  // The result of the second step holds the edits of both steps in the order they were proposed: a
  // from before the approval, b from after it. The summary comes from the finish action.
  EXPECT_EQ(ag::to_json_value(second->proposal),
            json::parse(R"({"edits":[{"noteId":"a","kind":"replace","anchor":"ship it","replacement":"sail it"},)"
                        R"({"noteId":"b","kind":"replace","anchor":"old plan","replacement":"older plan"}],)"
                        R"("newNotes":[],"settings":[],"summary":"Both plans renamed."})"));
  EXPECT_EQ(ag::to_json_value(second->view),
            json({{"runId", run}, {"scopeTotal", 2}, {"userGrants", 1}, {"modelGrants", 1}, {"cancelled", false}}))
      << "an approval answers the model's request";
  // The count starts again with each step. The run used three replies in all, one before the
  // approval and two after it, and only the last two are counted here.
  EXPECT_EQ(second->iterations, 2u);
  EXPECT_EQ(second->notes_read, 1u);
  // One refresh for the start and one for the approval.
  EXPECT_EQ(rig.host.refreshes, 2);

  // The session kept both steps' proposals for the apply check.
  const auto kept = rig.sessions.retain_proposed_edits(run, second->proposal.edits);
  EXPECT_EQ(kept.kept.size(), 2u);
  EXPECT_TRUE(kept.refused.empty());
  // The callback gets a null session when the run has none, so this checks both that the session
  // was put back and that its stepping mark was cleared.
  EXPECT_TRUE(rig.sessions.with_session(run, [](ag::sessions::Session* s) { return s && !s->stepping; }));
}

TEST(AgentRunCommands, OnOpenGetsOneViewBeforeAnyProgress) {
  Rig rig;
  rig.host.note("a", "Plans", "ship it\n");
  rig.host.note("b", "Plans", "and more\n");
  // With two notes in scope neither counts as read at the start, so the read counted later comes
  // from this action.
  rig.host.engine.reply(act({{"action", "read_note"}, {"note_id", "a"}}));
  rig.host.engine.reply(finish("Read it."));
  const auto r = rig.start(folder("Plans"));
  ASSERT_TRUE(r);
  const std::string view = ag::to_json_value(r->view).dump();
  // One open message plus one progress message for each of the two model replies.
  ASSERT_EQ(rig.window.got.size(), 3u);
  // A folder grant counts as one grant however many notes it brings: here one grant and a total of
  // two notes.
  EXPECT_EQ(rig.window.got[0],
            "open " + json({{"runId", r->view.run_id}, {"scopeTotal", 2}, {"userGrants", 1}, {"modelGrants", 0},
                            {"cancelled", false}})
                          .dump());
  // The read asked for in the first reply is not in the first progress message. It shows up in the
  // second one, where notesRead goes from 0 to 1.
  EXPECT_EQ(rig.window.got[1], R"(progress {"iterations":1,"notesRead":0,"charsOffDevice":null})");
  EXPECT_EQ(rig.window.got[2], R"(progress {"iterations":2,"notesRead":1,"charsOffDevice":null})");
}

TEST(AgentRunCommands, StepTakesAndPutsBackItsSession) {
  Rig rig;
  rig.host.note("a", "Plans", "ship it\n");
  // No session: refused before anything is read or logged.
  {
    const log_capture::LogCapture logs;
    // Calls the step directly with an id that neither the run table nor the sessions know, so the
    // refusal comes from the step and not from a check in start or approve.
    const auto r = hc::step({"never-opened", rig.runs, rig.sessions, rig.host, nullptr, {}, 0});
    EXPECT_EQ(kind_of(r), "NoSuchRun");
    EXPECT_EQ(logs.count("run_"), 0u);
    EXPECT_EQ(logs.count("step_failed"), 0u);
    EXPECT_TRUE(rig.host.step_flags.empty());
  }
  // A failing model keeps the transcript the loop built and the earlier proposal; the next step goes on.
  rig.host.engine.reply(edit("a", "ship it", "sail it") + "\n" + ask_folder("Archive"));
  const auto first = rig.start(notes({"a"}));
  ASSERT_TRUE(first);
  const std::string run = first->view.run_id;
  // Queued after the start has used its reply, so the failure meets the first model call of the
  // approval.
  rig.host.engine.fail(K::ProviderFailed);
  {
    const log_capture::LogCapture logs;
    EXPECT_EQ(kind_of(rig.approve(run, folder("Plans"))), "ProviderFailed");
    EXPECT_EQ(logs.count(R"(event="run_failed")"), 1u);
    EXPECT_EQ(logs.count(R"(event="step_failed")"), 1u);
    // The failure passes through several layers and each reports it: run_failed, step_failed and
    // the approve command's own return event carry the same kind.
    EXPECT_EQ(logs.count(R"(error_kind="provider_failed")"), 3u) << logs.all();
  }
  rig.sessions.with_session(run, [](ag::sessions::Session* s) {
    // ASSERT inside a lambda leaves only the lambda, not the test. Here that is enough to keep a
    // null session from being dereferenced below.
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->stepping);
    EXPECT_EQ(s->proposal.edits.size(), 1u);
    // The failed call added no entry of its own, so the next step goes on from the same three.
    EXPECT_EQ(s->transcript.size(), 3u) << "the opening, the first reply and the answer to its edit";
  });
  rig.host.engine.reply(finish("Only the first."));
  const auto third = rig.approve(run, folder("Plans"));
  ASSERT_TRUE(third);
  // The only edit was proposed in the first step, two commands earlier. Finding it here shows that
  // the failed step did not drop it.
  EXPECT_EQ(third->proposal.edits.size(), 1u);
  EXPECT_EQ(third->proposal.summary, "Only the first.");
}

TEST(AgentRunCommands, ASecondApproveWhileAStepRunsIsRefused) {
  Rig rig;
  rig.host.note("a", "Plans", "ship it\n");
  rig.host.engine.reply(ask_folder("Archive"));
  const auto first = rig.start(notes({"a"}));
  ASSERT_TRUE(first);
  const std::string run = first->view.run_id;
  // Stays empty if the hook never fires, so the test can tell a refusal from a nested call that
  // was never made.
  std::optional<ag::AgentResult<ag::AgentStepResult>> inner;
  rig.host.engine.before_reply = [&](std::size_t call) {
    // Calls are counted from 1 over the whole run. The start used call 1, so call 2 is the first
    // one inside the outer approval, at a moment when that step holds the session.
    if (call == 2) inner = rig.approve(run, folder("Archive"));
  };
  // One reply is enough for both approvals, because the nested one is refused before it reaches
  // the model.
  rig.host.engine.reply(finish("Done."));
  const auto outer = rig.approve(run, folder("Archive"));
  ASSERT_TRUE(inner);
  EXPECT_EQ(kind_of(*inner), "StepAlreadyRunning");
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->proposal.summary, "Done.");
  // Scope is widened before the step is claimed. The nested approval has counted its grant by the
  // time it is refused, and the outer one makes the second.
  EXPECT_EQ(outer->view.model_grants, 2u) << "the refused step's widening stays";
}

// ---- cancel and the lock ---------------------------------------------------------------------------------

TEST(AgentRunCommands, ACancelledStepEndsTheRunAndWipesItsSession) {
  struct Case {
    const char* name;
    // Decides where the cancel is noticed. If the model still answers, the loop sees the flag and
    // the step succeeds with a cancelled end; if the model reports it, the command returns the
    // error. The cleanup must be the same on both paths.
    bool model_sees_cancel;  // the real adapter answers Cancelled once the flag is up
    const char* result;
  };
  for (const Case& c : {Case{"cancel seen between replies", false, "ok"}, Case{"cancel seen by the model", true, "Cancelled"}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.host.note("a", "Plans", "ship it\n");
    rig.host.note("b", "Plans", "more\n");
    std::string run;
    // Captures run by reference. It is still empty when the hook is set, and the open message
    // fills it before the first model call, which is what lets the cancel find the run.
    rig.host.engine.before_reply = [&](std::size_t) { EXPECT_TRUE(hc::agent_cancel(rig.runs, run)); };
    if (c.model_sees_cancel) rig.host.engine.fail(K::Cancelled);
    else rig.host.engine.reply(edit("a", "ship it", "sail it"));
    // The run id is minted inside the start: read it from the open message.
    auto a = rig.args(folder("Plans"), "secret task");
    // Goes round the rig's start because this test needs its own open callback. The progress
    // channel is left empty.
    const auto r = hc::agent_start(
        std::move(a), rig.runs, rig.sessions, rig.host,
        [&](std::string_view j) { run = json::parse(j)["runId"]; }, {});
    EXPECT_EQ(kind_of(r), c.result);
    if (r) {
      EXPECT_EQ(ag::to_json_value(r->end), json::parse(R"({"kind":"cancelled"})"));
    }
    // An ended run leaves the table altogether instead of staying there marked as cancelled, so
    // later calls get NoSuchRun.
    EXPECT_EQ(rig.runs.view(run).error().which, K::NoSuchRun);
    EXPECT_EQ(rig.sessions.size(), 0u);
    EXPECT_EQ(rig.wiped_tasks, std::vector<std::string>{""}) << "removed once, its task zeroed";
    EXPECT_FALSE(hc::agent_cancel(rig.runs, run)) << "the run has ended";
    EXPECT_EQ(kind_of(rig.approve(run, folder("Plans"))), "NoSuchRun");
  }
}

TEST(AgentRunCommands, TheLockDuringAStepCancelsItAndWipesTheSession) {
  Rig rig;
  rig.host.note("a", "Plans", "ship it\n");
  rig.host.note("b", "Plans", "more\n");
  ag::CancelFlag seen;
  rig.host.engine.before_reply = [&](std::size_t) {
    // Taken before the table is cleared, since the run can no longer be looked up afterwards. The
    // handle still works, and that is how the running step learns of the lock.
    seen = rig.host.step_flags.back();
    // What the lock's teardown does: the run table first, then the sessions.
    rig.runs.clear();
    // The step is still under way at this point and will try to hand its session back when it
    // returns.
    rig.sessions.clear();
    EXPECT_TRUE(seen->load()) << "the model's check is true from here";
  };
  rig.host.engine.fail(K::Cancelled);
  const log_capture::LogCapture logs;
  const auto r = rig.start(rig.args(folder("Plans"), "secret task"));
  EXPECT_EQ(kind_of(r), "Cancelled");
  // The returning step must not put its session back into a state that was cleared meanwhile, or
  // the task text would outlive the lock.
  EXPECT_EQ(rig.sessions.size(), 0u);
  EXPECT_TRUE(rig.runs.live_ids().empty());
  // Exactly one entry, so the session was wiped once even though both the lock and the end of the
  // step deal with it.
  EXPECT_EQ(rig.wiped_tasks, std::vector<std::string>{""});
  EXPECT_EQ(logs.count(R"(event="agent_start_returned")"), 1u);
  EXPECT_EQ(logs.count(R"(error_kind="cancelled")"), 3u) << logs.all();
}

TEST(AgentRunCommands, CancelAnswersWhetherARunWasLive) {
  Rig rig;
  EXPECT_FALSE(hc::agent_cancel(rig.runs, "0190aaaa-0000-7000-8000-000000000000"));
  // Registers a run in the table without any session. Cancel needs only the table.
  rig.runs.start("r1", {"a"});
  EXPECT_TRUE(hc::agent_cancel(rig.runs, "r1"));
  EXPECT_TRUE(hc::agent_cancel(rig.runs, "r1")) << "still in the table";
  EXPECT_TRUE(rig.runs.view("r1")->cancelled);
  rig.runs.clear();
  EXPECT_FALSE(hc::agent_cancel(rig.runs, "r1"));
}

// ---- the seeded history ----------------------------------------------------------------------------------

TEST(AgentRunCommands, SeededHistoryIsDroppedForGoodOnceTheProviderChanges) {
  Rig rig;
  rig.host.note("a", "Plans", "ship it\n");
  auto a = rig.args(notes({"a"}));
  // The turn is an ordinary phrase with nothing for JSON to escape, so it can be searched for in
  // the serialized requests.
  a.history.push_back({ag::HistoryRole::User, kelo::SecretString("what did I plan last week")});
  rig.host.engine.reply(ask_folder("Archive"));
  const auto first = rig.start(std::move(a));
  ASSERT_TRUE(first);
  const std::string run = first->view.run_id;
  // The negated check makes sure the text really was sent once. Without it the later checks for
  // its absence would prove nothing.
  ASSERT_FALSE(rig.all_requests_lack("what did I plan last week")) << "seeded into the first step";

  // Forgets the first step's requests, which do contain the text, so that the checks below look
  // only at what is sent from here on.
  rig.host.engine.requests.clear();
  rig.host.provider = "openai";
  rig.host.engine.reply(ask_folder("Archive"));
  // The start has read the preferences already, so the test compares against this number instead
  // of a fixed total.
  const int reads = rig.host.prefs_reads;
  ASSERT_TRUE(rig.approve(run, folder("Plans")));
  EXPECT_EQ(rig.host.prefs_reads, reads + 1);
  EXPECT_TRUE(rig.all_requests_lack("what did I plan last week"));
  rig.sessions.with_session(run, [](ag::sessions::Session* s) {
    ASSERT_TRUE(s);
    // The history is removed from the session itself, not just left out of one request. That is
    // why a later return to the first provider cannot bring it back.
    EXPECT_TRUE(s->history.empty());
    EXPECT_FALSE(s->seed_controls);
  });

  // Switching back brings nothing back, and no preference is read for it any more.
  rig.host.provider = "local";
  rig.host.engine.reply(finish("Done."));
  ASSERT_TRUE(rig.approve(run, folder("Plans")));
  // Unchanged since the approval before: with no seed controls left, the step has no reason to
  // read the preferences again.
  EXPECT_EQ(rig.host.prefs_reads, reads + 1);
  EXPECT_TRUE(rig.all_requests_lack("what did I plan last week"));
}

TEST(AgentRunCommands, SeedControlsOnlyWithASeededHistory) {
  struct Case {
    const char* name;
    std::vector<std::string> turns;
    bool controls;
  };
  // Blank turns must count as no history. A session holding only whitespace turns would otherwise
  // carry seed controls with nothing behind them.
  for (const Case& c : {Case{"no history", {}, false}, Case{"blank turns only", {"  ", "\n"}, false},
                        Case{"one turn", {"earlier"}, true}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.host.note("a", "Plans", "ship it\n");
    auto a = rig.args(notes({"a"}));
    for (const auto& t : c.turns) a.history.push_back({ag::HistoryRole::User, kelo::SecretString(t)});
    rig.host.engine.reply(ask_folder("Archive"));
    const auto r = rig.start(std::move(a));
    ASSERT_TRUE(r);
    rig.sessions.with_session(r->view.run_id, [&](ag::sessions::Session* s) {
      ASSERT_TRUE(s);
      EXPECT_EQ(s->seed_controls.has_value(), c.controls);
    });
  }
}

// ---- refusals ----------------------------------------------------------------------------------------------

TEST(AgentRunCommands, StartRefusalsRegisterNothing) {
  struct Case {
    const char* name;
    // Changes the host after the note is added and before the start, so each case differs from a
    // working start in one respect only.
    std::function<void(FakeHost&)> set;
    ag::ScopeGrant grant;
    const char* error;
  };
  // A folder made only of slashes and an empty id list are refused as the root is. A grant that
  // names something but brings no note is EmptyGrant instead.
  const std::vector<Case> cases = {
      {"locked", [](FakeHost& h) { h.unlocked = false; }, notes({"a"}), "SlotNotUnlocked"},
      {"assistant off", [](FakeHost& h) { h.ai = false; }, notes({"a"}), "AiDisabled"},
      {"root folder", [](FakeHost&) {}, folder("/"), "RootGrant"},
      {"slashes only", [](FakeHost&) {}, folder("//"), "RootGrant"},
      {"empty id list", [](FakeHost&) {}, notes({}), "RootGrant"},
      {"folder inside an excluded one", [](FakeHost& h) { h.exclusions.folders = {"Plans"}; }, folder("Plans/Old"),
       "EmptyGrant"},
      {"only unknown ids", [](FakeHost&) {}, notes({"nope"}), "EmptyGrant"},
      {"exclusions unreadable", [](FakeHost& h) { h.fail_excluded = true; }, notes({"a"}), "ReadFailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The note lies in a subfolder so that excluding Plans has to cover Plans/Old as well. The
    // folder case then finds one note and loses it to the exclusion.
    rig.host.note("a", "Plans/Old", "ship it\n");
    c.set(rig.host);
    const log_capture::LogCapture logs;
    EXPECT_EQ(kind_of(rig.start(c.grant)), c.error);
    EXPECT_TRUE(rig.runs.live_ids().empty());
    EXPECT_EQ(rig.sessions.size(), 0u);
    // The window must not hear of a run that was never registered.
    EXPECT_TRUE(rig.window.got.empty());
    EXPECT_TRUE(rig.host.engine.requests.empty());
    EXPECT_EQ(logs.count("agent_start_returned"), 0u) << "nothing before the step is logged";
  }
}

TEST(AgentRunCommands, UnreadablePreferencesLeaveTheRunWithoutASession) {
  Rig rig;
  rig.host.note("a", "Plans", "ship it\n");
  rig.host.prefs_readable = false;
  EXPECT_EQ(kind_of(rig.start(notes({"a"}))), "ReadFailed");
  // The run is registered before the preferences are read, and the session is opened only after
  // that. A failure between the two leaves one live run and no session.
  EXPECT_EQ(rig.runs.live_ids().size(), 1u);
  EXPECT_EQ(rig.sessions.size(), 0u);
}

TEST(AgentRunCommands, ApproveRefusalsLeaveTheScopeAsItWas) {
  Rig rig;
  rig.host.note("a", "Plans", "ship it\n");
  rig.host.note("b", "Secret/Deep", "hidden\n");
  rig.host.engine.reply(ask_folder("Archive"));
  const auto first = rig.start(notes({"a"}));
  ASSERT_TRUE(first);
  const std::string run = first->view.run_id;
  struct Case {
    const char* name;
    std::string run;
    ag::ScopeGrant grant;
    const char* error;
  };
  // Each of these is refused before the scope is touched, so no model reply is scripted for them.
  const std::vector<Case> cases = {
      {"root folder", run, folder("/"), "RootGrant"},
      {"empty id list", run, notes({}), "RootGrant"},
      {"unknown run", "0190aaaa-0000-7000-8000-000000000000", folder("Plans"), "NoSuchRun"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const log_capture::LogCapture logs;
    const auto r = rig.approve(c.run, c.grant);
    EXPECT_EQ(kind_of(r), c.error);
    // Looks at the real run in each case, the unknown id included, and expects the figures it had
    // after the start.
    EXPECT_EQ(ag::to_json_value(*rig.runs.view(run)),
              json({{"runId", run}, {"scopeTotal", 1}, {"userGrants", 1}, {"modelGrants", 0}, {"cancelled", false}}));
    // Unlike a start, an approval logs its return even when it is refused before any step.
    EXPECT_EQ(logs.count(R"(event="agent_approve_returned")"), 1u);
    EXPECT_EQ(logs.count("ok=false"), 1u);
    if (!r) {
      // kind() is the spelling used in the log, as in provider_failed, while name() gives
      // ProviderFailed as the tests compare it.
      EXPECT_EQ(logs.count("error_kind=\"" + std::string(r.error().kind()) + "\""), 1u) << logs.all();
    }
  }
  // A folder inside an excluded one brings nothing, still counts and still resumes.
  rig.host.exclusions.folders = {"Secret"};
  rig.host.engine.reply(finish("Nothing more."));
  const auto r = rig.approve(run, folder("Secret/Deep"));
  ASSERT_TRUE(r);
  // Note b is found but excluded, so the total stays at 1 while the grant count goes to 1 and the
  // excluded count to 1.
  EXPECT_EQ(r->view.scope_total, 1u);
  EXPECT_EQ(r->view.model_grants, 1u);
  EXPECT_EQ(r->excluded_count, 1u);
  // A cancelled run adds nothing.
  rig.runs.start("r2", {"a"});
  hc::agent_cancel(rig.runs, "r2");
  // This run has no session, and a step would answer NoSuchRun. Getting Cancelled shows that the
  // run's state is checked before the step begins.
  EXPECT_EQ(kind_of(rig.approve("r2", folder("Plans"))), "Cancelled");
  EXPECT_EQ(rig.runs.view("r2")->model_grants, 0u);
}

// ---- the log events ----------------------------------------------------------------------------------------

TEST(AgentRunCommands, StartReturnedIsLoggedWithItsOutcome) {
  struct Case {
    const char* name;
    bool fails;
    const char* ok;
    const char* error_kind;
  };
  for (const Case& c : {Case{"finished", false, "ok=true", R"(error_kind="none")"},
                        Case{"provider failed", true, "ok=false", R"(error_kind="provider_failed")"}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.host.note("a", "Plans", "ship it\n");
    if (c.fails) rig.host.engine.fail(K::ProviderFailed);
    else rig.host.engine.reply(finish("Done."));
    const log_capture::LogCapture logs;
    (void)rig.start(notes({"a"}));
    EXPECT_EQ(logs.count(R"(event="agent_start_returned")"), 1u) << logs.all();
    // The colon and space end the target name, so lines from longer targets below this one do not
    // match.
    EXPECT_EQ(logs.count("kelo::agent: "), 1u) << logs.all();
    EXPECT_EQ(logs.count(c.ok), 1u);
    // Both counts are 1: the return event is the only line that carries a duration.
    EXPECT_EQ(logs.count(std::string(R"(event="agent_start_returned")")), logs.count("elapsed_ms="));
    // At least one, because a provider failure is reported by the inner events too.
    EXPECT_GE(logs.count(c.error_kind), 1u);
    EXPECT_EQ(logs.count(c.fails ? R"(event="run_failed")" : R"(event="run_stopped")"), 1u);
    if (!c.fails) {
      // The only note in scope counts as read although the script never asks for it. The summary
      // appears only by its length: "Done." has 5 characters.
      EXPECT_EQ(logs.count(R"(end="finished" iterations=1 notes_read=1 edits=0 new_notes=0 settings=0 summary_chars=5)"), 1u)
          << logs.all();
    }
    EXPECT_EQ(logs.count("ship it"), 0u) << "no note text reaches the log";
  }
}

// ---- preview and last run ----------------------------------------------------------------------------------

TEST(AgentRunCommands, PreviewCountsWhatAGrantWouldBring) {
  Rig rig;
  rig.host.note("a", "Plans", "x");
  rig.host.note("b", "Plans", "y");
  rig.host.note("c", "Secret", "z");
  rig.host.exclusions.folders = {"Secret"};
  // The run already holds note a, so a preview with this run must not count that note twice in the
  // new total.
  rig.runs.start("r1", {"a"});
  struct Case {
    const char* name;
    std::optional<std::string_view> run;
    ag::ScopeGrant grant;
    std::string want;
  };
  // For r1 and the folder Plans, the grant covers a and b, so noteCount is 2. Note a is in scope
  // already, so newTotal is 1 + 1 = 2 and not 3. Without a run the total is just what the grant
  // brings.
  const std::vector<Case> cases = {
      {"no run", std::nullopt, ag::scope_grant::Vault{},
       R"({"noteCount":2,"excludedCount":1,"unknownCount":0,"newTotal":2})"},
      {"with the run", "r1", folder("Plans"), R"({"noteCount":2,"excludedCount":0,"unknownCount":0,"newTotal":2})"},
      {"already in scope", "r1", notes({"a"}), R"({"noteCount":1,"excludedCount":0,"unknownCount":0,"newTotal":1})"},
      {"one unknown id", std::nullopt, notes({"b", "zz"}),
       R"({"noteCount":1,"excludedCount":0,"unknownCount":1,"newTotal":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = hc::agent_preview_grant(c.run, c.grant, rig.runs, rig.host);
    ASSERT_TRUE(p) << p.error().name();
    EXPECT_EQ(ag::to_json_value(*p).dump(), c.want);
  }
  EXPECT_EQ(hc::agent_preview_grant(std::nullopt, folder("/"), rig.runs, rig.host).error().which, K::RootGrant);
  EXPECT_EQ(hc::agent_preview_grant("r9", folder("Plans"), rig.runs, rig.host).error().which, K::NoSuchRun);
  rig.host.unlocked = false;
  // A locked vault has to refuse the preview before any preference is read, so the counter must
  // not move.
  const int reads = rig.host.prefs_reads;
  EXPECT_EQ(hc::agent_preview_grant(std::nullopt, folder("Plans"), rig.runs, rig.host).error().which,
            K::SlotNotUnlocked);
  EXPECT_EQ(rig.host.prefs_reads, reads);
}

TEST(AgentRunCommands, LastRunNeedsAnUnlockedVault) {
  Rig rig;
  // Before anything is applied the answer is a JSON null, not an error. The window can thus tell
  // an empty slot from a locked vault.
  EXPECT_EQ(*hc::agent_last_run(rig.runs, rig.host), json(nullptr));
  ag::AppliedRun applied;
  applied.run_id = "r1";
  applied.restore_points = {{"a", "s1"}};
  applied.notes_created = 1;
  rig.runs.record_applied(std::move(applied));
  EXPECT_EQ(hc::agent_last_run(rig.runs, rig.host)->dump(),
            R"({"runId":"r1","restorePoints":[["a","s1"]],"notesCreated":1,"settings":[]})");
  // The record stays in the slot, but its contents must not be given out while the vault is
  // locked.
  rig.host.unlocked = false;
  const auto locked = hc::agent_last_run(rig.runs, rig.host);
  ASSERT_FALSE(locked);
  EXPECT_EQ(ag::to_json_value(locked.error()).dump(), R"({"kind":"SlotNotUnlocked"})");
}

}  // namespace

}  // namespace agent_run_commands_test
