// One agent step end to end over a scripted model: every input the model
// receives is compared with a committed transcript, so a refusal never
// drifts into a leak or an instruction. Set KELO_AGENT_GOLDENS_REGENERATE=1
// to rewrite the files after a deliberate change of a text, and read the
// diff.
//
// Beside the transcripts: the stops of a step (the reply cap, the barren
// streak, a cancel, errors), the history dropped when exclusions change, and
// the real engine adapter over the loopback model server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent_loop_fakes.hpp"
#include "kelo_core/plugins/agent/agent_adapter.hpp"
#include "kelo_core/testing/fake_model_server.hpp"
#include "kelo_core/testing/unready_engine.hpp"
#include "log_capture.hpp"
#include "testkit/temp_dir.hpp"

namespace agent_loop_test {

namespace {

using namespace agent_loop_fakes;
using json = nlohmann::ordered_json;

// One folder for both reading and rewriting: it is a sibling of the test data directory, reached
// through "..", so a regenerating run writes straight into the committed files.
const std::filesystem::path kGoldens = std::filesystem::path(KELO_TEST_DATA_DIR) / ".." / "agent_goldens";

// Compact dump, so an action takes one line and tests can join several with "\n" into one reply.
// The ordered json keeps the keys as written, which keeps the reply text, and the transcript that
// quotes it, the same from run to run.
std::string act(const json& j) { return j.dump(); }

// Each request as the messages it shares with the one before ("kept") and the rest ("new"), so a file
// stays linear in the number of turns while still pinning every input.
json requests_json(const std::vector<json>& requests) {
  // If the first request is [S, U] and the second [S, U, A, R], the entries are kept 0 with two
  // new messages, then kept 2 with two new ones. When an earlier message changes, kept stops just
  // before it and everything after it is written out again, so a rewritten prefix shows up in the
  // golden.
  json out = json::array();
  const json* prev = nullptr;
  for (const auto& r : requests) {
    std::size_t kept = 0;
    if (prev)
      while (kept < prev->size() && kept < r.size() && (*prev)[kept] == r[kept]) ++kept;
    json fresh = json::array();
    for (std::size_t i = kept; i < r.size(); ++i) fresh.push_back(r[i]);
    out.push_back({{"kept", kept}, {"new", std::move(fresh)}});
    // Points into `requests`, not at a copy. That holds because the loop takes its elements by
    // reference and the vector does not change meanwhile.
    prev = &r;
  }
  return out;
}

// A failed step is reduced to its error name, with no counters beside it. On success
// charsOffDevice stays null when the outcome holds no count, so "nothing was counted" and "zero
// characters" remain different in a golden.
json outcome_json(const ag::AgentResult<ag::LoopOutcome>& o) {
  if (!o) return {{"error", std::string(o.error().name())}};
  return {{"end", ag::to_json_value(o->end)},
          {"proposal", ag::to_json_value(o->proposal)},
          {"iterations", o->iterations},
          {"notesRead", o->notes_read},
          {"memoriesWritten", o->memories_written},
          {"charsOffDevice", o->chars_off_device ? json(*o->chars_off_device) : json(nullptr)}};
}

// The ASSERT inside returns from this helper only, so the calling test carries on after a missing
// golden. Tests therefore put their own ASSERT on the outcome before they dereference it.
void check_golden(const std::string& name, const Rig& rig, const ag::AgentResult<ag::LoopOutcome>& outcome) {
  const json got = {{"requests", requests_json(rig.engine.requests)}, {"outcome", outcome_json(outcome)}};
  const auto file = kGoldens / (name + ".json");
  // Only the exact value "1" rewrites. The null check comes first because getenv gives null for an
  // unset variable, and a std::string must not be built from that. A regenerating run returns
  // before any comparison, so it says nothing about whether the old texts still match.
  if (const char* re = std::getenv("KELO_AGENT_GOLDENS_REGENERATE"); re && std::string(re) == "1") {
    std::filesystem::create_directories(kGoldens);
    std::ofstream(file) << got.dump(1) << "\n";
    return;
  }
  std::ifstream in(file);
  ASSERT_TRUE(in) << "no golden " << file << " (regenerate with KELO_AGENT_GOLDENS_REGENERATE=1)";
  const json want = json::parse(in);
  EXPECT_EQ(got, want) << name << ": got\n" << got.dump(1);
}

// The summary matters to the loop: a finish that carries one ends the step, and later actions in
// the same reply are dropped.
std::string finish(std::string_view summary = "Done.") {
  return act({{"action", "finish"}, {"summary", summary}});
}

// ---- the transcripts ---------------------------------------------------------------------------------------

TEST(AgentLoopGolden, EmptyScopeEvenWithReadableFiles) {
  // The run's set does hold n1, but its folder "Private" falls under the exclusion "private",
  // which differs in case. The file f1 has no entry in `refs`, so no note embeds it. The golden
  // pins what the model is told when neither may widen the scope.
  Rig rig;
  rig.note("n1", "Salary", "Private", "pay slip");
  rig.exclusions.folders = {"private"};
  rig.files.files = {{"f1", "Library", "scan.pdf"}};
  rig.inputs.files = &rig.files;
  rig.inputs.grants = {ag::scope_grant::Vault{}};
  rig.start({"n1"});
  rig.engine.reply(finish("Nothing to do."));
  const auto o = rig.step();
  check_golden("empty_scope", rig, o);
}

TEST(AgentLoopGolden, OneNoteOpensWithItsWholeBody) {
  Rig rig;
  rig.note("n1", "Groceries", "Home", "---\nfolder: Home\n---\n- bread\n- milk\n");
  rig.files.files = {{"f1", "Home", "receipt.pdf"}};
  rig.files.refs["f1"] = {"n1"};
  rig.inputs.files = &rig.files;
  rig.start({"n1"});
  rig.engine.reply(act({{"action", "propose_edit"}, {"note_id", "n1"}, {"anchor", "- bread"}, {"replacement", "- rye bread"}}) +
                   "\n" + finish("Changed bread to rye bread."));
  // The script has a single reply, so the edit has to be possible from the opening alone: a second
  // model call would find the script empty and end in ProviderFailed.
  const auto o = rig.step("Make it rye bread.");
  ASSERT_TRUE(o);
  // No read_note was sent. The count and the entry in the read set come from the opening, which
  // already handed over the whole body.
  EXPECT_EQ(o->notes_read, 1u);
  EXPECT_TRUE(rig.read_set.contains("n1"));
  check_golden("one_note", rig, o);
}

TEST(AgentLoopGolden, ListingScopeWithAFileThenARead) {
  // The three notes cover the gaps a listing must cope with: a plain one, one with neither title
  // nor folder, and one with an empty body in a nested folder. The file has no name either. The
  // adapter test at the end replays this same setup against this golden, so a change here must be
  // made there too.
  Rig rig;
  rig.note("a", "Plan", "Work", "ship it");
  rig.note("b", std::nullopt, std::nullopt, "untitled text");
  rig.note("c", "Ideas", "Work/Later", "");
  rig.files.files = {{"f1", "Work", std::nullopt}};
  rig.files.refs["f1"] = {"a"};
  rig.files.texts["f1"] = "extracted words";
  rig.inputs.files = &rig.files;
  rig.start({"a", "b", "c"});
  rig.engine.reply(act({{"action", "list_scope"}}));
  // Two actions in one reply: a note with an empty body, then a file id passed through the same
  // read_note verb.
  rig.engine.reply(act({{"action", "read_note"}, {"note_id", "c"}}) + "\n" + act({{"action", "read_note"}, {"note_id", "f1"}}));
  rig.engine.reply(finish());
  check_golden("listing_scope", rig, rig.step());
}

TEST(AgentLoopGolden, ReadOfAnIdOutsideTheScope) {
  Rig rig;
  rig.note("a", "Plan", "Work", "ship it");
  rig.note("b", "Other", "Work", "secret");
  // x has a record and a body, so the refusal can only come from the scope set given to start(),
  // not from a missing note. The script then tries an edit on the same id, since writing must be
  // refused as well as reading.
  rig.note("x", "Diary", "Home", "private");
  rig.start({"a", "b"});
  rig.engine.reply(act({{"action", "read_note"}, {"note_id", "x"}}));
  rig.engine.reply(act({{"action", "propose_edit"}, {"note_id", "x"}, {"anchor", "p"}, {"replacement", "q"}}));
  rig.engine.reply(finish());
  check_golden("out_of_scope_read", rig, rig.step());
}

TEST(AgentLoopGolden, TheSameCallTwiceGetsTheRepeatNotice) {
  Rig rig;
  rig.note("a", "Plan", "Work", "ship it");
  rig.note("b", "Other", "Work", "more");
  rig.start({"a", "b"});
  rig.engine.reply(act({{"action", "search_scope"}, {"query", "ship"}}));
  // Same verb and same arguments as the reply before. The searcher has no ids, so the first call
  // gets an empty result and the second gets the notice instead.
  rig.engine.reply(act({{"action", "search_scope"}, {"query", "ship"}}));
  rig.engine.reply(finish());
  check_golden("repeat_call", rig, rig.step());
}

TEST(AgentLoopGolden, ThreeBarrenRepliesStall) {
  Rig rig;
  rig.note("a", "Plan", "Work", "ship it");
  rig.note("b", "Other", "Work", "more");
  rig.start({"a", "b"});
  // Three different ways to be barren: prose without an action, a reply flagged as truncated by
  // the second argument, and well-formed JSON with an unknown action. There is no fourth reply, so
  // a loop that went on would fail with ProviderFailed instead of stalling.
  rig.engine.reply("I think the plan is fine.");
  rig.engine.reply("{\"action\": \"finish\", \"summary\": \"cut", true);
  rig.engine.reply("{\"action\":\"dance\"}");
  const auto o = rig.step();
  ASSERT_TRUE(o);
  EXPECT_EQ(ag::to_json_value(o->end).dump(), R"J({"kind":"stalled","barrenIterations":3})J");
  check_golden("stalled", rig, o);
}

TEST(AgentLoopGolden, TheReplyCapEndsTheStepAfterTwentyFour) {
  Rig rig;
  rig.note("a", "Plan", "Work", "ship it");
  rig.note("b", "Other", "Work", "more");
  rig.start({"a", "b"});
  // Thirty replies are more than the cap, so a loop that ran too long shows up as a request count
  // and not as a spent script. The query changes each time because identical searches would count
  // as repeats, and three barren turns would stall the step long before 24.
  for (int i = 0; i < 30; ++i) rig.engine.reply(act({{"action", "search_scope"}, {"query", "q" + std::to_string(i)}}));
  const auto o = rig.step();
  ASSERT_TRUE(o);
  EXPECT_EQ(rig.engine.requests.size(), 24u) << "no 25th call";
  EXPECT_EQ(ag::to_json_value(o->end).dump(), R"J({"kind":"exhaustedIterations"})J");
  check_golden("reply_cap", rig, o);
}

TEST(AgentLoopGolden, CancelBetweenTheActionsOfAReply) {
  Rig rig;
  rig.note("a", "Plan", "Work", "ship it");
  rig.note("b", "Other", "Work", "more");
  rig.start({"a", "b"});
  // The cancel is raised from inside the read, the one point between two actions of a reply that a
  // test can reach. Two notes are in scope so that the step opens with a listing and the hook
  // first fires for the action, not for an opening body.
  rig.reader.on_read = [&](std::string_view id) {
    if (id == "a") rig.runs.cancel(rig.run_id);
  };
  rig.engine.reply(act({{"action", "read_note"}, {"note_id", "a"}}) + "\n" +
                   act({{"action", "propose_edit"}, {"note_id", "a"}, {"anchor", "ship"}, {"replacement", "sail"}}));
  const auto o = rig.step();
  ASSERT_TRUE(o);
  EXPECT_EQ(ag::to_json_value(o->end).dump(), R"J({"kind":"cancelled"})J");
  EXPECT_TRUE(o->proposal.edits.empty()) << "the action after the cancel never ran";
  EXPECT_EQ(o->notes_read, 1u) << "the read before it kept its effect";
  check_golden("cancel_mid_reply", rig, o);
}

TEST(AgentLoopGolden, AScopeRequestEndsTheStepAwaitingScope) {
  Rig rig;
  rig.note("a", "Plan", "Work", "ship it");
  rig.note("b", "Other", "Work", "more");
  rig.start({"a", "b"});
  // The finish sits behind the request on purpose: if the loop went on past request_scope, its
  // summary would appear in the proposal.
  rig.engine.reply(act({{"action", "request_scope"}, {"folder", "Work/Archive"}, {"reason", "the old plans"}}) + "\n" +
                   finish("never seen"));
  const auto o = rig.step();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->proposal.summary, "") << "the finish after the request is dropped";
  check_golden("awaiting_scope", rig, o);
}

TEST(AgentLoopGolden, FinishWithASummaryDropsTheRest) {
  Rig rig;
  rig.note("a", "Plan", "Work", "ship it");
  rig.note("b", "Other", "Work", "more");
  rig.start({"a", "b"});
  // Two actions before the first finish must take effect, and two after it must not. The second
  // finish would replace the summary and the propose_note would add a new note, so either one
  // would show in the outcome.
  rig.engine.reply(act({{"action", "append_to_note"}, {"note_id", "a"}, {"text", "- review"}}) + "\n" +
                   act({{"action", "move_note"}, {"note_id", "b"}, {"folder", "Work/Done"}}) + "\n" +
                   finish("Appended a review line and filed the other note.") + "\n" + finish("second") + "\n" +
                   act({{"action", "propose_note"}, {"title", "never"}, {"body", ""}}));
  const auto o = rig.step();
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->proposal.new_notes.empty());
  check_golden("finish_summary", rig, o);
}

TEST(AgentLoopGolden, HistoryMemoryAndSettingsThenAnExclusionChange) {
  Rig rig;
  rig.note("a", "Plan", "Work", "ship it");
  rig.note("b", "Other", "Work", "more");
  rig.start({"a", "b"});
  rig.inputs.history.push_back(ag::tool_result("earlier question"));
  // tool_result gives a user message with one part. Replacing that part with a data part makes the
  // history entry recognisable in the first request below.
  rig.inputs.history.back().content.front() = ag::Content::make_data("earlier question");
  rig.inputs.language = "de";
  // A repeated id and one named "nonsense" are in the list so that the golden pins how the prompt
  // treats both.
  rig.inputs.offered = {"editor.time-format", "nonsense", "editor.time-format"};
  rig.memory.entries.push_back({"m1", kelo::SecretString("likes tea"), false});
  rig.memory.entries.push_back({"m2", kelo::SecretString("writes in German"), true});
  rig.memory.directives = {{"Be brief.", 0}};
  rig.inputs.memory = &rig.memory;
  // The user excludes a folder while the model answers the second call, and restores it during the third.
  rig.engine.before_reply = [&](std::size_t call) {
    // The engine stores the request before it runs this hook, so `call` counts from 1 and a change
    // made here is first visible in the next request. The exclusion set during call 2 affects
    // requests[2], and lifting it during call 3 affects requests[3].
    rig.exclusions.folders = call == 2 ? std::vector<std::string>{"Work/Hidden"} : std::vector<std::string>{};
  };
  // The last argument is the off-device count. This reply reports 40 and the final one 2, while
  // the two between report none, which gives the 42 checked below.
  rig.engine.reply(act({{"action", "set_setting"}, {"intent_id", "editor.time-format"}, {"value", "24h"}}), false, 40);
  rig.engine.reply(act({{"action", "list_scope"}}));
  rig.engine.reply(act({{"action", "search_scope"}, {"query", "tea"}}));
  rig.engine.reply(finish(), false, 2);
  const auto o = rig.step();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->chars_off_device, std::optional<std::uint64_t>(42)) << "only the remote calls add up";
  ASSERT_EQ(rig.engine.requests.size(), 4u);
  EXPECT_EQ(rig.engine.requests[0].at(1).dump(), R"J({"role":"user","parts":[{"data":"earlier question"}]})J");
  EXPECT_EQ(rig.engine.requests[1].at(1), rig.engine.requests[0].at(1)) << "unchanged exclusions keep the history";
  // Slot 0 is the system message and slot 1 held the history entry. With the history gone, the
  // opening moves up into slot 1.
  EXPECT_EQ(rig.engine.requests[2].at(1).at("parts").at(0).at("text"), "Tidy my notes.") << "dropped";
  EXPECT_EQ(rig.engine.requests[3].at(1).at("parts").at(0).at("text"), "Tidy my notes.") << "and not restored";
  check_golden("history_dropped", rig, o);
}

// ---- the stops and counters beyond the transcripts ---------------------------------------------------------

TEST(AgentLoop, ErrorsEndTheStepAndKeepTheTranscript) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    ag::AgentErrorKind want;
    // The expected transcript length tells how far the step got: 0 means it failed before the
    // opening was stored, 1 that only the opening is there, 2 that the model's reply was stored as
    // well.
    std::size_t transcript;
  };
  const std::vector<Case> cases = {
      {"engine", [](Rig& r) { r.engine.fail(ag::AgentErrorKind::ProviderRejected); }, ag::AgentErrorKind::ProviderRejected, 1},
      {"exclusion snapshot",
       [](Rig& r) {
         // This case and the next both fail exclusion read number 0. Only the history entry
         // differs, so the pair covers a step that has history to guard and one that has none.
         r.inputs.history.push_back(ag::tool_result("h"));
         r.exclusions.fail_at = 0;
       },
       ag::AgentErrorKind::ReadFailed, 0},
      {"opening listing", [](Rig& r) { r.exclusions.fail_at = 0; }, ag::AgentErrorKind::ReadFailed, 0},
      {"evicted run", [](Rig& r) { r.runs.end(r.run_id); }, ag::AgentErrorKind::NoSuchRun, 0},
      {"memory store",
       [](Rig& r) {
         // The opening is already in the transcript when the directives are fetched, hence a
         // length of 1 although the model was never asked.
         r.memory.fail_directives = true;
         r.inputs.memory = &r.memory;
       },
       ag::AgentErrorKind::SlotNotUnlocked, 1},
      {"note reader in a read",
       [](Rig& r) {
         // With two notes in scope the opening is a listing, so the failing body is first met in
         // the action. The reply is kept, but no answer follows it and the finish behind it does
         // not run.
         r.reader.failing.insert("a");
         r.engine.reply(act({{"action", "read_note"}, {"note_id", "a"}}) + "\n" + finish());
       },
       ag::AgentErrorKind::ReadFailed, 2},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.note("a", "Plan", "Work", "ship it");
    rig.note("b", "Other", "Work", "more");
    rig.start({"a", "b"});
    // Has to come after start(): the evicted case ends the run, which must exist by then. A fresh
    // Rig per case keeps the call counters and scripts apart.
    c.arrange(rig);
    const auto o = rig.step();
    ASSERT_FALSE(o) << c.name;
    EXPECT_EQ(o.error().which, c.want) << c.name;
    EXPECT_EQ(rig.transcript.size(), c.transcript) << c.name;
  }
}

TEST(AgentLoop, AProductiveTurnResetsTheBarrenStreak) {
  Rig rig;
  rig.note("a", "Plan", "Work", "ship it");
  rig.note("b", "Other", "Work", "more");
  rig.start({"a", "b"});
  // The streak goes 1, 2, then 0 at the listing, then 1, 2 at the repeated listing and 3 at the
  // last reply, so the step stalls at iteration 6. Without the reset it would reach 3 at iteration
  // 4.
  rig.engine.reply("nothing");
  rig.engine.reply("nothing");
  rig.engine.reply(act({{"action", "list_scope"}}));
  rig.engine.reply("nothing");
  rig.engine.reply(act({{"action", "list_scope"}}));  // a repeat: barren
  rig.engine.reply("nothing");
  const auto o = rig.step();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->iterations, 6u);
  EXPECT_EQ(ag::to_json_value(o->end).dump(), R"J({"kind":"stalled","barrenIterations":3})J");
  ASSERT_EQ(rig.progress.size(), 6u);
  EXPECT_EQ(rig.progress.back().iteration, 6u);
  EXPECT_FALSE(rig.progress.back().chars_off_device);
}

TEST(AgentLoop, ALaterStepHasNoOpeningAndRemembersWhatWasRead) {
  Rig rig;
  rig.note("a", "Plan", "Work", "ship it");
  rig.note("b", "Other", "Work", "more");
  rig.start({"a", "b"});
  rig.inputs.memory = &rig.memory;
  // All three actions run in order, and the request for templates ends the step. The run, its
  // transcript and its read set stay in the Rig, so the second step() continues from them.
  rig.engine.reply(act({{"action", "read_note"}, {"note_id", "a"}}) + "\n" + act({{"action", "remember"}, {"text", "one"}}) +
                   "\n" + act({{"action", "request_scope"}, {"all_templates", true}, {"reason", "templates"}}));
  auto first = rig.step();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->memories_written, 1u);
  EXPECT_EQ(ag::to_json_value(first->end).dump(),
            R"J({"kind":"awaitingScope","request":{"kind":"allTemplates"},"reason":"templates"})J");
  const std::size_t before = rig.transcript.size();
  rig.engine.reply(act({{"action", "remember"}, {"text", "two"}}) + "\n" + act({{"action", "read_note"}, {"note_id", "a"}}) +
                   "\n" + finish());
  auto second = rig.step();
  ASSERT_TRUE(second);
  // The note is still in the read set from the first step, so reading it again gives a notice and
  // adds nothing to this step's count.
  EXPECT_EQ(second->notes_read, 0u);
  EXPECT_EQ(second->memories_written, 1u) << "one entry per step: the next step may write again";
  EXPECT_EQ(rig.memory.remembered.size(), 2u);
  ASSERT_EQ(rig.transcript.size(), before + 3) << "the reply and two answers, no new opening";
  // rfind with position 0 can match only at the start, so this is a prefix test: 0 means the text
  // begins with the phrase.
  EXPECT_EQ(message_json(rig.transcript.back()).at("parts").at(0).at("text").get<std::string>().rfind(
                "You have already read that note in this run", 0),
            0u);
}

TEST(AgentLoop, OneNoteOpeningFallsBackToTheListing) {
  struct Case {
    const char* name;
    std::string body;
    bool reader_fails;
    const char* head_start;
  };
  const std::vector<Case> cases = {
      {"reader error", "x", true, "Your scope holds 1 notes"},
      {"body folder excluded, record not", "---\nfolder: Secret/Inner\n---\nx", false, "Your scope holds 1 notes"},
      {"empty note", "", false, "Your scope is one note. Its id is a and"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.note("a", "Plan", "Work", c.body);
    if (c.reader_fails) rig.reader.failing.insert("a");
    rig.exclusions.folders = {"secret"};
    rig.start({"a"});
    rig.engine.reply(finish());
    ASSERT_TRUE(rig.step()) << c.name;
    const auto first = message_json(rig.transcript.front());
    const std::string head = first.at("parts").at(0).at("text");
    EXPECT_EQ(head.rfind(c.head_start, 0), 0u) << c.name << ": " << head;
    // The name is a const char*, so it is wrapped in a std::string; a plain == would compare
    // addresses instead of text.
    if (std::string(c.name) == "empty note") {
      EXPECT_TRUE(head.ends_with("The text is 0 characters:")) << head;
      EXPECT_EQ(first.at("parts").at(1).dump(), R"J({"data":""})J");
    } else {
      // A listing line is id, folder, title, while Rig::note takes the title before the folder.
      EXPECT_EQ(first.at("parts").at(1).dump(), R"J({"data":"a | Work | Plan"})J") << c.name;
    }
  }
}

TEST(AgentLoop, DebugEventsNameCountsNeverText) {
  // Declared first so that it is already capturing when the step runs.
  const log_capture::LogCapture logs;
  Rig rig;
  rig.note("a", "Plan", "Work", "secret words");
  rig.start({"a"});
  // Prose and actions are mixed in one reply: the verbs are expected in the log, and the prose
  // line must leave no trace there.
  rig.engine.reply("chatter\n" + act({{"action", "list_scope"}}) + "\n" + act({{"action", "read_note"}, {"note_id", "a"}}));
  rig.engine.reply(finish("summary words"));
  ASSERT_TRUE(rig.step());
  const std::string all = logs.all();
  EXPECT_EQ(logs.count("verb=\"opening_body\""), 1u) << all;
  // "secret words" is 12 characters long. The length may be logged, the text may not, which the
  // searches below check.
  EXPECT_EQ(logs.count("body_chars=12"), 1u) << all;
  EXPECT_EQ(logs.count("verbs=\"list_scope,read_note\""), 1u) << all;
  // Two replies were consumed but one event is expected: the finishing reply adds none.
  EXPECT_EQ(logs.count("event=\"iteration\""), 1u) << all;
  EXPECT_EQ(all.find("secret words"), std::string::npos);
  EXPECT_EQ(all.find("summary words"), std::string::npos);
  EXPECT_EQ(all.find("chatter"), std::string::npos);
}

TEST(AgentLoop, StepResultKeysInOrder) {
  ag::AgentStepResult r;
  r.view.run_id = "r";
  r.end = ag::loop_end::Finished{};
  r.iterations = 3;
  r.notes_read = 1;
  r.excluded_count = 2;
  const auto j = ag::to_json_value(r);
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  // Fields that were never set still appear, so a reader of the result can count on the full set
  // of keys in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"view", "proposal", "end", "iterations", "notesRead", "charsOffDevice",
                                            "excludedCount", "memoryUpdated"}));
  EXPECT_TRUE(j.at("charsOffDevice").is_null());
  r.chars_off_device = 7;
  EXPECT_EQ(ag::to_json_value(r).at("charsOffDevice"), 7);
}

// ---- the real adapter over the loopback model server ------------------------------------------------------

// The texts a chat entry carries: its parts joined, as the adapter sends them.
std::string joined(const json& message) {
  // A part is an object with a single key, text or data. The key is dropped and the values are
  // joined without a separator, so [{"text":"Body:"},{"data":"x"}] becomes "Body:x".
  std::string out;
  for (const auto& p : message.at("parts"))
    for (const auto& [_, v] : p.items()) out += v.get<std::string>();
  return out;
}

TEST(AgentLoopAdapter, RequestBodiesCarryTheGoldenTexts) {
  using namespace kelo_core::inference;
  kelo_core::testing::FakeModelServer server{KELO_FAKE_MODEL_SERVER};
  testkit::TempDir dir;
  const auto file = dir / "ai-endpoint.json";
  ASSERT_TRUE(endpoint_config::write_endpoint(file, server.url(), "m1"));
  // The on-device entry holds an engine that is not ready, and the loopback id is the one passed
  // beside the list, so the replies have to come from the fake server through the endpoint file.
  std::vector<Backend> list{{kOnDeviceBackendId, kelo_core::testing::unready_engine(), BackendClass::InProcessLocal},
                            {kLoopbackBackendId, make_configured_ollama_engine(file, {}), BackendClass::LoopbackLocal}};
  auto state = std::make_shared<LocalInferenceState>(LocalInferenceState::with_backends(std::move(list), kLoopbackBackendId));
  // Declared before the adapter that is given it, so it is destroyed after it.
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 2}};

  // Must match the setup of the listing test note for note, because its golden is what the sent
  // bodies are compared with.
  Rig rig;
  rig.note("a", "Plan", "Work", "ship it");
  rig.note("b", std::nullopt, std::nullopt, "untitled text");
  rig.note("c", "Ideas", "Work/Later", "");
  rig.files.files = {{"f1", "Work", std::nullopt}};
  rig.files.refs["f1"] = {"a"};
  rig.files.texts["f1"] = "extracted words";
  rig.inputs.files = &rig.files;
  rig.start({"a", "b", "c"});
  // The same replies as in the listing test. They come back as assistant messages in later
  // requests, so even a changed summary or key order in the first two would break the comparison.
  const std::vector<std::string> replies = {
      act({{"action", "list_scope"}}),
      act({{"action", "read_note"}, {"note_id", "c"}}) + "\n" + act({{"action", "read_note"}, {"note_id", "f1"}}),
      finish()};
  json steps = json::array();
  for (const auto& r : replies) steps.push_back({{"text", r}});
  server.script(json({{"replies", steps}}).dump());

  auto flag = rig.runs.cancel_flag(rig.run_id);
  ASSERT_TRUE(flag);
  agent_adapter::EngineAdapter adapter(state, *flag, rt);
  // The Rig's own inputs are bound to the scripted engine, so the run gets a second set that names
  // the adapter and shares the other fakes.
  ag::LoopInputs inputs{adapter, rig.reader, rig.searcher, rig.records, rig.exclusions, {}, {}, {}, nullptr, nullptr, nullptr, nullptr, std::nullopt, {}};
  // The new inputs start without a files source. Left out, the listing would lack f1 and differ
  // from the golden.
  inputs.files = &rig.files;
  // Called directly because Rig::step() would use the Rig's inputs. The request text has to equal
  // the default of step(), which the golden was recorded with.
  const auto o = ag::drive_inner(rig.run_id, "Tidy my notes.", rig.runs, rig.transcript, inputs, rig.read_set);
  ASSERT_TRUE(o) << o.error().kind();

  // The scripted run above is the listing golden: rebuild its requests and compare text by text.
  std::ifstream in(kGoldens / "listing_scope.json");
  ASSERT_TRUE(in);
  const json golden = json::parse(in);
  std::vector<json> requests;
  for (const auto& r : golden.at("requests")) {
    // Undoes requests_json: the kept messages are copied from the request rebuilt just before,
    // then the new ones are appended. With kept 2 and two new messages the result has four. The
    // order matters, since an entry can only be rebuilt from its predecessor.
    json full = json::array();
    if (!requests.empty())
      for (std::size_t i = 0; i < r.at("kept").get<std::size_t>(); ++i) full.push_back(requests.back()[i]);
    for (const auto& m : r.at("new")) full.push_back(m);
    requests.push_back(std::move(full));
  }
  const json log = json::parse(server.log());
  // Both lengths are asserted before indexing, here for the requests and below for the messages,
  // because operator[] on a const json array does not check its range.
  ASSERT_EQ(log.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& sent = log[i].at("body").at("messages");
    ASSERT_EQ(sent.size(), requests[i].size()) << "request " << i;
    for (std::size_t k = 0; k < sent.size(); ++k) {
      EXPECT_EQ(sent[k].at("role"), requests[i][k].at("role")) << i << "/" << k;
      // The body holds one string per message, so this compares the joined text and cannot show
      // where a text part ends and a data part begins.
      EXPECT_EQ(sent[k].at("content"), joined(requests[i][k])) << i << "/" << k;
    }
  }
}

}  // namespace

}  // namespace agent_loop_test
