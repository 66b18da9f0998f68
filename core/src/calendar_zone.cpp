// The one user of the time-zone database's header.
#include "kelo_core/calendar_zone.hpp"

#include <date/tz.h>

#include <fstream>
#include <map>
#include <mutex>

#include "kelo/civil_days.hpp"

namespace kelo_core::plugins::vault_indices::calendar {

// A zone file's closing POSIX TZ rule with daylight saving, e.g.
// "CET-1CEST,M3.5.0,M10.5.0/3", and the last instant the file lists.
struct ClosingRule {
  struct When {
    enum class Kind : std::uint8_t { Julian1, Julian0, MonthWeekDay } kind = Kind::MonthWeekDay;
    int month = 0, week = 0, weekday = 0, day = 0;
    std::int64_t secs = 7200;
  };
  std::int64_t std_offset = 0;  // seconds east of UTC
  std::int64_t dst_offset = 0;
  When start, end;
  std::int64_t listed_until = 0;
};

namespace {

using kelo::civil::civil_from_days;
using kelo::civil::days_from_civil;
using kelo::civil::days_in_month;

constexpr std::int64_t kMinYear = -9999;
constexpr std::int64_t kMaxYear = 9999;
constexpr const char* kZoneDir = "/usr/share/zoneinfo/";
// Zone files are a few KiB; anything larger is not read.
constexpr std::size_t kMaxZoneFile = 1 << 16;

bool year_supported(std::int64_t days) {
  const std::int64_t y = civil_from_days(days).year;
  return y >= kMinYear && y <= kMaxYear;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// --- The TZ string ---------------------------------------------------------

struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool at(char c) const { return i < s.size() && s[i] == c; }
  bool eat(char c) {
    if (!at(c)) return false;
    ++i;
    return true;
  }
  bool done() const { return i >= s.size(); }
};

bool digit(char c) { return c >= '0' && c <= '9'; }

std::optional<int> number(Cursor& c, int max) {
  if (c.done() || !digit(c.s[c.i])) return std::nullopt;
  int v = 0;
  while (!c.done() && digit(c.s[c.i])) {
    v = v * 10 + (c.s[c.i++] - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

bool zone_abbreviation(Cursor& c) {
  if (c.eat('<')) {
    while (!c.done() && !c.at('>')) ++c.i;
    return c.eat('>');
  }
  const std::size_t from = c.i;
  while (!c.done() && ((c.s[c.i] >= 'A' && c.s[c.i] <= 'Z') || (c.s[c.i] >= 'a' && c.s[c.i] <= 'z'))) ++c.i;
  return c.i - from >= 3;
}

// [+-]hh[:mm[:ss]] in seconds.
std::optional<std::int64_t> clock_time(Cursor& c, int max_hours) {
  const bool negative = c.eat('-');
  if (!negative) c.eat('+');
  const auto h = number(c, max_hours);
  if (!h) return std::nullopt;
  std::int64_t secs = *h * 3600;
  for (const int scale : {60, 1}) {
    if (!c.eat(':')) break;
    const auto part = number(c, 59);
    if (!part) return std::nullopt;
    secs += *part * scale;
  }
  return negative ? -secs : secs;
}

std::optional<ClosingRule::When> when(Cursor& c) {
  using Kind = ClosingRule::When::Kind;
  ClosingRule::When w;
  if (c.eat('M')) {
    const auto m = number(c, 12);
    if (!m || !c.eat('.')) return std::nullopt;
    const auto wk = number(c, 5);
    if (!wk || !c.eat('.')) return std::nullopt;
    const auto d = number(c, 6);
    if (!d || *m < 1 || *wk < 1) return std::nullopt;
    w = {Kind::MonthWeekDay, *m, *wk, *d, 0, 7200};
  } else if (c.eat('J')) {
    const auto n = number(c, 365);
    if (!n || *n < 1) return std::nullopt;
    w = {Kind::Julian1, 0, 0, 0, *n, 7200};
  } else {
    const auto n = number(c, 365);
    if (!n) return std::nullopt;
    w = {Kind::Julian0, 0, 0, 0, *n, 7200};
  }
  if (c.eat('/')) {
    const auto t = clock_time(c, 167);
    if (!t) return std::nullopt;
    w.secs = *t;
  }
  return w;
}

// Only rules with daylight saving are kept: without one the listed
// transitions already end in the zone's lasting offset.
std::optional<ClosingRule> parse_tz_string(std::string_view text) {
  Cursor c{text};
  ClosingRule r;
  if (!zone_abbreviation(c)) return std::nullopt;
  const auto std_west = clock_time(c, 24);
  if (!std_west || c.done() || !zone_abbreviation(c)) return std::nullopt;
  r.std_offset = -*std_west;
  r.dst_offset = r.std_offset + 3600;
  if (!c.at(',')) {
    const auto dst_west = clock_time(c, 24);
    if (!dst_west) return std::nullopt;
    r.dst_offset = -*dst_west;
  }
  if (!c.eat(',')) return std::nullopt;
  const auto start = when(c);
  if (!start || !c.eat(',')) return std::nullopt;
  const auto end = when(c);
  if (!end || !c.done()) return std::nullopt;
  r.start = *start;
  r.end = *end;
  return r;
}

// The TZ string closing a version 2+ zone file: the text between its last
// two line feeds.
std::optional<std::string> closing_tz_string(const std::string& zone_name) {
  std::ifstream f(std::string(kZoneDir) + zone_name, std::ios::binary);
  if (!f) return std::nullopt;
  std::string bytes(kMaxZoneFile, '\0');
  f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(f.gcount()));
  if (bytes.size() < 6 || bytes.compare(0, 4, "TZif") != 0 || bytes[4] < '2' || bytes.back() != '\n') return std::nullopt;
  const std::size_t open = bytes.rfind('\n', bytes.size() - 2);
  if (open == std::string::npos) return std::nullopt;
  return bytes.substr(open + 1, bytes.size() - open - 2);
}

// --- Applying the rule ---------------------------------------------------------

std::int64_t transition_day(const ClosingRule::When& w, std::int64_t year) {
  using Kind = ClosingRule::When::Kind;
  const std::int64_t jan1 = days_from_civil(year, 1, 1);
  const bool leap = days_in_month(year, 2) == 29;
  switch (w.kind) {
    case Kind::Julian1: return jan1 + w.day - 1 + (leap && w.day >= 60 ? 1 : 0);
    case Kind::Julian0: return jan1 + w.day;
    case Kind::MonthWeekDay: break;
  }
  const auto month = static_cast<std::uint32_t>(w.month);
  const std::int64_t first = days_from_civil(year, month, 1);
  // The day of the week counts from Monday; the rule from Sunday.
  const std::int64_t first_weekday = (kelo::civil::weekday_from_monday(first) + 1) % 7;
  std::int64_t d = first + (w.weekday - first_weekday + 7) % 7 + 7 * (w.week - 1);
  while (d >= first + days_in_month(year, month)) d -= 7;
  return d;
}

bool in_dst(const ClosingRule& r, std::int64_t utc_secs) {
  const std::int64_t year = civil_from_days(floor_div(utc_secs + r.std_offset, 86400)).year;
  const std::int64_t start = transition_day(r.start, year) * 86400 + r.start.secs - r.std_offset;
  const std::int64_t end = transition_day(r.end, year) * 86400 + r.end.secs - r.dst_offset;
  return start < end ? utc_secs >= start && utc_secs < end : utc_secs >= start || utc_secs < end;
}

// The instant of a wall-clock time under the rule; a gap or a fold takes
// the offset in force before the transition.
std::int64_t closing_rule_utc(const ClosingRule& r, std::int64_t local_secs) {
  const std::int64_t as_std = local_secs - r.std_offset;
  const std::int64_t as_dst = local_secs - r.dst_offset;
  const bool std_holds = !in_dst(r, as_std);
  const bool dst_holds = in_dst(r, as_dst);
  if (std_holds && dst_holds) return std::min(as_std, as_dst);  // a fold: its first instant
  if (std_holds) return as_std;
  if (dst_holds) return as_dst;
  return std::max(as_std, as_dst);  // a gap: the offset before it is the smaller one
}

// The closing rule of a database zone, read once per zone for the process
// (the database does not change while it runs); null when it has none.
std::shared_ptr<const ClosingRule> closing_rule_of(const date::time_zone& tz) {
  static std::mutex mutex;
  static std::map<const date::time_zone*, std::shared_ptr<const ClosingRule>> cache;
  std::lock_guard lock(mutex);
  const auto found = cache.find(&tz);
  if (found != cache.end()) return found->second;
  std::shared_ptr<const ClosingRule> out;
  if (const auto text = closing_tz_string(tz.name())) {
    if (auto rule = parse_tz_string(*text)) {
      rule->listed_until = tz.get_info(date::sys_days{date::year{9999} / 1 / 1}).begin.time_since_epoch().count();
      out = std::make_shared<const ClosingRule>(*rule);
    }
  }
  cache.emplace(&tz, out);
  return out;
}

}  // namespace

std::optional<Zone> Zone::locate(std::string_view name) {
  // Debian's "localtime" links to this machine's /etc/localtime: a synced
  // note naming it would mean another zone on each device.
  if (name.empty() || name == "localtime") return std::nullopt;
  Zone z;
  try {
    z.tz_ = date::locate_zone(name);
    z.name_ = std::string(name);
    z.closing_ = closing_rule_of(*z.tz_);
  } catch (const std::exception&) {
    // An unknown name, or no database on this machine.
    return std::nullopt;
  }
  return z;
}

std::optional<std::int64_t> wall_millis_in(const Zone& zone, std::int64_t days, std::uint32_t minute) {
  if (!year_supported(days)) return std::nullopt;
  const std::int64_t local_secs = days * 86400 + static_cast<std::int64_t>(minute) * 60;
  std::int64_t utc_secs = local_secs;
  if (const date::time_zone* tz = zone.rules()) {
    try {
      const date::local_seconds local{std::chrono::seconds(local_secs)};
      const date::local_info info = tz->get_info(local);
      // Unique, or a gap or fold: the offset in force before the transition.
      utc_secs = local_secs - info.first.offset.count();
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (const ClosingRule* rule = zone.closing_rule(); rule && utc_secs >= rule->listed_until)
      utc_secs = closing_rule_utc(*rule, local_secs);
  }
  if (!year_supported(floor_div(utc_secs, 86400))) return std::nullopt;
  return utc_secs * 1000;
}

}  // namespace kelo_core::plugins::vault_indices::calendar
