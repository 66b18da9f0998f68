/*
 * Exercises the table of per-run agent sessions: proposals are stored, approved items are checked
 * against them, and texts are wiped. open_with puts a session under a run id and places a proposal
 * in it through with_session; the retain, read and consume calls then work on that stored
 * proposal. Approved edits and settings come back as whole items and are matched field by field,
 * whereas new notes are addressed by position. A run id without a session gives empty or refused
 * results instead of an error.
 */
#include "kelo_core/plugins/agent/sessions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent_sessions_test {

using namespace kelo_core::plugins::agent;
using namespace kelo_core::plugins::agent::sessions;

// Long enough to live on the heap, so its bytes can be looked at after a wipe.
std::string long_text(char c) { return std::string(40, c); }

ProposedEdit edit(std::string note, std::string replacement) {
  return {std::move(note), EditKind::Replace, "anchor text", std::move(replacement)};
}

Proposal three_of_each() {
  Proposal p;
  p.edits = {edit("n1", "one"), edit("n2", "two"), edit("n1", "one")};
  p.new_notes = {{"A", "body a", std::nullopt}, {"B", "body b", "Work"}, {"C", "body c", std::nullopt}};
  p.settings = {{"editor.date-format", "iso", std::nullopt}, {"notes.daily-folder", std::nullopt, "Journal"}};
  p.summary = "done";
  return p;
}

// The run joins the live set first, since open drops sessions whose run is not in it. The proposal
// is moved in through with_session, whose callback has run by the time the call returns, so
// capturing the parameter by reference holds.
void open_with(AgentSessionState& t, const std::string& run, Proposal p, std::set<std::string> live = {}) {
  live.insert(run);
  OpenRequest r;
  r.run_id = run;
  r.task = kelo::SecretString(std::string_view("tidy the notes"));
  t.open(std::move(r), live);
  t.with_session(run, [&](Session* s) {
    ASSERT_NE(s, nullptr);
    s->proposal = std::move(p);
  });
}

TEST(AgentSessions, ApprovedItemsAreKeptOnlyWhenProposedInEveryField) {
  AgentSessionState t;
  open_with(t, "r1", three_of_each());

  // Proposed twice and approved twice: kept twice; one byte off in the
  // replacement, or another note: refused by position.
  const auto e = t.retain_proposed_edits("r1", {edit("n1", "one"), edit("n1", "onE"), edit("n1", "one"), edit("n3", "one")});
  EXPECT_EQ(e.kept, (std::vector<ProposedEdit>{edit("n1", "one"), edit("n1", "one")}));
  EXPECT_EQ(e.refused, (std::vector<std::size_t>{1, 3}));

  const auto s = t.retain_proposed_settings(
      "r1", {{"notes.daily-folder", std::nullopt, "Journal"}, {"editor.date-format", "dmy", std::nullopt}});
  ASSERT_EQ(s.kept.size(), 1u);
  // The index belongs to the approved list: the daily folder setting comes first there, though it
  // sits second in the proposal.
  EXPECT_EQ(s.kept[0].first, 0u);
  EXPECT_EQ(s.refused, (std::vector<std::size_t>{1}));

  // A run without a session refuses everything and reads nothing.
  EXPECT_EQ(t.retain_proposed_edits("r9", {edit("n1", "one"), edit("n2", "two")}).refused,
            (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(t.retain_proposed_settings("r9", {{"editor.date-format", "iso", std::nullopt}}).kept.empty());
  EXPECT_TRUE(t.read_approved_new_notes("r9", {0}).empty());
  t.consume_created_new_notes("r9", {0});
}

TEST(AgentSessions, NewNotesAreReadByPositionAndConsumedFromTheTop) {
  AgentSessionState t;
  open_with(t, "r1", three_of_each());
  // Positions come back ascending and once each: {2, 0, 2, 7} gives 0 and 2, and 7 is past the
  // three proposed notes.
  const auto read = t.read_approved_new_notes("r1", {2, 0, 2, 7});
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].first, 0u);
  EXPECT_EQ(read[0].second.title, "A");
  EXPECT_EQ(read[1].first, 2u);
  EXPECT_EQ(read[1].second.title, "C");

  // Higher positions have to go first. Removing 0 first would leave B and C with nothing at
  // position 2, and C would stay behind. The repeated 2 and the 9 have no effect.
  t.consume_created_new_notes("r1", {0, 2, 2, 9});
  t.with_session("r1", [](Session* s) {
    ASSERT_EQ(s->proposal.new_notes.size(), 1u);
    EXPECT_EQ(s->proposal.new_notes[0].title, "B");
  });
}

TEST(AgentSessions, TheLastNonEmptySummaryWinsAndNothingIsDeduplicated) {
  Proposal run;
  Proposal one;
  one.edits = {edit("n1", "x")};
  one.summary = "first";
  accumulate_proposal(run, std::move(one));
  Proposal two;
  two.edits = {edit("n1", "x"), edit("n2", "y")};
  two.new_notes = {{"T", "b", std::nullopt}};
  accumulate_proposal(run, std::move(two));
  // The second proposal has an empty summary, which does not overwrite the earlier one.
  EXPECT_EQ(run.summary, "first");
  EXPECT_EQ(run.edits, (std::vector<ProposedEdit>{edit("n1", "x"), edit("n1", "x"), edit("n2", "y")}));
  EXPECT_EQ(run.new_notes.size(), 1u);
  Proposal three;
  three.summary = "last";
  accumulate_proposal(run, std::move(three));
  EXPECT_EQ(run.summary, "last");
}

TEST(AgentSessions, OpeningPrunesSessionsOfRunsNoLongerLive) {
  AgentSessionState t;
  open_with(t, "r1", {});
  open_with(t, "r2", {}, {"r1"});
  // Just r2 and r3 are live here, so opening r3 drops r1, which had survived the opening of r2.
  open_with(t, "r3", {}, {"r2"});
  EXPECT_EQ(t.size(), 2u);
  EXPECT_FALSE(t.with_session("r1", [](Session* s) { return s != nullptr; }));
  EXPECT_TRUE(t.with_session("r2", [](Session* s) { return s != nullptr; }));
  t.clear();
  EXPECT_EQ(t.size(), 0u);
}

TEST(AgentSessions, AWipeZeroesEveryTextItNamesAndKeepsTheRest) {
  Session s;
  s.task = kelo::SecretString(std::string_view("a task"));
  s.proposal.edits = {{"n1", EditKind::Replace, long_text('a'), long_text('r')}};
  s.proposal.new_notes = {{long_text('t'), long_text('b'), long_text('f')}};
  s.proposal.settings = {{"editor.date-format", long_text('v'), long_text('g')}};
  s.proposal.summary = long_text('s');
  s.transcript.push_back(tool_result("head", "body"));
  s.settings = {"editor.date-format"};
  s.language = "de";
  // The addresses are taken before the wipe and read after it, which works only if wipe_session
  // overwrites the strings in place. A wipe that freed or replaced a buffer would leave these
  // pointers dangling.
  const std::vector<const char*> buffers = {
      s.proposal.edits[0].anchor.data(),     s.proposal.edits[0].replacement.data(),
      s.proposal.new_notes[0].title.data(),  s.proposal.new_notes[0].body.data(),
      s.proposal.new_notes[0].folder->data(), s.proposal.settings[0].value->data(),
      s.proposal.settings[0].folder->data(), s.proposal.summary.data()};

  wipe_session(s);
  for (const char* b : buffers) EXPECT_EQ(std::string(b, 40), std::string(40, '\0'));
  EXPECT_TRUE(s.task.view().empty());
  EXPECT_TRUE(s.transcript.empty());
  EXPECT_EQ(s.proposal.edits.size(), 1u);  // lists keep their length
  EXPECT_EQ(s.proposal.edits[0].note_id, "n1");
  EXPECT_EQ(s.proposal.settings[0].intent_id, "editor.date-format");
  EXPECT_EQ(s.settings, std::vector<std::string>{"editor.date-format"});
  EXPECT_EQ(s.language, "de");
}

}  // namespace agent_sessions_test
