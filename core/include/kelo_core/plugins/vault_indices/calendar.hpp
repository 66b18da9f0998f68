// The calendar's rows as other features read them: one window of the
// vault's events, each row as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo_core/plugins/vault_indices/calendar_event.hpp"
#include "kelo_core/vault_indices.hpp"
#include "kelo_core/vault_runtime_state.hpp"

namespace kelo_core::plugins::vault_indices::calendar {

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

// The command bodies: slot check, zones, window parse and checks, then the
// expansion. A bounded range spans at most 366 days and keeps 500 rows.
IndicesResult<CalendarRange> vault_indices_calendar_range_from_host(
    const VaultRuntimeState& runtime, const VaultIndicesState& indices, std::string_view window_start,
    std::string_view window_end, bool bounded, std::optional<std::string_view> zone,
    std::optional<std::string_view> legacy_zone);

}  // namespace kelo_core::plugins::vault_indices::calendar
