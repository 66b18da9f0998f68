// The progress counters of the current materialisation run, which the
// orchestrator advances item by item and the UI polls: items done, items of
// the run, and a generation that grows with each run of a non-zero total.
//
// Thread safety: three relaxed atomics, read one by one: an answer may
// combine two moments, and the UI treats it as a snapshot.
#pragma once

#include <cstdint>

namespace kelo_core::plugins::sync::progress {

struct Progress {
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  std::uint64_t generation = 0;
  bool active() const noexcept { return total > 0 && done < total; }
  friend bool operator==(const Progress&, const Progress&) = default;
};

// A run of `total` items starts (a new generation when total is not zero).
void begin(std::uint32_t total) noexcept;
void advance() noexcept;
// The run ended, also on failure: done reaches total.
void finish() noexcept;
Progress read() noexcept;

}  // namespace kelo_core::plugins::sync::progress
