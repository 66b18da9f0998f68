// The note, date, folder, calendar and attachment settings: the switches, the
// folder sets, the daily and periodic note settings and the calendar's value
// rules, through the preference write pipeline of a real vault directory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <limits>
#include <set>

#include "kelo_core/command_env.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/testing/counting_inference_state.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "prefs_setter_fixture.hpp"
#include "plugins/prefs/note_settings.hpp"
#include "plugins/prefs/set_mutation.hpp"

namespace prefs_note_settings_test {

namespace {

namespace ns = kelo_core::plugins::prefs::note_settings;
namespace sm = kelo_core::plugins::prefs::set_mutation;
using kelo_core::plugins::prefs::PrefsWriteErrorKind;
using kelo_core::testing::LogCapture;
using kelo_format::IoFailureKind;
using kelo_format::testing::Op;
using prefs_setter_fixture::lines_holding;
using Strings = std::vector<std::string>;

// The stamp the tests expect in field_clocks for a write to a shared field. The comparisons are
// for equality, so they hold only while the writes are stamped with exactly this number.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Builds a mutation that does nothing but add, for the steps that need no removal or rename. The
// list is taken by value and moved into the mutation.
sm::SetMutation adding(Strings add) {
  sm::SetMutation m;
  m.add = std::move(add);
  return m;
}

// Python's output for a script, or none without python3.
std::optional<std::string> python(const std::string& script) {
  // The script stands between single quotes for the shell, so it must not hold a single quote
  // itself; double quotes and backslashes reach Python unchanged. Error output is dropped to keep
  // a missing interpreter out of the test log.
  const std::string cmd = "python3 -c '" + script + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  // A null here means that the pipe or the shell could not be started. A missing python3 is not
  // seen yet: the shell itself starts and reports it through its exit status below.
  if (!p) return std::nullopt;
  std::string out;
  char buf[8192];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A non-zero status covers both a missing python3 and a script that raised an error, and
  // whatever was read until then is thrown away. Callers skip their test on an empty result, so
  // partial output must not pass for a full answer.
  if (pclose(p) != 0) return std::nullopt;
  return out;
}

// Gives the inherited fixture a suite name of its own. GoogleTest builds a new object for each
// test, so members such as hooks and io start afresh every time.
class NoteSettings : public prefs_setter_fixture::SetterVault {};

}  // namespace

// ---- switches ---------------------------------------------------------------------

TEST_F(NoteSettings, EachSwitchStoresItsFieldAndLogsItsValueUnderItsKey) {
  // Without this call the write pipeline answers SlotNotUnlocked, as the refusal tests further
  // down rely on.
  unlock();
  struct Row {
    ns::Switch s;
    const char* field;
    // The word in front of the value in the log line: the two attachment switches log under
    // "enabled", the other six under "value".
    const char* key;
  } rows[] = {
      {ns::Switch::RemindersEnabled, "reminders_enabled", "value"},
      {ns::Switch::ReminderShowText, "reminder_show_text", "value"},
      {ns::Switch::AttachmentOcrEnabled, "attachment_ocr_enabled", "enabled"},
      {ns::Switch::AttachmentCompressionEnabled, "attachment_compression_enabled", "enabled"},
      {ns::Switch::TranscriptionEnabled, "transcription_enabled", "value"},
      {ns::Switch::FolderNotesEnabled, "folder_notes_enabled", "value"},
      {ns::Switch::ArchiveDisabled, "archive_disabled", "value"},
      {ns::Switch::AutoTagEnabled, "auto_tag_enabled", "value"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.field);
    // The command name is the field name behind "set_", so "set_archive_disabled" must lead back
    // to ArchiveDisabled. A renamed field or command breaks the pair here.
    EXPECT_EQ(ns::switch_for_command(std::string("set_") + row.field), row.s);
    // Made anew for each row, so that the count of one below covers this row's write alone.
    LogCapture log;
    // Every default flips: the defaults are true for the first five.
    const bool value = row.s < ns::Switch::FolderNotesEnabled ? false : true;
    ASSERT_TRUE(ns::set_switch_from_host(env(), row.s, value));
    // For the OCR row the text searched for is event="prefs_written"
    // field="attachment_ocr_enabled" enabled=false. The last captured line is shown on failure,
    // behind a check for an empty log because back() on an empty vector is undefined.
    EXPECT_EQ(lines_holding(log, std::string("event=\"prefs_written\" field=\"") + row.field + "\" " + row.key + "=" +
                                     (value ? "true" : "false")),
              1u)
        << (log.lines->empty() ? "" : log.lines->back());
  }
  // Read once after all eight writes, so this also shows that a later switch leaves the earlier
  // ones as they were set.
  const auto r = read();
  EXPECT_FALSE(r.reminders_enabled);
  EXPECT_FALSE(r.reminder_show_text);
  EXPECT_FALSE(r.attachment_ocr_enabled);
  EXPECT_FALSE(r.attachment_compression_enabled);
  EXPECT_FALSE(r.transcription_enabled);
  EXPECT_TRUE(r.folder_notes_enabled);
  // This field is optional and is compared with true: a bare truth test would ask only whether a
  // value is present and would accept a stored false.
  EXPECT_EQ(r.archive_disabled, true);
  EXPECT_TRUE(r.auto_tag_enabled);
  // The three device-local switches have no clock.
  EXPECT_FALSE(r.field_clocks.contains("reminders_enabled"));
  EXPECT_FALSE(r.field_clocks.contains("attachment_ocr_enabled"));
  EXPECT_EQ(r.field_clocks.at("folder_notes_enabled"), kNow);
}

// Counts releases through the invalidation counter of an inference state shared with the
// environment. The expected count goes 0, 1, 2 and then stays at 2 for the writes made without
// managed engines.
TEST_F(NoteSettings, SwitchingAutoTaggingOffReleasesTheManagedTagModels) {
  const auto inference = std::make_shared<kelo_core::testing::CountingInferenceState>();
  kelo_core::CoreStates states;
  states.local_inference = inference;
  // The states are passed by address, so they are declared before the environment and outlive it,
  // with the inference state already set.
  const kelo_core::CommandEnv managed{rt, state, host, io, hooks, &states};
  // The release job is not awaited by the write.
  const auto released = [&](std::size_t n) {
    // Polls every 2 ms for up to five seconds, on the steady clock so that a change of the system
    // time cannot stretch or cut the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (inference->invalidations() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Gives a surplus release time to show up before the exact comparison. For n = 0 the loop
    // above ends at once, so this pause is the whole wait in which a wrong release could be
    // noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return inference->invalidations() == n;
  };
  // A refused write, switching on and another switch release nothing.
  EXPECT_EQ(ns::set_switch(managed, ns::Switch::AutoTagEnabled, false).error().kind,
            PrefsWriteErrorKind::SlotNotUnlocked);
  // Must come after the refused switch-off above, which needs the vault still locked.
  unlock();
  ASSERT_TRUE(ns::set_switch(managed, ns::Switch::AutoTagEnabled, true));
  ASSERT_TRUE(ns::set_switch(managed, ns::Switch::ArchiveDisabled, false));
  EXPECT_TRUE(released(0));
  // Every switch-off releases, also when the value was off already.
  ASSERT_TRUE(ns::set_switch(managed, ns::Switch::AutoTagEnabled, false));
  EXPECT_TRUE(released(1));
  ASSERT_TRUE(ns::set_switch(managed, ns::Switch::AutoTagEnabled, false));
  EXPECT_TRUE(released(2));
  EXPECT_FALSE(read().auto_tag_enabled);
  // Without managed engines the write alone.
  ASSERT_TRUE(ns::set_switch(env(), ns::Switch::AutoTagEnabled, false));
  // A set of states to which no inference state was assigned, as opposed to the plain env() call
  // before it. Neither call may move the counter, which is why 2 is expected once more.
  const kelo_core::CoreStates none;
  ASSERT_TRUE(ns::set_switch({rt, state, host, io, hooks, &none}, ns::Switch::AutoTagEnabled, false));
  EXPECT_TRUE(released(2));
}

// On a fresh vault the field is absent, and absent is not the same as false. Storing false is
// therefore a real change: it gets a clock and is announced as a local change.
TEST_F(NoteSettings, ArchiveDisabledFalseOnAFreshVaultStampsAndBumps) {
  unlock();
  ASSERT_TRUE(ns::set_archive_disabled_with_dir(root(), env(), false));
  const auto r = read();
  EXPECT_EQ(r.archive_disabled, false);
  EXPECT_EQ(r.field_clocks.at("archive_disabled"), kNow);
  EXPECT_EQ(hooks.count("bump_local_change"), 1u);

  // A device-local switch on the same record: rewritten, no clock, no bump.
  const auto before = prefs_file();
  ASSERT_TRUE(ns::set_reminders_enabled_with_dir(root(), env(), true));
  // The file changes, so the write was carried out and not skipped. That makes the unchanged bump
  // count below say something about the device-local field.
  EXPECT_NE(prefs_file(), before);
  EXPECT_EQ(hooks.count("bump_local_change"), 1u);
}

// Refuses the same call for two reasons. The slot is still locked in the second call, yet the
// answer is the I/O error, so a missing app data directory is reported before the lock is looked
// at.
TEST_F(NoteSettings, ASwitchRefusedByThePipelineLogsNothing) {
  LogCapture log;
  auto locked = ns::set_switch_from_host(env(), ns::Switch::FolderNotesEnabled, true);
  EXPECT_EQ(locked.error().kind, PrefsWriteErrorKind::SlotNotUnlocked);
  // The refused write must not leave a new, empty record behind either.
  EXPECT_FALSE(prefs_file());
  host.set_app_data_dir(std::nullopt);
  auto rootless = ns::set_switch_from_host(env(), ns::Switch::FolderNotesEnabled, true);
  EXPECT_EQ(rootless.error(), kelo_core::plugins::prefs::PrefsWriteError::io_error(IoFailureKind::Other));
  EXPECT_EQ(lines_holding(log, "prefs_written"), 0u);
}

// ---- folder sets --------------------------------------------------------------------

TEST_F(NoteSettings, FolderSetMutationsThroughTheSetter) {
  unlock();
  // The steps run in order on one record, and expected is the content of the step's set after
  // everything before it. Reordering them changes the results. A step with an empty name continues
  // the one above it.
  struct Step {
    const char* name;
    ns::FolderSet set;
    sm::SetMutation mutation;
    Strings expected;
  };
  sm::SetMutation rename;
  // Takes the leading "Projects" away: "Projects/Alpha" becomes "Alpha", and "Projects" itself
  // becomes the empty text, which stays in the set as an element.
  rename.rename_prefix = {{"Projects", ""}};
  sm::SetMutation remove_then_add;
  // "b" and "B" share one key, so the outcome depends on the order. Removals go first and "B" is
  // left; the other way round the removal would take the new entry along.
  remove_then_add.remove = {"b"};
  remove_then_add.add = {"B"};
  sm::SetMutation remove_old;
  remove_old.remove = {"Old"};
  sm::SetMutation unless_removed;
  // "old" is held back because the step before it removed "Old" and left a removal clock under the
  // same key. "new" has no such record and is added.
  unless_removed.add_unless_removed = {"old", "new"};
  // In the second row "X" (0x58) sorts before "x" (0x78) and is added first; "x" then finds its
  // key taken. The same byte order puts "B" in front of "a" in the later rows.
  const Step steps[] = {
      {"stored in byte order", ns::FolderSet::Deliberate, adding({"b", "a/x", "a"}), {"a", "a/x", "b"}},
      {"one key kept once", ns::FolderSet::Archived, adding({"x", "X"}), {"X"}},
      {"rename to the empty text", ns::FolderSet::Attachment, adding({"Projects/Alpha", "Projects"}), {"Projects", "Projects/Alpha"}},
      {"", ns::FolderSet::Attachment, rename, {"", "Alpha"}},
      {"remove and add in one", ns::FolderSet::Deliberate, remove_then_add, {"B", "a", "a/x"}},
      {"", ns::FolderSet::Deliberate, adding({"Old"}), {"B", "Old", "a", "a/x"}},
      {"", ns::FolderSet::Deliberate, remove_old, {"B", "a", "a/x"}},
      {"addUnlessRemoved honours the removal", ns::FolderSet::Deliberate, unless_removed, {"B", "a", "a/x", "new"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto refused = ns::set_folder_set_from_host(env(), step.set, step.mutation);
    ASSERT_TRUE(refused);
    // The answer is the number of refused additions, so success alone does not mean that
    // everything was stored.
    EXPECT_EQ(*refused, 0u);
    EXPECT_EQ(sm::set_field(read(), ns::folder_set_info(step.set).field), step.expected);
  }
  // The clock key is the field, the folded path and a closing slash. It stays although the element
  // is gone, and it is what kept "old" out in the last step.
  EXPECT_TRUE(read().field_clocks.contains("deliberate_folders/old/"));

  // Within one mutation the candidates are added by depth, then bytes; the
  // record keeps its sets in byte order.
  protocol::prefs::PrefsView fresh;
  // Called directly on a record in memory, without the write that sorts the set, so the order of
  // adding is visible: "a" and "b" have one segment and come before "a/x" with two. The steps
  // above read back the same folders as "a", "a/x", "b".
  EXPECT_EQ(sm::apply_set_mutation(fresh, "deliberate_folders", adding({"b", "a/x", "a"})), 0u);
  EXPECT_EQ(fresh.deliberate_folders, (Strings{"a", "b", "a/x"}));
}

TEST_F(NoteSettings, TheBudgetAnswerCountsRefusalsAndKeepsWhatFits) {
  unlock();
  // Close to the budget: a long date format, with room for one short folder.
  const std::uint64_t base = 61'440 - 200;
  // Takes up 61'440 - 200 = 61,240 bytes. The folder names of 300 and 400 bytes no longer fit
  // after that, while the single letter does.
  ASSERT_TRUE(ns::set_date_format_from_host(env(), std::string(base, 'd')));
  LogCapture log;
  // By bytes the long "a" name is tried first and refused, and "b" is still accepted after it: one
  // refusal does not end the mutation or undo the rest.
  auto refused = ns::set_deliberate_folders_with_dir(root(), env(), adding({std::string(300, 'a'), "b", std::string(400, 'c')}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, 2u);
  EXPECT_EQ(read().deliberate_folders, Strings{"b"});
  // The log counts what was asked for, not what was kept: added=3 although one folder was stored,
  // with refused=2 making up the difference.
  EXPECT_EQ(lines_holding(log, R"(field="deliberate_folders" added=3 removed=0 refused=2)"), 1u);
}

// ---- daily and periodic notes ----------------------------------------------------------

TEST_F(NoteSettings, TheDailyFolderIsRegisteredEvenOverARemovalRecord) {
  unlock();
  sm::SetMutation remove;
  remove.remove = {"Journal"};
  ASSERT_TRUE(ns::set_deliberate_folders_with_dir(root(), env(), adding({"Journal"})));
  ASSERT_TRUE(ns::set_deliberate_folders_with_dir(root(), env(), remove));
  // Secures the starting point. Without a removal on record the next write would succeed for the
  // ordinary reason and prove nothing. The lookup takes the folded form, hence the small letter.
  ASSERT_TRUE(sm::removal_on_record(read(), "deliberate_folders", "journal"));
  // The folder is registered by a plain addition, which a removal record does not hold back,
  // unlike add_unless_removed. The text goes into the set as given, closing slash included.
  ASSERT_TRUE(ns::set_daily_folder_from_host(env(), "journal/"));
  auto r = read();
  EXPECT_EQ(r.daily_folder, "journal/");
  EXPECT_EQ(r.deliberate_folders, Strings{"journal/"});

  // An entry of the same key keeps its letters; clearing leaves the set.
  ASSERT_TRUE(ns::set_daily_folder_from_host(env(), "JOURNAL"));
  ASSERT_TRUE(ns::clear_daily_folder_from_host(env()));
  r = read();
  EXPECT_FALSE(r.daily_folder);
  EXPECT_EQ(r.deliberate_folders, Strings{"journal/"});
}

TEST_F(NoteSettings, TemplateIdsAreCheckedThenStoredTrimmedWithTheirCase) {
  const std::string upper = "0190F3A0-ABCD-7000-8000-00000000000A";
  // An accepted id has hexadecimal digits of either case in groups of 8-4-4-4-12, with white space
  // allowed around it. The all-zero id passes, while the forms without hyphens, in braces or with
  // a urn prefix do not. The row beginning "0190f3a0a-" has the right length but a misplaced
  // hyphen.
  struct Row {
    std::string id;
    bool note_id;
  } rows[] = {
      {upper, true},
      {" \t" + upper + "\n", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"0190f3a0abcd70008000000000000000", false},
      {"{0190f3a0-abcd-7000-8000-00000000000a}", false},
      {"urn:uuid:0190f3a0-abcd-7000-8000-00000000000a", false},
      {"0190f3a0-abcd-7000-8000-00000000000g", false},
      {"0190f3a0a-bcd-7000-8000-00000000000a", false},
      {"", false},
  };
  // The vault stays locked for the whole loop, so every call fails and error() can be read in each
  // row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(ns::is_note_id(row.id), row.note_id);
    // Locked: a bad id is refused by its check, a good one by the pipeline.
    auto r = ns::set_daily_template_from_host(env(), row.id);
    EXPECT_EQ(r.error().kind,
              row.note_id ? PrefsWriteErrorKind::SlotNotUnlocked : PrefsWriteErrorKind::InvalidValue);
  }
  unlock();
  // The tab and the line break go, the capital letters stay: the id is stored as typed, not in a
  // normalised spelling.
  ASSERT_TRUE(ns::set_daily_template_from_host(env(), " \t" + upper + "\n"));
  EXPECT_EQ(read().daily_template, upper);
  // With the check off (the agent's undo) anything comes back, trimmed.
  ASSERT_TRUE(ns::write_daily_template(root(), env(), "  not an id ", false));
  EXPECT_EQ(read().daily_template, "not an id");
  LogCapture log;
  // No value clears the field and skips the id check, whereas an empty text counts as a bad id, as
  // the last row above shows.
  ASSERT_TRUE(ns::set_daily_template_from_host(env(), std::nullopt));
  EXPECT_FALSE(read().daily_template);
  EXPECT_EQ(lines_holding(log, R"(field="daily_template" cleared=true)"), 1u);
}

TEST_F(NoteSettings, TheNewNoteLocationAndItsFolder) {
  unlock();
  ASSERT_TRUE(ns::set_new_note_location_from_host(env(), "specific", "Inbox"));
  auto r = read();
  EXPECT_EQ(r.new_note_location, "specific");
  EXPECT_EQ(r.new_note_location_folder, "Inbox");
  EXPECT_EQ(r.deliberate_folders, Strings{"Inbox"});
  // Choosing "root" without a folder also drops the folder stored before. Its entry in
  // deliberate_folders stays, since the setter only ever adds to that set here.
  ASSERT_TRUE(ns::set_new_note_location_from_host(env(), "root", std::nullopt));
  r = read();
  EXPECT_EQ(r.new_note_location, "root");
  EXPECT_FALSE(r.new_note_location_folder);
  EXPECT_EQ(r.deliberate_folders, Strings{"Inbox"});
}

TEST_F(NoteSettings, PeriodicNoteSettings) {
  unlock();
  // The value is absent in these calls, so the period alone causes the refusal, and even clearing
  // needs a valid one. Names are compared exactly, capitals included, and "daily" is not among the
  // periodic ones.
  for (const char* period : {"daily", "Weekly", "week1", "", "week-ly", "wöchentlich"}) {
    SCOPED_TRACE(period);
    EXPECT_EQ(ns::set_periodic_note_setting_from_host(env(), period, "folder", std::nullopt).error().kind,
              PrefsWriteErrorKind::InvalidValue);
  }
  for (const char* setting : {"Folder", "title", " format"}) {
    EXPECT_EQ(ns::set_periodic_note_setting_from_host(env(), "weekly", setting, "x").error().kind,
              PrefsWriteErrorKind::InvalidValue);
  }
  // Period and setting are valid here, so it is the empty id that is refused. Clearing a template
  // takes an absent value instead.
  EXPECT_EQ(ns::set_periodic_note_setting_from_host(env(), "weekly", "template", "").error().kind,
            PrefsWriteErrorKind::InvalidValue);
  // The vault is unlocked by now, so these refusals come from the value checks, before anything is
  // written.
  EXPECT_FALSE(prefs_file());

  ASSERT_TRUE(ns::set_periodic_note_setting_from_host(env(), "weekly", "folder", "Weeks"));
  ASSERT_TRUE(ns::set_periodic_note_setting_from_host(env(), "quarterly", "template",
                                                      " 0190f3a0-abcd-7000-8000-00000000000a "));
  ASSERT_TRUE(ns::write_periodic_note_setting(root(), env(), "monthly", "template", " undone ", false));
  auto r = read();
  // Each entry is keyed by period and setting with a full stop between them. Both templates were
  // trimmed, including the "monthly" one, which was written with the id check off.
  EXPECT_EQ(r.periodic_notes, (std::map<std::string, std::string>{{"monthly.template", "undone"},
                                                                 {"quarterly.template",
                                                                  "0190f3a0-abcd-7000-8000-00000000000a"},
                                                                 {"weekly.folder", "Weeks"}}));
  // Only the folder setting registers its value as a deliberate folder; the two template ids are
  // not added.
  EXPECT_EQ(r.deliberate_folders, Strings{"Weeks"});
  EXPECT_EQ(r.field_clocks.at("periodic_notes/weekly.folder"), kNow);

  LogCapture log;
  // Clearing erases the entry from the map but keeps "Weeks" in the folder set, the same as for
  // the daily folder.
  ASSERT_TRUE(ns::set_periodic_note_setting_from_host(env(), "weekly", "folder", std::nullopt));
  r = read();
  EXPECT_FALSE(r.periodic_notes.contains("weekly.folder"));
  EXPECT_EQ(r.deliberate_folders, Strings{"Weeks"});
  EXPECT_EQ(lines_holding(log, R"(field="periodic_notes" entry="weekly.folder" cleared=true)"), 1u);
}

// ---- calendar ---------------------------------------------------------------------------

TEST(CalendarRules, ValueRules) {
  struct Row {
    // Since C++17 noexcept is part of the function type, so a rule that loses it no longer fits
    // this table and the test stops compiling.
    bool (*rule)(std::string_view) noexcept;
    const char* text;
    bool ok;
  } rows[] = {
      {ns::is_calendar_order, "-12", true},     {ns::is_calendar_order, "+7", true},
      {ns::is_calendar_order, "0", true},       {ns::is_calendar_order, "1.5", false},
      {ns::is_calendar_order, " 1", false},     {ns::is_calendar_order, "-", false},
      {ns::is_calendar_order, "+", false},      {ns::is_calendar_order, "+-1", false},
      {ns::is_calendar_order, "", false},       {ns::is_reminder_lead, "15m", true},
      {ns::is_reminder_lead, "2H", true},       {ns::is_reminder_lead, "1d", true},
      {ns::is_reminder_lead, "00m", true},      {ns::is_reminder_lead, "9999M", true},
      {ns::is_reminder_lead, "0m", false},      {ns::is_reminder_lead, "15", false},
      {ns::is_reminder_lead, "15min", false},   {ns::is_reminder_lead, "10000m", false},
      {ns::is_reminder_lead, "m", false},       {ns::is_wall_clock_hm, "07:30", true},
      {ns::is_wall_clock_hm, "23:59", true},    {ns::is_wall_clock_hm, "00:00", true},
      {ns::is_wall_clock_hm, "7:30", false},    {ns::is_wall_clock_hm, "24:00", false},
      {ns::is_wall_clock_hm, "12:60", false},   {ns::is_wall_clock_hm, "12-30", false},
      {ns::is_token_name, "blue", true},        {ns::is_token_name, "9-a-", true},
      {ns::is_token_name, "Blue", false},       {ns::is_token_name, "-blue", false},
      {ns::is_token_name, "", false},
  };
  // The rules judge the text, not the number it stands for: "0m" is refused but "00m" accepted,
  // and "9999M" passes where "10000m" has one digit too many.
  for (const auto& row : rows) EXPECT_EQ(row.rule(row.text), row.ok) << row.text;
  // The longest accepted token name has 64 characters; the pair checks both sides of that limit.
  EXPECT_TRUE(ns::is_token_name(std::string(64, 'a')));
  EXPECT_FALSE(ns::is_token_name(std::string(65, 'a')));
}

TEST(CalendarRules, OrderBoundsAreThoseOfPythonsSigned64BitRange) {
  // Python integers do not overflow, so it can print the two ends of the range and the first
  // number beyond each: 9223372036854775807, -9223372036854775808, then 9223372036854775808 and
  // -9223372036854775809.
  const auto out = python("print(2**63-1); print(-2**63); print(2**63); print(-2**63-1)");
  if (!out) GTEST_SKIP() << "python3 is not available";
  std::vector<std::string> lines;
  std::string line;
  // The exchange hands over the finished line and leaves an empty one for the next. Text after the
  // last line break would be lost, but print closes every line with one.
  for (char ch : *out) {
    if (ch == '\n') lines.push_back(std::exchange(line, {}));
    else line += ch;
  }
  // Stops the test before the indexing below could read past the end of the vector.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(ns::is_calendar_order(lines[0]));
  // A leading plus sign does not count against the range, even at the upper end.
  EXPECT_TRUE(ns::is_calendar_order("+" + lines[0]));
  EXPECT_TRUE(ns::is_calendar_order(lines[1]));
  EXPECT_FALSE(ns::is_calendar_order(lines[2]));
  EXPECT_FALSE(ns::is_calendar_order(lines[3]));
}

TEST(CalendarRules, KnownTimeZonesAreThoseOfPythonsZoneinfoButTwo) {
  // The doubled backslash leaves \n in the script, which Python and not the C++ compiler turns
  // into a line break, giving one zone per line.
  const auto out = python("import zoneinfo; print(\"\\n\".join(sorted(zoneinfo.available_timezones())))");
  if (!out) GTEST_SKIP() << "python3 with zoneinfo is not available";
  std::set<std::string> names;
  std::string line;
  for (char ch : *out) {
    if (ch == '\n') names.insert(std::exchange(line, {}));
    else line += ch;
  }
  // A host with an almost empty zone database would make the loop below pass without checking
  // much, so a minimum number of names is required first.
  ASSERT_GT(names.size(), 300u);
  for (const auto& name : names) {
    if (name == "Factory" || name == "localtime") continue;
    EXPECT_TRUE(ns::is_known_timezone(name)) << name;
  }
  // Besides the two names skipped above, these cover a path that climbs out of a directory, an
  // offset without its "Etc/" prefix, an invented zone, the empty text and a real zone in the
  // wrong case.
  for (const char* name : {"Factory", "localtime", "../etc/passwd", "GMT+5", "Mars/Olympus", "", "europe/berlin"}) {
    EXPECT_FALSE(ns::is_known_timezone(name)) << name;
  }
}

TEST(CalendarRules, RegistryKeysSplitAtTheLastFullStop) {
  using Pair = std::pair<std::string_view, std::string_view>;
  using Split = std::optional<Pair>;
  EXPECT_EQ(ns::calendar_registry_entry("calendars.Team.Berlin.order"), Split(Pair("Team.Berlin", "order")));
  EXPECT_EQ(ns::calendar_registry_entry("calendars.Work."), Split(Pair("Work", "")));
  // The only full stop belongs to the prefix, so no name is left between prefix and setting. The
  // next row has an empty name, while "calendars.Work." above still splits, with an empty setting.
  EXPECT_EQ(ns::calendar_registry_entry("calendars.order"), Split{});
  EXPECT_EQ(ns::calendar_registry_entry("calendars..order"), Split{});
  EXPECT_EQ(ns::calendar_registry_entry("Calendars.Work.order"), Split{});
}

TEST_F(NoteSettings, CalendarSettingsAreCheckedStoredAndLoggedWithoutTheName) {
  unlock();
  // The key is checked even when the value is absent: "calendars.Work.anything" can be cleared but
  // not set, while names with a slash, a leading space or a closing full stop are refused in both
  // cases. "hidden" takes "1" but not "true".
  struct Row {
    const char* key;
    std::optional<std::string> value;
    const char* label;  // null: InvalidValue
  } rows[] = {
      {"calendars.Team.Berlin.order", "-3", "calendar"},
      {"calendars.Work.colour", "blue", "colour"},
      {"calendars.Work.colour", "Blue", nullptr},
      {"calendars.Work.hidden", "1", "hidden"},
      {"hidden.Work", "true", nullptr},
      {"colours.Work", "red-2", "colour"},
      {"calendars.Work.timezone", "Europe/Berlin", "calendar"},
      {"calendars.Work.timezone", "localtime", nullptr},
      {"calendars.Work.default_reminders", "2H", "calendar"},
      {"calendars.Work.anything", std::nullopt, "calendar"},
      {"calendars.Work.anything", "x", nullptr},
      {"calendars.Work.", "x", nullptr},
      {"calendars.order", std::nullopt, nullptr},
      {"calendars..order", std::nullopt, nullptr},
      {"calendars.Wo/rk.order", std::nullopt, nullptr},
      {"hidden.Work.", std::nullopt, nullptr},
      {"colours. Work", std::nullopt, nullptr},
      {"hidden..", std::nullopt, nullptr},
      {"day_reminder_anchor", "07:30", "anchor"},
      {"default_calendar", "Work", "default"},
      {"default_calendar", "Work\t", nullptr},
      {"default_timezone", "Asia/Tokyo", "default"},
      {"default_timezone", "Mars/Olympus", nullptr},
      {"calendar_model_version", "1", "default"},
      {"calendar_model_version", "2", nullptr},
      {"Default_calendar", "Work", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.key) + " = " + row.value.value_or("null"));
    // A capture for each row, so that the empty log of a refused row and the single line of an
    // accepted one are judged on their own.
    LogCapture log;
    auto r = ns::set_calendar_setting_from_host(env(), row.key, row.value);
    if (!row.label) {
      EXPECT_EQ(r.error().kind, PrefsWriteErrorKind::InvalidValue);
      EXPECT_TRUE(log.lines->empty());
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(lines_holding(log, std::string(R"(event="prefs_written" field="calendar_settings" entry=")") +
                                     row.label + "\" cleared=" + (row.value ? "false" : "true")),
              1u);
    // Calendar names are the user's own words, so the log carries just the label. The check also
    // covers names and zones given as values, such as "Work" for default_calendar and
    // "Europe/Berlin".
    EXPECT_EQ(lines_holding(log, "Work"), 0u);
    EXPECT_EQ(lines_holding(log, "Berlin"), 0u);
  }
  const auto r = read();
  EXPECT_EQ(r.calendar_settings.at("calendars.Team.Berlin.order"), "-3");
  EXPECT_EQ(r.calendar_settings.at("colours.Work"), "red-2");
  // Clearing a setting that was never stored succeeds and leaves no entry with an empty value
  // behind.
  EXPECT_FALSE(r.calendar_settings.contains("calendars.Work.anything"));
  EXPECT_EQ(r.field_clocks.at("calendar_settings/day_reminder_anchor"), kNow);

  // The table stored "1" under this key, so here an existing entry is really removed.
  ASSERT_TRUE(ns::set_calendar_setting_from_host(env(), "calendars.Work.hidden", std::nullopt));
  EXPECT_FALSE(read().calendar_settings.contains("calendars.Work.hidden"));
}

TEST_F(NoteSettings, TheReminderHorizonIsStoredWholeAndDeviceLocal) {
  unlock();
  LogCapture log;
  // The largest 32-bit value, 4,294,967,295, must come back unchanged and appear in full in the
  // log: nothing is capped or turned negative on the way.
  ASSERT_TRUE(ns::set_reminder_horizon_days_from_host(env(), std::numeric_limits<std::uint32_t>::max()));
  EXPECT_EQ(read().reminder_horizon_days, 4'294'967'295u);
  ASSERT_TRUE(ns::set_reminder_horizon_days_from_host(env(), 0));
  // Zero is a stored value and not the same as absent. Comparing the optional with 0u fails if the
  // field was dropped.
  EXPECT_EQ(read().reminder_horizon_days, 0u);
  ASSERT_TRUE(ns::set_reminder_horizon_days_from_host(env(), std::nullopt));
  EXPECT_FALSE(read().reminder_horizon_days);
  EXPECT_EQ(lines_holding(log, R"(field="reminder_horizon_days" value=4294967295)"), 1u);
  // Setting, setting to zero and clearing each log one line, hence three.
  EXPECT_EQ(lines_holding(log, R"(field="reminder_horizon_days")"), 3u);
  EXPECT_TRUE(read().field_clocks.empty());
  EXPECT_EQ(hooks.count("bump_local_change"), 0u);
}

TEST_F(NoteSettings, AFailedWriteLeavesTheRecordAndLogsNothing) {
  unlock();
  ASSERT_TRUE(ns::set_date_format_from_host(env(), "YYYY"));
  const auto before = prefs_file();
  // Wraps the fixture's own io and fails just the write of the preference file, so the earlier
  // write and the reads used for comparison go through the real one.
  kelo_format::testing::FaultyVaultIo faulty(io);
  faulty.fail_on(Op::Write, root() / "vault.prefs", IoFailureKind::NoSpace);
  LogCapture log;
  auto r = ns::set_daily_folder_from_host(env_with(faulty), "Daily");
  EXPECT_EQ(r.error(), kelo_core::plugins::prefs::PrefsWriteError::io_error(IoFailureKind::NoSpace));
  // The failed write must leave the old record byte for byte, not a shortened or half-written
  // file.
  EXPECT_EQ(prefs_file(), before);
  EXPECT_EQ(lines_holding(log, "prefs_written"), 0u);
  EXPECT_EQ(hooks.count("bump_local_change"), 1u);  // the first write's
}

}  // namespace prefs_note_settings_test
