#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "../src/big_alloc.hpp"

namespace big_alloc_test {
namespace {

using automerge::detail::big_alloc;
using automerge::detail::big_free;
using automerge::detail::big_kept_bytes;

constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;

// A freed block serves the next one of its size class, pages and all; a
// block up to twice the size serves a smaller one and comes back whole.
TEST(BigAlloc, FreedBlocksServeTheNextOfTheirClass) {
  struct Case {
    std::size_t first, second;
  } cases[] = {
      {100 * KiB, 100 * KiB},  // 4 KiB pages
      {100 * KiB, 97 * KiB},   // same class
      {3 * MiB, 3 * MiB},      // 2 MiB pages
      {3 * MiB, 2 * MiB + 1},  // same class
      {4 * MiB, 3 * MiB / 2},  // twice the size: taken whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    void* p = big_alloc(c.first);
    std::memset(p, 0x5a, c.first);
    big_free(p, c.first);
    const std::size_t kept = big_kept_bytes();
    void* q = big_alloc(c.second);
    EXPECT_EQ(q, p);
    std::memset(q, 0xa5, c.second);
    big_free(q, c.second);
    EXPECT_EQ(big_kept_bytes(), kept);
  }
}

// Reaching a new peak in use unmaps the kept blocks on 2 MiB pages:
// keeping them never makes the process's mapped total larger than the most
// it ever had in use. Smaller blocks stay (the steps of growing tables).
TEST(BigAlloc, ANewPeakDropsTheLargeBlocksKept) {
  void* small = big_alloc(100 * KiB);
  std::memset(small, 1, 100 * KiB);
  void* mid = big_alloc(8 * MiB);
  std::memset(mid, 1, 8 * MiB);
  big_free(mid, 8 * MiB);
  const std::size_t before = big_kept_bytes();
  big_free(small, 100 * KiB);
  const std::size_t small_kept = big_kept_bytes() - before;
  ASSERT_GE(small_kept, 100 * KiB);
  ASSERT_GE(before, 8 * MiB);
  // Larger than anything this process had in use: nothing kept fits it.
  void* large = big_alloc(200 * MiB);
  EXPECT_LT(big_kept_bytes(), 2 * MiB);
  EXPECT_GE(big_kept_bytes(), small_kept);
  big_free(large, 200 * MiB);
  EXPECT_GE(big_kept_bytes(), 200 * MiB);
}

// Threads taking and giving blocks of a few classes never share one.
TEST(BigAlloc, ThreadsNeverShareABlock) {
  const std::size_t sizes[] = {64 * KiB, 200 * KiB, MiB, 3 * MiB};
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 200; ++i) {
        const std::size_t n = sizes[rng() % 4];
        auto* p = static_cast<unsigned char*>(big_alloc(n));
        const auto mark = static_cast<unsigned char>(t * 50 + i % 50);
        p[0] = mark;
        p[n - 1] = mark;
        std::this_thread::yield();
        if (p[0] != mark || p[n - 1] != mark) ++bad[t];
        big_free(p, n);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace big_alloc_test
