// The process runtime: one worker pool, on which commands run, and one
// blocking pool, on which file I/O, encryption, key derivation and CRDT work
// run. It is created once at start-up and handed by reference to every
// subsystem; none makes pools of its own, so the process's thread count is
// fixed here and a task on the blocking pool can always tell that it is
// there (run_blocking then runs in place).
//
// Thread safety: every member may be called from any thread. shutdown() called
// from a task of either pool leaves that task's thread to end by itself.
#pragma once

#include <cstddef>
#include <source_location>
#include <utility>

#include "kelo/runtime/thread_pool.hpp"

namespace kelo::runtime {

class Runtime {
 public:
  // Thread counts; 0 picks the default (workers: one per core, at least 2;
  // blocking: two per core, at least 4, as its threads mostly wait).
  struct Sizes {
    std::size_t workers = 0;
    std::size_t blocking = 0;
  };

  Runtime();
  explicit Runtime(Sizes sizes);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  ThreadPool& workers() noexcept { return workers_; }
  ThreadPool& blocking() noexcept { return blocking_; }

  // Queues `f` on the worker pool.
  template <class F>
  auto spawn(F&& f, std::source_location where = std::source_location::current()) {
    return kelo::runtime::spawn_blocking(workers_, std::forward<F>(f), where);
  }
  // Queues `f` on the blocking pool.
  template <class F>
  auto spawn_blocking(F&& f, std::source_location where = std::source_location::current()) {
    return kelo::runtime::spawn_blocking(blocking_, std::forward<F>(f), where);
  }
  // Runs `f` on the blocking pool and waits; in place when the caller is
  // already a blocking-pool thread.
  template <class F>
  auto run_blocking(F&& f, std::source_location where = std::source_location::current()) {
    return kelo::runtime::run_blocking(blocking_, std::forward<F>(f), where);
  }

  // Shuts down the worker pool, then the blocking pool (a worker may be
  // waiting for a blocking task). Idempotent; the destructor calls it.
  void shutdown();
  ~Runtime() { shutdown(); }

 private:
  // Declared first, destroyed last: workers may wait on it to the end.
  ThreadPool blocking_;
  ThreadPool workers_;
};

}  // namespace kelo::runtime
