// The parts of the periodic-note lookup that are worth testing alone: the
// device's local moment and the values a template's placeholders receive.
//
// Thread safety: pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kelo_core/plugins/notes/daily_match.hpp"
#include "protocol/text/template.hpp"

namespace kelo_core::plugins::cli_bridge {

struct LocalMoment {
  notes::daily_match::CivilDate date;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t weekday = 0;  // 0 = Sunday
};

// The wall clock in milliseconds as the C library's local time; none when
// the conversion fails.
std::optional<LocalMoment> local_moment(std::int64_t unix_millis);

// date, time, datetime and weekday are the moment of creation; title,
// period_start and period_end the period.
protocol::template_::RenderContext render_context_for_period(const LocalMoment& now, std::string_view title,
                                                             const notes::daily_match::CivilDate& first,
                                                             const notes::daily_match::CivilDate& last);

// "daily", "weekly", "monthly", exactly.
std::optional<notes::daily_match::PeriodKind> period_kind_from_name(std::string_view name) noexcept;

}  // namespace kelo_core::plugins::cli_bridge
