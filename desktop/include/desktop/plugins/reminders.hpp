// The "reminders" plugin. This desktop has no reminder service to hand
// reminders to: every command answers `unsupported` (platform "linux"), and
// reminders_schedule first checks the instant it was given. Nothing is
// scheduled, stored or emitted.
//
// Errors are flat objects, unlike the other plugins': `kind` is the variant
// in snake case and the variant's data are members beside it, in name order
// ({"at":..,"kind":"invalid_instant"}).
//
// Thread safety: no state; the handler may be called from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "desktop/app.hpp"

namespace desktop::reminders {

inline constexpr const char* kPluginName = "reminders";

// A local date and time to the minute, "YYYY-MM-DDTHH:MM" exactly (16
// bytes, no zone, no seconds). The day is not checked against the month.
struct WallClock {
  int year = 0;    // 0..9999
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59

  static std::optional<WallClock> parse(std::string_view text) noexcept;
  friend bool operator==(const WallClock&, const WallClock&) = default;
};

Plugin init();

}  // namespace desktop::reminders
