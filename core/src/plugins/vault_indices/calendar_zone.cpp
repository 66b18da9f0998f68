// The one user of the time-zone database's header.
#include "kelo_core/plugins/vault_indices/calendar_zone.hpp"

#include <date/tz.h>

#include "kelo_core/plugins/vault_indices/calendar_event.hpp"

namespace kelo_core::plugins::vault_indices::calendar {
namespace {

constexpr std::int64_t kMinYear = -9999;
constexpr std::int64_t kMaxYear = 9999;

bool year_supported(std::int64_t days) {
  const std::int64_t y = civil_from_days(days).year;
  return y >= kMinYear && y <= kMaxYear;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::optional<Zone> Zone::locate(std::string_view name) {
  if (name.empty()) return std::nullopt;
  try {
    Zone z;
    z.tz_ = date::locate_zone(name);
    z.name_ = std::string(name);
    return z;
  } catch (const std::exception&) {
    // An unknown name, or no database on this machine.
    return std::nullopt;
  }
}

std::optional<std::int64_t> EventInstant::wall_millis(std::int64_t days, const Zone& zone, std::uint32_t minute) {
  if (!year_supported(days)) return std::nullopt;
  const std::int64_t local_secs = days * 86400 + static_cast<std::int64_t>(minute) * 60;
  std::int64_t offset = 0;
  if (const date::time_zone* tz = zone.rules()) {
    try {
      const date::local_seconds local{std::chrono::seconds(local_secs)};
      const date::local_info info = tz->get_info(local);
      // Unique, or a gap or fold: the offset in force before the transition.
      offset = info.first.offset.count();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  const std::int64_t utc_secs = local_secs - offset;
  if (!year_supported(floor_div(utc_secs, 86400))) return std::nullopt;
  return utc_secs * 1000;
}

}  // namespace kelo_core::plugins::vault_indices::calendar
