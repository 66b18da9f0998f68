// Work that splits into independent calls, run on the blocking pool with
// its results taken in order by the calling thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kelo/runtime/runtime.hpp"

namespace kelo::runtime {

// Calls produce(i) for every i < n, on the blocking pool's threads and on
// the calling one, which takes its share so the work ends even when the pool
// is busy; the calling thread also calls consume(i) for each i in ascending
// order as soon as produce(i) has ended. Returns once every call has ended;
// the first exception a call threw is rethrown then (the calls not yet begun
// are skipped). `max_threads` (0: one per core) caps the threads producing,
// the calling one included, for calls that contend on something shared,
// such as one file or one directory.
template <class Produce, class Consume>
void for_each_in_order(Runtime& rt, std::size_t n, Produce&& produce, Consume&& consume,
                       std::size_t max_threads = 0) {
  // Below this many calls per thread, handing work out costs more than it saves.
  constexpr std::size_t kPerThread = 16;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<char> done(n, 0);  // guarded by `mutex`
  std::exception_ptr error;      // guarded by `mutex`
  // The call the calling thread waits for (n: none), guarded by `mutex`: a
  // call that ends wakes it only when it is that one, or when it threw.
  std::size_t waiting = n;
  // Runs one call; false when none is left to run.
  const auto run_one = [&] {
    if (failed.load(std::memory_order_relaxed)) return false;
    const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= n) return false;
    std::exception_ptr thrown;
    try {
      produce(i);
    } catch (...) {
      thrown = std::current_exception();
    }
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      done[i] = 1;
      if (thrown && !error) error = thrown;
      wake = thrown || i == waiting;
    }
    if (thrown) failed.store(true, std::memory_order_relaxed);
    if (wake) ended.notify_all();
    return true;
  };
  const std::size_t threads =
      max_threads != 0 ? max_threads : std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t helpers = std::min(threads - 1, n / kPerThread);
  // A helper the pool has not started by the end is never waited for: the
  // calling thread may itself hold the pool's last thread. It finds the gate
  // closed and leaves without touching this frame.
  struct Gate {
    std::mutex mutex;
    std::condition_variable idle;
    bool closed = false;
    std::size_t running = 0;
  };
  const auto gate = std::make_shared<Gate>();
  for (std::size_t h = 0; h < helpers; ++h) {
    (void)rt.spawn_blocking([gate, &run_one] {
      {
        std::lock_guard lock(gate->mutex);
        if (gate->closed) return;
        ++gate->running;
      }
      while (run_one()) {
      }
      std::lock_guard lock(gate->mutex);
      if (--gate->running == 0) gate->idle.notify_all();
    });
  }
  for (std::size_t i = 0; i < n && !failed.load(std::memory_order_relaxed); ++i) {
    for (;;) {
      {
        std::unique_lock lock(mutex);
        if (done[i] || failed.load(std::memory_order_relaxed)) break;
      }
      if (run_one()) continue;
      std::unique_lock lock(mutex);
      waiting = i;
      ended.wait(lock, [&] { return done[i] || failed.load(std::memory_order_relaxed); });
      waiting = n;
      break;
    }
    if (failed.load(std::memory_order_relaxed)) break;
    try {
      consume(i);
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!error) error = std::current_exception();
      failed.store(true, std::memory_order_relaxed);
    }
  }
  {
    std::unique_lock lock(gate->mutex);
    gate->closed = true;
    gate->idle.wait(lock, [&] { return gate->running == 0; });
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace kelo::runtime
