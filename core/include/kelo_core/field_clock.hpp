// The two primitive rules of per-item clocks, which every record merged by
// clock (the preference record, the personal dictionary) applies: the stamp
// of a local change and the fate of an item only one side holds.
//
// A clock is milliseconds since the Unix epoch kept per item under its clock
// key; 0 and a missing entry both mean "no clock". An entry for an item that
// is no longer present is a removal clock.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kelo_core::plugins::sync::prefs_merge {

using ClockMap = std::map<std::string, std::uint64_t>;

// The clock a change recorded at `now` gets over an entry that holds
// `existing`: `now`, but never less than existing + 1, so an edit made under a
// clock that runs behind still beats the value it replaces.
constexpr std::uint64_t stamp_time(std::uint64_t now, std::uint64_t existing) noexcept {
  const std::uint64_t next = existing == UINT64_MAX ? existing : existing + 1;
  return now > next ? now : next;
}

// An item only one side holds: survives when `own` (the holder's clock) is at
// least `other`. The larger clock is recorded when it is not 0, also when the
// item is dropped, so the removal keeps winning later.
bool single_sided_clock_rule(std::string_view clock_key, std::uint64_t own, std::uint64_t other,
                             ClockMap& merged);

}  // namespace kelo_core::plugins::sync::prefs_merge
