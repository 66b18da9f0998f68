// The bridge's activity clock: when a bridge connection last ended, for the
// settings' "last used" line. The socket server records the end of every
// connection it served and clears the clock when it is torn down.
//
// Thread safety: every member may be called from any thread (one mutex).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kelo::runtime {
class WaitClock;
}

namespace desktop::cli_bridge {

class LastAccess {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // Time from `clock` (it outlives this), or from the steady clock.
  explicit LastAccess(const kelo::runtime::WaitClock* clock = nullptr) : clock_(clock) {}

  // The clock's current time, for record and elapsed_secs.
  time_point now() const;

  void record(time_point now);
  // Whole seconds from the recorded instant to `now` (0 when `now` is not
  // later); none when nothing is recorded.
  std::optional<std::uint64_t> elapsed_secs(time_point now) const;
  // Back to never recorded.
  void clear();

 private:
  const kelo::runtime::WaitClock* clock_;
  mutable std::mutex mu_;  // a leaf: nothing is taken under it
  std::optional<time_point> at_;
};

}  // namespace desktop::cli_bridge
