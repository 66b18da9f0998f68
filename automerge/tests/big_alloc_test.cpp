#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../src/big_alloc.hpp"

namespace big_alloc_test {
namespace {

using automerge::detail::big_alloc;
using automerge::detail::big_free;
using automerge::detail::big_kept_bytes;

constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;

// What is kept belongs to the process: each case runs in a fresh one (a
// re-run of this test binary), whatever ran before it. `body` reports a
// failure on stderr and exits non-zero.
template <class Body>
void in_fresh_process(const Body& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::_Exit(1);
}

// A freed block serves the next one of its size class, pages and all; a
// block up to twice the size serves a smaller one and comes back whole.
TEST(BigAllocDeathTest, FreedBlocksServeTheNextOfTheirClass) {
  in_fresh_process([] {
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
      const std::string name = std::to_string(c.first) + " then " + std::to_string(c.second);
      void* p = big_alloc(c.first);
      std::memset(p, 0x5a, c.first);
      big_free(p, c.first);
      const std::size_t kept = big_kept_bytes();
      void* q = big_alloc(c.second);
      if (q != p) fail(name + ": not reused");
      std::memset(q, 0xa5, c.second);
      big_free(q, c.second);
      if (big_kept_bytes() != kept) fail(name + ": not given back whole");
    }
  });
}

// Reaching a new peak in use unmaps the kept blocks on 2 MiB pages:
// keeping them never makes the process's mapped total larger than the most
// it ever had in use. Smaller blocks stay (the steps of growing tables).
TEST(BigAllocDeathTest, ANewPeakDropsTheLargeBlocksKept) {
  in_fresh_process([] {
    void* small = big_alloc(100 * KiB);
    std::memset(small, 1, 100 * KiB);
    void* mid = big_alloc(8 * MiB);
    std::memset(mid, 1, 8 * MiB);
    big_free(mid, 8 * MiB);
    big_free(small, 100 * KiB);
    if (big_kept_bytes() < 8 * MiB + 100 * KiB) fail("not kept");
    void* large = big_alloc(200 * MiB);
    if (big_kept_bytes() >= 8 * MiB) fail("kept past the peak");
    if (big_kept_bytes() < 100 * KiB) fail("small block dropped");
    std::memset(large, 1, 200 * MiB);
    big_free(large, 200 * MiB);
    if (big_kept_bytes() < 200 * MiB) fail("touched block not kept");
  });
}

// A reservation never touched (sized from counts a document only claims)
// is not kept, and does not let later blocks be kept past what was really
// in use: after blocks of growing size, each freed before the next, only
// the last is kept.
TEST(BigAllocDeathTest, UntouchedReservationsRaiseNoPeak) {
  in_fresh_process([] {
    void* claimed = big_alloc(240 * MiB);
    big_free(claimed, 240 * MiB);
    if (big_kept_bytes() != 0) fail("untouched block kept");
    for (std::size_t mib : {4, 8, 16, 32, 64, 100}) {
      void* p = big_alloc(mib * MiB);
      std::memset(p, 1, mib * MiB);
      big_free(p, mib * MiB);
    }
    if (big_kept_bytes() != 100 * MiB) fail("kept " + std::to_string(big_kept_bytes() / MiB) + " MiB");
  });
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
