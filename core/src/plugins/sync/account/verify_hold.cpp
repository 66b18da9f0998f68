/*
 * Keeps the hold as two timestamps and a flag, all judged against the time the caller passes in.
 * Nothing clears a hold that has lapsed: is_held works out expiry afresh on each call.
 */
#include "plugins/sync/account/verify_hold.hpp"

namespace kelo_core::plugins::sync {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// `now` is at or after `since` and less than `window` later.
bool within(std::uint64_t now, std::uint64_t since, std::uint64_t window) noexcept {
  // The first test keeps the unsigned subtraction from wrapping.
  return now >= since && now - since < window;
}

}  // namespace

void VerifyHold::begin(std::uint64_t now_ms) noexcept {
  auto restart = [&] {
    started_at_ms_.store(now_ms, kRelaxed);
    refreshed_at_ms_.store(now_ms, kRelaxed);
    active_.store(true, kRelaxed);
  };
  if (!active_.load(kRelaxed)) return restart();
  if (within(now_ms, started_at_ms_.load(kRelaxed), kMaxHoldMs)) {
    refreshed_at_ms_.store(now_ms, kRelaxed);
    return;
  }
  // Started 301 s ago and refreshed 10 s ago, a hold is left untouched here and stays lapsed.
  if (!within(now_ms, refreshed_at_ms_.load(kRelaxed), kRefreshWindowMs)) restart();
}

bool VerifyHold::is_held(std::uint64_t now_ms) const noexcept {
  return active_.load(kRelaxed) && within(now_ms, refreshed_at_ms_.load(kRelaxed), kRefreshWindowMs) &&
         within(now_ms, started_at_ms_.load(kRelaxed), kMaxHoldMs);
}

void VerifyHold::end() noexcept { active_.store(false, kRelaxed); }

VerifyHold& verify_hold() {
  static VerifyHold hold;
  return hold;
}

}  // namespace kelo_core::plugins::sync
