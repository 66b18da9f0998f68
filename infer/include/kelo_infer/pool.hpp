// The inference library's one pool of compute threads. Its workers are
// started once; between jobs each spins for a few tens of microseconds (the
// gap between two products of a layer step) and then parks in the kernel,
// so an idle pool, or one running a job smaller than itself, holds no core
// it does not compute on. A job wakes only the workers it uses; the calling
// thread takes part as thread 0. Every run ends in a barrier: when run
// returns, all its threads have finished the job, which is what orders the
// steps of a layer.
//
// Thread safety: run may be called from any thread; calls are serialised.
// A job must not call run on the same pool, and must not throw on a worker
// (the caller's own share may: run waits for the workers, then rethrows).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace kelo::infer {

// Physical cores of this machine (hyper-threads not counted); at least 1.
unsigned physical_cores() noexcept;
// The engine's thread count: KELO_INFER_THREADS when set to a number from 1
// to 256, else physical cores - 1, held to [1, 8].
unsigned engine_threads() noexcept;

class Pool {
 public:
  // `threads` computing threads in all (held to at least 1); threads - 1
  // workers start here.
  explicit Pool(unsigned threads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  unsigned threads() const noexcept { return threads_; }

  // job(thread_index) on threads 0 .. active-1 (active held to [1,
  // threads()], all by default), index 0 on the caller; returns once all
  // are done. The other workers stay parked.
  template <class F>
  void run(F&& job, unsigned active = ~0u) {
    run_raw(
        &job, [](void* ctx, unsigned index) { (*static_cast<std::remove_reference_t<F>*>(ctx))(index); }, active,
        false);
  }

  // fn(begin, end) over [0, n) in chunks of `grain` (at least 1), handed out
  // to whichever thread is free first; no more threads take part than
  // there are chunks. A worker that has not started by the time the caller
  // finds every chunk taken is let off: on a loaded machine a descheduled
  // worker would otherwise hold every barrier up by its wake-up delay.
  template <class F>
  void parallel_for(std::size_t n, std::size_t grain, F&& fn) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    if (threads_ == 1 || n <= grain) {
      fn(std::size_t{0}, n);
      return;
    }
    const std::size_t chunks = (n + grain - 1) / grain;
    std::atomic<std::size_t> next{0};
    auto job = [&](unsigned) {
      for (;;) {
        const std::size_t b = next.fetch_add(grain, std::memory_order_relaxed);
        if (b >= n) return;
        fn(b, b + grain < n ? b + grain : n);
      }
    };
    run_raw(
        &job, [](void* ctx, unsigned index) { (*static_cast<decltype(job)*>(ctx))(index); },
        chunks < threads_ ? static_cast<unsigned>(chunks) : threads_, true);
  }

 private:
  using Call = void (*)(void*, unsigned);
  // One worker's wake word on its own cache line: `ticket` moves on for
  // every job it takes part in (or for the stop), `parked` says whether it
  // sleeps on ticket and needs a futex wake. `state` is kOffered from the
  // job's start until the worker claims it (kRunning) or the caller lets
  // it off (kIdle); whichever moves it first decides.
  static constexpr std::uint32_t kIdle = 0, kOffered = 1, kRunning = 2;
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> ticket{0};
    std::atomic<std::uint32_t> parked{0};
    std::atomic<std::uint32_t> state{kIdle};
  };
  // `shared`: every thread's share is the same hand-out, so a worker not
  // yet started when the caller's share ends has nothing left to do.
  void run_raw(void* ctx, Call call, unsigned active, bool shared);
  void worker(unsigned index);

  unsigned threads_;
  std::mutex run_mutex_;
  void* ctx_ = nullptr;
  Call call_ = nullptr;
  std::atomic<bool> stop_{false};
  alignas(64) std::atomic<std::uint32_t> pending_{0};
  std::atomic<std::uint32_t> caller_parked_{0};
  std::unique_ptr<Slot[]> slots_;  // index 0 unused: the caller
  std::vector<std::thread> workers_;
};

}  // namespace kelo::infer
