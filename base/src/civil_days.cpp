/*
 * Converts between Gregorian dates and day counts in which day 0 is 1970-01-01, using integers
 * only. Years are counted from March inside, so the leap day comes last and month lengths follow
 * one formula.
 */
#include "kelo/civil_days.hpp"

namespace kelo::civil {

// Eras of 400 years (146097 days) make every year the same computation.
std::int64_t days_from_civil(std::int64_t y, std::uint32_t m, std::uint32_t d) noexcept {
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives (-1 - 399) / 400 = -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Ymd civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

std::uint32_t days_in_month(std::int64_t year, std::uint32_t month) noexcept {
  switch (month) {
    case 4: case 6: case 9: case 11: return 30;
    case 2: return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 29 : 28;
    default: return 31;
  }
}

std::uint32_t weekday_from_monday(std::int64_t days) noexcept {
  // The + 7 lifts a negative remainder, and the + 3 is there because day 0 was a Thursday: day -1
  // gives 9 % 7 = 2, Wednesday.
  return static_cast<std::uint32_t>(((days % 7) + 7 + 3) % 7);
}

}  // namespace kelo::civil
