// Periodic notes: period dates, ISO weeks, title formats, the strict
// frontmatter readers and the matching rule; drawing-note text.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kelo_core/plugins/notes/daily_match.hpp"
#include "kelo_core/plugins/notes/drawing_text.hpp"

namespace notes_periodic_test {

namespace {

namespace dm = kelo_core::plugins::notes::daily_match;
namespace dt = kelo_core::plugins::notes::drawing_text;
using dm::CivilDate;
using dm::PeriodKind;

// Ranges include both ends, and weeks run from Monday to Sunday. 2026-12-15 is a Tuesday, so its
// week is the 14th to the 20th. Weeks may cross a year: 2026-01-01 starts on 2025-12-29. February
// has 29 days in 2024 but 28 in 1900, a century year not divisible by 400.
TEST(PeriodicNotes, PeriodRangeTable) {
  struct Case {
    CivilDate date;
    PeriodKind kind;
    CivilDate start, end;
  };
  const Case cases[] = {
      {{2026, 12, 15}, PeriodKind::Weekly, {2026, 12, 14}, {2026, 12, 20}},
      {{2026, 12, 15}, PeriodKind::Monthly, {2026, 12, 1}, {2026, 12, 31}},
      {{2026, 12, 13}, PeriodKind::Weekly, {2026, 12, 7}, {2026, 12, 13}},
      {{2026, 12, 14}, PeriodKind::Weekly, {2026, 12, 14}, {2026, 12, 20}},
      {{2026, 12, 20}, PeriodKind::Weekly, {2026, 12, 14}, {2026, 12, 20}},
      {{2026, 1, 1}, PeriodKind::Weekly, {2025, 12, 29}, {2026, 1, 4}},
      {{2025, 12, 31}, PeriodKind::Weekly, {2025, 12, 29}, {2026, 1, 4}},
      {{2025, 12, 31}, PeriodKind::Monthly, {2025, 12, 1}, {2025, 12, 31}},
      {{2026, 2, 11}, PeriodKind::Monthly, {2026, 2, 1}, {2026, 2, 28}},
      {{2024, 2, 10}, PeriodKind::Monthly, {2024, 2, 1}, {2024, 2, 29}},
      {{1900, 2, 10}, PeriodKind::Monthly, {1900, 2, 1}, {1900, 2, 28}},
      {{2026, 12, 15}, PeriodKind::Daily, {2026, 12, 15}, {2026, 12, 15}},
  };
  for (const auto& c : cases) {
    const auto r = dm::period_range(c.date, c.kind);
    EXPECT_EQ(r.start, c.start) << c.date.year << "-" << c.date.month << "-" << c.date.day;
    EXPECT_EQ(r.end, c.end) << c.date.year << "-" << c.date.month << "-" << c.date.day;
    // The anchor is the first day of the period for every kind, so any two dates in the same week
    // or month give the same anchor.
    EXPECT_EQ(r.anchor, c.start);
  }
}

// An ISO week belongs to the year that holds its Thursday. 2027-01-01 is a Friday whose Thursday
// is 2026-12-31, which gives week 53 of 2026. 2024-12-30 is a Monday whose Thursday is 2025-01-02,
// which gives week 1 of 2025.
TEST(PeriodicNotes, IsoWeekTable) {
  struct Case {
    CivilDate date;
    // This is the ISO week year, which can differ from date.year by one in the days around New
    // Year.
    std::int32_t year;
    std::uint32_t week;
  };
  const Case cases[] = {
      {{2015, 12, 31}, 2015, 53}, {{2016, 1, 1}, 2015, 53}, {{2020, 12, 31}, 2020, 53},
      {{2027, 1, 1}, 2026, 53},   {{2021, 1, 3}, 2020, 53}, {{2024, 12, 30}, 2025, 1},
      {{2026, 12, 14}, 2026, 51}, {{2025, 12, 29}, 2026, 1}, {{2026, 1, 5}, 2026, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dm::iso_week(c.date), std::make_pair(c.year, c.week)) << c.date.year << "-" << c.date.month << "-" << c.date.day;
  }
}

TEST(PeriodicNotes, FormatDailyDateTable) {
  struct Case {
    CivilDate date;
    const char* format;
    const char* out;
  };
  // Tokens are matched from left to right and the rest is copied, so "YYYYY" gives 2026 and a
  // spare Y. A bracket runs to the first closing one: "[a[b]c]" yields "a[b" and then the plain
  // "c]". An opening bracket with no partner stays as text. For 2025-12-29, gggg gives the week
  // year 2026 while YYYY gives 2025, and years are not padded to four digits.
  const Case cases[] = {
      {{2026, 12, 15}, "YYYY-MM-DD", "2026-12-15"},
      {{2026, 12, 15}, "DD.MM.YYYY", "15.12.2026"},
      {{2026, 12, 14}, "gggg-[W]ww", "2026-W51"},
      {{2026, 12, 14}, "[Week] ww", "Week 51"},
      {{2025, 12, 29}, "gggg-[W]ww", "2026-W01"},
      {{2025, 12, 29}, "YYYY-[W]ww", "2025-W01"},
      {{2026, 12, 1}, "YYYY-MM", "2026-12"},
      {{2026, 12, 15}, "[YYYY]", "YYYY"},
      {{2026, 12, 15}, "YYYY-MM-DD[", "2026-12-15["},
      {{2026, 12, 15}, "[a[b]c]", "a[bc]"},
      {{987, 3, 4}, "YYYY", "987"},
      {{-44, 3, 15}, "YYYY", "-44"},
      {{2026, 12, 15}, "yyyy mm dd WW GGGG Y M D w", "yyyy mm dd WW GGGG Y M D w"},
      {{2026, 12, 15}, "YYYYY MMM", "2026Y 12M"},
      {{2026, 12, 15}, "", ""},
      {{2026, 12, 15}, "[]DD", "15"},
      {{2026, 12, 15}, "\xC3\xA9t\xC3\xA9 DD", "\xC3\xA9t\xC3\xA9 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(dm::format_daily_date(c.date, c.format), c.out) << c.format;
}

TEST(PeriodicNotes, PeriodSettingsComeFromTheirPlace) {
  // The "daily.folder" entry is a decoy: daily settings come from the struct passed in, so the map
  // must not override "D/".
  const std::map<std::string, std::string> map = {
      {"weekly.folder", "W/"}, {"weekly.format", ""}, {"monthly.template", "t"}, {"daily.folder", "ignored"}};
  const dm::PeriodSettings daily{"D/", std::nullopt, std::nullopt};
  EXPECT_EQ(dm::period_settings(PeriodKind::Daily, daily, map), daily);
  const auto weekly = dm::period_settings(PeriodKind::Weekly, daily, map);
  EXPECT_EQ(weekly.folder, "W/");
  // An empty format must stay distinguishable from a missing one, so callers can tell a blank
  // setting from no setting.
  EXPECT_EQ(weekly.format, "");  // present although empty
  EXPECT_FALSE(weekly.template_id.has_value());
  const auto monthly = dm::period_settings(PeriodKind::Monthly, daily, map);
  // Weekly and monthly settings do not fall back to the daily ones: the folder stays unset
  // although daily has "D/".
  EXPECT_FALSE(monthly.folder.has_value());
  EXPECT_EQ(monthly.template_id, "t");
}

// These readers take the frontmatter text without its fences and, unlike read_string_field, accept
// an indented key. The first definition wins here too.
TEST(StrictFrontmatter, FindKeyLineAndScalar) {
  EXPECT_EQ(dm::fm_title_value_strict("title:Plain\n"), "Plain");
  EXPECT_EQ(dm::fm_title_value_strict("title : Plain\n"), "Plain");
  EXPECT_EQ(dm::fm_title_value_strict("title\t:\tPlain\n"), "Plain");
  EXPECT_EQ(dm::fm_title_value_strict("title: CR\r\n"), "CR");
  EXPECT_EQ(dm::fm_title_value_strict("  title: indented\n"), "indented");
  EXPECT_EQ(dm::fm_title_value_strict("title: A\ntitle: B\n"), "A");
  EXPECT_FALSE(dm::fm_title_value_strict("title:\n").has_value());
  // The name must match in full and be followed by a colon, so a longer name, a suffixed one and a
  // bare word all fail.
  EXPECT_FALSE(dm::fm_title_value_strict("titles: x\ntitle_x: y\ntitle\n").has_value());
  EXPECT_EQ(dm::fm_title_value_strict("titles: x\ntitle: y\n"), "y");

  struct Case {
    const char* value_part;
    std::optional<std::string> out;
  };
  // Quotes are removed when nothing but a comment follows the closing one. Otherwise the text is
  // returned whole, quotes and backslashes included, where read_string_field would give nullopt
  // for trailing text. A block marker or blank text is no value, but a quoted empty string is.
  const Case cases[] = {
      {"\"2026-12-15\"", "2026-12-15"},
      {"'a b'  # comment", "a b"},
      {"plain text # comment", "plain text"},
      {"#tag", "#tag"},
      {"\"a\" b", "\"a\" b"},
      {"\"a \\\"q\\\" b\"", "\"a \\\"q\\\" b\""},
      {"|", std::nullopt},
      {"", std::nullopt},
      {"\"\"", ""},
      {"  ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dm::extract_value_scalar(c.value_part), c.out) << c.value_part;
}

TEST(StrictFrontmatter, TimestampTable) {
  // Fields are checked by range and not against the calendar, so February 31 and second 60 pass. T
  // and Z may be lower case, and quotes or a trailing comment are stripped first.
  const char* pass[] = {"2026-12-15T09:30:00Z", "2026-12-15t09:30:00.123+01:00", "'2026-12-15T09:30:00Z'",
                        "2026-02-31T00:00:00Z", "2026-12-31T23:59:60Z", "0000-01-01T00:00:00z",
                        "\"2026-12-15T09:30:00Z\" # c"};
  // Seconds and an offset are required, a fraction needs at least one digit, the offset hour needs
  // two, and the whole value must match, so a trailing x fails.
  const char* fail[] = {"2026-12-15T09:30:00",  "2026-12-15 09:30:00Z",  "2026-12-15T24:00:00Z",
                        "2026-12-15T09:30:00.Z", "2026-12-15T09:30:00+1:00", "2026-12-15",
                        "true",                  "",                       "2026-13-15T09:30:00Z",
                        "2026-12-00T09:30:00Z",  "2026-12-15T09:60:00Z",  "2026-12-15T09:30:00+01:00x"};
  for (const char* v : pass) EXPECT_TRUE(dm::fm_deleted_value_strict(std::string("deleted: ") + v + "\n")) << v;
  for (const char* v : fail) EXPECT_FALSE(dm::fm_deleted_value_strict(std::string("deleted: ") + v + "\n")) << v;
  EXPECT_TRUE(dm::fm_trashed_value_strict("trashed: 2026-12-15T09:30:00Z\n"));
  EXPECT_TRUE(dm::fm_archived_value_strict("archived: 2026-12-15T09:30:00Z\n"));
}

TEST(StrictFrontmatter, LiteralTrue) {
  EXPECT_TRUE(dm::fm_template_value_strict("template: true\n"));
  EXPECT_TRUE(dm::fm_template_value_strict("template: true # c\n"));
  // Quoted "true" is text and not a flag. Comparing the result of extract_value_scalar would
  // accept it, because that function strips the quotes.
  for (const char* v : {"\"true\"", "True", "yes", "1", ""}) {
    EXPECT_FALSE(dm::fm_template_value_strict(std::string("template: ") + v + "\n")) << v;
  }
}

TEST(PeriodicNotes, NoteMatchesDailyTable) {
  // The wanted folder and title are folded once before the calls, while the note's own values are
  // passed raw and folded during matching, as the "title folded" row shows.
  const std::string folder = dm::fold("Weekly/");
  const std::string title = dm::fold("2026-W51");
  struct Case {
    const char* name;
    std::optional<std::string> fm;
    std::optional<std::string> note_folder;
    bool match;
  };
  // A valid trashed or deleted timestamp, or a literal template flag, rules a note out; archived
  // does not. A bare date fails the timestamp check, so that note still matches.
  const Case cases[] = {
      {"plain match", "title: 2026-W51\n", "Weekly/", true},
      {"title folded", "title: 2026-w51\n", "weekly/", true},
      {"no frontmatter", std::nullopt, "Weekly/", false},
      {"trashed", "title: 2026-W51\ntrashed: 2026-12-15T09:30:00Z\n", "Weekly/", false},
      {"deleted quoted with comment", "title: 2026-W51\ndeleted: \"2026-12-15T09:30:00Z\" # x\n", "Weekly/", false},
      {"deleted as bare date does not exclude", "title: 2026-W51\ndeleted: 2026-12-15\n", "Weekly/", true},
      {"template", "title: 2026-W51\ntemplate: true\n", "Weekly/", false},
      {"quoted template does not exclude", "title: 2026-W51\ntemplate: \"true\"\n", "Weekly/", true},
      {"archived still matches", "title: 2026-W51\narchived: 2026-12-15T09:30:00Z\n", "Weekly/", true},
      {"other folder", "title: 2026-W51\n", "Daily/", false},
      {"no folder", "title: 2026-W51\n", std::nullopt, false},
      {"no title", "x: 1\n", "Weekly/", false},
      {"invalid UTF-8 does not stop the reader", "x: \xFF\ntitle: 2026-W51\n", "Weekly/", true},
  };
  for (const auto& c : cases) {
    // The views borrow from the strings in the table, which outlive the call. An unset field stays
    // an empty optional, which is how missing frontmatter and a missing folder are passed.
    std::optional<std::string_view> fm, nf;
    if (c.fm) fm = *c.fm;
    if (c.note_folder) nf = *c.note_folder;
    EXPECT_EQ(dm::note_matches_daily(fm, nf, folder, title), c.match) << c.name;
  }
  // An empty wanted folder matches a note that has no folder, whereas the same note fails against
  // "Weekly/" above.
  EXPECT_TRUE(dm::note_matches_daily(std::string_view("title: x\n"), std::nullopt, "", "x"));
  EXPECT_EQ(dm::fold("Cafe\xCC\x81"), dm::fold("caf\xC3\xA9"));
  // Lowercasing looks at the position in the word: the capital sigma at the end becomes U+03C2,
  // where simple case folding would give U+03C3. Both sides of a comparison therefore have to go
  // through fold.
  EXPECT_EQ(dm::fold("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // final sigma
}

TEST(DrawingText, IsDrawingTable) {
  struct Case {
    const char* fm_line;
    bool drawing;
  };
  // The value must be the bare lower-case word. A hash without a blank before it belongs to the
  // value, so "drawing#c" fails while "drawing # c" passes.
  const Case cases[] = {
      {"kind: drawing", true},    {"kind : drawing", true},   {"  kind: drawing", true},
      {"kind: drawing # c", true}, {"kind: Drawing", false},  {"kind: \"drawing\"", false},
      {"kinds: drawing", false},  {"kind: drawing#c", false}, {"kind:drawing", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dt::is_drawing(std::string("---\n") + c.fm_line + "\n---\nbody"), c.drawing) << c.fm_line;
  }
  // The first kind line decides, and a later one cannot turn a note into a drawing.
  EXPECT_FALSE(dt::is_drawing("---\nkind: note\nkind: drawing\n---\n"));
  // A scene block alone is not enough; the kind line has to stand inside a frontmatter block.
  EXPECT_FALSE(dt::is_drawing("kind: drawing\n```excalidraw\n{}\n```\n"));
}

TEST(DrawingText, ProjectionTable) {
  const std::string head = "---\nkind: drawing\n---\n\n";
  auto scene = [&](const std::string& json) { return head + "```excalidraw\n" + json + "\n```\n"; };
  // A is kept, B is skipped as deleted, and the rectangle carries no text. The last element gives
  // C because originalText takes precedence over text. The parts are joined by a line feed.
  const std::string worked = scene(
      R"({"elements":[{"type":"text","text":"A"},{"type":"text","text":"B","isDeleted":true},)"
      R"({"type":"rectangle"},{"type":"text","originalText":"C","text":"D"}]})");
  EXPECT_EQ(dt::project_drawing_text(worked), "A\nC");

  // Each of these gives no result at all, not an empty string, even when the sole text element is
  // empty. An originalText of the wrong type does not fall back to text, so D is not returned. The
  // last entry is valid JSON, but its root is an array nested 200 deep with no elements key.
  const std::string none[] = {
      head + "no block",
      scene(R"({"elements":[{"type":"text","text":""}]})"),
      head + "```excalidraw\n{\"elements\":[{\"type\":\"text\",\"text\":\"A\"}]}\n",
      scene("{not json"),
      scene(R"({"elements":{}})"),
      scene(R"({"elements":[{"type":"text","originalText":5,"text":"D"}]})"),
      scene(R"({"elements":[]} trailing)"),
      "---\nkind: note\n---\n```excalidraw\n{\"elements\":[{\"type\":\"text\",\"text\":\"A\"}]}\n```\n",
      scene(std::string(200, '[') + std::string(200, ']')),
  };
  for (const auto& n : none) EXPECT_FALSE(dt::project_drawing_text(n).has_value()) << n.substr(0, 80);
  // Blanks around the JSON are accepted, and an element that is not an object, here 7, is skipped
  // without losing the text beside it.
  EXPECT_EQ(dt::project_drawing_text(scene(R"(  {"elements":[{"type":"text","text":"x"},7]}  )")), "x");
}

}  // namespace

}  // namespace notes_periodic_test
