/*
 * Runs a callback at fixed intervals on its own thread, against a clock that can be replaced. The
 * loop sleeps until the next deadline and ends once sleep_until returns false, which a stop
 * request brings about. With the manual clock, time moves only through advance.
 */
#include "kelo/runtime/periodic.hpp"

#include <pthread.h>

namespace kelo::runtime {

bool SteadyWaitClock::sleep_until(time_point deadline, std::stop_token st) {
  std::unique_lock l(mu_);
  // The predicate is never true, so only the deadline or a stop ends the wait.
  return !cv_.wait_until(l, st, deadline, [] { return false; }) && !st.stop_requested();
}

WaitClock::time_point ManualClock::now() const {
  std::lock_guard l(mu_);
  return now_;
}

bool ManualClock::sleep_until(time_point deadline, std::stop_token st) {
  std::unique_lock l(mu_);
  ++sleepers_;
  // Wakes wait_for_sleepers, which shares this condition variable.
  cv_.notify_all();
  const bool reached = cv_.wait(l, st, [&] { return now_ >= deadline; });
  --sleepers_;
  return reached;
}

void ManualClock::advance(duration d) {
  {
    std::lock_guard l(mu_);
    now_ += d;
  }
  cv_.notify_all();
}

void ManualClock::wait_for_sleepers(std::size_t n) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return sleepers_ >= n; });
}

PeriodicTask::PeriodicTask(std::string name, WaitClock& clock, WaitClock::duration interval,
                           std::function<void()> tick)
    : clock_(clock), interval_(interval), tick_(std::move(tick)) {
  thread_ = std::jthread([this](std::stop_token st) {
    auto next = clock_.now() + interval_;
    while (clock_.sleep_until(next, st)) {
      tick_();
      // With interval 10, a tick due at 20 that lasts until 45 is followed by one at 45, then 55.
      next += interval_;
      // A tick that fell due during a long one runs as soon as it ends, once,
      // and the periods count from then on: no burst of missed ticks.
      if (auto now = clock_.now(); next <= now) next = now;
    }
  });
  // Linux allows 15 characters plus the terminator.
  pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

PeriodicTask::~PeriodicTask() { stop(); }

// Waits for a running tick to finish, so it must not be called from the tick itself. Repeated
// calls do nothing.
void PeriodicTask::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace kelo::runtime
