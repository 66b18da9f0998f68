// A blocking sleep for code that already runs on the blocking pool. Never
// call it on a runtime worker thread: it holds the thread for the whole
// duration.
#pragma once

#include <chrono>

namespace kelo_core::task {

void block_sleep(std::chrono::nanoseconds duration);

}  // namespace kelo_core::task
