// The bridge's rate limit: at most 120 requests in a fixed 60-second window
// that starts at the first request after the previous one ran out. The
// dispatcher asks once per request frame read, before decoding it; refused
// requests do not count. The vault's preference switches it off; while off
// nothing is counted and the window is kept.
//
// Thread safety: every member may be called from any thread; the window is
// behind one mutex (a leaf lock), the off switch an atomic read without it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace desktop::cli_bridge {

class SharedRateLimiter {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::uint32_t kLimit = 120;

  explicit SharedRateLimiter(duration window = kWindow, std::uint32_t limit = kLimit)
      : window_(window), limit_(limit) {}

  // True when this request must be refused; a false answer counts it.
  bool check(time_point now);
  void set_off(bool off) noexcept { off_.store(off); }
  bool off() const noexcept { return off_.load(); }
  // What an operation that fails half-way under the lock leaves: from then
  // on every counted request is refused, as the window can no longer be
  // trusted. The off switch still lets requests through.
  void mark_broken() noexcept;

 private:
  std::mutex mu_;
  duration window_;
  std::optional<time_point> window_start_;
  std::uint32_t limit_;
  std::uint32_t count_ = 0;
  bool broken_ = false;
  std::atomic<bool> off_{false};
};

}  // namespace desktop::cli_bridge
