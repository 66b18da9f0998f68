// The clipper relay's request limit: one limiter per listener, shared by all
// its connections, at most 60 counted requests in a fixed 60-second window
// that starts with the first request after the previous window ran out. It
// is the command-line bridge's limiter at the relay's values; its off
// switch is never used here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "desktop/cli_bridge/rate_limit.hpp"

namespace desktop::clipper {

using SharedRateLimiter = cli_bridge::SharedRateLimiter;

inline constexpr std::chrono::seconds kRelayWindow{60};
inline constexpr std::uint32_t kRelayLimit = 60;

inline std::shared_ptr<SharedRateLimiter> make_relay_limiter() {
  return std::make_shared<SharedRateLimiter>(kRelayWindow, kRelayLimit);
}

}  // namespace desktop::clipper
