/*
 * Blocks the calling thread; a zero or negative duration returns immediately.
 */
#include "task.hpp"

#include <thread>

namespace kelo_core::task {

void block_sleep(std::chrono::nanoseconds duration) {
  if (duration > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(duration);
}

}  // namespace kelo_core::task
