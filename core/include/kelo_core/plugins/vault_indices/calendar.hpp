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

#include "kelo_core/plugins/vault_indices/calendar_event.hpp"
#include "kelo_core/vault_indices.hpp"

namespace kelo_core {
struct VaultRuntimeState;
}

namespace kelo_core::plugins::vault_indices::calendar {

inline constexpr std::size_t kRangeCap = 500;

struct CalendarRow {
  std::string note_id;
  std::optional<std::string> title;
  std::optional<std::string> folder;
  std::optional<std::string> calendar;
  std::string start;
  std::optional<std::string> end;
  std::optional<std::string> timezone;
  std::optional<std::int64_t> start_utc;
  std::optional<std::int64_t> end_utc;
  bool all_day = false;
  std::optional<std::string> occurrence_of;
  std::optional<std::string> occurrence_date;
  bool conflicts = false;
  std::optional<std::string> repeat;
  std::optional<std::string> remind;
  bool repeat_unrecognized = false;
  std::optional<std::string> uid;
  std::vector<std::string> skip;
  friend bool operator==(const CalendarRow&, const CalendarRow&) = default;
};

struct CalendarRange {
  std::vector<CalendarRow> rows;
  std::vector<UnreadableEvent> unreadable;
  std::string window_zone;
};

// One row with its keys in their fixed order, every key present.
nlohmann::ordered_json calendar_row_json(const CalendarRow& row);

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

// The command bodies: slot check, zones, window parse and checks, then the
// expansion. A bounded range spans at most 366 days and keeps 500 rows.
IndicesResult<CalendarRange> vault_indices_calendar_range_from_host(
    const VaultRuntimeState& runtime, const VaultIndicesState& indices, std::string_view window_start,
    std::string_view window_end, bool bounded, std::optional<std::string_view> zone,
    std::optional<std::string_view> legacy_zone);
IndicesResult<CalendarRange> vault_indices_calendar_series_from_host(
    const VaultRuntimeState& runtime, const VaultIndicesState& indices, std::string_view window_start,
    std::string_view window_end, std::optional<std::string_view> zone, std::optional<std::string_view> legacy_zone);

}  // namespace kelo_core::plugins::vault_indices::calendar
