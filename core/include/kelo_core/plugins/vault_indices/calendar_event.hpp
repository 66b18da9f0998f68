// What other features use of the calendar's events: the local instant a
// window is given in, why an event cannot be read, and the check that agent
// and MCP writes of an event note must pass. Days count from 1970-01-01 in
// the proleptic Gregorian calendar, times of day in minutes 0..1439.
//
// Thread safety: pure functions; the zone lookups read the process-wide
// time-zone database, which is immutable once loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelo_core/calendar_zone.hpp"

namespace kelo_core::plugins::vault_indices::calendar {

// A point on the local calendar without a zone: a date, or a date and a
// minute of the day. Compares as days * 1440 + minute (a date at minute 0).
struct EventInstant {
  std::int64_t days = 0;
  std::optional<std::uint32_t> minute;  // none: a date only

  bool has_time() const noexcept { return minute.has_value(); }
  std::int64_t ordinal() const noexcept { return days * 1440 + static_cast<std::int64_t>(minute.value_or(0)); }

  // Trimmed; a date, or a date, "T" or a space, and a time. No zone suffix.
  static std::optional<EventInstant> parse(std::string_view text);
  // "YYYY-MM-DD" or "YYYY-MM-DD HH:MM".
  std::string to_canonical() const;
  // The instant of a wall-clock time in a zone, in milliseconds since the
  // epoch. A time in a gap or a fold takes the offset in force before the
  // transition. None outside years -9999..9999.
  static std::optional<std::int64_t> wall_millis(std::int64_t days, const Zone& zone, std::uint32_t minute);
  friend bool operator==(const EventInstant&, const EventInstant&) = default;
};

enum class UnreadableReason : std::uint8_t {
  StartMissing = 0,
  StartUnreadable = 1,
  EndUnreadable = 2,
  EndBeforeStart = 3,
  EndTimeWithoutStartTime = 4,
  CalendarUnreadable = 5,
  TimezoneUnreadable = 6,
};

// "start-missing", ...
std::string_view to_string(UnreadableReason reason) noexcept;

struct UnreadableEvent {
  std::string note_id;
  std::optional<std::string> title;
  UnreadableReason reason = UnreadableReason::StartMissing;
  friend bool operator==(const UnreadableEvent&, const UnreadableEvent&) = default;
};

enum class EventWriteRefusal : std::uint8_t {
  TimezoneMissing = 0,
  TimezoneUnreadable = 1,
  CalendarMissing = 2,
  CalendarUnreadable = 3,
  StartMissing = 4,
  StartUnreadable = 5,
  EndUnreadable = 6,
  EndBeforeStart = 7,
  EndTimeWithoutStartTime = 8,
};

// "timezone-missing", ...
std::string_view to_string(EventWriteRefusal refusal) noexcept;

// None: accepted (or not an event).
std::optional<EventWriteRefusal> validate_event_note(std::string_view note_text);

}  // namespace kelo_core::plugins::vault_indices::calendar
