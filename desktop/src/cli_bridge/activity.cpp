/*
 * Keeps the time of the latest access behind a mutex, so threads can record it, read its age in
 * whole seconds, or forget it.
 */
#include "desktop/cli_bridge/activity.hpp"

#include "kelo/runtime/periodic.hpp"

namespace desktop::cli_bridge {

LastAccess::time_point LastAccess::now() const { return clock_ ? clock_->now() : std::chrono::steady_clock::now(); }

void LastAccess::record(time_point now) {
  std::lock_guard lock(mu_);
  at_ = now;
}

std::optional<std::uint64_t> LastAccess::elapsed_secs(time_point now) const {
  std::lock_guard lock(mu_);
  if (!at_) return std::nullopt;
  // `now` may be older than a record another thread just made; that reads as 0, not a wrapped
  // unsigned number.
  if (now <= *at_) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *at_).count());
}

void LastAccess::clear() {
  std::lock_guard lock(mu_);
  at_.reset();
}

}  // namespace desktop::cli_bridge
