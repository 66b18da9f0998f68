// The table of live agent runs and the slot of the last applied run: the
// eviction of the oldest run, cancel and scope questions, grants, the merge
// of applied records and the wiping of previous setting values whenever a
// record leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo/uuid.hpp"
#include "kelo_core/plugins/agent/runs.hpp"

namespace agent_runs_test {

namespace {

using namespace kelo_core::plugins::agent;
using K = AgentErrorKind;

// Sets the optional values only when they are given, so an absent previous value stays distinct
// from an empty one.
AppliedSetting setting(std::string id, std::optional<std::string> prev, std::optional<std::string> folder = {}) {
  AppliedSetting s;
  s.intent_id = std::move(id);
  if (prev) s.previous.emplace(*prev);
  if (folder) s.previous_folder.emplace(*folder);
  return s;
}

TEST(AgentRuns, RunIdsAreTimeOrderedUuids) {
  const auto a = new_run_id();
  const auto b = new_run_id();
  const auto u = kelo::Uuid::parse(a);
  ASSERT_TRUE(u);
  // Printing the parsed id gives the same text back, so ids are made in canonical form and can be
  // compared as strings.
  EXPECT_EQ(u->to_string(), a);
  // Index 14 is the version digit, after 8 + 1 + 4 + 1 characters. Version 7 ids begin with a
  // timestamp, so their string order follows their creation time.
  EXPECT_EQ(a[14], '7');
  EXPECT_NE(a, b);
}

TEST(AgentRuns, ANinthStartEvictsTheSmallestIdAndRaisesItsFlag) {
  AgentRunState runs;
  std::vector<CancelFlag> flags;
  // Added out of order, so the test tells the smallest id from the first in the table by key and
  // not by luck of sorting. Flag 0 belongs to r2.
  for (const char* id : {"r2", "r5", "r3", "r8", "r4", "r6", "r7", "r9"}) flags.push_back(runs.start(id, {"n"}));
  EXPECT_EQ(runs.live_ids().size(), 8u);
  // r1 is smaller than all the ids present. It survives because the run to evict is chosen before
  // the new one goes in.
  const auto ninth = runs.start("r1", {"n"});
  const auto live = runs.live_ids();
  EXPECT_EQ(live.size(), 8u);
  EXPECT_FALSE(live.contains("r2")) << "the smallest id before the insert";
  EXPECT_TRUE(live.contains("r1"));
  EXPECT_TRUE(flags[0]->load());
  // Starts at 1 to skip r2: only the evicted run may be told to stop.
  for (std::size_t i = 1; i < flags.size(); ++i) EXPECT_FALSE(flags[i]->load());
  EXPECT_FALSE(ninth->load());
  EXPECT_EQ(runs.view("r2").error().which, K::NoSuchRun);
}

TEST(AgentRuns, CancelScopeAndGrants) {
  AgentRunState runs;
  const auto flag = runs.start("r", {"a", "b"});
  auto v = runs.view("r");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_json_value(*v).dump(), R"({"runId":"r","scopeTotal":2,"userGrants":1,"modelGrants":0,"cancelled":false})");
  EXPECT_EQ(runs.expand("r", {"a"}, true).value_or(0), 2u) << "a known note counts once, the grant still counts";
  // Two new notes on top of a and b make 4. On failure value_or gives 0, which matches neither
  // expected total.
  EXPECT_EQ(runs.expand("r", {"c", "d"}, false).value_or(0), 4u);
  v = runs.view("r");
  EXPECT_EQ(v->model_grants, 1u);
  // The start counts as the first user grant. The two calls to expand then add one to each
  // counter.
  EXPECT_EQ(v->user_grants, 2u);
  EXPECT_EQ(runs.contains_all("r", {}).value(), std::vector<bool>{});
  // An unknown run is an error even when nothing is asked, so an empty answer always means that
  // the run exists.
  EXPECT_EQ(runs.contains_all("x", {}).error().which, K::NoSuchRun);
  const std::vector<std::string> ask = {"d", "z", "a"};
  // One answer per id in the order asked, not in the order of the scope: d is in, z is not, a is
  // in.
  EXPECT_EQ(runs.contains_all("r", ask).value(), (std::vector<bool>{true, false, true}));

  EXPECT_FALSE(runs.cancel("x"));
  EXPECT_TRUE(runs.cancel("r"));
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(runs.is_cancelled("r").value());
  EXPECT_EQ(runs.is_writable("r").error().which, K::Cancelled);
  EXPECT_EQ(runs.expand("r", {"e"}, false).error().which, K::Cancelled);
  EXPECT_TRUE(runs.contains("r", "a").value()) << "a cancelled run still answers from its scope";
  // Still a, b, c and d. The refused expand did not add e.
  EXPECT_EQ(runs.scope("r").value().size(), 4u);
  runs.end("r");
  // Once the run has ended the answer changes from Cancelled to NoSuchRun, even though it was
  // cancelled earlier.
  EXPECT_EQ(runs.cancel_flag("r").error().which, K::NoSuchRun);
  EXPECT_EQ(runs.is_writable("r").error().which, K::NoSuchRun);
}

TEST(AgentRuns, RecordAppliedForOneRunKeepsTheFirstPreviousValue) {
  AgentRunState runs;
  AppliedRun first{"r", {{"A", "p1"}}, {}, 1};
  first.settings.push_back(setting("editor.time-format", "24h"));
  runs.record_applied(std::move(first));
  AppliedRun second{"r", {{"A", "p2"}, {"B", "p3"}}, {}, 2};
  second.settings.push_back(setting("editor.time-format", "12h"));
  second.settings.push_back(setting("files.new-note-location", "specific", "Inbox"));
  // Same run id, so the records merge. A keeps p1, B is added, the created notes sum to 1 + 2 = 3,
  // and the time format keeps 24h, the value from before the run's first change.
  runs.record_applied(std::move(second));
  const auto got = runs.last_applied();
  ASSERT_TRUE(got);
  EXPECT_EQ(to_json_value(*got).dump(),
            R"({"runId":"r","restorePoints":[["A","p1"],["B","p3"]],"notesCreated":3,"settings":[)"
            R"({"intentId":"editor.time-format","previous":"24h","previousFolder":null},)"
            R"({"intentId":"files.new-note-location","previous":"specific","previousFolder":"Inbox"}]})");

  // The id must match the record in the slot, so one run's restore data cannot be taken in the
  // name of another.
  EXPECT_EQ(runs.take_applied("other").error().which, K::NoSuchRun);
  EXPECT_TRUE(runs.last_applied()) << "a refused take leaves the slot alone";
  const auto taken = runs.take_applied("r");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->restore_points.size(), 2u);
  EXPECT_FALSE(runs.last_applied());
  EXPECT_EQ(runs.take_applied("r").error().which, K::NoSuchRun);
}

TEST(AgentRuns, PreviousValuesAreWipedWheneverARecordLeaves) {
  AgentRunState runs;
  std::vector<std::string> wiped;
  runs.set_wipe_observer([&](const AppliedSetting& s) {
    // The observer sees the setting after its values were wiped.
    EXPECT_FALSE(s.previous.has_value());
    EXPECT_FALSE(s.previous_folder.has_value());
    wiped.push_back(s.intent_id);
  });
  AppliedRun a{"r1", {}, {}, 0};
  a.settings.push_back(setting("editor.date-format", "iso"));
  runs.record_applied(std::move(a));
  AppliedRun merged{"r1", {}, {}, 0};
  merged.settings.push_back(setting("editor.date-format", "dmy"));
  runs.record_applied(std::move(merged));
  // The merge keeps the first value, iso, so it is the newcomer with dmy that gets wiped. The
  // record in the slot stays.
  EXPECT_EQ(wiped, std::vector<std::string>{"editor.date-format"}) << "the merged-away duplicate";
  AppliedRun b{"r2", {}, {}, 0};
  b.settings.push_back(setting("editor.time-format", "12h"));
  runs.record_applied(std::move(b));
  // The slot holds one record. Recording r2 pushes out r1's, and its kept setting is wiped on the
  // way.
  EXPECT_EQ(wiped, (std::vector<std::string>{"editor.date-format", "editor.date-format"})) << "replaced by another run";
  runs.clear();
  EXPECT_EQ(wiped.back(), "editor.time-format") << "clear";
  EXPECT_FALSE(runs.last_applied());
}

TEST(AgentRuns, ClearRaisesEveryFlagAndEmptiesBoth) {
  AgentRunState runs;
  const auto f1 = runs.start("a", {"n"});
  const auto f2 = runs.start("b", {"n"});
  // Fills the slot too, so that clear has both a table and a record to empty.
  runs.record_applied({"a", {}, {}, 0});
  runs.clear();
  EXPECT_TRUE(f1->load());
  EXPECT_TRUE(f2->load());
  EXPECT_TRUE(runs.live_ids().empty());
  EXPECT_FALSE(runs.last_applied());
}

TEST(AgentRuns, ClearAndRecordFromManyThreadsNeverDeadlock) {
  AgentRunState runs;
  // Holds the threads back until all are created, so their calls overlap instead of running one
  // thread after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        // The ids differ between threads and rounds, so no two starts share a key.
        const auto id = "r" + std::to_string(t) + "-" + std::to_string(i);
        runs.start(id, {"n"});
        runs.record_applied({id, {}, {}, 1});
        // Fires for i = 0, 7, up to 196, which is 29 times per thread, in among the starts and
        // records of the other threads.
        if (i % 7 == 0) runs.clear();
        (void)runs.last_applied();
        (void)runs.view(id);
      }
    });
  go = true;
  // A deadlock would show up as a join that never returns, not as a failed check.
  for (auto& t : ts) t.join();
  // Only an upper bound is certain, since what is left depends on how the last clears and starts
  // interleave.
  EXPECT_LE(runs.live_ids().size(), kMaxLiveRuns);
}

}  // namespace

}  // namespace agent_runs_test
