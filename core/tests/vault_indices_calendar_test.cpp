/*
 * Exercises the calendar code from text parsing up to the command bodies. The helpers turn
 * property maps into note records, apply them to a VaultIndicesState and expand it over a window,
 * so most expansion tests compare start texts or rows. Parsing tests call the parsers directly,
 * and the command tests add the checks on slot, zone and window. A last test compares expansions
 * with a Python script and is skipped where that cannot run.
 */
#include "plugins/vault_indices/calendar.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "kelo_core/vault_runtime_state.hpp"

namespace vault_indices_calendar_test {
namespace {

namespace vi = kelo_core::plugins::vault_indices;
namespace cal = kelo_core::plugins::vault_indices::calendar;
using cal::EventInstant;
using cal::Zone;
using Props = std::map<std::string, std::string>;

// Days since 1970-01-01, with earlier dates negative. The optional is dereferenced unchecked, so
// the text has to be a readable date.
std::int64_t day(const char* text) { return EventInstant::parse(text)->days; }

// The map yields its keys sorted and without duplicates. A test that needs the same property twice
// has to build the entry list by hand, as ReadEvent does.
std::vector<vi::PropertyEntry> properties(const Props& props) {
  std::vector<vi::PropertyEntry> out;
  for (const auto& [k, v] : props) out.push_back({k, "text", v, std::nullopt});
  return out;
}

// Marks the record live, since other notes are left out of a range. It does not add the "kind"
// property; callers have to pass it themselves.
vi::NoteRecord event(const Props& props, std::optional<std::string> title = std::nullopt) {
  vi::NoteRecord r;
  r.live = true;
  r.title = std::move(title);
  r.properties = properties(props);
  return r;
}

// For names known to exist: an unknown one would dereference an empty optional.
Zone zone(const char* name) { return *Zone::locate(name); }

// `range` over a window of whole days, unbounded unless a cap is given.
cal::CalendarRange expand(const vi::VaultIndicesState& s, const char* from, const char* to,
                          const Zone& window_zone = Zone{}, std::optional<std::size_t> cap = std::nullopt,
                          const Zone& legacy = Zone{}) {
  EventInstant end = *EventInstant::parse(to);
  // A window end without a time is moved to 23:59, which is 23 * 60 + 59 = 1439 minutes, so the
  // whole last day lies inside. The start needs no such step, as a bare date begins at midnight.
  if (!end.minute) end.minute = 1439;
  // Without a cap the limit passed is 0, but the flag before it is false, so that 0 does not act
  // as a limit.
  return cal::range(s, *EventInstant::parse(from), end, cap.has_value(), cap.value_or(0), window_zone, legacy);
}

// Keeps the order of the rows, so comparing the result also checks the sorting.
std::vector<std::string> starts(const cal::CalendarRange& r) {
  std::vector<std::string> out;
  for (const auto& row : r.rows) out.push_back(row.start);
  return out;
}

// Expands a single note with the window zone and the legacy zone both at their UTC default.
std::vector<std::string> starts_of(const Props& props, const char* from, const char* to) {
  vi::VaultIndicesState s;
  s.apply("e", event(props));
  return starts(expand(s, from, to));
}

// ---------------------------------------------------------------------------
// Parsing

TEST(CalendarParse, Dates) {
  // The fields have fixed widths, but a sign may take up one of the places: "+1" is a
  // two-character month and reads as 1, while "-1" is out of range. 1900 is no leap year and 2000
  // is, by the century rule.
  const std::pair<const char*, bool> cases[] = {
      {"2024-02-29", true},  {"2023-02-29", false}, {"2024-13-01", false}, {"2024-00-10", false},
      {"2024-1-05", false},  {"2024/01/05", false}, {"2024-04-31", false}, {"1900-02-29", false},
      {"2000-02-29", true},  {"2024-+1-05", true},  {"+999-01-01", true},  {"-999-01-01", true},
      {"2024--1-05", false}, {"2024-01-+", false},  {"abcd-01-01", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(cal::parse_date(text).has_value(), ok) << text;
  EXPECT_EQ(cal::parse_date("2024-+1-05"), (cal::CivilDate{2024, 1, 5}));
  EXPECT_EQ(cal::parse_date("+999-01-01")->year, 999);
}

TEST(CalendarParse, InstantsAndCanonicalText) {
  // A null second text means the input must be refused. Otherwise T and blank both become a blank,
  // seconds are checked and then dropped, and surrounding blanks are trimmed. A zone suffix such
  // as Z is not accepted, nor is a lower-case t.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-05-01T09:30", "2024-05-01 09:30"},
      {"2024-05-01 09:30", "2024-05-01 09:30"},
      {"2024-05-01T09:30:59", "2024-05-01 09:30"},
      {" 2024-05-01 ", "2024-05-01"},
      {"2024-05-01T09:05", "2024-05-01 09:05"},
      {"2024-05-01t09:30", nullptr},
      {"2024-05-01T9:30", nullptr},
      {"2024-05-01T09:30Z", nullptr},
      {"2024-05-01T24:00", nullptr},
      {"2024-05-01T09:60", nullptr},
      {"2024-05-01T09:30:60", nullptr},
      {"2024-05-01\xC3\xA9", nullptr},
      {"2024-05", nullptr},
  };
  for (const auto& [text, canonical] : cases) {
    const auto i = EventInstant::parse(text);
    if (!canonical) {
      EXPECT_FALSE(i.has_value()) << text;
      continue;
    }
    ASSERT_TRUE(i.has_value()) << text;
    EXPECT_EQ(i->to_canonical(), canonical) << text;
  }
  // Minutes since midnight: 9 * 60 + 30 = 570.
  EXPECT_EQ(EventInstant::parse("2024-05-01T09:30")->minute, 570u);
  // The minus sign counts towards the four places of the year, hence "-005" and not "-0005".
  EXPECT_EQ((EventInstant{cal::days_from_civil(-5, 3, 7), std::nullopt}.to_canonical()), "-005-03-07");
  EXPECT_EQ(day("1970-01-01"), 0);
}

TEST(CalendarParse, AddMonths) {
  // A day the target month lacks is pulled back to its last day: 31 January plus 13 months lands
  // in February 2025 and becomes the 28th. Monthly repeats behave differently, as RepeatStepping
  // shows: they leave such a month out.
  const std::tuple<const char*, std::int64_t, const char*> cases[] = {
      {"2024-01-31", 1, "2024-02-29"}, {"2023-01-31", 1, "2023-02-28"}, {"2024-01-31", 13, "2025-02-28"},
      {"2024-03-31", -1, "2024-02-29"}, {"2024-01-15", -13, "2022-12-15"}, {"2024-12-31", 12, "2025-12-31"},
  };
  for (const auto& [from, months, to] : cases) {
    EXPECT_EQ((EventInstant{cal::add_months(day(from), months), std::nullopt}.to_canonical()), to) << from;
  }
}

TEST(CalendarParse, RepeatRules) {
  using cal::IntervalUnit;
  // Weekdays count from Monday as 0, and a list comes out sorted and without duplicates:
  // "friday,monday  friday" gives {0, 4}. First is position 0 and last is 4. A day of the month
  // without a number means the last day. A trailing "when done" is accepted and leaves no trace in
  // the rule.
  const std::pair<const char*, cal::RepeatRule> recognised[] = {
      {"every day", cal::RepeatInterval{1, IntervalUnit::Day}},
      {"Every 2 Weeks", cal::RepeatInterval{2, IntervalUnit::Week}},
      {"every month", cal::RepeatInterval{1, IntervalUnit::Month}},
      {"every 3 years", cal::RepeatInterval{3, IntervalUnit::Year}},
      {"every +5 days", cal::RepeatInterval{5, IntervalUnit::Day}},
      {"every monday", cal::RepeatWeekdays{{0}}},
      {"every monday, wednesday and friday", cal::RepeatWeekdays{{0, 2, 4}}},
      {"every friday,monday  friday", cal::RepeatWeekdays{{0, 4}}},
      {"first monday of every month", cal::RepeatNthWeekday{0, 0}},
      {"last friday of every month", cal::RepeatNthWeekday{4, 4}},
      {"day 15 of every month", cal::RepeatDayOfMonth{15}},
      {"last day of every month", cal::RepeatDayOfMonth{std::nullopt}},
      {"every week when done", cal::RepeatInterval{1, IntervalUnit::Week}},
      {"  every   999   days  ", cal::RepeatInterval{999, IntervalUnit::Day}},
  };
  for (const auto& [text, rule] : recognised) EXPECT_EQ(cal::parse_rule(text), rule) << text;
  // The limits just outside the accepted ones are here: 0 and 1000 for a count, 0 and 32 for a
  // day. Extra blanks are fine between the words of a rule, but "when  done" with two blanks is
  // not recognised as the suffix.
  for (const char* text : {"daily", "weekly", "every other week", "every weekday", "every 0 days", "every 1000 days",
                           "every 2 mondays", "day 32 of every month", "every monday when  done", "day 0 of every month",
                           "fifth monday of every month", "day  of every month", "every", "every -1 days", "every +"}) {
    EXPECT_FALSE(cal::parse_rule(text).has_value()) << text;
  }
}

TEST(CalendarParse, SkipDatesAndOverrides) {
  // The repeated date appears once and the unreadable word is passed over without spoiling the
  // rest.
  EXPECT_EQ(cal::parse_skip_dates("2024-05-01, 2024-05-08 2024-05-01 garbage"),
            (std::vector<std::int64_t>{day("2024-05-01"), day("2024-05-08")}));
  EXPECT_TRUE(cal::parse_skip_dates(std::nullopt).empty());
  // For two overrides of one day the later entry wins: 11:00 is minute 660. The third is ignored,
  // because an override is written as date, blank and time, not with a T.
  EXPECT_EQ(cal::parse_overrides("2024-05-01 10:30, 2024-05-01 11:00, 2024-05-02T09:00"),
            (std::vector<cal::Override>{{day("2024-05-01"), 660}}));
  // 400 different dates, so the result is cut by the limit of 366 and not by duplicates.
  std::string many;
  for (int i = 0; i < 400; ++i) many += EventInstant{day("2024-01-01") + i, std::nullopt}.to_canonical() + ",";
  EXPECT_EQ(cal::parse_skip_dates(many).size(), 366u);
  std::string overrides;
  // 200 different days against a limit of 120 overrides.
  for (int i = 0; i < 200; ++i) overrides += EventInstant{day("2024-01-01") + i, std::nullopt}.to_canonical() + " 08:00,";
  EXPECT_EQ(cal::parse_overrides(overrides).size(), 120u);
}

TEST(CalendarParse, ReadEvent) {
  using R = cal::UnreadableReason;
  // No reason means the event is readable. A date-only end next to a timed start counts as that
  // day's midnight, so 1 May is before 10:00 on 1 May but 2 May is not. Equal start and end are
  // allowed. The zone is looked at for timed events alone, which is why an all-day event with an
  // unknown zone passes.
  const std::pair<Props, std::optional<R>> cases[] = {
      {{{"kind", "event"}, {"start", "2024-05-01"}}, std::nullopt},
      {{{"kind", "event"}}, R::StartMissing},
      {{{"kind", "event"}, {"start", "May 1"}}, R::StartUnreadable},
      {{{"kind", "event"}, {"start", "2024-05-01"}, {"end", "later"}}, R::EndUnreadable},
      {{{"kind", "event"}, {"start", "2024-05-01"}, {"end", "2024-05-01T10:00"}}, R::EndTimeWithoutStartTime},
      {{{"kind", "event"}, {"start", "2024-05-01T10:00"}, {"end", "2024-05-01"}}, R::EndBeforeStart},
      {{{"kind", "event"}, {"start", "2024-05-01T10:00"}, {"end", "2024-05-01T10:00"}}, std::nullopt},
      {{{"kind", "event"}, {"start", "2024-05-01T10:00"}, {"end", "2024-05-02"}}, std::nullopt},
      {{{"kind", "event"}, {"start", "2024-05-01T10:00"}, {"timezone", "Mars/Olympus"}}, R::TimezoneUnreadable},
      {{{"kind", "event"}, {"start", "2024-05-01T10:00"}, {"timezone", "localtime"}}, R::TimezoneUnreadable},
      {{{"kind", "event"}, {"start", "2024-05-01"}, {"timezone", "Mars/Olympus"}}, std::nullopt},
      {{{"kind", "event"}, {"start", "2024-05-01"}, {"calendar", "a/b"}}, R::CalendarUnreadable},
  };
  for (const auto& [props, reason] : cases) {
    const auto read = cal::read_event(properties(props));
    if (reason) {
      // Has to be fatal, since std::get on the wrong alternative would throw in the next line.
      ASSERT_TRUE(std::holds_alternative<R>(read)) << props.at("kind");
      EXPECT_EQ(std::get<R>(read), *reason);
    } else {
      EXPECT_TRUE(std::holds_alternative<cal::ParsedEvent>(read));
    }
  }
  // The kind is compared exactly: neither case nor a leading blank is forgiven, and the note is
  // then no event at all, not an unreadable one.
  for (const char* kind : {"Event", " event", "task"}) {
    EXPECT_TRUE(std::holds_alternative<cal::NotAnEvent>(cal::read_event(properties({{"kind", kind}, {"start", "2024-05-01"}}))));
  }
  // The first "start" decides, even without a value.
  std::vector<vi::PropertyEntry> twice = {{"kind", "text", "event", {}}, {"start", "text", std::nullopt, {}},
                                          {"start", "text", "2024-05-01", {}}};
  // The second "start" would be readable, so falling back to it would hide the empty first one.
  EXPECT_EQ(std::get<R>(cal::read_event(twice)), R::StartMissing);
  // A repeat text that is not understood keeps the event readable and just raises a flag. A user's
  // odd wording therefore does not make the event vanish.
  const auto ev = std::get<cal::ParsedEvent>(cal::read_event(properties(
      {{"kind", "event"}, {"start", "2024-05-01T10:00"}, {"timezone", "Europe/Berlin"}, {"repeat", "sometimes"}})));
  EXPECT_TRUE(ev.repeat_unrecognized);
  EXPECT_EQ(ev.zone_text, "Europe/Berlin");
}

TEST(CalendarParse, CalendarNames) {
  for (const char* ok : {"Work", "Private stuff", "\xC3\x84", "a.b"}) EXPECT_TRUE(cal::is_legal_calendar_name(ok)) << ok;
  // Blanks at either end, slashes, a trailing dot and control characters are refused, while a dot
  // inside is fine. The last literal is split because a hex escape takes in as many hex digits as
  // follow, and "b" is one.
  for (const std::string& bad : {std::string(), std::string(" Work"), std::string("Work "), std::string("a/b"),
                                std::string("."), std::string(".."), std::string("work."), std::string(256, 'a'),
                                std::string("a\tb"), std::string("a\xC2\x85" "b")}) {
    EXPECT_FALSE(cal::is_legal_calendar_name(bad)) << bad;
  }
  // The longest name that passes; the list above has 256 characters as the shortest that is too
  // long.
  EXPECT_TRUE(cal::is_legal_calendar_name(std::string(255, 'a')));
}

TEST(CalendarParse, WriteCheck) {
  using W = cal::EventWriteRefusal;
  // Stricter than read_event: a timed event must name its zone, and each event its calendar. Start
  // and end are judged first, then the zone, then the calendar, so a note lacking several of them
  // reports the earliest. A quoted kind, or a first kind that is not event, leaves the note
  // unchecked. Trailing comments, CRLF line ends and a tab before the colon are understood.
  const std::pair<const char*, std::optional<W>> cases[] = {
      {"# no frontmatter\n", std::nullopt},
      {"---\ntitle: x\n---\n", std::nullopt},
      {"---\nkind: \"event\"\n---\n", std::nullopt},
      {"---\nkind: task\nkind: event\n---\n", std::nullopt},
      {"---\nkind:  event  # note\n---\n", W::StartMissing},
      {"---\nkind: event\nstart: soon\n---\n", W::StartUnreadable},
      {"---\nkind: event\nstart: 2024-05-01\nend: x\n---\n", W::EndUnreadable},
      {"---\nkind: event\nstart: 2024-05-02\nend: 2024-05-01\n---\n", W::EndBeforeStart},
      {"---\nkind: event\nstart: 2024-05-01\nend: 2024-05-01T10:00\n---\n", W::EndTimeWithoutStartTime},
      {"---\nkind: event\nstart: 2024-05-01T10:00\ncalendar: Work\n---\n", W::TimezoneMissing},
      {"---\nkind: event\nstart: 2024-05-01T10:00\ntimezone: Mars/Olympus\n---\n", W::TimezoneUnreadable},
      {"---\nkind: event\nstart: 2024-05-01T10:00\ntimezone: localtime\n---\n", W::TimezoneUnreadable},
      {"---\nkind: event\nstart: 2024-05-01\n---\n", W::CalendarMissing},
      {"---\nkind: event\nstart: 2024-05-01\ncalendar: work.\n---\n", W::CalendarUnreadable},
      {"---\r\nkind\t: event\r\nstart: 2024-05-01T10:00\r\ntimezone: Europe/Berlin\r\ncalendar: Work\r\n---\r\n",
       std::nullopt},
      {"---\nkind: event\nstart: 2024-05-01T10:00\ntimezone: Europe/Berlin\ncalendar: Work\n---\n", std::nullopt},
  };
  for (const auto& [text, refusal] : cases) EXPECT_EQ(cal::validate_event_note(text), refusal) << text;
}

// ---------------------------------------------------------------------------
// Expansion

TEST(CalendarExpansion, RepeatStepping) {
  struct Case {
    const char* start;
    const char* repeat;
    const char* to;
    // Start texts in order, for a window that runs from the start date to the given end.
    std::vector<std::string> expected;
  };
  // "every month" from the 31st leaves short months out, while "day 31 of every month" falls back
  // to their last day. The start date is an occurrence even if the rule would not pick it: 1 May
  // 2024 is a Wednesday, yet it leads the "every monday" row. From 29 February 2096 in steps of
  // two years, 2098, 2100 and 2102 have no such day, so 2104 is next.
  const Case cases[] = {
      // A month without the start's day has no occurrence; the series keeps its day.
      {"2024-01-31", "every month", "2024-08-31", {"2024-01-31", "2024-03-31", "2024-05-31", "2024-07-31", "2024-08-31"}},
      {"2024-01-30", "every month", "2024-04-30", {"2024-01-30", "2024-03-30", "2024-04-30"}},
      {"2024-12-31", "every 2 months", "2025-10-31", {"2024-12-31", "2025-08-31", "2025-10-31"}},
      {"2024-01-15", "every month", "2024-03-31", {"2024-01-15", "2024-02-15", "2024-03-15"}},
      {"2024-01-31", "day 31 of every month", "2024-04-30", {"2024-01-31", "2024-02-29", "2024-03-31", "2024-04-30"}},
      {"2024-05-01", "every monday", "2024-05-14", {"2024-05-01", "2024-05-06", "2024-05-13"}},
      {"2024-05-03", "last friday of every month", "2024-07-31", {"2024-05-03", "2024-06-28", "2024-07-26"}},
      {"2024-05-03", "first sunday of every month", "2024-07-31", {"2024-05-03", "2024-06-02", "2024-07-07"}},
      {"2024-01-15", "last day of every month", "2024-03-31", {"2024-01-15", "2024-02-29", "2024-03-31"}},
      {"2024-02-29", "every year", "2033-01-01", {"2024-02-29", "2028-02-29", "2032-02-29"}},
      {"2096-02-29", "every 2 years", "2105-01-01", {"2096-02-29", "2104-02-29"}},
      {"2024-03-31", "every year", "2026-12-31", {"2024-03-31", "2025-03-31", "2026-03-31"}},
      {"2024-05-01", "every 2 weeks", "2024-05-29", {"2024-05-01", "2024-05-15", "2024-05-29"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(starts_of({{"kind", "event"}, {"start", c.start}, {"repeat", c.repeat}}, c.start, c.to), c.expected)
        << c.repeat;
  }
}

TEST(CalendarExpansion, StepLimitAndWindowEnd) {
  // 10001 days from the start day are looked at, no more.
  const Props daily{{"kind", "event"}, {"start", "1990-01-01"}, {"repeat", "every day"}};
  // The start day itself is the first day looked at, so an offset of 10000 is the 10001st day and
  // the last one found; the next day is past the limit.
  const std::string in_reach = EventInstant{day("1990-01-01") + 10000, std::nullopt}.to_canonical();
  const std::string past = EventInstant{day("1990-01-01") + 10001, std::nullopt}.to_canonical();
  EXPECT_EQ(starts_of(daily, in_reach.c_str(), in_reach.c_str()), std::vector<std::string>{in_reach});
  EXPECT_TRUE(starts_of(daily, past.c_str(), past.c_str()).empty());
  // Intervals are counted in steps, not in days: 1 January 2024 is 12418 days after the start,
  // beyond the daily reach, but just 1774 weekly steps away.
  EXPECT_EQ(starts_of({{"kind", "event"}, {"start", "1990-01-01"}, {"repeat", "every week"}}, "2024-01-01",
                      "2024-01-07").size(),
            1u);
  // The last minute of a date-only window end is inside it.
  EXPECT_EQ(starts_of({{"kind", "event"}, {"start", "2024-05-31T23:59"}}, "2024-05-01", "2024-05-31").size(), 1u);
}

TEST(CalendarExpansion, SkipsAndOverrides) {
  // The skip also applies to an event without a repeat, which then has no occurrence left.
  EXPECT_TRUE(starts_of({{"kind", "event"}, {"start", "2024-05-01T10:00"}, {"skip", "2024-05-01"}}, "2024-05-01",
                        "2024-05-02").empty());
  // The override replaces the time of day and the row keeps its date.
  EXPECT_EQ(starts_of({{"kind", "event"}, {"start", "2024-05-01T10:00"}, {"override", "2024-05-01 14:15"}},
                      "2024-05-01", "2024-05-02"),
            std::vector<std::string>{"2024-05-01 14:15"});
  // The skipped day is dropped, the overridden day gets its new time, and the first day keeps the
  // series' own time.
  EXPECT_EQ(starts_of({{"kind", "event"}, {"start", "2024-05-01T10:00"}, {"repeat", "every day"},
                       {"skip", "2024-05-02"}, {"override", "2024-05-03 08:00"}},
                      "2024-05-01", "2024-05-03"),
            (std::vector<std::string>{"2024-05-01 10:00", "2024-05-03 08:00"}));

  vi::VaultIndicesState s;
  // An all-day event has no time to replace, so the override is ignored and the row keeps a bare
  // date without an end.
  s.apply("e", event({{"kind", "event"}, {"start", "2024-05-01"}, {"override", "2024-05-01 10:00"}}));
  const auto r = expand(s, "2024-05-01", "2024-05-01");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].start, "2024-05-01");
  EXPECT_EQ(r.rows[0].end, std::nullopt);
}

TEST(CalendarExpansion, ZonesGapsAndFolds) {
  const Zone berlin = zone("Europe/Berlin");
  struct Case {
    const char* zone;
    const char* date;
    // Local minutes since midnight, so 150 is 02:30 and 720 is noon.
    std::uint32_t minute;
    std::int64_t millis;
  };
  // Noon in Berlin on 1 July 2050 is 10:00Z, in Dublin 11:00Z; in January both are an hour later.
  // Dublin is worth its own rows, because the tz database describes its winter time as the
  // daylight-saving period with a negative offset, which a reader of closing rules can easily get
  // the wrong way round.
  const Case cases[] = {
      // 02:30 in the spring gap reads as 03:30 local, 01:30Z.
      {"Europe/Berlin", "2024-03-31", 150, 1711848600000},
      // 02:30 in the autumn fold is the earlier of its two instants, 00:30Z.
      {"Europe/Berlin", "2024-10-27", 150, 1729989000000},
      // Past the transitions the zone file lists, its closing rule holds.
      {"Europe/Berlin", "2050-07-01", 720, 2540282400000},
      {"Europe/Berlin", "2050-01-10", 720, 2525425200000},
      {"Europe/Berlin", "2050-03-27", 150, 2531957400000},
      {"Europe/Berlin", "2050-10-30", 150, 2550702600000},
      {"Europe/Dublin", "2050-07-01", 720, 2540286000000},
      {"Europe/Dublin", "2050-01-10", 720, 2525428800000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EventInstant::wall_millis(day(c.date), zone(c.zone), c.minute), c.millis) << c.zone << " " << c.date;
  }
  EXPECT_EQ(EventInstant::wall_millis(day("1970-01-01"), Zone{}, 0), 0);
  // The first day after year 9999 and, in the next check, the last day before year -9999: outside
  // these years there is no instant, and callers get nothing back instead of a number.
  EXPECT_EQ(EventInstant::wall_millis(cal::days_from_civil(10000, 1, 1), Zone{}, 0), std::nullopt);
  EXPECT_EQ(EventInstant::wall_millis(cal::days_from_civil(-10000, 12, 31), Zone{}, 0), std::nullopt);
  EXPECT_FALSE(Zone::locate("Mars/Olympus").has_value());
  // A name that climbs out of the zone directory does not give a zone.
  EXPECT_FALSE(Zone::locate("../../etc/passwd").has_value());
  EXPECT_EQ(berlin.name(), "Europe/Berlin");
  EXPECT_EQ(Zone{}.name(), "UTC");

  // Without a zone of its own a timed event takes the legacy zone.
  vi::VaultIndicesState s;
  s.apply("e", event({{"kind", "event"}, {"start", "2024-05-01T09:00"}}));
  // The window zone is UTC and the legacy zone New York, so a mix-up of the two arguments would
  // show. 09:00 in New York in May is four hours behind UTC.
  const auto r = expand(s, "2024-04-30", "2024-05-02", Zone{}, std::nullopt, zone("America/New_York"));
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].start_utc, 1714568400000);  // 13:00Z
  // The borrowed zone affects the instant but is not reported as the event's own.
  EXPECT_EQ(r.rows[0].timezone, std::nullopt);
}

TEST(CalendarExpansion, RowsOfAllDayAndTimedEvents) {
  vi::VaultIndicesState s;
  // The end date of an all-day event is exclusive: this one covers 1 and 2 May and stops at
  // midnight on the 3rd.
  s.apply("allday", event({{"kind", "event"}, {"start", "2024-05-01"}, {"end", "2024-05-03"}}));
  s.apply("timed", event({{"kind", "event"}, {"start", "2024-05-01T10:00"}, {"end", "2024-05-03"},
                          {"timezone", "Europe/Berlin"}, {"calendar", "Work"}}));
  s.apply("noon", event({{"kind", "event"}, {"start", "2024-05-02T12:00"}}));
  const auto r = expand(s, "2024-05-01", "2024-05-05");
  ASSERT_EQ(r.rows.size(), 3u);
  const auto& all_day = r.rows[0];
  EXPECT_EQ(all_day.note_id, "allday");
  EXPECT_TRUE(all_day.all_day);
  // An all-day event is tied to dates and not to moments, so neither end has a UTC instant.
  EXPECT_EQ(all_day.start_utc, std::nullopt);
  EXPECT_EQ(all_day.end_utc, std::nullopt);
  EXPECT_EQ(all_day.end, "2024-05-03");
  const auto& timed = r.rows[1];
  // For a timed event a date-only end is written out as midnight of that date.
  EXPECT_EQ(timed.end, "2024-05-03 00:00");
  EXPECT_EQ(timed.timezone, "Europe/Berlin");
  EXPECT_EQ(timed.calendar, "Work");
  // Noon on 2 May has no end of its own but lies inside both other events, and those two overlap
  // each other.
  for (const auto& row : r.rows) EXPECT_TRUE(row.conflicts) << row.note_id;
}

TEST(CalendarExpansion, Conflicts) {
  struct Case {
    const char* a_start;
    const char* a_end;
    const char* b_start;
    const char* b_end;
    bool conflict;
  };
  // Ranges are half open. An event starting at 11:00 does not collide with one ending at 11:00,
  // and an all-day event ending on 2 May does not touch one that starts at 00:00 that day.
  const Case cases[] = {
      {"2024-05-01T10:00", "2024-05-01T11:00", "2024-05-01T11:00", "2024-05-01T12:00", false},
      {"2024-05-01T10:00", "2024-05-01T11:00", "2024-05-01T10:30", "2024-05-01T10:45", true},
      {"2024-05-01", "2024-05-03", "2024-05-02T23:00", "2024-05-02T23:30", true},
      {"2024-05-01", "2024-05-02", "2024-05-02T00:00", "2024-05-02T01:00", false},
  };
  for (const Case& c : cases) {
    vi::VaultIndicesState s;
    s.apply("a", event({{"kind", "event"}, {"start", c.a_start}, {"end", c.a_end}}));
    s.apply("b", event({{"kind", "event"}, {"start", c.b_start}, {"end", c.b_end}}));
    const auto r = expand(s, "2024-04-01", "2024-06-01");
    ASSERT_EQ(r.rows.size(), 2u);
    // A conflict marks both partners, whichever of them comes first in the rows.
    EXPECT_EQ(r.rows[0].conflicts, c.conflict) << c.a_start << " " << c.b_start;
    EXPECT_EQ(r.rows[1].conflicts, c.conflict) << c.a_start << " " << c.b_start;
  }
}

// An all-day event ending on its start day lasts that day: it is not lost at
// the window's first midnight and overlaps the day's timed events.
TEST(CalendarExpansion, AllDayEndingOnItsStartDayLastsTheDay) {
  vi::VaultIndicesState s;
  s.apply("a", event({{"kind", "event"}, {"start", "2024-05-01"}, {"end", "2024-05-01"}}));
  s.apply("t", event({{"kind", "event"}, {"start", "2024-05-01T15:00"}}));
  const auto r = expand(s, "2024-05-01", "2024-05-01");
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0].note_id, "a");
  // Written with the exclusive end: the day after the start, not the equal date from the note.
  EXPECT_EQ(r.rows[0].end, "2024-05-02");
  EXPECT_TRUE(r.rows[0].conflicts);
  EXPECT_TRUE(r.rows[1].conflicts);
}

TEST(CalendarExpansion, SortOrder) {
  vi::VaultIndicesState s;
  // The same instant: 10:00 Berlin is 09:00 London; start texts decide.
  s.apply("berlin", event({{"kind", "event"}, {"start", "2024-05-01T10:00"}, {"timezone", "Europe/Berlin"}}));
  // Both are 08:00Z in May. The text "2024-05-01 09:00" sorts before "2024-05-01 10:00", so London
  // comes first although it was applied later.
  s.apply("london", event({{"kind", "event"}, {"start", "2024-05-01T09:00"}, {"timezone", "Europe/London"}}));
  s.apply("day", event({{"kind", "event"}, {"start", "2024-05-01"}}, "Day"));
  s.apply("day0", event({{"kind", "event"}, {"start", "2024-05-01"}}));
  const auto r = expand(s, "2024-05-01", "2024-05-01");
  std::vector<std::string> ids;
  for (const auto& row : r.rows) ids.push_back(row.note_id);
  // The two all-day events come first, at the day's midnight. They share a start, and the untitled
  // day0 precedes the titled day although its id is the greater one, so the title is compared
  // before the id.
  EXPECT_EQ(ids, (std::vector<std::string>{"day0", "day", "london", "berlin"}));
}

TEST(CalendarExpansion, UnreadableAndNotLive) {
  vi::VaultIndicesState s;
  // Applied before "a" but expected after it, so the result is sorted and not in order of arrival.
  s.apply("z", event({{"kind", "event"}}, "Z"));
  s.apply("a", event({{"kind", "event"}, {"start", "someday"}}));
  // Lacks a start just like "z", but must not be reported because the note is not live.
  vi::NoteRecord dead = event({{"kind", "event"}});
  dead.live = false;
  s.apply("dead", dead);
  s.apply("plain", event({{"kind", "note"}}));
  // The window is nowhere near the events. Without a readable start an event has no place in time,
  // so it is reported for whichever window is asked for.
  const auto r = expand(s, "1999-01-01", "1999-01-02");
  EXPECT_TRUE(r.rows.empty());
  ASSERT_EQ(r.unreadable.size(), 2u);
  EXPECT_EQ(r.unreadable[0], (cal::UnreadableEvent{"a", std::nullopt, cal::UnreadableReason::StartUnreadable}));
  EXPECT_EQ(r.unreadable[1], (cal::UnreadableEvent{"z", "Z", cal::UnreadableReason::StartMissing}));
  // Compared as text, which also fixes the order of the keys and the null for a missing title.
  EXPECT_EQ(cal::calendar_range_json(r),
            R"({"rows":[],"unreadable":[{"noteId":"a","title":null,"reason":"start-unreadable"},)"
            R"({"noteId":"z","title":"Z","reason":"start-missing"}],"windowZone":"UTC"})");
}

TEST(CalendarExpansion, CapKeepsTheFirstRowsAndMarksConflictsAmongThem) {
  vi::VaultIndicesState s;
  // 700 half-hour slots; the overlapping pair lies past the first 500.
  s.apply("slots", event({{"kind", "event"}, {"start", "2024-01-01T00:00"}, {"end", "2024-01-01T00:30"},
                          {"repeat", "every day"}}));
  s.apply("late", event({{"kind", "event"}, {"start", "2025-06-01T00:10"}}));
  // The window has 366 days of 2024 and 334 of 2025, which makes 700 slots plus the late event.
  const auto r = expand(s, "2024-01-01", "2025-11-30", Zone{}, 500);
  ASSERT_EQ(r.rows.size(), 500u);
  // The 500th daily row is 499 days after 1 January 2024: 366 days use up 2024, and day 134 of
  // 2025 is 14 May.
  EXPECT_EQ(r.rows.back().start, "2025-05-14 00:00");
  // The conflict partners start on 1 June 2025 and were cut off, so no row that was kept may carry
  // the mark.
  for (const auto& row : r.rows) EXPECT_FALSE(row.conflicts);
  const auto all = expand(s, "2024-01-01", "2025-11-30");
  EXPECT_EQ(all.rows.size(), 701u);
  // The late event at 00:10 and the slot from 00:00 to 00:30 on the same day; uncapped, nothing
  // else overlaps.
  EXPECT_EQ(std::count_if(all.rows.begin(), all.rows.end(), [](const auto& row) { return row.conflicts; }), 2);
}

TEST(CalendarExpansion, Series) {
  vi::VaultIndicesState s;
  // Began five years before the window, and its first date is skipped. A series row still shows
  // the original start and lists the skip dates, leaving the expansion to the caller.
  s.apply("weekly", event({{"kind", "event"}, {"start", "2019-03-04T09:00"}, {"repeat", "every week"},
                           {"skip", "2019-03-04"}}));
  // Finished before the window opens, so it is left out. The daily series starting in July is left
  // out as well, because it begins after the window ends.
  s.apply("gone", event({{"kind", "event"}, {"start", "2024-04-01T09:00"}, {"end", "2024-04-01T10:00"}}));
  s.apply("inside", event({{"kind", "event"}, {"start", "2024-05-02"}}));
  s.apply("future", event({{"kind", "event"}, {"start", "2024-07-01"}, {"repeat", "every day"}}));
  // The end minute is given by hand, since this call does not go through expand, which would move
  // a bare date to the end of its day.
  const auto r = cal::series(s, *EventInstant::parse("2024-05-01"), EventInstant{day("2024-05-31"), 1439}, Zone{},
                             Zone{});
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0].note_id, "weekly");
  EXPECT_EQ(r.rows[0].start, "2019-03-04 09:00");
  // The row stands for the whole series, so it does not name an occurrence.
  EXPECT_EQ(r.rows[0].occurrence_of, std::nullopt);
  EXPECT_EQ(r.rows[0].skip, std::vector<std::string>{"2019-03-04"});
  EXPECT_EQ(r.rows[1].note_id, "inside");
}

// ---------------------------------------------------------------------------
// Command bodies

struct Unlocked {
  kelo_core::VaultRuntimeState state;
  // Leaves the state with an open vault, which the command bodies ask for first. The check is an
  // EXPECT because fatal assertions return from the function and cannot be used in a constructor.
  Unlocked() {
    std::array<std::uint8_t, 32> k{};
    kelo_core::UnlockedVault v{.items_key = kelo_core::Key32(k), .meta_sha256 = {}, .binding_id = {},
                               .unlocked_at_ms = 1, .root_key = kelo_core::Key32(k), .group_key = std::nullopt};
    EXPECT_TRUE(state.set_unlocked_locking_others(kelo_core::VaultId::mint(), std::move(v), state.lock_ticket()));
  }
};

TEST(CalendarCommands, WindowAndZoneChecks) {
  Unlocked u;
  vi::VaultIndicesState s;
  using E = vi::VaultIndicesError;
  struct Case {
    const char* start;
    const char* end;
    // Decides whether the width limit applies; the range command takes it as its bounded argument.
    bool bounded;
    std::optional<std::string_view> zone;
    std::optional<std::string_view> legacy;
    std::optional<E> error;
  };
  // 2024 has 366 days, so 1 January to 1 January is just within the limit and one day more is not;
  // unbounded, six years pass. A date-only end reaches to the end of its day, so it may follow a
  // start at 10:00 on the same date. The last row breaks both checks and reports the zone, which
  // is therefore looked at before the window.
  const Case cases[] = {
      {"2024-01-01", "2025-01-01", true, std::nullopt, std::nullopt, std::nullopt},
      {"2024-01-01", "2025-01-02", true, std::nullopt, std::nullopt, E::CalendarWindowTooWide},
      {"2024-01-01", "2030-01-02", false, std::nullopt, std::nullopt, std::nullopt},
      {"2024-06-01", "2024-05-31", false, std::nullopt, std::nullopt, E::CalendarWindowUnreadable},
      {"2024-06-01T10:00", "2024-06-01T09:59", false, std::nullopt, std::nullopt, E::CalendarWindowUnreadable},
      {"2024-06-01T10:00", "2024-06-01", false, std::nullopt, std::nullopt, std::nullopt},
      {"June", "2024-06-01", false, std::nullopt, std::nullopt, E::CalendarWindowUnreadable},
      {"2024-06-01", "2024-06-02", false, "Mars/Olympus", std::nullopt, E::CalendarZoneUnreadable},
      {"2024-06-01", "2024-06-02", false, std::nullopt, "Mars/Olympus", E::CalendarZoneUnreadable},
      {"June", "2024-06-02", false, "Mars/Olympus", std::nullopt, E::CalendarZoneUnreadable},
  };
  for (const Case& c : cases) {
    const auto r = cal::vault_indices_calendar_range_from_host(u.state, s, c.start, c.end, c.bounded, c.zone, c.legacy);
    if (c.error) {
      // Fatal, because the error is read from the result straight afterwards.
      ASSERT_FALSE(r.has_value()) << c.start << " " << c.end;
      EXPECT_EQ(r.error(), *c.error) << c.start << " " << c.end;
    } else {
      EXPECT_TRUE(r.has_value()) << c.start << " " << c.end;
    }
  }
  EXPECT_EQ(cal::vault_indices_calendar_range_from_host(u.state, s, "2024-06-01", "2024-06-02", true, "Europe/Berlin",
                                                        std::nullopt)
                ->window_zone,
            "Europe/Berlin");
  // Without a window zone the result names UTC.
  EXPECT_EQ(cal::vault_indices_calendar_series_from_host(u.state, s, "2024-06-01", "2024-06-02", std::nullopt,
                                                         std::nullopt)
                ->window_zone,
            "UTC");
  // Window and zone are both unreadable here, yet the closed slot is reported. It has to be
  // checked before any argument.
  kelo_core::VaultRuntimeState locked;
  EXPECT_EQ(cal::vault_indices_calendar_range_from_host(locked, s, "x", "y", true, "Mars/Olympus", std::nullopt).error(),
            E::SlotNotUnlocked);
  // The limit is sent along with the error, so a caller can name it without knowing the number.
  EXPECT_EQ(vi::error_json(E::CalendarWindowTooWide).dump(), R"({"detail":{"max_days":366},"kind":"CalendarWindowTooWide"})");
}

// ---------------------------------------------------------------------------
// Python's zoneinfo and dateutil as the reference

struct OracleOutput {
  // Stays false if Python or a module is missing, if the pipe cannot be opened, or if the script
  // ends with an error. The output counts for nothing in these cases.
  bool ran = false;
  std::string out;
};

OracleOutput run_python_oracle() {
  // Tries the imports before running the script, with output discarded, so a machine without them
  // gives a quiet skip.
  if (std::system("python3 -c 'import zoneinfo, dateutil.rrule' >/dev/null 2>&1") != 0) return {};
  // The path is set in single quotes for the shell, so blanks in the data directory do no harm.
  // The directory comes from a macro defined by the build.
  const std::string cmd = std::string("python3 '") + KELO_TEST_DATA_DIR + "/../oracles/calendar_expansion.py' 400";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  OracleOutput o;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
  // pclose waits for the script and gives its exit status, so it has to come after the output was
  // read to the end. Text from a script that failed half-way is not used.
  o.ran = pclose(p) == 0;
  return o;
}

TEST(CalendarExpansion, AgreesWithPythonZoneinfoAndDateutil) {
  const OracleOutput o = run_python_oracle();
  // Has to come before the parse, which would throw on empty output.
  if (!o.ran) GTEST_SKIP() << "python3 with zoneinfo and dateutil (Debian python3-dateutil) is not available";
  const auto table = nlohmann::json::parse(o.out);
  std::size_t rows = 0;
  for (const auto& c : table.at("cases")) {
    Props props;
    for (const auto& [k, v] : c.at("props").items()) props[k] = v.get<std::string>();
    vi::VaultIndicesState s;
    s.apply("e", event(props));
    const std::string from = c.at("windowStart"), to = c.at("windowEnd");
    // The case's own zone is used for the window, while the legacy zone stays UTC and no cap is
    // set. The script has to assume the same for events without a zone.
    const auto r = expand(s, from.c_str(), to.c_str(), zone(c.at("windowZone").get<std::string>().c_str()));
    nlohmann::json got = nlohmann::json::array();
    for (const auto& row : r.rows) {
      // The same shape as a row of the script: start text, start instant and end instant, with
      // null where an all-day event has no instant.
      got.push_back({row.start, row.start_utc ? nlohmann::json(*row.start_utc) : nlohmann::json(nullptr),
                     row.end_utc ? nlohmann::json(*row.end_utc) : nlohmann::json(nullptr)});
    }
    EXPECT_EQ(got, c.at("rows")) << c.dump();
    rows += got.size();
  }
  // Guards against a table that is empty or expands to almost nothing, where the comparisons above
  // would pass without proving much.
  EXPECT_GT(rows, 1000u);  // the table exercises real expansions
}

}  // namespace
}  // namespace vault_indices_calendar_test
