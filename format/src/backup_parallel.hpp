// Member-by-member work of the backup container spread over the process
// runtime's blocking pool, its results taken in table order by the calling
// thread. Private to the container's reader and writer.
#pragma once

#include <atomic>
#include <cstddef>

#include "kelo/runtime/in_order.hpp"
#include "kelo/runtime/runtime.hpp"

namespace kelo_format::backup_container::detail {

// Threads that copy members into the one staging file of an export. They
// contend on that file's lock; past four they spin more than they copy
// (as many CPU seconds again for the same time on 15 cores).
inline constexpr std::size_t kStagingWriters = 4;
// Threads that extract members of a restore. Their file creations contend
// on the directory they share and their flushes on the journal; more than
// four add CPU time, not speed.
inline constexpr std::size_t kExtractWriters = 4;

// Calls produce(i) for every i < n, on blocking-pool threads and the calling
// one when `runtime` is given (else on the calling thread alone), and
// consume(i) on the calling thread in ascending order once produce(i) has
// ended. consume answering false stops the walk: the produce calls not yet
// begun are skipped and no later consume is called. Each member's result
// lives in the caller's slot i, so what the walk answers does not depend on
// how the calls were spread. `max_threads` (0: one per core) caps the
// threads producing, the calling one included.
template <class Produce, class Consume>
void for_each_member(kelo::runtime::Runtime* runtime, std::size_t n, Produce&& produce, Consume&& consume,
                     std::size_t max_threads = 0) {
  if (runtime == nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      produce(i);
      if (!consume(i)) return;
    }
    return;
  }
  std::atomic<bool> stop{false};
  kelo::runtime::for_each_in_order(
      *runtime, n,
      [&](std::size_t i) {
        if (!stop.load(std::memory_order_relaxed)) produce(i);
      },
      [&](std::size_t i) {
        if (stop.load(std::memory_order_relaxed)) return;
        if (!consume(i)) stop.store(true, std::memory_order_relaxed);
      },
      max_threads);
}

}  // namespace kelo_format::backup_container::detail
