// Polls a condition a test waits for on other threads or processes, every
// 10 ms, up to a limit; its last answer is the result.
#pragma once

#include <chrono>
#include <thread>

namespace testkit {

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

}  // namespace testkit
