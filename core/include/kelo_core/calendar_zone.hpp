// A time zone of the calendar: UTC, or a zone of the system time-zone
// database looked up by its IANA name. The database's own header stays in
// the one source file that converts times.
//
// The database library reads only the transitions listed in a zone file
// (up to 2037 in Debian's files), so a zone also keeps the file's closing
// rule, which gives its daylight-saving changes in every later year.
//
// Thread safety: zones are read-only values and may be shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace kelo_core::plugins::vault_indices::calendar {

struct ClosingRule;

class Zone {
 public:
  // UTC.
  Zone() = default;
  // The database zone of this name, used as written; none when unknown.
  static std::optional<Zone> locate(std::string_view name);
  // "UTC" for UTC, else the name the zone was looked up by.
  const std::string& name() const noexcept { return name_; }
  // Null for UTC.
  const date::time_zone* rules() const noexcept { return tz_; }
  // The daylight-saving rule after the last listed transition; null for
  // UTC and zones without one.
  const ClosingRule* closing_rule() const noexcept { return closing_.get(); }

 private:
  const date::time_zone* tz_ = nullptr;
  std::shared_ptr<const ClosingRule> closing_;
  std::string name_ = "UTC";
};

// The instant, in milliseconds since the epoch, of `minute` past midnight
// of day `days` (since 1970-01-01) as a wall clock in `zone` shows it; a
// gap or a fold takes the offset in force before the transition. None
// outside the years -9999 to 9999 and when the database cannot answer.
std::optional<std::int64_t> wall_millis_in(const Zone& zone, std::int64_t days, std::uint32_t minute);

}  // namespace kelo_core::plugins::vault_indices::calendar
