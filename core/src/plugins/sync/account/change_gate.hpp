// The log-once gate of the sync engine: a line that reports a state is
// written only when the state differs from the one last reported under the
// same key, so a status polled every second logs once per change.
//
// Thread safety: any thread; one process-wide list under its own mutex,
// taken alone (no other lock is held or taken under it).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kelo_core::plugins::sync::change_gate {

// True when `key` was never seen or last seen with another value (the value
// is then kept); false for a repeat.
bool first_sighting(std::string_view key, std::uint64_t value);

// The standard 64-bit FNV-1a hash of `a`, one byte 0x1f, then `b`.
std::uint64_t pair_hash(std::string_view a, std::string_view b) noexcept;

}  // namespace kelo_core::plugins::sync::change_gate
