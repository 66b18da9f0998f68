#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kelo/runtime/beside.hpp"
#include "kelo/runtime/in_order.hpp"
#include "kelo/runtime/periodic.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/runtime/sync.hpp"
#include "kelo/runtime/thread_pool.hpp"

namespace runtime_test {

using namespace std::chrono_literals;
using kelo::runtime::JoinFailure;
using kelo::runtime::spawn_blocking;
using kelo::runtime::ThreadPool;

TEST(BlockingPool, ValueExceptionAndShutdownEachReachTheCaller) {
  ThreadPool pool(2, "test-blocking");
  EXPECT_EQ(spawn_blocking(pool, [] { return 42; }).join().value(), 42);
  EXPECT_TRUE(spawn_blocking(pool, [] {}).join().has_value());

  auto thrown = spawn_blocking(pool, []() -> int { throw std::runtime_error("disk on fire"); }).join();
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().reason, JoinFailure::Reason::Panicked);
  EXPECT_EQ(thrown.error().message, "disk on fire");
}

TEST(BlockingPool, TasksDroppedByShutdownAreCancelledNotLost) {
  auto pool = std::make_unique<ThreadPool>(1, "test-blocking");
  std::atomic<bool> release{false}, started{false};
  auto running = spawn_blocking(*pool, [&] {
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return 1;
  });
  while (!started) std::this_thread::sleep_for(1ms);
  auto queued = spawn_blocking(*pool, [] { return 2; });
  std::thread stopper([&] { pool->shutdown(); });
  std::this_thread::sleep_for(20ms);
  release = true;
  stopper.join();
  EXPECT_EQ(running.join().value(), 1);
  auto q = queued.join();
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().reason, JoinFailure::Reason::Cancelled);
  // After shutdown new work is refused the same way.
  auto late = spawn_blocking(*pool, [] { return 3; }).join();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().reason, JoinFailure::Reason::Cancelled);
}

namespace {
// Waits for every handle up to `limit`, so a deadlock fails the test instead
// of hanging it (shutting the pool down afterwards frees the waiters).
template <class T>
bool all_ready_within(std::vector<kelo::runtime::JoinHandle<T>>& hs, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto& h : hs)
    while (!h.ready())
      if (std::chrono::steady_clock::now() > deadline) return false;
      else std::this_thread::sleep_for(1ms);
  return true;
}
}  // namespace

TEST(BlockingPool, RunBlockingFromThePoolItselfRunsInPlace) {
  kelo::runtime::Runtime rt({.workers = 1, .blocking = 2});
  // Every blocking thread waits on more blocking work: queued, it would wait
  // for ever.
  std::vector<kelo::runtime::JoinHandle<bool>> outer;
  for (int i = 0; i < 2; ++i)
    outer.push_back(rt.spawn_blocking([&] {
      auto inner = rt.run_blocking([&] { return rt.blocking().is_current(); });
      return inner.value_or(false);
    }));
  ASSERT_TRUE(all_ready_within(outer, 10s)) << "the blocking pool waited on itself";
  for (auto& h : outer) EXPECT_TRUE(h.join().value());

  // From a worker the work goes to the blocking pool; a throw is a Panicked
  // failure in place too.
  auto from_worker = rt.spawn([&] {
    return rt.run_blocking([&] { return rt.blocking().is_current() && !rt.workers().is_current(); });
  });
  EXPECT_TRUE(from_worker.join().value().value());
  EXPECT_FALSE(rt.blocking().is_current());
  auto thrown = rt.spawn_blocking([&] {
    return rt.run_blocking([]() -> int { throw std::runtime_error("in place"); });
  });
  auto got = thrown.join().value();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), (JoinFailure{JoinFailure::Reason::Panicked, "in place"}));

  rt.shutdown();
  auto late = rt.run_blocking([] { return 1; });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().reason, JoinFailure::Reason::Cancelled);
}

namespace {
// Waits until every thread of `pool` waits for a task.
bool all_idle_within(const ThreadPool& pool, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pool.idle_count() < pool.thread_count())
    if (std::chrono::steady_clock::now() > deadline) return false;
    else std::this_thread::sleep_for(100us);
  return true;
}
}  // namespace

// Work that comes one task at a time lands on the thread that went idle
// last, not on each thread in turn: every thread a large job visits keeps
// that job's scratch and allocator bins, so rotating through dozens of them
// grows the process with each job.
TEST(BlockingPool, OneTaskAtATimeStaysOnTheThreadThatIdledLast) {
  ThreadPool pool(16, "test-blocking");
  std::set<std::thread::id> used;
  for (int i = 0; i < 48; ++i) {
    ASSERT_TRUE(all_idle_within(pool, 20s));
    used.insert(spawn_blocking(pool, [] { return std::this_thread::get_id(); }).join().value());
  }
  EXPECT_EQ(used.size(), 1u);
}

// Waking one chosen thread a task must still wake a thread for every task:
// tasks that can only finish together each need a thread of their own.
TEST(BlockingPool, TasksPostedTogetherEachWakeAThread) {
  for (const std::size_t threads : {1u, 2u, 7u, 16u}) {
    ThreadPool pool(threads, "test-blocking");
    std::atomic<std::size_t> arrived{0};
    std::vector<kelo::runtime::JoinHandle<bool>> hs;
    for (std::size_t i = 0; i < threads; ++i)
      hs.push_back(spawn_blocking(pool, [&] {
        arrived.fetch_add(1);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (arrived.load() < threads)
          if (std::chrono::steady_clock::now() > deadline) return false;
          else std::this_thread::sleep_for(100us);
        return true;
      }));
    ASSERT_TRUE(all_ready_within(hs, 30s)) << threads << " threads";
    for (auto& h : hs) EXPECT_TRUE(h.join().value()) << threads << " threads: a task waited for a thread never woken";
    // A second round once every thread waits again.
    ASSERT_TRUE(all_idle_within(pool, 20s)) << threads << " threads";
    std::atomic<std::size_t> ran{0};
    std::vector<kelo::runtime::JoinHandle<void>> more;
    for (std::size_t i = 0; i < 3 * threads; ++i) more.push_back(spawn_blocking(pool, [&] { ran.fetch_add(1); }));
    ASSERT_TRUE(all_ready_within(more, 30s)) << threads << " threads";
    EXPECT_EQ(ran.load(), 3 * threads);
  }
}

TEST(FairRwLock, WaitingWriterIsNotStarvedByAStreamOfReaders) {
  kelo::runtime::FairRwLock lock;
  std::atomic<bool> stop{false}, writer_done{false};

  // Readers overlap each other continuously: with a reader-preferring lock
  // the writer would never find zero readers.
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_lock g(lock);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  std::this_thread::sleep_for(20ms);
  std::thread writer([&] {
    std::unique_lock g(lock);
    writer_done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!writer_done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(writer_done.load()) << "writer starved";
  stop = true;
  writer.join();
  for (auto& r : readers) r.join();
}

TEST(FairRwLock, ReadersShareWritersExclude) {
  kelo::runtime::FairRwLock lock;
  lock.lock_shared();
  EXPECT_TRUE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  lock.unlock_shared();
  EXPECT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock();
}

TEST(Permit, RefusesAtOnceWhileHeldAndFreesOnDrop) {
  kelo::runtime::Permit permit;
  {
    auto g = permit.try_acquire();
    ASSERT_TRUE(g.has_value());
    EXPECT_FALSE(permit.try_acquire().has_value());
  }
  EXPECT_TRUE(permit.try_acquire().has_value());
}

TEST(PeriodicTask, TicksFollowTheInjectedClockAndStopPromptly) {
  kelo::runtime::ManualClock clock;
  std::atomic<int> ticks{0};
  kelo::runtime::PeriodicTask task("test-periodic", clock, 5s, [&] { ++ticks; });

  clock.wait_for_sleepers(1);
  clock.advance(4s);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ticks.load(), 0);
  clock.advance(1s);
  while (ticks.load() < 1) std::this_thread::yield();
  clock.wait_for_sleepers(1);
  clock.advance(5s);
  while (ticks.load() < 2) std::this_thread::yield();

  const auto t0 = std::chrono::steady_clock::now();
  task.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(ticks.load(), 2);
}

// A tick that falls due while one runs (here two periods long) runs as soon
// as that one ends, once, and the next period counts from then.
TEST(PeriodicTask, ATickDueDuringALongTickRunsAtOnceAfterIt) {
  kelo::runtime::ManualClock clock;
  std::atomic<int> ticks{0};
  kelo::runtime::PeriodicTask task("test-periodic", clock, 5s, [&] {
    if (ticks.load() == 0) clock.advance(12s);
    ++ticks;
  });

  clock.wait_for_sleepers(1);
  clock.advance(5s);  // the first tick, from 5 s to 17 s
  while (ticks.load() < 1) std::this_thread::yield();
  clock.wait_for_sleepers(1);
  EXPECT_EQ(ticks.load(), 2);  // the one due at 10 s, run at 17 s; not the one due at 15 s
  clock.advance(4s);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ticks.load(), 2);
  clock.advance(1s);  // 22 s
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (ticks.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  task.stop();
  EXPECT_EQ(ticks.load(), 3);
}

// The results are taken in order on the calling thread whatever order the
// pool ends them in; a call that throws stops the rest and reaches the
// caller once every started call has ended; a shut-down pool leaves the
// caller to do all of it.
TEST(ForEachInOrder, ConsumesInOrderStopsOnAThrowAndNeedsNoPool) {
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 4}};
  const std::size_t n = 400;
  std::vector<std::size_t> out(n), consumed;
  const auto caller = std::this_thread::get_id();
  bool consumed_elsewhere = false;
  kelo::runtime::for_each_in_order(
      rt, n,
      [&](std::size_t i) {
        // Early calls slowest, so later ones end first.
        if (i < 8) std::this_thread::sleep_for(2ms);
        out[i] = i * i;
      },
      [&](std::size_t i) {
        consumed_elsewhere |= std::this_thread::get_id() != caller;
        EXPECT_EQ(out[i], i * i);
        consumed.push_back(i);
      });
  ASSERT_EQ(consumed.size(), n);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(consumed[i], i);
  EXPECT_FALSE(consumed_elsewhere);

  std::atomic<std::size_t> started{0};
  std::size_t last_consumed = 0;
  EXPECT_THROW(kelo::runtime::for_each_in_order(
                   rt, n,
                   [&](std::size_t i) {
                     ++started;
                     if (i == 50) throw std::runtime_error("unreadable");
                     std::this_thread::sleep_for(300us);
                   },
                   [&](std::size_t i) { last_consumed = i; }),
               std::runtime_error);
  EXPECT_LT(last_consumed, 50u);
  EXPECT_LT(started.load(), n);

  rt.shutdown();
  std::size_t count = 0;
  kelo::runtime::for_each_in_order(rt, n, [&](std::size_t) {}, [&](std::size_t) { ++count; });
  EXPECT_EQ(count, n);
}

// A cap on the threads holds however many the pool has idle, and the work
// still all ends, in order.
TEST(ForEachInOrder, NeverRunsMoreCallsAtOnceThanTheCap) {
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 8}};
  for (std::size_t cap : {1u, 2u, 3u}) {
    std::atomic<int> running{0}, most{0};
    std::size_t consumed = 0;
    kelo::runtime::for_each_in_order(
        rt, 200,
        [&](std::size_t) {
          const int now = ++running;
          for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
          }
          std::this_thread::sleep_for(200us);
          --running;
        },
        [&](std::size_t i) { EXPECT_EQ(i, consumed++); }, cap);
    EXPECT_EQ(consumed, 200u) << cap;
    EXPECT_LE(most.load(), static_cast<int>(cap)) << cap;
  }
}

// Called on the pool's only thread, the work is all done there and the call
// returns: a helper the pool never got to start is not waited for.
TEST(ForEachInOrder, EndsOnThePoolsOnlyThread) {
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 1}};
  auto outer = rt.spawn_blocking([&rt] {
    std::size_t consumed = 0;
    kelo::runtime::for_each_in_order(rt, 400, [](std::size_t) {}, [&](std::size_t i) { consumed += i == consumed; });
    return consumed;
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!outer.ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  if (!outer.ready()) {
    // The pool's thread is stuck for good; the runtime could never be shut down.
    std::fputs("for_each_in_order waited for a helper the pool could not start\n", stderr);
    std::_Exit(1);
  }
  auto consumed = outer.join();
  ASSERT_TRUE(consumed);
  EXPECT_EQ(*consumed, 400u);
}

// Work beside the caller runs once: on the pool when a thread is free, in
// place by finish() when none is, never when left unfinished before the pool
// began it; what it threw reaches finish() either way.
TEST(Beside, RunsOnceWhereverItIsClaimedAndRethrowsAtFinish) {
  struct Case {
    const char* name;
    bool pool_busy;
    bool throws;
    bool finish;
  };
  const Case cases[] = {
      {"on a free pool", false, false, true},
      {"on a free pool, throwing", false, true, true},
      {"in place on a busy pool", true, false, true},
      {"in place on a busy pool, throwing", true, true, true},
      {"left unfinished on a busy pool", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 1}};
    std::atomic<bool> release{false};
    std::atomic<bool> blocking{false};
    std::optional<kelo::runtime::JoinHandle<void>> blocker;
    if (c.pool_busy) {
      blocker.emplace(rt.spawn_blocking([&] {
        blocking = true;
        while (!release) std::this_thread::sleep_for(1ms);
      }));
      while (!blocking) std::this_thread::sleep_for(1ms);
    }
    std::atomic<int> runs{0};
    std::atomic<bool> in_place{false};
    const auto caller = std::this_thread::get_id();
    {
      kelo::runtime::Beside work(rt, [&] {
        ++runs;
        in_place = std::this_thread::get_id() == caller;
        if (c.throws) throw std::runtime_error("work failed");
      });
      if (!c.pool_busy) {
        while (runs == 0) std::this_thread::sleep_for(1ms);
      }
      if (c.finish) {
        if (c.throws) {
          EXPECT_THROW(work.finish(), std::runtime_error);
        } else {
          EXPECT_NO_THROW(work.finish());
        }
      }
    }
    release = true;
    if (blocker) (void)blocker->join();
    // The pool's own run, once it starts, finds the work taken.
    (void)rt.run_blocking([] {});
    EXPECT_EQ(runs.load(), c.finish ? 1 : 0);
    EXPECT_EQ(in_place.load(), c.pool_busy && c.finish);
  }
}

}  // namespace runtime_test
