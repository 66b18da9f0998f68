#include "kelo/runtime/runtime.hpp"

#include <malloc.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace kelo::runtime {

namespace {

std::size_t or_default(std::size_t asked, std::size_t per_core, std::size_t floor) {
  if (asked != 0) return asked;
  return std::max<std::size_t>(floor, per_core * std::thread::hardware_concurrency());
}

// Blocks of 256 KiB and more are mapped from the kernel and handed back
// when freed. glibc otherwise raises this bound whenever such a block is
// freed, after which a large note's buffers come from the arena of whichever
// pool thread ran the work and stay there, freed but resident: with dozens of
// blocking threads, each with its own arena, the process grew with every
// large save that landed on a thread not used before. Set once per process.
void hand_back_large_blocks() {
  static std::once_flag once;
  std::call_once(once, [] { (void)mallopt(M_MMAP_THRESHOLD, 256 * 1024); });
}

}  // namespace

Runtime::Runtime() : Runtime(Sizes{}) {}

Runtime::Runtime(Sizes sizes)
    : blocking_((hand_back_large_blocks(), or_default(sizes.blocking, 2, 4)), "kelo-blocking"),
      workers_(or_default(sizes.workers, 1, 2), "kelo-worker") {}

void Runtime::shutdown() {
  workers_.shutdown();
  blocking_.shutdown();
}

}  // namespace kelo::runtime
