// The calendar: event notes of the unlocked vault expanded into rows over a
// window (repeats, skip dates, per-day start overrides, time zones with
// their daylight-saving rules), sorted, capped, marked where they overlap,
// with the event notes that cannot be read listed beside them. The listing
// form gives one unexpanded row per event note.
//
// Both read a snapshot of the vault indices and change nothing; the indices
// lock is held only while the snapshot is copied.
//
// Thread safety: free functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "plugins/vault_indices/calendar_event.hpp"
#include "kelo_core/vault_indices.hpp"
#include "kelo_core/plugins/vault_indices/calendar.hpp"

namespace kelo_core {
struct VaultRuntimeState;
}

namespace kelo_core::plugins::vault_indices::calendar {

inline constexpr std::size_t kRangeCap = 500;

// {"rows":[...],"unreadable":[...],"windowZone":...}, keys in their fixed
// order.
std::string calendar_range_json(const CalendarRange& range);

// The window's bounds are read in `window_zone`; timed events without a zone
// of their own are placed in `legacy_zone`. With `bounded`, at most `cap`
// rows are kept.
CalendarRange range(const VaultIndicesState& indices, const EventInstant& window_start, const EventInstant& window_end,
                    bool bounded, std::size_t cap, const Zone& window_zone, const Zone& legacy_zone);
CalendarRange series(const VaultIndicesState& indices, const EventInstant& window_start,
                     const EventInstant& window_end, const Zone& window_zone, const Zone& legacy_zone);

const std::string& zone_name(const Zone& zone);
// The fallback without a name; CalendarZoneUnreadable for an unknown one.
IndicesResult<Zone> calendar_zone_or(std::optional<std::string_view> name, const Zone& fallback);

// The series command's body, as the range's without a bound.
IndicesResult<CalendarRange> vault_indices_calendar_series_from_host(
    const VaultRuntimeState& runtime, const VaultIndicesState& indices, std::string_view window_start,
    std::string_view window_end, std::optional<std::string_view> zone, std::optional<std::string_view> legacy_zone);

}  // namespace kelo_core::plugins::vault_indices::calendar
