/*
 * Holds the run's state in process-wide atomics, so no caller takes a lock. Progress moves from
 * begin through advance to finish, which jumps to the total however many items were counted.
 */
#include "plugins/sync/cycle/progress.hpp"

#include <atomic>

namespace kelo_core::plugins::sync::progress {

namespace {

std::atomic<std::uint32_t> g_done{0};
std::atomic<std::uint32_t> g_total{0};
std::atomic<std::uint64_t> g_generation{0};

}  // namespace

void begin(std::uint32_t total) noexcept {
  g_done.store(0, std::memory_order_relaxed);
  g_total.store(total, std::memory_order_relaxed);
  if (total > 0) g_generation.fetch_add(1, std::memory_order_relaxed);
}

void advance() noexcept {
  // Never past the total, whatever the caller counts.
  auto done = g_done.load(std::memory_order_relaxed);
  // A failed exchange reloads done, so the bound is checked again; with total 3, a fourth call
  // sees 3 < 3 fail and changes nothing.
  while (done < g_total.load(std::memory_order_relaxed) &&
         !g_done.compare_exchange_weak(done, done + 1, std::memory_order_relaxed)) {
  }
}

void finish() noexcept { g_done.store(g_total.load(std::memory_order_relaxed), std::memory_order_relaxed); }

Progress read() noexcept {
  return {g_done.load(std::memory_order_relaxed), g_total.load(std::memory_order_relaxed),
          g_generation.load(std::memory_order_relaxed)};
}

}  // namespace kelo_core::plugins::sync::progress
