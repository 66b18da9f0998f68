// Calendar events as the notes declare them in their frontmatter: a note
// whose "kind" is "event" with a "start", and optionally "end", "timezone",
// "calendar", "repeat", "remind", "uid", "skip" and "override". This module
// reads those properties (as the web UI pushed them into the vault indices)
// into a ParsedEvent or the reason it cannot be read, and holds the stricter
// check that agent and MCP writes of an event note must pass.
//
// Days count from 1970-01-01 in the proleptic Gregorian calendar, times of
// day in minutes 0..1439.
//
// Thread safety: pure functions; the zone lookups read the process-wide
// time-zone database, which is immutable once loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelo/civil_days.hpp"
#include "kelo_core/calendar_zone.hpp"
#include "kelo_core/vault_indices.hpp"
#include "kelo_core/plugins/vault_indices/calendar_event.hpp"
#include "kelo_core/plugins/prefs/note_settings.hpp"

namespace kelo_core::plugins::vault_indices::calendar {

struct CivilDate {
  std::int32_t year = 1970;
  std::uint32_t month = 1;
  std::uint32_t day = 1;
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

using kelo::civil::civil_from_days;
using kelo::civil::days_from_civil;
using kelo::civil::days_in_month;
// 0 = Monday ... 6 = Sunday.
inline std::uint32_t weekday_of(std::int64_t days) noexcept { return kelo::civil::weekday_from_monday(days); }

// "YYYY-MM-DD" exactly; each field a decimal that may carry a sign.
std::optional<CivilDate> parse_date(std::string_view text);
// "HH:MM" or "HH:MM:SS"; seconds checked and dropped.
std::optional<std::uint32_t> parse_time(std::string_view text);

// The date `months` months on, its day capped to that month's length.
std::int64_t add_months(std::int64_t days, std::int64_t months) noexcept;

enum class IntervalUnit : std::uint8_t { Day = 0, Week = 1, Month = 2, Year = 3 };
std::optional<IntervalUnit> interval_unit(std::string_view word);
std::optional<std::uint32_t> weekday_index(std::string_view word);

struct RepeatInterval {
  std::uint32_t n = 1;  // 1..999
  IntervalUnit unit = IntervalUnit::Day;
  friend bool operator==(const RepeatInterval&, const RepeatInterval&) = default;
};
struct RepeatWeekdays {
  std::vector<std::uint32_t> days;  // ascending, distinct, non-empty
  friend bool operator==(const RepeatWeekdays&, const RepeatWeekdays&) = default;
};
struct RepeatNthWeekday {
  std::uint32_t ordinal = 0;  // 0..3 first..fourth, 4 last
  std::uint32_t weekday = 0;
  friend bool operator==(const RepeatNthWeekday&, const RepeatNthWeekday&) = default;
};
struct RepeatDayOfMonth {
  std::optional<std::uint32_t> day;  // 1..31; none: the last day
  friend bool operator==(const RepeatDayOfMonth&, const RepeatDayOfMonth&) = default;
};
using RepeatRule = std::variant<RepeatInterval, RepeatWeekdays, RepeatNthWeekday, RepeatDayOfMonth>;

std::optional<RepeatRule> parse_rule(std::string_view text);

// Distinct day counts in text order, at most 366.
std::vector<std::int64_t> parse_skip_dates(std::optional<std::string_view> text);
struct Override {
  std::int64_t day = 0;
  std::uint32_t minute = 0;
  friend bool operator==(const Override&, const Override&) = default;
};
// Distinct days, the last time given for a day winning; at most 120.
std::vector<Override> parse_overrides(std::optional<std::string_view> text);

// The value of the first property with this key (none when it has none).
std::optional<std::string_view> property(const std::vector<PropertyEntry>& properties, std::string_view key);

struct ParsedEvent {
  std::optional<Zone> zone;               // a timed start with a known "timezone"
  std::optional<std::string> zone_text;   // with `zone`
  std::vector<std::int64_t> skip;
  std::vector<Override> overrides;
  std::optional<std::string> calendar;
  std::optional<std::string> repeat_raw;
  std::optional<std::string> remind;
  std::optional<std::string> uid;
  std::optional<RepeatRule> rule;
  EventInstant start;
  std::optional<EventInstant> end;
  bool repeat_unrecognized = false;
};

struct NotAnEvent {};
using ReadEvent = std::variant<NotAnEvent, UnreadableReason, ParsedEvent>;
ReadEvent read_event(const std::vector<PropertyEntry>& properties);

// The calendar settings own the names a calendar may have.
using prefs::note_settings::is_legal_calendar_name;

}  // namespace kelo_core::plugins::vault_indices::calendar
