// The texts the command line composes, its scope rule and the values a
// periodic note's template receives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "kelo_core/cli_bridge.hpp"
#include "kelo_core/text.hpp"
#include "plugins/cli_bridge/daily.hpp"
#include "kelo_core/plugins/notes/daily_match.hpp"

namespace cli_bridge_compose_test {

namespace {

namespace cb = kelo_core::plugins::cli_bridge;
namespace dm = kelo_core::plugins::notes::daily_match;

// The path is split at forward slashes, empty pieces are dropped and the rest is joined with a
// closing slash; with no pieces left there is no folder. Nothing else is interpreted: a space is a
// name, a backslash is an ordinary character, and . and .. stay as they are.
TEST(CliCompose, FolderPathsNormaliseToSegmentsWithOneTrailingSlash) {
  const struct {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {"Daily", "Daily/"},       {"/Daily//", "Daily/"}, {"a//b/c", "a/b/c/"},   {"", std::nullopt},
      {"/", std::nullopt},       {"///", std::nullopt},  {" ", " /"},           {"Caf\xC3\xA9/X", "Caf\xC3\xA9/X/"},
      {"a\\b", "a\\b/"},         {"./..", "./../"},
  };
  for (const auto& c : cases) EXPECT_EQ(cb::normalize_folder_path(c.path), c.want) << c.path;
}

// The second range lies beyond ASCII: C2 85 is U+0085, a control, while C2 A0 is U+00A0, just past
// the range. Both begin with the same byte, so looking at the first byte alone would not do.
TEST(CliCompose, ControlCharactersAreFoundInBothRanges) {
  const struct {
    std::string text;
    bool control;
  } cases[] = {{"plain", false}, {"tab\there", true}, {"bell\a", true}, {"del\x7f", true},
               {"c1 \xC2\x85", true}, {"latin \xC2\xA0", false}, {"\xC3\xA9", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(kelo_core::text::has_control_character(c.text), c.control) << c.text;
}

TEST(CliCompose, TextsCarryTheirFrontmatterAhead) {
  // Without a folder the text comes back untouched, its own frontmatter included.
  EXPECT_EQ(cb::compose_plaintext("---\nfolder: X/\n---\nbody", std::nullopt), "---\nfolder: X/\n---\nbody");
  EXPECT_EQ(cb::compose_plaintext("", std::string("Inbox/")), "---\nfolder: Inbox/\n---\n");
  // A body with its own frontmatter keeps it, below the one put in front.
  EXPECT_EQ(cb::compose_plaintext("---\ntitle: t\n---\nb", std::string("Inbox/")),
            "---\nfolder: Inbox/\n---\n---\ntitle: t\n---\nb");
  // Unquoted, the colon and space in this folder name would read as a nested YAML mapping, so the
  // value is quoted. Plain names stay bare.
  EXPECT_EQ(cb::compose_plaintext("b", std::string("a: b/")), "---\nfolder: \"a: b/\"\n---\nb");

  // The title is quoted even when it looks harmless; a bare 2025 would be read as a number by
  // YAML.
  EXPECT_EQ(cb::compose_daily_plaintext("", "2025-03-07", std::string("Daily/")),
            "---\ntitle: \"2025-03-07\"\nfolder: Daily/\n---\n");
  EXPECT_EQ(cb::compose_daily_plaintext("x", "2025", std::nullopt), "---\ntitle: \"2025\"\n---\nx");
  // Quotes and backslashes are escaped, or the title could end its own quoted string early.
  EXPECT_EQ(cb::compose_daily_plaintext("", "a\"b\\c", std::nullopt), "---\ntitle: \"a\\\"b\\\\c\"\n---\n");
}

// An excluded folder matches without regard to case and at whole segments: Private covers
// private/x/ but not privateer/. An empty entry matches nothing; taken as a prefix it would hide
// every note. The trashed and deleted marks count when they hold a timestamp, so "soon" leaves the
// note visible.
TEST(CliScope, HiddenNotesAreTrashedDeletedTemplatesOrInAnExcludedFolder) {
  const std::vector<std::string> priv = {"Private"};
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> excluded;
    bool hidden;
  } cases[] = {
      {"excluded folder", "---\nfolder: private/\n---\nx", priv, true},
      {"subfolder", "---\nfolder: private/x/\n---\nx", priv, true},
      {"case differs", "---\nfolder: PRIVATE\n---\nx", priv, true},
      {"longer name", "---\nfolder: privateer/\n---\nx", priv, false},
      {"empty entry", "---\nfolder: private/\n---\nx", {""}, false},
      {"root note", "---\ntitle: t\n---\nx", priv, false},
      {"no frontmatter", "folder: private/\n", priv, false},
      {"trashed", "---\ntrashed: 2026-01-01T00:00:00Z\n---\nx", {}, true},
      {"deleted", "---\ndeleted: 2026-01-01T00:00:00Z\n---\nx", {}, true},
      {"template", "---\ntemplate: true\n---\nx", {}, true},
      {"not a timestamp", "---\ntrashed: soon\n---\nx", {}, false},
      {"template false", "---\ntemplate: false\n---\nx", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(cb::note_is_out_of_scope(c.text, c.excluded), c.hidden) << c.name;
}

TEST(CliPeriod, NamesAreExact) {
  EXPECT_EQ(cb::period_kind_from_name("daily"), dm::PeriodKind::Daily);
  EXPECT_EQ(cb::period_kind_from_name("weekly"), dm::PeriodKind::Weekly);
  EXPECT_EQ(cb::period_kind_from_name("monthly"), dm::PeriodKind::Monthly);
  // Names are neither trimmed nor case-folded, and an unknown one gives an empty result instead of
  // a default period.
  for (const char* other : {"Daily", " daily", "daily ", "yearly", ""})
    EXPECT_EQ(cb::period_kind_from_name(other), std::nullopt) << other;
}

TEST(CliPeriod, TheTemplateContextDescribesTheMomentAndThePeriod) {
  // Weeks run from Monday to Sunday, while the weekday number counts from Sunday as 0. So Sunday
  // 2026-12-20 belongs to the week that began on the 14th. Years under 1000 are not padded, and
  // weekday 7 gives an empty name instead of reading past the table.
  const struct {
    const char* name;
    cb::LocalMoment now;
    dm::PeriodKind kind;
    std::string title_format;
    protocol::template_::RenderContext want;
  } cases[] = {
      {"weekly on a Tuesday",
       {{2026, 12, 15}, 9, 5, 2},
       dm::PeriodKind::Weekly,
       "gggg-[W]ww",
       {"2026-W51", "2026-12-15", "09:05", "2026-12-15 09:05", "Tuesday", "2026-12-14", "2026-12-20"}},
      {"weekly across the year",
       {{2027, 1, 1}, 0, 0, 5},
       dm::PeriodKind::Weekly,
       "gggg-[W]ww",
       {"2026-W53", "2027-01-01", "00:00", "2027-01-01 00:00", "Friday", "2026-12-28", "2027-01-03"}},
      {"weekly on a Sunday",
       {{2026, 12, 20}, 23, 59, 0},
       dm::PeriodKind::Weekly,
       "gggg-[W]ww",
       {"2026-W51", "2026-12-20", "23:59", "2026-12-20 23:59", "Sunday", "2026-12-14", "2026-12-20"}},
      {"monthly in a leap February",
       {{2028, 2, 29}, 12, 0, 2},
       dm::PeriodKind::Monthly,
       "YYYY-MM",
       {"2028-02", "2028-02-29", "12:00", "2028-02-29 12:00", "Tuesday", "2028-02-01", "2028-02-29"}},
      {"monthly in December",
       {{2026, 12, 3}, 8, 1, 4},
       dm::PeriodKind::Monthly,
       "YYYY-MM",
       {"2026-12", "2026-12-03", "08:01", "2026-12-03 08:01", "Thursday", "2026-12-01", "2026-12-31"}},
      {"daily in a short year",
       {{987, 3, 4}, 1, 2, 6},
       dm::PeriodKind::Daily,
       "YYYY-MM-DD",
       {"987-03-04", "987-03-04", "01:02", "987-03-04 01:02", "Saturday", "987-03-04", "987-03-04"}},
      {"weekday out of range",
       {{2026, 3, 7}, 10, 30, 7},
       dm::PeriodKind::Daily,
       "{{date}}",
       {"{{date}}", "2026-03-07", "10:30", "2026-03-07 10:30", "", "2026-03-07", "2026-03-07"}},
  };
  for (const auto& c : cases) {
    const auto range = dm::period_range(c.now.date, c.kind);
    // The title is made from the first day of the period, not from today. On 2027-01-01 the week
    // began on 2026-12-28, so the title is 2026-W53, while the date field still says 2027-01-01.
    const std::string title = dm::format_daily_date(range.start, c.title_format);
    const auto got = cb::render_context_for_period(c.now, title, range.start, range.end);
    const auto& w = c.want;
    EXPECT_EQ(got.title, w.title) << c.name;
    EXPECT_EQ(got.date, w.date) << c.name;
    EXPECT_EQ(got.time, w.time) << c.name;
    EXPECT_EQ(got.datetime, w.datetime) << c.name;
    EXPECT_EQ(got.weekday, w.weekday) << c.name;
    EXPECT_EQ(got.period_start, w.period_start) << c.name;
    EXPECT_EQ(got.period_end, w.period_end) << c.name;
    // A placeholder inside the title stays as it is.
    EXPECT_EQ(protocol::template_::render("{{title}} {{weekday}}", got), w.title + " " + w.weekday) << c.name;
  }
}

// Sets TZ for one scope, as the C library's local time reads it.
class ZoneScope {
 public:
  // The old value is copied at once, because setenv may invalidate the pointer getenv returned. TZ
  // belongs to the whole process, so no other thread should be reading local time while a scope is
  // open.
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A TZ that was not set is removed again, since an empty TZ means something different from none.
  // The tzset call makes the C library take up the restored zone.
  ~ZoneScope() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set before, which is not the same as set to an empty string.
  std::optional<std::string> old_;
};

// The same instant is a different day on either side of the date line.
TEST(CliPeriod, TheLocalMomentFollowsTheDeviceZoneAroundMidnight) {
  // 2026-03-07T10:30:00Z: 00:30 on the 8th in Kiritimati (+14), 00:30 on the
  // 7th in Adak (-10 in winter).
  const std::int64_t instant = 1772879400000;
  const struct {
    const char* zone;
    cb::LocalMoment want;
  } cases[] = {
      {"Pacific/Kiritimati", {{2026, 3, 8}, 0, 30, 0}},
      {"America/Adak", {{2026, 3, 7}, 0, 30, 6}},
      {"UTC", {{2026, 3, 7}, 10, 30, 6}},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so the previous zone is put back before the next one is set.
    ZoneScope zone(c.zone);
    // Half a second more is the same minute: milliseconds are dropped.
    const auto got = cb::local_moment(instant + 500);
    ASSERT_TRUE(got) << c.zone;
    EXPECT_EQ(got->date, c.want.date) << c.zone;
    EXPECT_EQ(got->hour, c.want.hour) << c.zone;
    EXPECT_EQ(got->minute, c.want.minute) << c.zone;
    // Weekdays count from Sunday as 0: the same instant is Sunday, 0, in Kiritimati and Saturday,
    // 6, in Adak.
    EXPECT_EQ(got->weekday, c.want.weekday) << c.zone;
  }
}

// Weekly titles against the system's own ISO week: date +%G-W%V.
TEST(CliPeriod, WeeklyTitlesMatchTheSystemIsoWeek) {
  // Days around the turn of a year, where the ISO year can differ from the calendar year:
  // 2021-01-03 still belongs to 2020-W53, and 2024-12-30 already to 2025-W01.
  for (const char* day : {"2020-12-31", "2021-01-03", "2021-01-04", "2024-12-30", "2026-12-28", "2027-01-01",
                          "2027-01-03", "2027-01-04", "2032-12-31"}) {
    // The -d option is that of GNU date, so the test needs that tool on the path. TZ=UTC keeps the
    // device's zone out of the answer.
    const std::string command = std::string("TZ=UTC date -d ") + day + " +%G-W%V";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[64] = {};
    const bool read = std::fgets(buf, sizeof buf, pipe) != nullptr;
    ::pclose(pipe);
    ASSERT_TRUE(read) << day;
    std::string want(buf);
    while (!want.empty() && (want.back() == '\n' || want.back() == '\r')) want.pop_back();
    // atoi stops at the first character that is no digit, so fixed offsets are enough: 2020-12-31
    // gives 2020 from 0, 12 from 5 and 31 from 8.
    const dm::CivilDate date{std::atoi(day), static_cast<std::uint32_t>(std::atoi(day + 5)),
                             static_cast<std::uint32_t>(std::atoi(day + 8))};
    const auto range = dm::period_range(date, dm::PeriodKind::Weekly);
    EXPECT_EQ(dm::format_daily_date(range.start, "gggg-[W]ww"), want) << day;
  }
}

}  // namespace

}  // namespace cli_bridge_compose_test
