// The edit-format probe: the fixed request, the grading of one reply with the
// real parser and placer, the attempt loop that stops once the outcome is
// decided, and the reading of the built-in pass bar with its fallback.
#include <gtest/gtest.h>

#include <deque>

#include <nlohmann/json.hpp>

#include "kelo_core/plugins/agent/host_commands.hpp"
#include "kelo_core/plugins/agent/probe.hpp"
#include "kelo_core/plugins/agent/prompt.hpp"
#include "log_capture.hpp"

namespace agent_probe_test {

namespace {

using namespace kelo_core::plugins::agent;
using namespace kelo_core::plugins::agent::probe;
using nlohmann::json;

// The anchor "- bread" occurs once in the probe note, so the edit places and yields "- rye bread",
// which grade calls passed. kFail holds no JSON object at all and is graded as a reply without an
// action.
constexpr std::string_view kPass = R"({"action":"propose_edit","note_id":"probe-1","anchor":"- bread","replacement":"- rye bread"})";
constexpr std::string_view kFail = "I cannot do that.";

// Answers with its scripted replies in order; an error ends a script early.
struct ScriptedAgent : AgentEngine {
  // Each entry is a whole result, so a test can queue an error among the completions by pushing to
  // this deque directly instead of going through reply().
  std::deque<AgentResult<AgentCompletion>> replies;
  std::vector<std::string> sent;  // the last user message of each request
  // Starts as true so that a later false proves the probe itself passed false; with a false start
  // the check would hold even if no request was made.
  bool last_local_only = true;

  void reply(std::string_view text) { replies.push_back(AgentCompletion{std::nullopt, {std::string(text), false}}); }
  // The request is recorded before the queue is looked at, so a request beyond the script still
  // shows in sent. It is answered with ProviderFailed rather than by reading from an empty deque.
  AgentResult<AgentCompletion> complete(bool local_only, const AgentRequest& request) override {
    last_local_only = local_only;
    // Takes the last part of the last message, so the request must hold at least one message with
    // content. The text is copied into a string of its own because the request is only borrowed
    // for the length of the call.
    sent.emplace_back(request.messages.back().content.back().text.view());
    if (replies.empty()) return agent_err(AgentErrorKind::ProviderFailed);
    // The reply is moved out before pop_front, which destroys the front element.
    auto r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
};

TEST(AgentProbe, TheRequestIsTheInstructionsAndTheNote) {
  // The size counts the final line feed: 13 for the heading, 2 line feeds, then 9, 8 and 7 for the
  // three items with theirs, which makes 39. In the message below, that last line feed and one
  // more form the blank line before "Propose".
  EXPECT_EQ(kProbeNoteBody.size(), 39u);
  const auto r = probe_request();
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].role, Role::System);
  ASSERT_EQ(r.messages[0].content.size(), 1u);
  EXPECT_EQ(r.messages[0].content[0].text.view(), system_instructions(std::nullopt));
  EXPECT_EQ(r.messages[1].role, Role::User);
  ASSERT_EQ(r.messages[1].content.size(), 1u);
  // The note travels inside the same plain text part as the request itself, not as a separate data
  // part.
  EXPECT_FALSE(r.messages[1].content[0].is_data());
  EXPECT_EQ(r.messages[1].content[0].text.view(),
            "This is the whole of note probe-1:\nShopping list\n\n- apples\n- bread\n- milk\n\nPropose one edit that "
            "changes the line \"- bread\" to \"- rye bread\". Reply with exactly one propose_edit action and nothing "
            "else.");
}

// The note id is "x" and not "probe-1", so the rows that pass also show that grading does not
// depend on the id. dump() writes a line feed inside an anchor as an escape, which keeps each
// action on one physical line and lets rows join two actions with a real line feed.
std::string edit(std::string_view anchor, std::string_view replacement) {
  return json({{"action", "propose_edit"}, {"note_id", "x"}, {"anchor", anchor}, {"replacement", replacement}}).dump();
}

TEST(AgentProbe, GradeNamesEachWayAReplyFails) {
  struct Row {
    std::string name;
    std::string reply;
    std::string want;  // the log name
  };
  // The passing rows show how lenient the grade is: a finish beside the edit is tolerated, and so
  // is an edit that drops the milk line, as long as the bread line was changed. Two edits are a
  // wrong action even though the first would pass alone. The anchor "- " occurs three times and so
  // cannot be placed, while the edit that keeps "- bread" next to "- rye bread" does place but
  // leaves the wrong note.
  const Row rows[] = {
      {"exact line", edit("- bread", "- rye bread"), "passed"},
      {"the word", edit("bread", "rye bread"), "passed"},
      {"with a finish beside it", edit("- bread", "- rye bread") + "\n{\"action\":\"finish\",\"summary\":\"s\"}",
       "passed"},
      {"losing the milk line", edit("- bread\n- milk", "- rye bread"), "passed"},
      {"prose", "Sure, here you go: change bread to rye bread.", "no_action"},
      {"only a finish", R"({"action":"finish","summary":"done"})", "wrong_action"},
      {"two edits", edit("- bread", "- rye bread") + "\n" + edit("milk", "oat milk"), "wrong_action"},
      {"ambiguous anchor", edit("- ", "- rye "), "anchor_does_not_place"},
      {"anchor not in the note", edit("- butter", "- rye bread"), "anchor_does_not_place"},
      {"empty anchor", edit("", "- rye bread"), "anchor_does_not_place"},
      {"old line kept", edit("- bread\n", "- bread\n- rye bread\n"), "wrong_result"},
      {"something else", edit("- milk", "- rye milk"), "wrong_result"},
  };
  for (const auto& r : rows) EXPECT_EQ(log_name(grade(r.reply)), r.want) << r.name;
}

TEST(AgentProbe, TheLoopStopsOnceTheOutcomeIsDecided) {
  struct Row {
    std::vector<std::string_view> replies;
    std::size_t asked;
    bool passed;
  };
  // With two passes needed out of three, two equal outcomes settle it: after two passes the bar is
  // met, and after two failures the one attempt left can bring the total to one at most. A mixed
  // pair leaves it open, so the third reply decides.
  const Row rows[] = {
      {{kPass, kPass}, 2, true},
      {{kFail, kFail}, 2, false},
      {{kPass, kFail, kPass}, 3, true},
      {{kFail, kPass, kFail}, 3, false},
      {{kFail, kPass, kPass}, 3, true},
  };
  for (const auto& r : rows) {
    ScriptedAgent engine;
    for (const auto t : r.replies) engine.reply(t);
    // A spare reply keeps a surplus request from ending in ProviderFailed, so a loop that runs on
    // too long shows up as wrong counts below and not as an engine error.
    engine.reply(kPass);  // never reached
    std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
    const auto v = run_probe(engine, {3, 2, true}, [&](std::uint32_t a, std::uint32_t of) { progress.emplace_back(a, of); });
    ASSERT_TRUE(v);
    EXPECT_EQ(v->attempts.size(), r.asked);
    EXPECT_EQ(engine.sent.size(), r.asked);
    EXPECT_EQ(v->passed, r.passed);
    EXPECT_EQ(progress.size(), r.asked);
    // Progress counts attempts from 1 and gives the bar's full number as the total, so a probe
    // that is settled after two attempts has still reported "2 of 3" as its last step.
    EXPECT_EQ(progress[0], (std::pair<std::uint32_t, std::uint32_t>{1, 3}));
    EXPECT_EQ(progress[1], (std::pair<std::uint32_t, std::uint32_t>{2, 3}));
    EXPECT_FALSE(engine.last_local_only);
  }
  // One mixed run checks the serialized form: a failed attempt carries a detail and a passed one
  // has none. The detail is written "noAction" here, while the log name of the same failure is
  // "no_action".
  ScriptedAgent engine;
  engine.reply(kPass);
  engine.reply(kFail);
  engine.reply(kPass);
  const auto v = run_probe(engine, {3, 2, true}, {});
  EXPECT_EQ(to_json_value(*v).dump(),
            R"({"passed":true,"passes":2,"threshold":{"attempts":3,"required":2,"provisional":true},)"
            R"("attempts":[{"kind":"passed"},{"kind":"failed","detail":"noAction"},{"kind":"passed"}]})");
}

// An engine error is not counted as a failed attempt. One pass and one failure would leave the
// third attempt to decide, but the error ends the probe at once and is returned in place of a
// verdict. A third request would have met the empty script and given ProviderFailed, so the
// compared value also shows which error came back.
TEST(AgentProbe, AnEngineErrorOnTheSecondAttemptFailsTheProbe) {
  ScriptedAgent engine;
  engine.reply(kPass);
  engine.replies.push_back(kelo::err(AgentError::gate_refused("no_credential")));
  const auto v = run_probe(engine, {3, 2, true}, {});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), AgentError::gate_refused("no_credential"));
}

TEST(AgentProbe, ZeroAttemptsOrZeroRequired) {
  // With no attempts allowed nothing is sent, and the verdict is the bare comparison of passes
  // with the requirement: 0 of 0 passes, 0 of 1 does not.
  for (const std::uint8_t required : {0, 1}) {
    ScriptedAgent engine;
    const auto v = run_probe(engine, {0, required, true}, {});
    ASSERT_TRUE(v);
    EXPECT_TRUE(engine.sent.empty());
    EXPECT_EQ(v->passed, required == 0);
    EXPECT_EQ(v->passes, 0);
  }
  // A requirement of zero is already met, yet one request is still made, because the outcome is
  // tested after an attempt. The failing reply therefore ends in a passed probe with one attempt.
  ScriptedAgent engine;
  engine.reply(kFail);
  const auto v = run_probe(engine, {3, 0, true}, {});
  EXPECT_TRUE(v->passed);
  EXPECT_EQ(v->attempts.size(), 1u);
}

TEST(AgentProbe, TheBuiltInBarAndItsFallback) {
  EXPECT_EQ(read_threshold(builtin_threshold_text()).threshold, (ProbeThreshold{3, 2, true}));
  EXPECT_FALSE(read_threshold(builtin_threshold_text()).unusable);
  struct Row {
    std::string name;
    std::string text;
    std::optional<ProbeThreshold> want;  // none: the fallback
  };
  // A count of 300 or -1 makes the record unusable instead of being wrapped into range, and a
  // status that disagrees with its measurements does the same. An unknown key such as "x" is
  // ignored. Measurements turn the provisional flag off, and a count of zero is accepted as it
  // stands.
  const Row rows[] = {
      {"malformed", "{\"status\":", std::nullopt},
      {"measured with none", R"({"status":"measured","attempts":3,"required":2,"measurements":[]})", std::nullopt},
      {"unmeasured with one", R"({"status":"unmeasured","attempts":3,"required":2,"measurements":[7]})", std::nullopt},
      {"required missing", R"({"status":"unmeasured","attempts":3,"measurements":[]})", std::nullopt},
      {"attempts 300", R"({"status":"unmeasured","attempts":300,"required":2,"measurements":[]})", std::nullopt},
      {"attempts negative", R"({"status":"unmeasured","attempts":-1,"required":2,"measurements":[]})", std::nullopt},
      {"measured with some", R"({"status":"measured","attempts":5,"required":4,"measurements":[17,19],"x":1})",
       ProbeThreshold{5, 4, false}},
      {"other status counts as unmeasured", R"({"status":"draft","attempts":0,"required":0,"measurements":[]})",
       ProbeThreshold{0, 0, true}},
  };
  // The two checks belong together: the fallback bar has to come with a reason in unusable, and a
  // bar that was read has to come without one.
  for (const auto& r : rows) {
    const auto got = read_threshold(r.text);
    EXPECT_EQ(got.threshold, r.want.value_or(kFallbackThreshold)) << r.name;
    EXPECT_EQ(got.unusable.has_value(), !r.want) << r.name;
  }
  // Rows 0 and 1 are picked by position, so a row inserted before them would pair these messages
  // with the wrong text.
  EXPECT_EQ(*read_threshold(rows[1].text).unusable,
            "agent-probe-threshold.json: status is \"measured\" but measurements has 0 entries. The two must agree: "
            "`measured` with no measurements is a claim nobody made, and `unmeasured` with measurements is a record "
            "that has stopped describing itself.");
  EXPECT_EQ(*read_threshold(rows[0].text).unusable, "agent-probe-threshold.json is malformed");
}

TEST(AgentProbe, AnUnusableBarIsLoggedOnceAndCanNeverPass) {
  // The capture has to exist before the bar is read, since the reading is what writes the log
  // line.
  const log_capture::LogCapture logs;
  set_threshold_text_for_tests(R"({"status":"measured","attempts":3,"required":2,"measurements":[]})");
  const auto bar = probe_threshold();
  // The override outlives this test unless it is cleared, and other tests in the same process read
  // the bar too. It is cleared right after the one reading that needs it, before any check runs.
  set_threshold_text_for_tests(std::nullopt);
  EXPECT_EQ(bar, kFallbackThreshold);
  EXPECT_EQ(logs.count("agent_probe_threshold_unreadable"), 1u) << logs.all();
  ScriptedAgent engine;
  // The only scripted reply is a correct one. Under the fallback bar it is not enough, and no
  // further request follows, since that would have met an empty script and turned the verdict into
  // an error.
  engine.reply(kPass);
  const auto v = run_probe(engine, bar, {});
  EXPECT_FALSE(v->passed);
  EXPECT_EQ(v->attempts.size(), 1u);
  EXPECT_EQ(probe_threshold(), (ProbeThreshold{3, 2, true})) << "the built-in record again";
}

TEST(AgentProbe, GatesRefuseInTheirOrderBeforeAnythingIsSent) {
  namespace hc = kelo_core::plugins::agent::host_commands;
  using kelo_core::SlotKind;
  struct Row {
    std::string name;
    SlotKind slot;
    std::optional<bool> ai;  // none: the preferences cannot be read
    std::optional<AgentErrorKind> want;
  };
  // The first row fails both gates at once: the slot is locked and the preferences cannot be read.
  // It expects SlotNotUnlocked, which fixes the slot gate as the first. Unreadable preferences
  // give ReadFailed and are kept apart from AI being switched off.
  const Row rows[] = {
      {"locked", SlotKind::Empty, std::nullopt, AgentErrorKind::SlotNotUnlocked},
      {"locked, AI on", SlotKind::Empty, true, AgentErrorKind::SlotNotUnlocked},
      {"recovering", SlotKind::Recovering, true, AgentErrorKind::SlotNotUnlocked},
      {"import source", SlotKind::ImportSource, true, AgentErrorKind::SlotNotUnlocked},
      {"AI off", SlotKind::Unlocked, false, AgentErrorKind::AiDisabled},
      {"prefs unreadable", SlotKind::Unlocked, std::nullopt, AgentErrorKind::ReadFailed},
      {"open", SlotKind::Unlocked, true, std::nullopt},
  };
  for (const auto& r : rows) {
    ScriptedAgent engine;
    // Two passing replies are enough for the open row, because the built-in bar of two out of
    // three is then met. The bar is not an argument here, so the row depends on the built-in text
    // being in force.
    engine.reply(kPass);
    engine.reply(kPass);
    int refreshed = 0;
    const hc::CapabilityGates gates{[&] { return hc::require_unlocked(r.slot); },
                                    [&] { return hc::require_ai_enabled(r.ai); }};
    const auto v = hc::agent_capability(gates, [&] { ++refreshed; }, engine, {});
    if (r.want) {
      ASSERT_FALSE(v) << r.name;
      EXPECT_EQ(v.error().which, *r.want) << r.name;
      EXPECT_TRUE(engine.sent.empty()) << r.name;
      // The refresh runs after both gates, so a refused call leaves it untouched and an open one
      // runs it exactly once.
      EXPECT_EQ(refreshed, 0) << r.name;
    } else {
      ASSERT_TRUE(v) << r.name;
      EXPECT_TRUE(v->passed);
      EXPECT_EQ(refreshed, 1);
    }
  }
}

}  // namespace

}  // namespace agent_probe_test
