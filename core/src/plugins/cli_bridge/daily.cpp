/*
 * Splits a wall-clock instant into local calendar fields and turns them into the strings a
 * periodic note's template can use. It also maps period names to their kinds. The caller takes one
 * LocalMoment and passes it on, so date, time and weekday describe the same instant.
 */
#include "plugins/cli_bridge/daily.hpp"

#include <ctime>
#include <string>

namespace kelo_core::plugins::cli_bridge {

namespace {

namespace dm = notes::daily_match;

// Indexed by tm_wday, which counts from Sunday as 0; the order must stay.
constexpr std::string_view kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

// Pads to two places, 7 to "07", and keeps just the last two digits of a larger number.
std::string two_digits(std::uint32_t n) {
  std::string out;
  out.push_back(static_cast<char>('0' + (n / 10) % 10));
  out.push_back(static_cast<char>('0' + n % 10));
  return out;
}

}  // namespace

std::optional<LocalMoment> local_moment(std::int64_t unix_millis) {
  const std::time_t seconds = static_cast<std::time_t>(unix_millis / 1000);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return std::nullopt;
  LocalMoment m;
  // tm_year counts from 1900 and tm_mon from 0: 124 and 4 become 2024 and 5.
  m.date.year = static_cast<std::int32_t>(local.tm_year) + 1900;
  m.date.month = static_cast<std::uint32_t>(local.tm_mon + 1);
  m.date.day = static_cast<std::uint32_t>(local.tm_mday);
  m.hour = static_cast<std::uint32_t>(local.tm_hour);
  m.minute = static_cast<std::uint32_t>(local.tm_min);
  m.weekday = static_cast<std::uint32_t>(local.tm_wday);
  return m;
}

protocol::template_::RenderContext render_context_for_period(const LocalMoment& now, std::string_view title,
                                                             const dm::CivilDate& first, const dm::CivilDate& last) {
  protocol::template_::RenderContext ctx;
  ctx.title = std::string(title);
  ctx.date = dm::format_daily_date(now.date, "YYYY-MM-DD");
  ctx.time = two_digits(now.hour) + ":" + two_digits(now.minute);
  ctx.datetime = ctx.date + " " + ctx.time;
  // A weekday outside 0 to 6 leaves ctx.weekday at its default instead of reading past the table.
  if (now.weekday < std::size(kWeekdays)) ctx.weekday = std::string(kWeekdays[now.weekday]);
  ctx.period_start = dm::format_daily_date(first, "YYYY-MM-DD");
  ctx.period_end = dm::format_daily_date(last, "YYYY-MM-DD");
  return ctx;
}

// Compares against dm::period_name, so the accepted spellings are the ones that function returns;
// the match is case-sensitive.
std::optional<dm::PeriodKind> period_kind_from_name(std::string_view name) noexcept {
  for (const auto kind : {dm::PeriodKind::Daily, dm::PeriodKind::Weekly, dm::PeriodKind::Monthly}) {
    if (dm::period_name(kind) == name) return kind;
  }
  return std::nullopt;
}

}  // namespace kelo_core::plugins::cli_bridge
