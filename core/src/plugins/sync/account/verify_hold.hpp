// The process-wide verification hold: while the device verification is on
// screen (after an approval, or while the UI asks for it), sync cycles
// driven by local changes do not upload. A hold lapses by itself 15 s after
// its last refresh and 5 min after it started, so a screen that keeps
// refreshing cannot stretch it further.
//
// Thread safety: any thread; each field is one relaxed atomic, no lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelo_core::plugins::sync {

class VerifyHold {
 public:
  static constexpr std::uint64_t kRefreshWindowMs = 15'000;
  static constexpr std::uint64_t kMaxHoldMs = 300'000;

  // Starts a hold, or refreshes a young one; an old one restarts only once
  // its last refresh has lapsed (or the clock went back).
  void begin(std::uint64_t now_ms) noexcept;
  bool is_held(std::uint64_t now_ms) const noexcept;
  void end() noexcept;

 private:
  std::atomic<std::uint64_t> started_at_ms_{0};
  std::atomic<std::uint64_t> refreshed_at_ms_{0};
  std::atomic<bool> active_{false};
};

// The one hold of the process.
VerifyHold& verify_hold();

}  // namespace kelo_core::plugins::sync
