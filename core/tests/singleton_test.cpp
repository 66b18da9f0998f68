/*
 * Checks how a value stored in two alternating slot files is read back, how the stale slot is
 * swept, and how writers are held off during exclusive work. The reader and slot tests run on a
 * fake vault io, which can hand out chosen candidate copies and fail a chosen operation.
 * Candidates are tried newest first through an opener, and a sweep compares the generations in the
 * slot headers before it removes anything. The last two tests use real threads on one process-wide
 * barrier, so each must release all it takes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "double_buffer.hpp"
#include "singleton.hpp"
#include "kelo_core/singleton_quiesce.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"

namespace singleton_test {

namespace fs = std::filesystem;
using namespace kelo_core;
using kelo_format::testing::FakeVaultIo;
using kelo_format::testing::Op;
using kelo_format::Bytes;
using kelo_format::IoFailureKind;

namespace {

using kelo_format::testing::bytes_of;

// Writes the generation as 8 big-endian bytes and then the payload. slot(5) is seven zero bytes, a
// 5 and the letter p.
Bytes slot(std::uint64_t gen, std::string_view payload = "p") {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(gen >> (56 - 8 * i));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Carries the text of the copy that failed, so a test can tell which candidate's error was kept.
struct OpenError {
  std::string why;
};

// Accepts copies that start with "ok:" and answers the rest of the text.
kelo::Result<std::string, OpenError> opener(const Bytes& bytes) {
  std::string s(bytes.begin(), bytes.end());
  // rfind with position 0 matches only at the very start, so "ok:value" gives "value" while an
  // "ok:" further in does not count.
  if (s.rfind("ok:", 0) == 0) return s.substr(3);
  return kelo::err(OpenError{"bad " + s});
}

const fs::path kBase = "/v/vault.search";

}  // namespace

// Three failures stay distinct for the caller: no copy at all, a copy that the opener refuses, and
// a read that failed.
TEST(SingletonReader, Outcomes) {
  FakeVaultIo io;
  io.add_dir("/v");

  auto missing = singleton::open_newest(io, kBase, opener);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_missing());

  io.add_file(kBase, "garbage");
  auto bad = singleton::open_newest(io, kBase, opener);
  ASSERT_FALSE(bad);
  ASSERT_TRUE(bad.error().is_unopenable());
  EXPECT_EQ(bad.error().error().why, "bad garbage");
  EXPECT_TRUE(io.has_file(kBase));  // an unopenable copy is never removed

  // The failure is used up by the next read, so the last open below succeeds without clearing
  // anything.
  io.fail_next(Op::ReadCandidates, IoFailureKind::PermissionDenied);
  auto denied = singleton::open_newest(io, kBase, opener);
  ASSERT_FALSE(denied);
  ASSERT_TRUE(denied.error().is_io());
  EXPECT_EQ(denied.error().io_kind(), IoFailureKind::PermissionDenied);

  io.add_file(kBase, "ok:value");
  EXPECT_EQ(singleton::open_newest(io, kBase, opener).value(), "value");
}

// A sweep needs two things: the newest candidate opened, and there was an older one. After
// "broken", "ok:old" the value is "old" and both slots stay, since the newer copy did not open.
TEST(SingletonReader, CandidatesAreTriedNewestFirstAndTheFirstErrorIsKept) {
  struct Row {
    const char* name;
    std::vector<const char*> copies;
    std::optional<std::string> value;
    std::string first_error;
    bool swept;  // the stale ".a" slot was removed by the sweeping reader
  } rows[] = {
      {"good then older", {"ok:new", "ok:old"}, "new", "", true},
      {"bad then good", {"broken", "ok:old"}, "old", "", false},
      {"only one good copy", {"ok:only"}, "only", "", false},
      {"all bad", {"first", "second"}, std::nullopt, "bad first", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (bool sweeping : {false, true}) {
      FakeVaultIo io;
      // The slot files are separate from the candidates set below: the opener sees the candidates,
      // while the sweep reads these headers. Generation 5 is less than 7, so .a is the stale slot.
      io.add_file(double_buffer::slot_file(kBase, 0), slot(5));
      io.add_file(double_buffer::slot_file(kBase, 1), slot(7));
      std::vector<Bytes> copies;
      for (auto* c : r.copies) copies.push_back(bytes_of(c));
      io.set_candidates(kBase, copies);

      auto got = sweeping ? singleton::open_newest_and_sweep(io, kBase, opener)
                          : singleton::open_newest(io, kBase, opener);
      if (r.value) {
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, *r.value);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().error().why, r.first_error);
      }
      // The .a slot disappears only in the sweeping pass of a row marked swept; the newer .b
      // survives in every row.
      EXPECT_EQ(io.has_file(double_buffer::slot_file(kBase, 0)), !(sweeping && r.swept));
      EXPECT_TRUE(io.has_file(double_buffer::slot_file(kBase, 1)));
      if (!sweeping) {
        EXPECT_EQ(io.count(Op::RemoveFile), 0u);
      }
    }
  }
}

// With the header of .b unreadable, the sweep cannot tell which slot is older, so .a stays. The
// value was already opened and is returned all the same.
TEST(SingletonReader, ASweepFailureDoesNotChangeTheResult) {
  FakeVaultIo io;
  io.add_file(double_buffer::slot_file(kBase, 0), slot(5));
  io.add_file(double_buffer::slot_file(kBase, 1), slot(7));
  io.set_candidates(kBase, {bytes_of("ok:new"), bytes_of("ok:old")});
  io.fail_on(Op::ReadPrefix, double_buffer::slot_file(kBase, 1), IoFailureKind::Other);
  EXPECT_EQ(singleton::open_newest_and_sweep(io, kBase, opener).value(), "new");
  EXPECT_TRUE(io.has_file(double_buffer::slot_file(kBase, 0)));
}

// The index picks the slot by its parity, so a counter can be passed without reducing it first: 2
// gives .a and 3 gives .b.
TEST(DoubleBuffer, SlotNamesAndSplit) {
  EXPECT_EQ(double_buffer::slot_file("/v/vault.search", 0), fs::path("/v/vault.search.a"));
  EXPECT_EQ(double_buffer::slot_file("/v/vault.search", 1), fs::path("/v/vault.search.b"));
  EXPECT_EQ(double_buffer::slot_file("/v/vault.search", 2), fs::path("/v/vault.search.a"));
  EXPECT_EQ(double_buffer::slot_file("/v/vault.search", 3), fs::path("/v/vault.search.b"));

  Bytes full = slot(0x0102030405060708ULL, "payload");
  auto s = double_buffer::split(full);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->generation, 0x0102030405060708ULL);
  EXPECT_EQ(Bytes(s->payload.begin(), s->payload.end()), bytes_of("payload"));
  // Exactly 8 bytes is a valid slot with an empty payload. One byte less, or a generation of 0, is
  // no slot at all, whatever follows the header.
  auto header_only = double_buffer::split(slot(1, ""));
  ASSERT_TRUE(header_only);
  EXPECT_TRUE(header_only->payload.empty());
  EXPECT_FALSE(double_buffer::split(Bytes(7, 0xFF)));
  EXPECT_FALSE(double_buffer::split(slot(0, "payload")));
  EXPECT_FALSE(double_buffer::split(Bytes{}));
}

// The read order lists only slots that hold a generation, newest first. The sweep removes the
// loser only when both hold one: 7 against 7 keeps .a and drops .b, while a 7-byte .a beside a
// valid .b is left in place.
TEST(DoubleBuffer, OrderAndSweep) {
  struct Row {
    const char* name;
    std::optional<Bytes> a, b;
    std::vector<std::size_t> order;
    bool a_left, b_left;
  } rows[] = {
      {".b newer", slot(5), slot(7), {1, 0}, false, true},
      {".a newer", slot(9), slot(7), {0, 1}, true, false},
      {"equal generations: .a first", slot(7), slot(7), {0, 1}, true, false},
      {"7-byte .a holds no generation", Bytes(7, 1), slot(3), {1}, true, true},
      {"zero header holds no generation", slot(0, "x"), slot(3), {1}, true, true},
      {"only .a", slot(4), std::nullopt, {0}, true, false},
      {"neither", std::nullopt, std::nullopt, {}, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FakeVaultIo io;
    io.add_dir("/v");
    if (r.a) io.add_file(double_buffer::slot_file(kBase, 0), *r.a);
    if (r.b) io.add_file(double_buffer::slot_file(kBase, 1), *r.b);
    auto gens = double_buffer::slot_generations(io, kBase);
    ASSERT_TRUE(gens);
    EXPECT_EQ(double_buffer::read_order(*gens), r.order);
    ASSERT_TRUE(double_buffer::sweep_orphans(io, kBase));
    EXPECT_EQ(io.has_file(double_buffer::slot_file(kBase, 0)), r.a_left);
    EXPECT_EQ(io.has_file(double_buffer::slot_file(kBase, 1)), r.b_left);
  }
}

// Both generations must be known before a removal. Slot .a with 5 would lose to .b with 7, but the
// failed read of .b hides that, so no remove call is made.
TEST(DoubleBuffer, AHeaderReadFailureFailsTheSweepAndRemovesNothing) {
  FakeVaultIo io;
  io.add_file(double_buffer::slot_file(kBase, 0), slot(5));
  io.add_file(double_buffer::slot_file(kBase, 1), slot(7));
  io.fail_on(Op::ReadPrefix, double_buffer::slot_file(kBase, 1), IoFailureKind::PermissionDenied);
  auto r = double_buffer::sweep_orphans(io, kBase);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), IoFailureKind::PermissionDenied);
  EXPECT_EQ(io.count(Op::RemoveFile), 0u);
  EXPECT_TRUE(io.has_file(double_buffer::slot_file(kBase, 0)));

  // A removal failure is not reported.
  io.clear_failures();
  // The read failure on .b is cleared first, or the sweep would stop there and never reach the
  // removal.
  io.fail_next(Op::RemoveFile, IoFailureKind::Other);
  EXPECT_TRUE(double_buffer::sweep_orphans(io, kBase));
}

TEST(SingletonQuiesce, ExclusiveWaitsForEarlierSharedAndLaterSharedWaitsForIt) {
  std::mutex mu;
  std::vector<std::string> events;
  auto log = [&](std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  };

  // Kept in a unique_ptr so that the guard can be released in the middle of the test, by the reset
  // further down.
  auto first_shared = std::make_unique<singleton_quiesce::SharedGuard>(singleton_quiesce::shared());
  std::atomic<bool> exclusive_held{false}, late_shared_held{false};
  std::thread rotation([&] {
    auto g = singleton_quiesce::exclusive();
    exclusive_held = true;
    log("exclusive granted");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Logged while the guard is still held, so the late writer's entry cannot come before it. The
    // same reasoning puts "first shared released" ahead of the reset.
    log("exclusive released");
    exclusive_held = false;
  });
  // Wait until the exclusive request is queued: from then on a new shared
  // request can no longer barge in.
  auto lock = singleton_quiesce::barrier();
  // A successful try means that the rotation is not queued yet. The lock is given back at once,
  // because keeping it would hold up the rotation, and the 5000 rounds keep a missing request from
  // looping forever.
  for (int i = 0; i < 5000 && lock->try_lock_shared(); ++i) {
    lock->unlock_shared();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(exclusive_held.load());
  std::thread writer([&] {
    auto g = singleton_quiesce::shared();
    late_shared_held = true;
    log("late shared granted");
  });
  // Gives the writer time to start and ask for its lock; without the pause, the next check could
  // pass merely because the thread had not run.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The late writer waits behind the queued rotation, which waits for us.
  EXPECT_FALSE(late_shared_held.load());
  EXPECT_FALSE(exclusive_held.load());
  log("first shared released");
  first_shared.reset();
  // Both threads are joined before events is read, since that read does not take the mutex.
  rotation.join();
  writer.join();
  EXPECT_EQ(events, (std::vector<std::string>{"first shared released", "exclusive granted",
                                              "exclusive released", "late shared granted"}));
}

TEST(SingletonQuiesce, SharedGuardsCoexistAndMoveBetweenThreads) {
  auto a = singleton_quiesce::shared();
  auto b2 = singleton_quiesce::shared();
  EXPECT_EQ(singleton_quiesce::barrier(), singleton_quiesce::barrier());
  // The guard is moved into the thread and released there, not on the thread that took it.
  std::thread t([g = std::move(a)]() mutable { auto moved = std::move(g); });
  t.join();
  // b2 still holds a shared lock, so exclusive access is refused. Once it is dropped, the try
  // below succeeds, which also shows that the other thread's release took effect.
  EXPECT_FALSE(singleton_quiesce::barrier()->try_lock());
  { auto drop = std::move(b2); }
  EXPECT_TRUE(singleton_quiesce::barrier()->try_lock());
  // The barrier is the same object for every caller, so a lock left held here would block later
  // users in the process.
  singleton_quiesce::barrier()->unlock();
}

}  // namespace singleton_test
