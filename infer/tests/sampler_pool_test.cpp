// The sampler's fixed generator and its draw, and the compute pool's
// promises: every index once, a barrier at the end of each run, the same
// threads from run to run, workers that park when idle and still wake for
// every job, and a prompt shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kelo_infer/pool.hpp"
#include "kelo_infer/sampler.hpp"

namespace sampler_pool_test {

using namespace kelo::infer;

TEST(InferSampler, GeneratorIsXoshiro256StarStarSeededBySplitMix64) {
  // Worked out apart from the library, from the generators' definitions.
  Sampler s;
  EXPECT_EQ(s.next_u64(), 0x506dc29688e68685ull);
  EXPECT_EQ(s.next_u64(), 0x1db620891d98c219ull);
  EXPECT_EQ(s.next_u64(), 0xe0e0306c751bb0ccull);
  EXPECT_EQ(s.next_u64(), 0x5f6f18bb353596fdull);
  Sampler d;
  EXPECT_EQ(d.next_double(), 0.31417480635800565);
  EXPECT_EQ(d.next_double(), 0.11606028888272402);
  EXPECT_EQ(d.next_double(), 0.878420855025168);
}

TEST(InferSampler, DrawWalksTheWholeVocabularyInIdOrder) {
  // Equal logits: the draw u * 10 lands on id floor(u * 10) for the doubles above.
  const std::vector<float> flat(10, 1.5f);
  Sampler s;
  EXPECT_EQ(s.sample(flat), 3u);
  EXPECT_EQ(s.sample(flat), 1u);
  EXPECT_EQ(s.sample(flat), 8u);

  // logits = 0.7 ln w: after the temperature the draw follows w.
  const double w[] = {1, 2, 3, 4};
  std::vector<float> logits;
  for (double x : w) logits.push_back(static_cast<float>(0.7 * std::log(x)));
  Sampler t;
  int counts[4] = {};
  const int n = 40000;
  for (int i = 0; i < n; ++i) ++counts[*t.sample(logits)];
  for (int i = 0; i < 4; ++i) {
    const double p = w[i] / 10.0;
    EXPECT_NEAR(counts[i], n * p, 5 * std::sqrt(n * p * (1 - p))) << "id " << i;
  }

  // A logit far above the rest takes every draw, wherever it sits.
  std::vector<float> peak(151936, -3.0f);
  peak[151935] = 80.0f;
  Sampler u;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(u.sample(peak), 151935u);
}

TEST(InferSampler, EachFreshSamplerRepeatsItsDraws) {
  std::vector<float> logits(300);
  for (std::size_t i = 0; i < logits.size(); ++i) logits[i] = static_cast<float>(std::sin(0.37 * i) * 4);
  Sampler a, b;
  for (int i = 0; i < 50; ++i) EXPECT_EQ(a.sample(logits), b.sample(logits));
  Sampler other(299792459);
  Sampler again;
  int same = 0;
  for (int i = 0; i < 50; ++i) same += other.sample(logits) == again.sample(logits);
  EXPECT_LT(same, 50) << "a different seed drew the same sequence";
}

TEST(InferSampler, RefusesLogitsItCannotWeigh) {
  Sampler s;
  EXPECT_FALSE(s.sample({}).has_value());
  const std::vector<float> nan{0.0f, NAN}, inf{0.0f, INFINITY};
  EXPECT_FALSE(s.sample(nan).has_value());
  EXPECT_FALSE(s.sample(inf).has_value());
  EXPECT_FALSE(greedy(nan).has_value());
  const std::vector<float> tie{1.0f, 3.0f, -2.0f, 3.0f};
  EXPECT_EQ(greedy(tie), 1u) << "a tie goes to the lowest id";
}

TEST(InferPool, EveryIndexOnceAndAllDoneWhenRunReturns) {
  Pool pool(4);
  ASSERT_EQ(pool.threads(), 4u);
  for (std::size_t n : {1u, 15u, 16u, 17u, 1000u, 4099u}) {
    for (std::size_t grain : {1u, 7u, 64u}) {
      std::vector<std::atomic<int>> hits(n);
      pool.parallel_for(n, grain, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1, std::memory_order_relaxed);
      });
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n " << n << " grain " << grain << " i " << i;
    }
  }
  // Many short runs in a row: each one's writes are all there when it returns.
  std::vector<int> slot(4, 0);
  for (int round = 1; round <= 2000; ++round) {
    pool.run([&](unsigned t) { slot[t] = round; });
    for (unsigned t = 0; t < 4; ++t) ASSERT_EQ(slot[t], round) << "thread " << t << " had not finished";
  }
}

TEST(InferPool, AWorkerLetOffAHandOutTakesTheNextJobOnly) {
  // Workers parked (or still waking) when the caller has taken every chunk
  // are let off; waking late they must neither touch the finished hand-out
  // nor miss, or run twice, the job that follows.
  Pool pool(4);
  for (int round = 0; round < 400; ++round) {
    if (round % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    std::vector<int> hits(3, 0);
    pool.parallel_for(3, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) ++hits[i];
    });
    ASSERT_EQ(hits, std::vector<int>({1, 1, 1})) << "round " << round;
    std::vector<std::atomic<int>> ran(4);
    pool.run([&](unsigned t) { ran[t].fetch_add(1, std::memory_order_relaxed); });
    for (unsigned t = 0; t < 4; ++t) ASSERT_EQ(ran[t].load(), 1) << "round " << round << " thread " << t;
  }
}

TEST(InferPool, WorkersAreStartedOnceNotPerRun) {
  Pool pool(3);
  std::vector<std::thread::id> first(3), later(3);
  pool.run([&](unsigned t) { first[t] = std::this_thread::get_id(); });
  for (int i = 0; i < 100; ++i) pool.run([](unsigned) {});
  pool.run([&](unsigned t) { later[t] = std::this_thread::get_id(); });
  EXPECT_EQ(first, later);
  EXPECT_EQ(first[0], std::this_thread::get_id()) << "the caller is thread 0";
  EXPECT_EQ(std::set<std::thread::id>(first.begin(), first.end()).size(), 3u);
  Pool single(0);
  EXPECT_EQ(single.threads(), 1u);
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

TEST(InferPool, ParkedWorkersWakeForEveryJobAndOnlyThoseItUses) {
  Pool pool(4);
  std::uint64_t rng = 12345;
  auto next = [&] {
    rng = rng * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<unsigned>(rng >> 33);
  };
  std::vector<std::atomic<int>> ran(4);
  for (int round = 0; round < 3000; ++round) {
    // Back to back (workers still spinning), or after a pause long enough
    // for them to park: either way no wake-up is lost.
    const unsigned kind = next() % 8;
    if (kind == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    if (kind == 1) std::this_thread::yield();
    const unsigned active = 1 + next() % 4;
    for (auto& r : ran) r.store(0);
    pool.run([&](unsigned t) { ran[t].fetch_add(1, std::memory_order_relaxed); }, active);
    for (unsigned t = 0; t < 4; ++t)
      ASSERT_EQ(ran[t].load(), t < active ? 1 : 0) << "round " << round << " active " << active << " thread " << t;
  }
  // A range of two chunks takes two threads, never the whole pool.
  std::set<std::thread::id> ids;
  std::mutex m;
  for (int i = 0; i < 50; ++i)
    pool.parallel_for(20, 10, [&](std::size_t, std::size_t) {
      std::lock_guard lock(m);
      ids.insert(std::this_thread::get_id());
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
  EXPECT_LE(ids.size(), 2u);
  // Idle, the workers sleep: three spinning ones would burn three cores.
  pool.run([](unsigned) {});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(process_cpu_seconds() - before, 0.06) << "an idle pool kept its workers busy";
}

TEST(InferPool, ShutsDownWhetherItsWorkersSpinParkOrNeverRan) {
  for (unsigned round = 0; round < 60; ++round) {
    const unsigned threads = 2 + round % 5;
    Pool pool(threads);
    if (round % 3 == 0) continue;  // destroyed straight after its start
    std::atomic<unsigned> sum{0};
    pool.run([&](unsigned t) { sum.fetch_add(t + 1); });
    EXPECT_EQ(sum.load(), threads * (threads + 1) / 2);
    if (round % 3 == 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let them park
  }
}

TEST(InferPool, TheCallersThrowWaitsForTheWorkers) {
  Pool pool(3);
  std::atomic<int> done{0};
  EXPECT_THROW(pool.run([&](unsigned t) {
    if (t == 0) throw std::runtime_error("caller's share");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done.fetch_add(1);
  }),
               std::runtime_error);
  EXPECT_EQ(done.load(), 2) << "run returned before its workers finished";
  pool.run([&](unsigned) { done.fetch_add(1); });
  EXPECT_EQ(done.load(), 5);
}

TEST(InferPool, EngineThreadsFollowTheCoresOrTheOverride) {
  const char* old = std::getenv("KELO_INFER_THREADS");
  const std::string saved = old ? old : "";
  ::unsetenv("KELO_INFER_THREADS");
  const unsigned cores = physical_cores();
  const unsigned expected = std::min(8u, std::max(1u, cores - 1));
  EXPECT_EQ(engine_threads(), expected);
  ::setenv("KELO_INFER_THREADS", "3", 1);
  EXPECT_EQ(engine_threads(), 3u);
  for (const char* bad : {"0", "abc", "3x", "-2", "100000"}) {
    ::setenv("KELO_INFER_THREADS", bad, 1);
    EXPECT_EQ(engine_threads(), expected) << bad;
  }
  if (old)
    ::setenv("KELO_INFER_THREADS", saved.c_str(), 1);
  else
    ::unsetenv("KELO_INFER_THREADS");
}

}  // namespace sampler_pool_test
