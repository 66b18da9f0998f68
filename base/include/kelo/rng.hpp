// The operating system's random source (getrandom). A stateless value that
// callers hand to every operation that draws keys, seeds, salts or nonces.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "kelo/result.hpp"

namespace kelo_core::rng {

struct OsRngError {
  static constexpr std::string_view text = "os csprng unavailable";
};

// Anything with `try_fill_bytes(span) -> Result<void, OsRngError>` can stand in for the
// system source; tests pass deterministic ones.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual kelo::Result<void, OsRngError> try_fill_bytes(std::span<std::uint8_t> out) = 0;
};

class OsRng final : public RandomSource {
 public:
  // An empty buffer succeeds at once without a system call; otherwise the
  // whole buffer is filled or the call fails.
  kelo::Result<void, OsRngError> try_fill_bytes(std::span<std::uint8_t> out) override;
};

}  // namespace kelo_core::rng
