/*
 * Sets up two named thread pools and shuts them down, workers first.
 */
#include "kelo/runtime/runtime.hpp"

#include <algorithm>
#include <thread>

namespace kelo::runtime {

namespace {

std::size_t or_default(std::size_t asked, std::size_t per_core, std::size_t floor) {
  if (asked != 0) return asked;
  // hardware_concurrency may return 0, hence the floor. Eight cores give 16 blocking threads; one
  // core gives 4.
  return std::max<std::size_t>(floor, per_core * std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime() : Runtime(Sizes{}) {}

Runtime::Runtime(Sizes sizes)
    : blocking_(or_default(sizes.blocking, 2, 4), "kelo-blocking"),
      workers_(or_default(sizes.workers, 1, 2), "kelo-worker") {}

void Runtime::shutdown() {
  workers_.shutdown();
  blocking_.shutdown();
}

}  // namespace kelo::runtime
