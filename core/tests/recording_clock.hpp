// A wait clock for tests of back-off schedules: sleeps cost nothing, each
// wait is recorded and time moves on at once.
#pragma once

#include <chrono>
#include <stop_token>
#include <vector>

#include "kelo/runtime/periodic.hpp"

namespace test_clock {

class RecordingClock final : public kelo::runtime::WaitClock {
 public:
  time_point now() const override { return now_; }
  bool sleep_until(time_point deadline, std::stop_token st) override {
    if (st.stop_requested()) return false;
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_));
    now_ = deadline;
    return true;
  }
  std::vector<std::chrono::milliseconds> waits;

 private:
  time_point now_{};
};

}  // namespace test_clock
