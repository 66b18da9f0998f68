/*
 * Expands event notes into calendar rows for a window and writes them as JSON. Both host entries
 * pass their arguments through one check, which refuses unless the vault slot is unlocked, and
 * then read the live notes of an indices snapshot. The range form works out occurrence days, drops
 * skipped ones, places the rest as instants, tests them against the window, then sorts, caps and
 * marks overlaps, in that order. The series form places just the start day and marks no overlaps.
 * Days are civil day numbers, instants are milliseconds.
 */
#include "plugins/vault_indices/calendar.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "kelo_core/vault_runtime_state.hpp"

namespace kelo_core::plugins::vault_indices::calendar {
namespace {

// Counts the start day, so a repeating event gets at most 10000 further days. The count runs from
// the event's start and includes days before the window.
constexpr std::size_t kMaxOccurrenceDays = 10001;
constexpr std::int64_t kDayMs = 86400000;
constexpr std::int64_t kMinuteMs = 60000;
constexpr std::uint32_t kLastMinute = 1439;

std::string date_text(std::int64_t days) { return EventInstant{days, std::nullopt}.to_canonical(); }

// The day in the month after `current`'s with the given day number (capped
// to the month), or that month's last day.
std::int64_t next_month_day(std::int64_t current, std::optional<std::uint32_t> day) {
  // The day number comes from the rule and not from `current`, so a cap in one month doesn't carry
  // on: with day 31, 31 January 2023 gives 28 February, and 28 February gives 31 March.
  const kelo::civil::Ymd c = civil_from_days(current);
  const std::int64_t year = c.month == 12 ? c.year + 1 : c.year;
  const std::uint32_t month = c.month == 12 ? 1 : c.month + 1;
  const std::uint32_t len = days_in_month(year, month);
  return days_from_civil(year, month, day ? std::min(*day, len) : len);
}

// Finds the rule's weekday in the month after `current`'s. Ordinals 0 to 3 mean first to fourth
// and 4 means last, as monthly_rule numbers them.
std::int64_t next_nth_weekday(std::int64_t current, const RepeatNthWeekday& r) {
  const kelo::civil::Ymd c = civil_from_days(current);
  const std::int64_t year = c.month == 12 ? c.year + 1 : c.year;
  const std::uint32_t month = c.month == 12 ? 1 : c.month + 1;
  const std::int64_t first = days_from_civil(year, month, 1);
  const std::int64_t last = first + days_in_month(year, month) - 1;
  // Adding 7 before subtracting keeps the dividend from going below zero. In a 30-day month that
  // begins on a Wednesday (2), Monday (0) gives (0 + 7 - 2) % 7 = 5, so the first Monday is the
  // 6th; the month ends on a Thursday (3), so the last Monday is the 27th.
  const std::int64_t first_match = first + (r.weekday + 7 - weekday_of(first)) % 7;
  const std::int64_t last_match = last - (weekday_of(last) + 7 - r.weekday) % 7;
  if (r.ordinal >= 4) return last_match;
  const std::int64_t nth = first_match + 7 * static_cast<std::int64_t>(r.ordinal);
  return nth > last ? last_match : nth;
}

// Gives the rule's next day after `current`, or `current` itself when there is nothing to step to;
// occurrence_days takes a day that doesn't advance as the end of the series.
std::int64_t step(std::int64_t current, const RepeatRule& rule) {
  if (const auto* i = std::get_if<RepeatInterval>(&rule)) {
    switch (i->unit) {
      case IntervalUnit::Day: return current + i->n;
      case IntervalUnit::Week: return current + 7 * static_cast<std::int64_t>(i->n);
      case IntervalUnit::Month:
      case IntervalUnit::Year: break;  // counted from the start (month_multiples)
    }
    return current;
  }
  if (const auto* w = std::get_if<RepeatWeekdays>(&rule)) {
    // Seven days from tomorrow meet each weekday once, the current one last. The binary search
    // needs the list sorted, which weekday_list sees to.
    for (std::int64_t d = current + 1; d <= current + 7; ++d) {
      if (std::binary_search(w->days.begin(), w->days.end(), weekday_of(d))) return d;
    }
    return current;  // an empty list never parses; stops the stepping
  }
  if (const auto* n = std::get_if<RepeatNthWeekday>(&rule)) return next_nth_weekday(current, *n);
  return next_month_day(current, std::get<RepeatDayOfMonth>(rule).day);
}

// Every n-th month (or year) from the start, always counted from the start
// and on the start's own day: a month without that day (the 31st in April,
// 29 February outside a leap year) has no occurrence, and the series keeps
// its day rather than settling on the shorter month's last one.
void month_multiples(std::int64_t start, std::int64_t months, std::int64_t last_day, std::vector<std::int64_t>& out) {
  const kelo::civil::Ymd c = civil_from_days(start);
  const std::int64_t base = c.year * 12 + (c.month - 1);
  for (std::int64_t k = 1; out.size() < kMaxOccurrenceDays; ++k) {
    const std::int64_t total = base + k * months;
    // Rounds down for totals below zero, where plain division would round towards zero: total -1
    // gives year -1 and month 12.
    const std::int64_t year = total >= 0 ? total / 12 : -((-total + 11) / 12);
    const auto month = static_cast<std::uint32_t>(total - year * 12 + 1);
    // Tested before the skip below, so that months without the day also end the loop once they lie
    // past the last day.
    if (days_from_civil(year, month, 1) > last_day) break;
    if (c.day > days_in_month(year, month)) continue;
    const std::int64_t d = days_from_civil(year, month, c.day);
    if (d > last_day) break;
    out.push_back(d);
  }
}

// Lists an event's days in rising order. Without a rule that is the start day, even beyond
// last_day, and the window test decides; with one, the start day comes first even if it doesn't
// match the rule, such as a Wednesday start for "every monday".
std::vector<std::int64_t> occurrence_days(const ParsedEvent& ev, std::int64_t last_day) {
  const std::int64_t start = ev.start.days;
  if (!ev.rule) return {start};
  std::vector<std::int64_t> out;
  if (start > last_day) return out;
  out.push_back(start);
  if (const auto* i = std::get_if<RepeatInterval>(&*ev.rule);
      i && (i->unit == IntervalUnit::Month || i->unit == IntervalUnit::Year)) {
    month_multiples(start, i->unit == IntervalUnit::Year ? 12 * static_cast<std::int64_t>(i->n) : i->n, last_day, out);
    return out;
  }
  std::int64_t current = start;
  while (out.size() < kMaxOccurrenceDays) {
    const std::int64_t next = step(current, *ev.rule);
    if (next <= current || next > last_day) break;
    out.push_back(next);
    current = next;
  }
  return out;
}

// The window as instants, plus the last civil day worth expanding. A bound for which wall_millis
// gives no instant is empty, and in_window leaves that side open.
struct Window {
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
  std::int64_t last_day = 0;
};

bool in_window(const Window& w, std::int64_t start_ms, std::int64_t end_ms) {
  // An event ending exactly at the window's start is out, while one starting exactly at the
  // window's end is in.
  return (!w.start_ms || end_ms > *w.start_ms) && (!w.end_ms || start_ms <= *w.end_ms);
}

// One occurrence placed in time: the instants of the window test and what
// its row shows; `placed` is false when an instant the row needs does not
// exist. Worked out before any row is built, so an occurrence outside the
// window costs no row.
struct Placed {
  std::int64_t day = 0;
  std::optional<std::uint32_t> shown_minute;
  std::optional<EventInstant> end;
  std::optional<std::int64_t> start_utc;
  std::optional<std::int64_t> end_utc;
  bool placed = false;
  std::int64_t start_ms = 0;
  std::int64_t test_end_ms = 0;
};

Placed place(const ParsedEvent& ev, std::int64_t day, std::uint32_t start_minute, const Zone& window_zone,
             const Zone& legacy_zone) {
  const bool all_day = !ev.start.has_time();
  Placed p;
  p.day = day;
  if (!all_day) p.shown_minute = start_minute;

  // The event's own length carries over to every occurrence. An all-day
  // event ending on its start day lasts that whole day.
  std::optional<std::int64_t> duration;
  if (ev.end) {
    // In minutes. An end equal to the start counts as one minute, so the event still takes up
    // time.
    duration = std::max<std::int64_t>(1, ev.end->ordinal() - ev.start.ordinal());
    // All-day ends are exclusive, since the test end is midnight at the start of the end day: 10
    // to 12 March covers the 10th and 11th, and 10 to 10 March becomes 10 to 11.
    if (all_day && ev.end->days == ev.start.days) duration = 1440;
  }
  // Adding the length to the occurrence's own start makes the end follow an override: 09:00 to
  // 10:30 moved to 23:00 gives minute 1380 + 90 = 1470, which is 00:30 on the next day.
  const std::int64_t start_ord = day * 1440 + (all_day ? 0 : start_minute);
  if (duration) {
    const std::int64_t end_ord = start_ord + *duration;
    // Floor division for days before day 0: end_ord -1 gives day -1 and minute 1439.
    const std::int64_t end_day = end_ord >= 0 ? end_ord / 1440 : -((-end_ord + 1439) / 1440);
    const auto end_minute = static_cast<std::uint32_t>(end_ord - end_day * 1440);
    p.end = EventInstant{end_day, all_day ? std::nullopt : std::optional(end_minute)};
  }

  if (all_day) {
    // All-day events run from midnight to midnight in the window's zone, whatever that zone is,
    // and start_utc and end_utc stay empty.
    const auto s = EventInstant::wall_millis(day, window_zone, 0);
    const auto e = p.end ? EventInstant::wall_millis(p.end->days, window_zone, 0)
                         : (s ? std::optional(*s + kDayMs) : std::nullopt);
    if (!s || !e) return p;
    p.start_ms = *s;
    p.test_end_ms = *e;
    p.placed = true;
    return p;
  }
  const Zone& zone = ev.zone ? *ev.zone : legacy_zone;
  p.start_utc = EventInstant::wall_millis(day, zone, start_minute);
  if (!p.start_utc) return p;
  p.start_ms = *p.start_utc;
  if (p.end) {
    // The end is read from the clock in the event's zone, so over a daylight-saving change the
    // shown times hold and the elapsed time differs. The plain length serves only when that clock
    // time gives no instant.
    p.end_utc = EventInstant::wall_millis(p.end->days, zone, *p.end->minute);
    p.test_end_ms = p.end_utc ? *p.end_utc : p.start_ms + *duration * kMinuteMs;
  } else {
    p.test_end_ms = p.start_ms + kMinuteMs;
  }
  p.placed = true;
  return p;
}

CalendarRow make_row(const std::string& id, const NoteRecord& rec, const ParsedEvent& ev, const Placed& p) {
  CalendarRow row;
  row.note_id = id;
  row.title = rec.title;
  row.folder = rec.folder;
  row.calendar = ev.calendar;
  row.timezone = ev.zone_text;
  row.all_day = !ev.start.has_time();
  row.repeat = ev.repeat_raw;
  row.remind = ev.remind;
  row.repeat_unrecognized = ev.repeat_unrecognized;
  row.uid = ev.uid;
  for (const std::int64_t s : ev.skip) row.skip.push_back(date_text(s));
  row.start = EventInstant{p.day, p.shown_minute}.to_canonical();
  if (p.end) row.end = p.end->to_canonical();
  row.start_utc = p.start_utc;
  row.end_utc = p.end_utc;
  return row;
}

bool row_before(const CalendarRow& a, const CalendarRow& b) {
  if (a.start_utc && b.start_utc && *a.start_utc != *b.start_utc) return *a.start_utc < *b.start_utc;
  // Reached when the instants tie or a row has none, as with all-day rows. A bare date sorts
  // before the same date with a time, because it is a prefix of that text.
  if (a.start != b.start) return a.start < b.start;
  if (a.title.has_value() != b.title.has_value()) return !a.title.has_value();
  if (a.title && *a.title != *b.title) return *a.title < *b.title;
  return a.note_id < b.note_id;
}

void sort_result(CalendarRange& out) {
  std::stable_sort(out.rows.begin(), out.rows.end(), row_before);
  std::stable_sort(out.unreadable.begin(), out.unreadable.end(),
                   [](const UnreadableEvent& a, const UnreadableEvent& b) { return a.note_id < b.note_id; });
}

// 00:00 (or the given time) of a row's text in the window zone.
std::optional<std::int64_t> text_millis(const std::string& text, const Zone& zone) {
  const auto i = EventInstant::parse(text);
  if (!i) return std::nullopt;
  return EventInstant::wall_millis(i->days, zone, i->minute.value_or(0));
}

// A row conflicts when its interval overlaps another row's: rows sorted by
// start, the rows starting before this one ends are a prefix, and the
// largest end in that prefix other than this row's own decides.
void mark_conflicts(std::vector<CalendarRow>& rows, const Zone& window_zone) {
  const std::size_t n = rows.size();
  std::vector<std::int64_t> s(n), e(n);
  for (std::size_t i = 0; i < n; ++i) {
    const CalendarRow& r = rows[i];
    s[i] = r.start_utc ? *r.start_utc : text_millis(r.start, window_zone).value_or(0);
    std::optional<std::int64_t> end = r.end_utc;
    if (!end && r.end) end = text_millis(*r.end, window_zone);
    // The same default lengths as in place(): a day for all-day rows, a minute for timed ones.
    e[i] = end ? *end : s[i] + (r.all_day ? kDayMs : kMinuteMs);
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return s[a] < s[b]; });
  constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
  // The two largest ends so far and the row that holds the largest, so that a row can be compared
  // with the others while leaving out its own end.
  struct Top2 {
    std::int64_t best = kNone;
    std::size_t best_row = 0;
    std::int64_t second = kNone;
  };
  std::vector<Top2> prefix(n);
  Top2 t;
  std::vector<std::int64_t> sorted_s(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = order[k];
    sorted_s[k] = s[i];
    if (e[i] > t.best) {
      t.second = t.best;
      t.best = e[i];
      t.best_row = i;
    } else if (e[i] > t.second) {
      t.second = e[i];
    }
    prefix[k] = t;
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Counts the rows starting strictly before this one ends. With A 09:00-10:00, B 09:30-09:45
    // and C 10:00-11:00, A counts two; the largest end is its own, so B's 09:45 decides, and it is
    // past 09:00: conflict. C counts three, and the other end, 10:00, isn't past its start, so
    // rows that only touch don't conflict.
    const auto count = static_cast<std::size_t>(std::lower_bound(sorted_s.begin(), sorted_s.end(), e[i]) -
                                                sorted_s.begin());
    if (count == 0) continue;
    const Top2& p = prefix[count - 1];
    const std::int64_t other = p.best_row == i ? p.second : p.best;
    if (other != kNone && other > s[i]) rows[i].conflicts = true;
  }
}

Window make_window(const EventInstant& ws, const EventInstant& we, const Zone& window_zone) {
  Window w;
  w.start_ms = EventInstant::wall_millis(ws.days, window_zone, ws.minute.value_or(0));
  w.end_ms = EventInstant::wall_millis(we.days, window_zone, we.minute.value_or(0));
  // One day past the window's end, because an event's zone can be ahead of the window's: 00:30 on
  // 11 March at UTC+9 is 15:30 UTC on 10 March, inside a UTC window ending that day. The largest
  // day value stays as it is, since adding 1 would overflow.
  w.last_day = we.days == std::numeric_limits<std::int64_t>::max() ? we.days : we.days + 1;
  return w;
}

using Visit = std::function<void(const std::string&, const NoteRecord&, const ParsedEvent&)>;

// Reads every live event note of the snapshot; unreadable ones are listed.
void for_each_event(const VaultIndicesState& indices, CalendarRange& out, const Visit& visit) {
  RecordMap snap = indices.snapshot();
  // Wipes the copied records however the function is left, also by an exception from `visit`.
  // `visit` gets references into this copy and must copy what it keeps.
  struct Wiped {
    RecordMap& records;
    ~Wiped() { wipe_records(records); }
  } wiped{snap};
  for (const auto& [id, rec] : snap) {
    if (!rec.live) continue;
    const ReadEvent read = read_event(rec.properties);
    if (const auto* reason = std::get_if<UnreadableReason>(&read)) {
      out.unreadable.push_back({id, rec.title, *reason});
    } else if (const auto* ev = std::get_if<ParsedEvent>(&read)) {
      visit(id, rec, *ev);
    }
  }
}

struct CheckedWindow {
  Zone window_zone;
  Zone legacy_zone;
  EventInstant start;
  EventInstant end;
};

IndicesResult<CheckedWindow> check_window(const VaultRuntimeState& runtime, std::string_view window_start,
                                          std::string_view window_end, std::optional<std::string_view> zone,
                                          std::optional<std::string_view> legacy_zone) {
  if (runtime.slot_kind_active() != SlotKind::Unlocked) return kelo::err(VaultIndicesError::SlotNotUnlocked);
  auto wz = calendar_zone_or(zone, Zone{});
  if (!wz) return kelo::err(wz.error());
  auto lz = calendar_zone_or(legacy_zone, *wz);
  if (!lz) return kelo::err(lz.error());
  const auto ws = EventInstant::parse(window_start);
  auto we = EventInstant::parse(window_end);
  if (!ws || !we) return kelo::err(VaultIndicesError::CalendarWindowUnreadable);
  // A date alone as the end means that whole day, up to 23:59, so the same date as start and end
  // is a valid one-day window.
  if (!we->minute) we->minute = kLastMinute;
  if (we->days < ws->days || (we->days == ws->days && *we->minute < ws->minute.value_or(0)))
    return kelo::err(VaultIndicesError::CalendarWindowUnreadable);
  return CheckedWindow{std::move(*wz), std::move(*lz), *ws, *we};
}

nlohmann::ordered_json opt(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}
nlohmann::ordered_json opt(const std::optional<std::int64_t>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

const std::string& zone_name(const Zone& zone) { return zone.name(); }

IndicesResult<Zone> calendar_zone_or(std::optional<std::string_view> name, const Zone& fallback) {
  if (!name) return fallback;
  auto z = Zone::locate(*name);
  if (!z) return kelo::err(VaultIndicesError::CalendarZoneUnreadable);
  return std::move(*z);
}

CalendarRange range(const VaultIndicesState& indices, const EventInstant& window_start, const EventInstant& window_end,
                    bool bounded, std::size_t cap, const Zone& window_zone, const Zone& legacy_zone) {
  CalendarRange out;
  const Window w = make_window(window_start, window_end, window_zone);
  for_each_event(indices, out, [&](const std::string& id, const NoteRecord& rec, const ParsedEvent& ev) {
    for (const std::int64_t day : occurrence_days(ev, w.last_day)) {
      // Skip dates are compared with the occurrence's own day, before any zone is applied, and
      // they also remove the single day of an event without a rule.
      if (std::find(ev.skip.begin(), ev.skip.end(), day) != ev.skip.end()) continue;
      std::uint32_t minute = ev.start.minute.value_or(0);
      for (const Override& o : ev.overrides) {
        if (o.day == day) minute = o.minute;
      }
      const Placed p = place(ev, day, minute, window_zone, legacy_zone);
      if (!p.placed || !in_window(w, p.start_ms, p.test_end_ms)) continue;
      CalendarRow row = make_row(id, rec, ev, p);
      if (ev.rule) {
        row.occurrence_of = id;
        row.occurrence_date = date_text(day);
      }
      out.rows.push_back(std::move(row));
    }
  });
  sort_result(out);
  // Capping after the sort keeps the earliest rows. The size test is needed because resize would
  // pad a shorter list with blank rows.
  if (bounded && out.rows.size() >= cap) out.rows.resize(cap);
  // Done after the cap, so a row isn't marked for an overlap with one that was cut off.
  mark_conflicts(out.rows, window_zone);
  out.window_zone = zone_name(window_zone);
  return out;
}

CalendarRange series(const VaultIndicesState& indices, const EventInstant& window_start,
                     const EventInstant& window_end, const Zone& window_zone, const Zone& legacy_zone) {
  CalendarRange out;
  const Window w = make_window(window_start, window_end, window_zone);
  for_each_event(indices, out, [&](const std::string& id, const NoteRecord& rec, const ParsedEvent& ev) {
    // A repeating event is listed by its start day alone, whatever its
    // instants.
    if (ev.rule && ev.start.days > w.last_day) return;
    const Placed p = place(ev, ev.start.days, ev.start.minute.value_or(0), window_zone, legacy_zone);
    // Repeating events skip the window test and are listed even when not placed, then without UTC
    // times; others have to be placed and inside the window.
    if (!ev.rule && (!p.placed || !in_window(w, p.start_ms, p.test_end_ms))) return;
    out.rows.push_back(make_row(id, rec, ev, p));
  });
  sort_result(out);
  out.window_zone = zone_name(window_zone);
  return out;
}

nlohmann::ordered_json calendar_row_json(const CalendarRow& r) {
  nlohmann::ordered_json j;
  j["noteId"] = r.note_id;
  j["title"] = opt(r.title);
  j["folder"] = opt(r.folder);
  j["calendar"] = opt(r.calendar);
  j["start"] = r.start;
  j["end"] = opt(r.end);
  j["timezone"] = opt(r.timezone);
  j["startUtc"] = opt(r.start_utc);
  j["endUtc"] = opt(r.end_utc);
  j["allDay"] = r.all_day;
  j["occurrenceOf"] = opt(r.occurrence_of);
  j["occurrenceDate"] = opt(r.occurrence_date);
  j["conflicts"] = r.conflicts;
  j["repeat"] = opt(r.repeat);
  j["remind"] = opt(r.remind);
  j["repeatUnrecognized"] = r.repeat_unrecognized;
  j["uid"] = opt(r.uid);
  j["skip"] = r.skip;
  return j;
}

std::string calendar_range_json(const CalendarRange& range) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const CalendarRow& r : range.rows) rows.push_back(calendar_row_json(r));
  nlohmann::ordered_json unreadable = nlohmann::ordered_json::array();
  for (const UnreadableEvent& u : range.unreadable) {
    nlohmann::ordered_json j;
    j["noteId"] = u.note_id;
    j["title"] = opt(u.title);
    j["reason"] = std::string(to_string(u.reason));
    unreadable.push_back(std::move(j));
  }
  nlohmann::ordered_json out;
  out["rows"] = std::move(rows);
  out["unreadable"] = std::move(unreadable);
  out["windowZone"] = range.window_zone;
  return out.dump();
}

IndicesResult<CalendarRange> vault_indices_calendar_range_from_host(
    const VaultRuntimeState& runtime, const VaultIndicesState& indices, std::string_view window_start,
    std::string_view window_end, bool bounded, std::optional<std::string_view> zone,
    std::optional<std::string_view> legacy_zone) {
  auto w = check_window(runtime, window_start, window_end, zone, legacy_zone);
  if (!w) return kelo::err(w.error());
  // check_window has made sure the end isn't before the start, so the difference isn't negative.
  // Unbounded calls skip both this limit and the row cap.
  if (bounded && w->end.days - w->start.days > kCalendarMaxDays)
    return kelo::err(VaultIndicesError::CalendarWindowTooWide);
  return range(indices, w->start, w->end, bounded, kRangeCap, w->window_zone, w->legacy_zone);
}

IndicesResult<CalendarRange> vault_indices_calendar_series_from_host(
    const VaultRuntimeState& runtime, const VaultIndicesState& indices, std::string_view window_start,
    std::string_view window_end, std::optional<std::string_view> zone, std::optional<std::string_view> legacy_zone) {
  auto w = check_window(runtime, window_start, window_end, zone, legacy_zone);
  if (!w) return kelo::err(w.error());
  return series(indices, w->start, w->end, w->window_zone, w->legacy_zone);
}

}  // namespace kelo_core::plugins::vault_indices::calendar
