// Days counted from 1970-01-01 in the proleptic Gregorian calendar, and the
// calendar dates they stand for, for any 64-bit year.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>

namespace kelo::civil {

struct Ymd {
  std::int64_t year = 1970;
  std::uint32_t month = 1;  // 1..12
  std::uint32_t day = 1;    // 1..31
};

// Precondition: month 1..12, day 1..31.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) noexcept;
Ymd civil_from_days(std::int64_t days) noexcept;
std::uint32_t days_in_month(std::int64_t year, std::uint32_t month) noexcept;
// 0 = Monday ... 6 = Sunday; 1970-01-01 was a Thursday.
std::uint32_t weekday_from_monday(std::int64_t days) noexcept;

}  // namespace kelo::civil
