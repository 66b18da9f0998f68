/*
 * Parses the property texts of an event note into dates, repeat rules, skip days and overrides,
 * and decides whether the note is a readable event. read_event works on already extracted
 * properties and yields a parsed event, a reason it can't be read, or the answer that the note is
 * no event. validate_event_note works on a note's full text and is stricter, as it also demands a
 * time zone for timed events and a calendar. Both check start, end, time zone and calendar in that
 * order and report the first problem found. Unusable repeat, skip or override texts don't make an
 * event unreadable.
 */
#include "plugins/vault_indices/calendar_event.hpp"

#include <algorithm>
#include <cstdio>

#include "kelo/utf8.hpp"
#include "kelo_core/plugins/notes/frontmatter_patch.hpp"
#include "kelo_format/title_extract.hpp"

namespace kelo_core::plugins::vault_indices::calendar {
namespace {

using kelo_format::title_extract::trim_unicode_ws;

constexpr std::size_t kMaxSkipDates = 366;
constexpr std::size_t kMaxOverrides = 120;
constexpr std::string_view kWhenDone = " when done";
constexpr std::string_view kOfEveryMonth = " of every month";

// Digits with an optional leading sign; at least one digit.
std::optional<std::int64_t> decimal(std::string_view s, bool allow_minus, std::int64_t max) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checking after each digit keeps v at or below max before the next multiplication, so the
    // product can't overflow for the limits used here.
    if (v > max) return std::nullopt;
  }
  return negative ? -v : v;
}

std::optional<std::uint32_t> unsigned_decimal(std::string_view s) {
  const auto v = decimal(s, false, 0xFFFFFFFF);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// Splits at every character for which `sep` holds (Unicode scalar values).
template <class Sep>
std::vector<std::string_view> split_at(std::string_view s, Sep sep) {
  // The pieces are views into `s`, which has to outlive them. Neighbouring separators give empty
  // pieces, and even an empty text gives one piece.
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    const auto d = kelo::utf8::decode_one(s.substr(i));
    if (sep(d.cp)) {
      out.push_back(s.substr(start, i - start));
      start = i + d.len;
    }
    i += d.len;
  }
  out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  for (const std::string_view w : split_at(s, kelo::utf8::is_white_space)) {
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

std::string_view trim_start_ws(std::string_view s) {
  while (!s.empty()) {
    const auto d = kelo::utf8::decode_one(s);
    if (!kelo::utf8::is_white_space(d.cp)) break;
    s.remove_prefix(d.len);
  }
  return s;
}

std::string_view trim_end_ws(std::string_view s) {
  const std::string_view t = trim_unicode_ws(s);
  // Keeps leading white space. The arithmetic relies on trim_unicode_ws returning a view into `s`.
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// Reads lists such as "friday, monday and friday"; one unknown word rejects the whole text rather
// than dropping that day.
std::optional<RepeatRule> weekday_list(std::string_view rest) {
  RepeatWeekdays out;
  for (const std::string_view piece : split_at(rest, [](char32_t c) { return c == ',' || c == ' '; })) {
    if (piece.empty() || piece == "and") continue;
    const auto w = weekday_index(piece);
    if (!w) return std::nullopt;
    out.days.push_back(*w);
  }
  if (out.days.empty()) return std::nullopt;
  // step() runs a binary search on this list, so it has to be sorted; the example above becomes 0,
  // 4.
  std::sort(out.days.begin(), out.days.end());
  out.days.erase(std::unique(out.days.begin(), out.days.end()), out.days.end());
  return out;
}

// `p` is the text before " of every month": "day 31" gives day 31, "second tuesday" gives ordinal
// 1 and weekday 1, and "last friday" gives ordinal 4 and weekday 4.
std::optional<RepeatRule> monthly_rule(std::string_view p) {
  if (p.starts_with("day ")) {
    const auto d = unsigned_decimal(p.substr(4));
    if (!d || *d < 1 || *d > 31) return std::nullopt;
    return RepeatDayOfMonth{*d};
  }
  const auto w = words(p);
  if (w.size() != 2) return std::nullopt;
  constexpr std::string_view kOrdinals[] = {"first", "second", "third", "fourth", "last"};
  const auto ord = std::find(std::begin(kOrdinals), std::end(kOrdinals), w[0]);
  const auto day = weekday_index(w[1]);
  if (ord == std::end(kOrdinals) || !day) return std::nullopt;
  return RepeatNthWeekday{static_cast<std::uint32_t>(ord - std::begin(kOrdinals)), *day};
}

struct FirstValue {
  bool found = false;
  std::optional<std::string_view> value;
};
FirstValue first_property(const std::vector<PropertyEntry>& properties, std::string_view key) {
  for (const PropertyEntry& p : properties) {
    // The first entry with the key decides, even one without a value; later duplicates aren't
    // looked at.
    if (p.key == key) {
      if (!p.value) return {true, std::nullopt};
      return {true, std::string_view(*p.value)};
    }
  }
  return {};
}

std::optional<std::string> owned(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

// The value of the frontmatter's first "kind" line, read as plain text.
std::optional<std::string> kind_line_value(std::string_view frontmatter) {
  // The lines below are views into this local text, so the result is returned as a copy.
  const std::string text = kelo::utf8::decode_lossy(frontmatter);
  for (std::string_view line : split_at(text, [](char32_t c) { return c == '\n'; })) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_start_ws(line);
    if (line.size() < 4 || !line.starts_with("kind")) continue;
    std::string_view rest = trim_start_ws(line.substr(4));
    // The colon has to follow the word, with white space at most between them, so "kinds: x" is
    // passed over and the search goes on.
    if (!rest.starts_with(':')) continue;
    rest.remove_prefix(1);
    std::size_t cut = rest.find(" #");
    if (cut == std::string_view::npos) cut = rest.find("\t#");
    if (cut != std::string_view::npos) rest = rest.substr(0, cut);
    return std::string(trim_unicode_ws(rest));
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Days

std::int64_t add_months(std::int64_t days, std::int64_t months) noexcept {
  // Moves a day by whole months and caps it to the target month's length: 31 January 2023 plus 1
  // is 28 February. One call with 2 gives 31 March, while two calls with 1 give 28 March.
  const kelo::civil::Ymd c = civil_from_days(days);
  const std::int64_t total = c.year * 12 + (c.month - 1) + months;
  std::int64_t year = total / 12;
  std::int64_t m = total % 12;
  // The remainder takes the dividend's sign, so a total of -1 leaves m = -1 in year 0; the
  // correction makes it month index 11 of year -1.
  if (m < 0) {
    m += 12;
    year -= 1;
  }
  const auto month = static_cast<std::uint32_t>(m + 1);
  return days_from_civil(year, month, std::min(c.day, days_in_month(year, month)));
}

// ---------------------------------------------------------------------------
// Texts

std::optional<CivilDate> parse_date(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  const auto y = decimal(t.substr(0, 4), true, 9999);
  const auto m = unsigned_decimal(t.substr(5, 2));
  const auto d = unsigned_decimal(t.substr(8, 2));
  // The order of the tests matters: days_in_month is reached only with a month already known to be
  // 1 to 12.
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > days_in_month(*y, *m)) return std::nullopt;
  return CivilDate{static_cast<std::int32_t>(*y), *m, *d};
}

std::optional<std::uint32_t> parse_time(std::string_view t) {
  if ((t.size() != 5 && t.size() != 8) || t[2] != ':' || (t.size() == 8 && t[5] != ':')) return std::nullopt;
  const auto h = unsigned_decimal(t.substr(0, 2));
  const auto m = unsigned_decimal(t.substr(3, 2));
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  // Seconds are checked and then dropped: "09:30:45" gives 570, the same as "09:30".
  if (t.size() == 8) {
    const auto s = unsigned_decimal(t.substr(6, 2));
    if (!s || *s > 59) return std::nullopt;
  }
  return *h * 60 + *m;
}

std::optional<EventInstant> EventInstant::parse(std::string_view text) {
  const std::string_view t = trim_unicode_ws(text);
  // A continuation byte at position 10 means that a cut after ten bytes would fall inside a
  // character.
  if (t.size() < 10 || (t.size() > 10 && (static_cast<unsigned char>(t[10]) & 0xC0) == 0x80)) return std::nullopt;
  const auto date = parse_date(t.substr(0, 10));
  if (!date) return std::nullopt;
  const std::int64_t days = days_from_civil(date->year, date->month, date->day);
  if (t.size() == 10) return EventInstant{days, std::nullopt};
  if (t[10] != 'T' && t[10] != ' ') return std::nullopt;
  // The rest has to be the time alone, so a suffix such as "Z" or an offset is refused; the zone
  // has its own property.
  const auto minute = parse_time(t.substr(11));
  if (!minute) return std::nullopt;
  return EventInstant{days, *minute};
}

std::string EventInstant::to_canonical() const {
  // Gives a form that parse() reads, with a space rather than "T". The zero padding lets
  // row_before compare such texts in date order.
  const kelo::civil::Ymd c = civil_from_days(days);
  char buf[64];
  if (minute) {
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u", static_cast<long long>(c.year), c.month, c.day,
                  *minute / 60, *minute % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month, c.day);
  }
  return buf;
}

std::optional<IntervalUnit> interval_unit(std::string_view w) {
  if (w == "day" || w == "days") return IntervalUnit::Day;
  if (w == "week" || w == "weeks") return IntervalUnit::Week;
  if (w == "month" || w == "months") return IntervalUnit::Month;
  if (w == "year" || w == "years") return IntervalUnit::Year;
  return std::nullopt;
}

std::optional<std::uint32_t> weekday_index(std::string_view w) {
  // Monday is 0. step() and next_nth_weekday compare these numbers with weekday_of, so both have
  // to count alike. The names match in lower case only; parse_rule lowers its text first.
  constexpr std::string_view kNames[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
  const auto it = std::find(std::begin(kNames), std::end(kNames), w);
  if (it == std::end(kNames)) return std::nullopt;
  return static_cast<std::uint32_t>(it - std::begin(kNames));
}

// Evens out case and spacing, then tries the fixed forms in turn. "Every  2 Weeks when done"
// becomes "every 2 weeks" and gives an interval of 2 weeks; the ending leaves no trace in the
// rule. An empty result means the text isn't understood.
std::optional<RepeatRule> parse_rule(std::string_view text) {
  std::string lowered(trim_unicode_ws(text));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view s = lowered;
  if (s.size() > 9 && s.ends_with(kWhenDone)) s = trim_end_ws(s.substr(0, s.size() - kWhenDone.size()));
  std::string t;
  for (const std::string_view w : words(s)) {
    if (!t.empty()) t += ' ';
    t += w;
  }
  if (t.size() <= 5) return std::nullopt;
  // Has to come before the general monthly form, which would look for a weekday in "last day" and
  // refuse it.
  if (t == "last day of every month") return RepeatDayOfMonth{std::nullopt};
  const std::string_view tv = t;
  if (tv.ends_with(kOfEveryMonth)) return monthly_rule(tv.substr(0, tv.size() - kOfEveryMonth.size()));
  if (!tv.starts_with("every ")) return std::nullopt;
  const std::string_view rest = tv.substr(6);
  const auto w = words(rest);
  if (w.size() == 2) {
    // With a number first, a wrong unit or count refuses the text. Without one, two words can
    // still be a weekday list, as in "every monday friday". The lower limit of 1 matters because
    // step() has to move forward.
    if (const auto n = unsigned_decimal(w[0])) {
      const auto unit = interval_unit(w[1]);
      if (!unit || *n < 1 || *n > 999) return std::nullopt;
      return RepeatInterval{*n, *unit};
    }
  } else if (w.size() == 1) {
    if (const auto unit = interval_unit(w[0])) return RepeatInterval{1, *unit};
  }
  return weekday_list(rest);
}

std::vector<std::int64_t> parse_skip_dates(std::optional<std::string_view> text) {
  std::vector<std::int64_t> out;
  if (!text) return out;
  for (const std::string_view raw :
       split_at(*text, [](char32_t c) { return c == ',' || kelo::utf8::is_white_space(c); })) {
    if (out.size() >= kMaxSkipDates) break;
    const auto date = parse_date(trim_unicode_ws(raw));
    // Unreadable pieces, such as the empty one between a comma and a space, are ignored and don't
    // count towards the limit.
    if (!date) continue;
    const std::int64_t day = days_from_civil(date->year, date->month, date->day);
    if (std::find(out.begin(), out.end(), day) == out.end()) out.push_back(day);
  }
  return out;
}

std::vector<Override> parse_overrides(std::optional<std::string_view> text) {
  std::vector<Override> out;
  if (!text) return out;
  // Splits at commas alone, because an entry holds a space between date and time, as in
  // "2024-03-10 14:00,2024-03-17 15:30".
  for (const std::string_view piece : split_at(*text, [](char32_t c) { return c == ','; })) {
    if (out.size() >= kMaxOverrides) break;
    const std::size_t space = piece.rfind(' ');
    if (space == std::string_view::npos) continue;
    const auto date = parse_date(trim_unicode_ws(piece.substr(0, space)));
    const auto minute = parse_time(trim_unicode_ws(piece.substr(space + 1)));
    if (!date || !minute) continue;
    const std::int64_t day = days_from_civil(date->year, date->month, date->day);
    const auto it = std::find_if(out.begin(), out.end(), [&](const Override& o) { return o.day == day; });
    if (it != out.end()) {
      // A later entry for the same day replaces the minute, which leaves one entry per day.
      it->minute = *minute;
    } else {
      out.push_back({day, *minute});
    }
  }
  return out;
}

std::optional<std::string_view> property(const std::vector<PropertyEntry>& properties, std::string_view key) {
  return first_property(properties, key).value;
}

std::string_view to_string(UnreadableReason r) noexcept {
  // The last reason leaves the switch by break, so the return below serves it and any value
  // outside the enum.
  switch (r) {
    case UnreadableReason::StartMissing: return "start-missing";
    case UnreadableReason::StartUnreadable: return "start-unreadable";
    case UnreadableReason::EndUnreadable: return "end-unreadable";
    case UnreadableReason::EndBeforeStart: return "end-before-start";
    case UnreadableReason::EndTimeWithoutStartTime: return "end-time-without-start-time";
    case UnreadableReason::CalendarUnreadable: return "calendar-unreadable";
    case UnreadableReason::TimezoneUnreadable: break;
  }
  return "timezone-unreadable";
}

std::string_view to_string(EventWriteRefusal r) noexcept {
  switch (r) {
    case EventWriteRefusal::TimezoneMissing: return "timezone-missing";
    case EventWriteRefusal::TimezoneUnreadable: return "timezone-unreadable";
    case EventWriteRefusal::CalendarMissing: return "calendar-missing";
    case EventWriteRefusal::CalendarUnreadable: return "calendar-unreadable";
    case EventWriteRefusal::StartMissing: return "start-missing";
    case EventWriteRefusal::StartUnreadable: return "start-unreadable";
    case EventWriteRefusal::EndUnreadable: return "end-unreadable";
    case EventWriteRefusal::EndBeforeStart: return "end-before-start";
    case EventWriteRefusal::EndTimeWithoutStartTime: break;
  }
  return "end-time-without-start-time";
}

ReadEvent read_event(const std::vector<PropertyEntry>& properties) {
  const FirstValue kind = first_property(properties, "kind");
  if (!kind.value || *kind.value != "event") return NotAnEvent{};
  const FirstValue start_text = first_property(properties, "start");
  if (!start_text.value) return UnreadableReason::StartMissing;
  const auto start = EventInstant::parse(*start_text.value);
  if (!start) return UnreadableReason::StartUnreadable;
  ParsedEvent ev;
  ev.start = *start;
  // An `end` key without a value counts as no end.
  if (const FirstValue end_text = first_property(properties, "end"); end_text.value) {
    const auto end = EventInstant::parse(*end_text.value);
    if (!end) return UnreadableReason::EndUnreadable;
    if (!start->has_time() && end->has_time()) return UnreadableReason::EndTimeWithoutStartTime;
    // An end equal to the start passes; place() gives such an event a length.
    if (end->ordinal() < start->ordinal()) return UnreadableReason::EndBeforeStart;
    ev.end = *end;
  }
  // The zone is read for timed events only, so an all-day note with an unknown timezone stays
  // readable. A timed event without one is accepted too, and place() puts it in the legacy zone.
  if (start->has_time()) {
    if (const auto tz = property(properties, "timezone")) {
      auto zone = Zone::locate(*tz);
      if (!zone) return UnreadableReason::TimezoneUnreadable;
      ev.zone = std::move(*zone);
      ev.zone_text = std::string(*tz);
    }
  }
  if (const FirstValue cal = first_property(properties, "calendar"); cal.value) {
    if (!is_legal_calendar_name(*cal.value)) return UnreadableReason::CalendarUnreadable;
    ev.calendar = std::string(*cal.value);
  }
  if (const auto repeat = property(properties, "repeat")) {
    // An unknown repeat text is kept and flagged, and with no rule the event shows on its start
    // day alone.
    ev.repeat_raw = std::string(*repeat);
    ev.rule = parse_rule(*repeat);
    ev.repeat_unrecognized = !ev.rule.has_value();
  }
  ev.remind = owned(property(properties, "remind"));
  ev.uid = owned(property(properties, "uid"));
  ev.skip = parse_skip_dates(property(properties, "skip"));
  ev.overrides = parse_overrides(property(properties, "override"));
  return ev;
}

std::optional<EventWriteRefusal> validate_event_note(std::string_view note_text) {
  const auto slices = kelo_format::title_extract::extract_title_slices(note_text);
  // An empty result means there is nothing to refuse, which covers notes that aren't events as
  // well as valid ones.
  if (!slices.frontmatter) return std::nullopt;
  const auto kind = kind_line_value(*slices.frontmatter);
  if (!kind || *kind != "event") return std::nullopt;

  using notes::frontmatter_patch::read_string_field;
  const auto start_text = read_string_field(note_text, "start");
  if (!start_text) return EventWriteRefusal::StartMissing;
  const auto start = EventInstant::parse(*start_text);
  if (!start) return EventWriteRefusal::StartUnreadable;
  if (const auto end_text = read_string_field(note_text, "end")) {
    const auto end = EventInstant::parse(*end_text);
    if (!end) return EventWriteRefusal::EndUnreadable;
    if (!start->has_time() && end->has_time()) return EventWriteRefusal::EndTimeWithoutStartTime;
    if (end->ordinal() < start->ordinal()) return EventWriteRefusal::EndBeforeStart;
  }
  if (start->has_time()) {
    const auto tz = read_string_field(note_text, "timezone");
    // Refused here although read_event accepts it, so a note can be readable as an event and still
    // fail this check; the same goes for a missing calendar below.
    if (!tz) return EventWriteRefusal::TimezoneMissing;
    if (!Zone::locate(*tz)) return EventWriteRefusal::TimezoneUnreadable;
  }
  const auto cal = read_string_field(note_text, "calendar");
  if (!cal) return EventWriteRefusal::CalendarMissing;
  if (!is_legal_calendar_name(*cal)) return EventWriteRefusal::CalendarUnreadable;
  return std::nullopt;
}

std::optional<std::int64_t> EventInstant::wall_millis(std::int64_t days, const Zone& zone, std::uint32_t minute) {
  return wall_millis_in(zone, days, minute);
}

}  // namespace kelo_core::plugins::vault_indices::calendar
