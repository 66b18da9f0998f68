// Periodic background work (auto-lock, flushes, the sync loop, supervisors):
// a named thread that runs a callback every interval and stops promptly.
// Time comes from a WaitClock, so tests drive it with ManualClock.
//
// Thread safety: stop() and the destructor may be called from any thread but
// the task's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kelo::runtime {

class WaitClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~WaitClock() = default;
  virtual time_point now() const = 0;
  // Sleeps until `deadline` on this clock. Returns false when woken by `st`.
  virtual bool sleep_until(time_point deadline, std::stop_token st) = 0;
};

class SteadyWaitClock final : public WaitClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  bool sleep_until(time_point deadline, std::stop_token st) override;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
};

// A clock that moves only when a test advances it.
class ManualClock final : public WaitClock {
 public:
  time_point now() const override;
  bool sleep_until(time_point deadline, std::stop_token st) override;
  void advance(duration d);
  // Blocks until `n` sleepers are waiting on the clock; lets a test advance
  // time only once the task is parked.
  void wait_for_sleepers(std::size_t n);

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  time_point now_{};
  std::size_t sleepers_ = 0;
};

class PeriodicTask {
 public:
  // Runs `tick` every `interval`, first after one interval. Ticks never
  // overlap: one that falls due during a tick runs as soon as that ends,
  // and the next interval counts from there.
  PeriodicTask(std::string name, WaitClock& clock, WaitClock::duration interval,
               std::function<void()> tick);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Requests a stop and joins; a tick in progress finishes first.
  void stop();

 private:
  WaitClock& clock_;
  WaitClock::duration interval_;
  std::function<void()> tick_;
  std::jthread thread_;
};

}  // namespace kelo::runtime
