/*
 * Counts calls in fixed windows; check returns true when the call must be refused.
 */
#include "desktop/cli_bridge/rate_limit.hpp"

namespace desktop::cli_bridge {

bool SharedRateLimiter::check(time_point now) {
  if (off_.load()) return false;
  std::lock_guard lock(mu_);
  if (broken_) return true;
  // A time before the window's start counts as zero elapsed, so a clock set back does not open a
  // new window.
  const duration since = window_start_ && now > *window_start_ ? now - *window_start_ : duration::zero();
  if (!window_start_ || since >= window_) {
    window_start_ = now;
    count_ = 0;
  }
  // A refused call is not counted. With limit_ 2, the third call in a window is refused and count_
  // stays 2.
  if (count_ >= limit_) return true;
  ++count_;
  return false;
}

void SharedRateLimiter::mark_broken() noexcept {
  std::lock_guard lock(mu_);
  broken_ = true;
}

}  // namespace desktop::cli_bridge
