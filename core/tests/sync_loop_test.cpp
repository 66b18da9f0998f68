// The sync loop's schedule (ticks to cycles), its back-off, the upload gate
// and the head-authority verdict, the log-once gate, and the progress and
// verification-hold commands.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/runtime/periodic.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/sync_commands.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "plugins/sync/account/change_gate.hpp"
#include "plugins/sync/account/verify_hold.hpp"
#include "plugins/sync/commands/loop_control.hpp"
#include "plugins/sync/cycle/cycle.hpp"
#include "plugins/sync/cycle/progress.hpp"
#include "unlock_fixtures.hpp"

namespace sync_loop_test {

namespace sync = kelo_core::plugins::sync;
namespace cy = sync::cycle;
namespace lc = sync::loop_control;
using cy::CycleErrorKind;
using cy::CycleOutcome;
using nlohmann::json;

// Times in this test are milliseconds, so s(12) is 12'000.
constexpr std::uint64_t s(std::uint64_t seconds) { return seconds * 1000; }

// ---- the schedule -----------------------------------------------------------

enum class Do { Local, Focus, Poke, Unlock, Lock, HoldBegin, HoldEnd, Suspend, Resume, Switch };
// A signal applied just before the tick at ms. The driver steps by 1000 and tests ms for equality
// with the tick time, so an event at 2'500 would silently not happen.
struct At {
  std::uint64_t ms;
  Do what;
};
// A recorded call of run_cycle: the tick it came from and the push flag the loop passed. The
// defaulted comparison lets a whole run be checked as one vector, so an extra, missing or
// reordered cycle fails the row.
struct Cycle {
  std::uint64_t ms;
  bool push;
  friend bool operator==(const Cycle&, const Cycle&) = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it to print a failed comparison;
// without it the elements would be shown as raw bytes.
void PrintTo(const Cycle& c, std::ostream* os) { *os << "{" << c.ms << (c.push ? ", push}" : ", pull}"); }

// A scenario of the schedule: events go in and want is the exact list of cycles that must come
// out. The bound until is inclusive, so a row also proves that nothing more starts up to that
// second.
struct ScheduleRow {
  const char* name;
  bool unlocked_at_start;
  std::vector<At> events;
  std::uint64_t until;
  std::vector<Cycle> want;
  // The outcome of the cycle started at this time; Ran otherwise.
  std::vector<std::pair<std::uint64_t, CycleErrorKind>> failures = {};
};

// Stands in for the application around the loop. The lambdas made by env() keep a pointer to the
// rig, so it must outlive the loop and must not be moved.
struct LoopRig {
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 1}};
  kelo_core::testing::FakeHost host;
  kelo_format::testing::FakeVaultIo io;
  std::shared_ptr<kelo_core::VaultRuntimeState> state = std::make_shared<kelo_core::VaultRuntimeState>();
  std::shared_ptr<sync::status::SyncRuntimeStatusCell> cell = std::make_shared<sync::status::SyncRuntimeStatusCell>();
  // The signals are counters rather than flags: a test raises one by incrementing it, and the loop
  // has to notice that the value it reads has changed.
  std::atomic<std::uint64_t> local{0}, focus{0}, poke{0};
  std::shared_ptr<lc::SyncLifecycleSignal> lifecycle = std::make_shared<lc::SyncLifecycleSignal>();
  std::vector<Cycle> cycles;
  // Decides how the cycle started at the given time ends. It is looked up at each call, so a test
  // may replace it after env() as well as before.
  std::function<CycleOutcome(std::uint64_t)> outcome = [](std::uint64_t) { return CycleOutcome::ran({}); };
  // The driver must set this before each tick, because the recorder in env() stamps cycles with
  // it.
  std::uint64_t now = 0;

  lc::LoopEnv env() {
    lc::SyncLoopStates states{
        [this] { return state; },
        {},
        {},
        [this] { return cell; },
        [this] { return std::optional<std::uint64_t>(local.load()); },
        [this] { return std::optional<std::uint64_t>(focus.load()); },
        [this] { return std::optional<std::uint64_t>(poke.load()); },
        [this] { return lifecycle; },
    };
    // The real cycle is replaced by a recorder: it notes the time and the push flag, then answers
    // from outcome, so no network or vault work takes part in the schedule.
    return lc::LoopEnv{rt, host, io, std::move(states), nullptr, nullptr, [this](bool push, std::stop_token) {
                         cycles.push_back({now, push});
                         return outcome(now);
                       }};
  }
  // Makes the vault active with a default-constructed root key. A second id, given while the first
  // vault is still unlocked, is how Do::Switch is played. The assertion returns from this helper
  // alone: a failed unlock marks the test as failed, but the caller carries on.
  void unlock(std::string_view id = "0190f5a0-0000-7000-8000-000000000001") {
    kelo_core::UnlockedVault v;
    v.root_key.emplace(kelo_core::Key32());
    ASSERT_TRUE(state->set_unlocked_locking_others(*kelo_core::VaultId::parse(id), std::move(v), state->lock_ticket()));
  }
  void lock() { (void)state->take_for_lock(); }
};

TEST(SyncLoopSchedule, TicksBecomeCyclesByTheSignals) {
  // The unlock itself explains the first two cycles of most rows: a pull at 0 and a push 5 s
  // later. In the poke row the cycle at 0 is rate limited, which holds back the push due at 5 s;
  // the poke at 20 s runs a pull despite that, and the overdue push follows on the next tick, at
  // 21 s. In the focus rows the 10 s are counted from the cycle at 0, not from the push at 5 s: a
  // focus at 10 s runs although a push ran 5 s before.
  const ScheduleRow rows[] = {
      {"one local change: a push 5 s after it is first seen", true, {{s(12), Do::Local}}, s(29),
       {{0, false}, {s(5), true}, {s(17), true}}},
      {"a change every second keeps the first change's time", true,
       {{s(12), Do::Local}, {s(13), Do::Local}, {s(14), Do::Local}, {s(15), Do::Local}, {s(16), Do::Local}},
       s(29), {{0, false}, {s(5), true}, {s(17), true}}},
      {"30 s periodic cycles pull only", true, {}, s(95), {{0, false}, {s(5), true}, {s(30), false}, {s(60), false},
                                                         {s(90), false}}},
      {"a focus 9 s after the last scheduled cycle does nothing", true, {{s(9), Do::Focus}}, s(29),
       {{0, false}, {s(5), true}}},
      {"a focus 10 s after it runs a cycle at once", true, {{s(10), Do::Focus}}, s(29),
       {{0, false}, {s(5), true}, {s(10), false}}},
      {"a poke during back-off runs; the re-armed push follows", true, {{s(20), Do::Poke}}, s(29),
       {{0, false}, {s(20), false}, {s(21), true}}, {{0, CycleErrorKind::RateLimited}}},
      {"the hold blocks only the debounced cycle", true,
       {{0, Do::HoldBegin}, {s(3), Do::Local}, {s(8), Do::Poke}, {s(11), Do::HoldEnd}}, s(14),
       {{0, false}, {s(8), false}, {s(11), true}}},
      {"an unlock runs at once and pushes 5 s later; so does the next one", false,
       {{s(3), Do::Unlock}, {s(20), Do::Lock}, {s(25), Do::Unlock}}, s(31),
       {{s(3), false}, {s(8), true}, {s(25), false}, {s(30), true}}},
      {"a switch to another vault counts as an unlock", true, {{s(12), Do::Switch}}, s(19),
       {{0, false}, {s(5), true}, {s(12), false}, {s(17), true}}},
      {"nothing runs while suspended; the resume runs at once with what waited", true,
       {{s(2), Do::Suspend}, {s(10), Do::Poke}, {s(15), Do::Resume}}, s(19), {{0, false}, {s(15), true}}},
      {"nothing runs without an active vault", false,
       {{s(1), Do::Local}, {s(2), Do::Focus}, {s(3), Do::Poke}, {s(12), Do::Focus}}, s(40), {}},
  };
  // A fresh rig and loop for each row start the counters and the scheduler from zero. The
  // verification hold is shared by the whole process and has to be reset by hand below.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LoopRig rig;
    if (row.unlocked_at_start) rig.unlock();
    rig.outcome = [&](std::uint64_t at) {
      for (const auto& [when, kind] : row.failures)
        if (when == at) return CycleOutcome::failed(kind);
      return CycleOutcome::ran({});
    };
    lc::SyncLoop loop(rig.env());
    for (std::uint64_t t = 0; t <= row.until; t += 1000) {
      rig.now = t;
      // Two clocks advance in step: the loop is given t, counted from 0, while the hold is
      // measured on the host's wall clock. If this one stood still, a hold would not age during a
      // row.
      rig.host.set_now_millis(1'700'000'000'000 + t);
      // Events go in before the tick of the same time, so that tick already sees them: a poke at 8
      // s is expected to give a cycle at 8 s.
      for (const auto& e : row.events) {
        if (e.ms != t) continue;
        switch (e.what) {
          case Do::Local: ++rig.local; break;
          case Do::Focus: ++rig.focus; break;
          case Do::Poke: ++rig.poke; break;
          case Do::Unlock: rig.unlock(); break;
          case Do::Lock: rig.lock(); break;
          case Do::HoldBegin: sync::verify_hold().begin(rig.host.now_unix_millis()); break;
          case Do::HoldEnd: sync::verify_hold().end(); break;
          case Do::Suspend: rig.lifecycle->suspend(); break;
          case Do::Switch: rig.unlock("0190f5a0-0000-7000-8000-000000000002"); break;
          case Do::Resume: rig.lifecycle->resume(); break;
        }
      }
      loop.tick(t, {});
    }
    // A hold left over from this row would hold back the pushes of the next.
    sync::verify_hold().end();
    EXPECT_EQ(rig.cycles, row.want);
  }
}

// The status and the events of one cycle, by its outcome.
TEST(SyncLoopSchedule, EachOutcomeSetsTheCellAndItsEvents) {
  using Ev = kelo_core::testing::FakeHost::Event;
  using P = kelo_core::EventPayload;
  cy::SyncSummary two_notes;
  two_notes.pulled = 2;
  two_notes.written_note_ids = {"a", "b"};
  // One quarantined note turns the payload of the changed event from a list of ids into a number.
  // The number expected is 2, so the removed note is not added to the two pulled.
  cy::SyncSummary removed = two_notes;
  removed.quarantined = 1;
  cy::SyncSummary blocked;
  blocked.blocked_detail = "identity_locked";
  struct Row {
    const char* name;
    CycleOutcome outcome;
    // The live status expected after the cycle; nullopt means the cell was cleared.
    std::optional<sync::status::LiveStatus> cell;
    std::vector<Ev> events;
  };
  const Ev status{"sync://status-changed", P::empty()};
  // A cycle is framed by two status events, with the changed event between them when notes
  // changed. An unconfigured one sends just the first. The error rows differ in the third field:
  // the shared code sync_failed needs a cause to tell its failures apart, and auth_failed speaks
  // for itself.
  const Row rows[] = {
      {"ran, changed notes: their ids", CycleOutcome::ran(two_notes), std::nullopt,
       {status, {"sync://changed", P::text_list({"a", "b"})}, status}},
      {"ran with a note removed: the count", CycleOutcome::ran(removed), std::nullopt,
       {status, {"sync://changed", P::number(2)}, status}},
      {"ran pull-only: blocked", CycleOutcome::ran(blocked),
       sync::status::LiveStatus{sync::status::LiveStatus::Kind::Blocked, "identity_locked"}, {status, status}},
      {"failed: the kind's code", CycleOutcome::failed(CycleErrorKind::LocalFailure),
       sync::status::LiveStatus{sync::status::LiveStatus::Kind::Error, "sync_failed", "local"}, {status, status}},
      {"failed with a shared code: the code and its cause",
       CycleOutcome::failed(CycleErrorKind::LocalFailure, cy::FailureCause::ConflictUnsettled),
       sync::status::LiveStatus{sync::status::LiveStatus::Kind::Error, "sync_failed", "conflict_unsettled"},
       {status, status}},
      {"failed with a code of its own: no cause", CycleOutcome::failed(CycleErrorKind::AuthFailed),
       sync::status::LiveStatus{sync::status::LiveStatus::Kind::Error, "auth_failed"}, {status, status}},
      {"not configured: cleared, only the event before", CycleOutcome::not_configured(), std::nullopt, {status}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LoopRig rig;
    rig.unlock();
    // An old error is put in the cell first, so that an expected nullopt proves the cycle cleared
    // it and not that nothing was ever set.
    rig.cell->set_error("auth_failed");
    rig.outcome = [&](std::uint64_t) { return row.outcome; };
    lc::SyncLoop loop(rig.env());
    loop.tick(0, {});
    EXPECT_EQ(rig.cell->get(), row.cell);
    EXPECT_EQ(rig.host.events(), row.events);
  }
}

// ---- back-off ----------------------------------------------------------------

TEST(SyncLoopBackoff, OutcomesSetTheRetryTimeFailuresAndReArmedPush) {
  // The scheduler takes the trigger and the outcome as plain bytes, hence the casts of the error
  // kinds below. In the rows, code 12 is the success and 13 the skip.
  struct Step {
    std::uint8_t trigger;
    std::uint8_t code;
    std::uint64_t now;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    // The retry time after each step, read by the step's index, so it needs as many entries as
    // steps.
    std::vector<std::optional<std::uint64_t>> retry_after_each;
    std::uint32_t failures;
    // The time from which a re-armed push counts its 5 s. Failing at 9'000 gives 4'000, so the
    // push is due as soon as the back-off allows it; failing at 2'000 would give a negative time
    // and stops at 0.
    std::optional<std::uint64_t> pending;
  };
  constexpr auto SF = static_cast<std::uint8_t>(CycleErrorKind::SyncFailed);
  constexpr auto AF = static_cast<std::uint8_t>(CycleErrorKind::AuthFailed);
  constexpr auto RL = static_cast<std::uint8_t>(CycleErrorKind::RateLimited);
  // The wait is added to the time of the failure: sync failures at 10'000, 20'000 and 30'000 wait
  // 1'000, 2'000 and 4'000, giving 11'000, 22'000 and 34'000. A rate limit doubles in the same way
  // from 60'000, while an auth failure adds 900'000 each time though it still raises the count. A
  // skip changes neither the count nor the retry time, unlike a success, which resets both.
  const Row rows[] = {
      {"three sync failures wait 1, 2 and 4 s; a success clears", {{1, SF, 10'000}, {1, SF, 20'000}, {1, SF, 30'000}, {1, 12, 40'000}},
       {11'000, 22'000, 34'000, std::nullopt}, 0, std::nullopt},
      {"an auth failure waits 15 minutes whatever the count", {{1, AF, 0}, {1, AF, 1000}, {1, AF, 2000}},
       {900'000, 901'000, 902'000}, 3, std::nullopt},
      {"a failed push is re-armed as already due", {{2, SF, 9'000}}, {10'000}, 1, 4'000},
      {"a failed push early in the loop re-arms at 0", {{3, SF, 2'000}}, {3'000}, 1, 0},
      {"a failed periodic cycle is not re-armed", {{1, SF, 9'000}}, {10'000}, 1, std::nullopt},
      {"a skip after three failures leaves them", {{1, SF, 0}, {1, SF, 0}, {1, SF, 0}, {1, 13, 0}},
       {1'000, 2'000, 4'000, 4'000}, 3, std::nullopt},
      {"a rate limit waits 60, 120, 240 s", {{1, RL, 0}, {1, RL, 0}, {1, RL, 0}}, {60'000, 120'000, 240'000}, 3,
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One scheduler lives through all steps of a row, since the wait depends on the failures
    // before it.
    lc::SyncScheduler sch;
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      sch.on_cycle_outcome(row.steps[i].trigger, row.steps[i].code, row.steps[i].now);
      EXPECT_EQ(sch.retry_at, row.retry_after_each[i]) << i;
    }
    EXPECT_EQ(sch.failures, row.failures);
    EXPECT_EQ(sch.pending_local_since, row.pending);
  }
}

// With the time fixed at 0, retry_at is the wait itself. The rate limit goes 60, 120, 240 s and
// would then reach 480, so it stops at 300 s. Forty rounds go far past the ceiling, where an
// uncapped doubling would show.
TEST(SyncLoopBackoff, LongRunsOfFailuresStayWithinTheirCeilings) {
  lc::SyncScheduler rate, sync_failed;
  for (int i = 0; i < 40; ++i) {
    rate.on_cycle_outcome(1, static_cast<std::uint8_t>(CycleErrorKind::RateLimited), 0);
    sync_failed.on_cycle_outcome(1, static_cast<std::uint8_t>(CycleErrorKind::LocalFailure), 0);
    EXPECT_LE(*rate.retry_at, 300'000u);
    EXPECT_LE(*sync_failed.retry_at, 120'000u);
  }
  EXPECT_EQ(*rate.retry_at, 300'000u);
  // Near the end of the clock the retry saturates instead of wrapping.
  rate.on_cycle_outcome(1, static_cast<std::uint8_t>(CycleErrorKind::AuthFailed), UINT64_MAX - 5);
  // A wrapped sum would be 899'994, a time long past, and the back-off would be over at once.
  EXPECT_EQ(*rate.retry_at, UINT64_MAX);
}

// ---- gate and verdict ----------------------------------------------------------

TEST(SyncCycleGate, PushHoldAndVerdictGiveTheGateAndDetail) {
  using V = cy::Verdict;
  using C = cy::AuthorityCause;
  using G = cy::UploadGate;
  // The inputs of the two gate steps and their result. Where refused is set, the cycle does not go
  // on, and the gate and detail columns are not checked.
  struct Row {
    const char* name;
    bool push;
    bool hold;
    cy::VerdictAndCause verdict;
    bool identity_held;
    G gate;
    std::optional<std::string> detail;
    std::optional<CycleErrorKind> refused;
  };
  // Read-only wins over the hold: in the unreadable-key row the claimed gate is Held and still
  // becomes PullOnly with a detail. A plain PullOnly from a cycle without push carries no detail,
  // because nothing was blocked. For a refusal with no key at rest the held identity decides the
  // error: if it is not held, unlocking it could help, so the kind is IdentityLocked; if it is
  // held already, LocalFailure.
  const Row rows[] = {
      {"push, no hold, author", true, false, {V::Author, C::None}, false, G::Open, std::nullopt, std::nullopt},
      {"no push", false, false, {V::Author, C::None}, false, G::PullOnly, std::nullopt, std::nullopt},
      {"push under the hold", true, true, {V::Author, C::None}, false, G::Held, std::nullopt, std::nullopt},
      {"no push under the hold", false, true, {V::Author, C::None}, false, G::PullOnly, std::nullopt, std::nullopt},
      {"read-only without a session", true, false, {V::ReadOnly, C::NoPersonSession}, false, G::PullOnly,
       "identity_locked", std::nullopt},
      {"read-only, row unverified", true, false, {V::ReadOnly, C::RowUnverified}, true, G::PullOnly, "identity_locked",
       std::nullopt},
      {"read-only, key missing while bound", true, false, {V::ReadOnly, C::KeyMissingWhileBound}, false, G::PullOnly,
       "device_key_missing", std::nullopt},
      {"read-only, key unreadable", true, true, {V::ReadOnly, C::KeyUnreadable}, false, G::PullOnly, "uploads_blocked",
       std::nullopt},
      {"read-only, no device id", true, false, {V::ReadOnly, C::NoDeviceId}, false, G::PullOnly, "uploads_blocked",
       std::nullopt},
      {"refused, no context", true, false, {V::Refuse, C::NoHeadContext}, false, G::Open, std::nullopt,
       CycleErrorKind::LocalFailure},
      {"refused, identity would help", true, false, {V::Refuse, C::NoKeyAtRest}, false, G::Open, std::nullopt,
       CycleErrorKind::IdentityLocked},
      {"refused, key missing while bound", true, false, {V::Refuse, C::KeyMissingWhileBound}, false, G::Open,
       std::nullopt, CycleErrorKind::DeviceKeyMissing},
      {"refused with the identity held", true, false, {V::Refuse, C::NoKeyAtRest}, true, G::Open, std::nullopt,
       CycleErrorKind::LocalFailure},
  };
  constexpr std::uint64_t kNow = 1'700'000'000'000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Begun one second before kNow, so the hold is well inside its 15 s when the gate is claimed.
    if (row.hold) sync::verify_hold().begin(kNow - 1000);
    const auto claimed = cy::claim_gate(row.push, kNow);
    // The gate is already decided, so the hold can end here and the next row starts without one.
    sync::verify_hold().end();
    const auto gated = cy::gate_after_verdict(claimed, row.verdict, row.identity_held);
    EXPECT_EQ(gated.refused, row.refused);
    if (!row.refused) {
      EXPECT_EQ(gated.gate, row.gate);
      EXPECT_EQ(gated.blocked_detail, row.detail);
    }
  }
  // The hold lapses 15 s after its last refresh.
  sync::verify_hold().begin(kNow);
  // The end is exclusive: at 14'999 ms the hold still counts, at 15'000 it is gone.
  EXPECT_EQ(cy::claim_gate(true, kNow + 14'999), G::Held);
  EXPECT_EQ(cy::claim_gate(true, kNow + 15'000), G::Open);
  sync::verify_hold().end();
}

TEST(SyncCycleVerdict, TheTailAndTheHeadContextDecide) {
  using V = cy::Verdict;
  using C = cy::AuthorityCause;
  using R = cy::DeviceResolution;
  // The three contexts differ in the last two facts alone: one has the device's, one the person's,
  // and the bare one has neither.
  const cy::SignedHeadFacts full_device{true, true, false};
  const cy::SignedHeadFacts full_person{true, false, true};
  const cy::SignedHeadFacts full_bare{true, false, false};
  struct Row {
    const char* name;
    bool tail;
    cy::HeadAuthority a;
    cy::VerdictAndCause want;
  };
  // Without a group tail the verdict is Author whatever the context lacks. With one, a missing
  // context refuses, and a context that cannot author falls back to ReadOnly. The cause is
  // normally the one carried in, as with NoBindingRow; when the device is bound and that cause is
  // None, the held identity picks between NoHeadContext and NoPersonSession.
  const Row rows[] = {
      {"no group tail, no context", false, {}, {V::Author, C::None}},
      {"no group tail, a bare context", false, {full_bare, R::Missing, C::RowUnverified, false}, {V::Author, C::None}},
      {"group tail, no context", true, {}, {V::Refuse, C::NoHeadContext}},
      {"device key in a full context", true, {full_device, R::Bound, C::None, false}, {V::Author, C::None}},
      {"person pair with author id", true, {full_person, R::Missing, C::NoBindingRow, true}, {V::Author, C::None}},
      {"person pair without author id", true, {full_bare, R::Missing, C::NoBindingRow, true},
       {V::ReadOnly, C::NoBindingRow}},
      {"bound, identity held", true, {full_bare, R::Bound, C::None, true}, {V::ReadOnly, C::NoHeadContext}},
      {"bound, identity not held", true, {full_bare, R::Bound, C::None, false}, {V::ReadOnly, C::NoPersonSession}},
      {"a person-only reader with the pair", true, cy::HeadAuthority::person_reader(true),
       {V::ReadOnly, C::NoHeadContext}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cy::decide_verdict(row.tail, row.a), row.want);
  }
}

TEST(SyncCycleVerdict, AChangedVerdictIsLoggedOncePerChange) {
  // Installed before the first verdict is noted, so that its line is counted too.
  kelo_core::testing::LogCapture logs;
  const auto count = [&] {
    return std::count_if(logs.lines->begin(), logs.lines->end(), [](const std::string& l) {
      return l.find("the head-authority verdict for this cycle changed") != std::string::npos;
    });
  };
  using V = cy::Verdict;
  using C = cy::AuthorityCause;
  // The comparison is with the last verdict noted, not with all seen so far: going back to
  // RowUnverified after NoBindingRow is a change and logs a third line. A new cause under the same
  // verdict is enough.
  const struct {
    V verdict;
    C cause;
    long logged;
  } steps[] = {{V::ReadOnly, C::RowUnverified, 1}, {V::ReadOnly, C::RowUnverified, 1}, {V::ReadOnly, C::NoBindingRow, 2},
               {V::ReadOnly, C::RowUnverified, 3}, {V::ReadOnly, C::RowUnverified, 3}};
  for (const auto& step : steps) {
    cy::note_authority_verdict(step.verdict, step.cause);
    EXPECT_EQ(count(), step.logged);
  }
  // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
  // logged.
  ASSERT_FALSE(logs.lines->empty());
  EXPECT_NE(logs.lines->back().find("row_unverified"), std::string::npos) << logs.lines->back();
  EXPECT_NE(logs.lines->back().find("read_only"), std::string::npos);
}

TEST(SyncChangeGate, FirstSightingAnswersByKeyAndValue) {
  namespace cg = sync::change_gate;
  // Each key remembers just its latest value. Value 1 under gate-test-a answers true again after 2
  // came between, and gate-test-b is new with a value the other key has already seen. The steps
  // depend on each other, so their order matters.
  const struct {
    const char* key;
    std::uint64_t value;
    bool want;
  } steps[] = {{"gate-test-a", 1, true}, {"gate-test-a", 1, false}, {"gate-test-a", 2, true},
               {"gate-test-b", 2, true}, {"gate-test-a", 1, true},  {"gate-test-a", 1, false}};
  for (const auto& step : steps) EXPECT_EQ(cg::first_sighting(step.key, step.value), step.want) << step.key << step.value;
  // A separator keeps ("ab", "c") and ("a", "bc") apart; the empty pair is
  // the standard FNV-1a of the one separator byte.
  EXPECT_NE(cg::pair_hash("ab", "c"), cg::pair_hash("a", "bc"));
  EXPECT_EQ(cg::pair_hash("", ""), 0xaf63d24c8601db8eULL);
}

TEST(SyncCycleVerdict, PublicHalvesSkipRemovedAndUnparsableMembers) {
  namespace pi = protocol::person_invite;
  const auto pair = unlock_fixtures::person_pair(unlock_fixtures::kPhrase);
  const auto half = pair.public_half();
  pi::GroupRosterMember live;
  live.member_kem_ek_hex = kelo::hex::encode_lower(half.kem_ek());
  live.member_ed_pk_hex = kelo::hex::encode_lower(half.ed_pk());
  live.member_mldsa_vk_hex = kelo::hex::encode_lower(half.mldsa_vk());
  // The removed member keeps three valid keys, so its state alone can be the reason it is left
  // out.
  pi::GroupRosterMember removed = live;
  removed.state = pi::GroupMemberState::Tombstone;
  pi::GroupRosterMember broken = live;
  // One unreadable key of the three is enough to drop the whole member.
  broken.member_ed_pk_hex = "not hex";
  // The skipped rows stand before live ones, which shows that the walk goes on after them. The
  // live member appears twice and is expected twice: duplicates are not merged.
  const std::vector<pi::GroupRosterMember> rows{removed, live, broken, live};
  const auto halves = cy::public_halves_of_live_members(rows);
  // Stops the test before halves[0] is read if the list came back short.
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_EQ(halves[0].fingerprint(), half.fingerprint());
}

// ---- progress and the hold -------------------------------------------------------

TEST(SyncProgressAndHold, CommandsReadTheCountersAndMoveTheHold) {
  namespace st = sync::status;
  // The counters belong to the process and may have been moved by an earlier test, so the
  // generation is checked relative to this reading.
  const auto before = json::parse(st::sync_materialisation_progress());
  sync::progress::begin(40);
  for (int i = 0; i < 10; ++i) sync::progress::advance();
  // The keys in their order.
  EXPECT_EQ(st::sync_materialisation_progress(),
            R"({"done":10,"total":40,"generation":)" + std::to_string(before["generation"].get<std::uint64_t>() + 1) +
                R"(,"active":true})");
  auto j = json::parse(st::sync_materialisation_progress());
  // Finishing moves done from 10 up to the total of 40 instead of leaving it where the last
  // advance did.
  sync::progress::finish();
  j = json::parse(st::sync_materialisation_progress());
  EXPECT_EQ(j["done"], 40);
  EXPECT_FALSE(j["active"].get<bool>());
  // A run with nothing to do opens no new generation.
  sync::progress::begin(0);
  EXPECT_EQ(json::parse(st::sync_materialisation_progress())["generation"], j["generation"]);

  kelo_core::testing::FakeHost host;
  host.set_now_millis(1'000'000);
  st::sync_verify_hold_end();  // without a begin: nothing changes
  EXPECT_FALSE(sync::verify_hold().is_held(1'000'000));
  // Refreshed every 10 s the hold lasts 300 s from the first call, no longer.
  for (std::uint64_t t = 0; t < 300'000; t += 10'000) {
    host.set_now_millis(1'000'000 + t);
    st::sync_verify_hold_begin(host);
    EXPECT_TRUE(sync::verify_hold().is_held(1'000'000 + t)) << t;
  }
  // The last refresh was at 1'290'000, only 10 s ago, yet 300 s have passed since the first begin,
  // so this call does not prolong the hold.
  host.set_now_millis(1'300'000);
  st::sync_verify_hold_begin(host);
  EXPECT_FALSE(sync::verify_hold().is_held(1'300'000));
  // 15 s after the last refresh a begin starts a new hold.
  host.set_now_millis(1'305'000);
  // The begin at 1'300'000 did not count as a refresh. The 15 s run from 1'290'000, which makes
  // 1'305'000 the first moment for a new hold.
  st::sync_verify_hold_begin(host);
  EXPECT_TRUE(sync::verify_hold().is_held(1'305'000));
  // The host's clock before 1970 reads 0.
  st::sync_verify_hold_end();
  host.set_now_millis(0);
  st::sync_verify_hold_begin(host);
  // Zero is a valid start time here, so it cannot double as the mark for no hold.
  EXPECT_TRUE(sync::verify_hold().is_held(0));
  st::sync_verify_hold_end();
  EXPECT_FALSE(sync::verify_hold().is_held(0));
}

// ---- the running loop -------------------------------------------------------------

TEST(SyncLoopTask, StopEndsACycleWaitingAndJoinsItsTick) {
  LoopRig rig;
  rig.unlock();
  // Declared before the task, like the promise, so that both outlive it: locals are destroyed in
  // reverse order.
  kelo::runtime::ManualClock clock;
  std::promise<void> started;
  auto env = rig.env();
  // Replaces the recorder with a cycle that blocks. A promise can be set once only and a second
  // set_value throws, so this body must not run twice.
  env.run_cycle = [&](bool, std::stop_token stop) {
    started.set_value();
    // The cycle's wait: only the stop ends it.
    std::mutex mu;
    // The wait that takes a stop token exists on condition_variable_any and not on the plain
    // condition_variable.
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    return CycleOutcome::not_ready();
  };
  auto task = lc::spawn_loop(std::move(env), clock);
  // The loop has to be asleep on the clock before time moves, otherwise the advance could come
  // before there is a sleeper to wake.
  clock.wait_for_sleepers(1);
  clock.advance(std::chrono::seconds(1));
  // Waits in real time until the cycle is inside run_cycle; stopping earlier would not test a
  // cycle that is waiting.
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto t0 = std::chrono::steady_clock::now();
  task->stop();
  // Measured on the steady clock because the manual one stands still. The cycle's wait has no
  // timeout, so a stop that did not reach its token would hang rather than return late.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  task->stop();  // again: nothing
}

}  // namespace sync_loop_test
