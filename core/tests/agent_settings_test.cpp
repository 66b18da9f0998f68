// The twelve settings the agent may propose: the table, the preference
// registry's gate, the value checks of every intent, and the lookup of a
// template by id or by folded title.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelo_core/plugins/agent/setting.hpp"
#include "testkit/oracle.hpp"

namespace agent_settings_test {

namespace {

namespace st = kelo_core::plugins::agent::setting;
using kelo_core::plugins::vault_indices::NoteRecord;
using kelo_core::plugins::vault_indices::RecordMap;
using st::SettingKind;
using st::SettingTarget;
using st::ValueCheck;
using st::WriteGateRefusal;
using Strings = std::vector<std::string>;

TEST(AgentSettings, TableHoldsTheTwelveInOrder) {
  struct Row {
    std::string_view id;
    SettingKind kind;
    // Daily settings, the location and the two formats each have a field of their own. Weekly and
    // monthly ones share `periodic_notes`, where period and part pick the entry, for example
    // weekly and folder; elsewhere both are empty.
    std::string_view field;
    std::string_view period;
    std::string_view part;
  };
  const Row rows[] = {
      {"editor.daily-notes-folder", SettingKind::Folder, "daily_folder", "", ""},
      {"editor.weekly-notes-folder", SettingKind::Folder, "periodic_notes", "weekly", "folder"},
      {"editor.monthly-notes-folder", SettingKind::Folder, "periodic_notes", "monthly", "folder"},
      {"editor.daily-notes-template", SettingKind::Template, "daily_template", "", ""},
      {"editor.weekly-notes-template", SettingKind::Template, "periodic_notes", "weekly", "template"},
      {"editor.monthly-notes-template", SettingKind::Template, "periodic_notes", "monthly", "template"},
      {"editor.daily-notes-date-format", SettingKind::DatePattern, "daily_date_format", "", ""},
      {"editor.weekly-notes-date-format", SettingKind::DatePattern, "periodic_notes", "weekly", "format"},
      {"editor.monthly-notes-date-format", SettingKind::DatePattern, "periodic_notes", "monthly", "format"},
      {"files.new-note-location", SettingKind::LocationChoice, "new_note_location", "", ""},
      {"editor.date-format", SettingKind::Choice, "date_format", "", ""},
      {"editor.time-format", SettingKind::Choice, "time_format", "", ""},
  };
  const auto table = st::intents();
  // Must hold before the loop, which indexes the rows by the table's length.
  ASSERT_EQ(table.size(), std::size(rows));
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].id, rows[i].id);
    EXPECT_EQ(table[i].kind, rows[i].kind) << rows[i].id;
    EXPECT_EQ(st::field_name(table[i].target), rows[i].field) << rows[i].id;
    EXPECT_EQ(table[i].period, rows[i].period) << rows[i].id;
    EXPECT_EQ(table[i].part, rows[i].part) << rows[i].id;
    // Compares addresses: the lookup returns a pointer into the table itself, not a copy.
    EXPECT_EQ(st::intent(rows[i].id), &table[i]);
  }
  const auto* loc = st::intent("files.new-note-location");
  EXPECT_EQ(Strings(loc->choices.begin(), loc->choices.end()), (Strings{"root", "current", "specific"}));
  // The one choice that takes a folder along with it; the validation rows for the location rely on
  // this.
  EXPECT_EQ(loc->folder_value, "specific");
  const auto* date = st::intent("editor.date-format");
  EXPECT_EQ(Strings(date->choices.begin(), date->choices.end()), (Strings{"system", "iso", "dmy", "mdy", "dmmmy"}));
  const auto* time = st::intent("editor.time-format");
  EXPECT_EQ(Strings(time->choices.begin(), time->choices.end()), (Strings{"system", "24h", "12h"}));

  // Ids match exactly: another case, a trailing space or a mere prefix finds nothing and gives
  // null.
  for (const char* near : {"Editor.date-format", "editor.date-format ", "editor.date", ""})
    EXPECT_EQ(st::intent(near), nullptr) << near;
}

// The gate works on preference field names, while writable takes setting ids. A field the gate has
// no refusal for gives nullopt, even a name nobody lists; a setting id that is not in the table is
// refused by writable as UnknownIntent.
TEST(AgentSettings, RegistryGate) {
  struct Row {
    std::string_view field;
    std::optional<WriteGateRefusal> refusal;
  };
  const Row rows[] = {
      {"ai_excluded_folders", WriteGateRefusal::EgressControl},  // a set whose removals do not travel
      {"cli_excluded_folders", WriteGateRefusal::EgressControl},
      {"ai_provider_key", WriteGateRefusal::DeviceLocal},
      {"ai_enabled", WriteGateRefusal::DeviceLocal},
      {"deliberate_folders", std::nullopt},  // a set whose removals travel
      {"field_clocks", std::nullopt},
      {"periodic_notes", std::nullopt},
      {"daily_folder", std::nullopt},
      {"a_field_nobody_lists", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(st::registry_gate(r.field), r.refusal) << r.field;

  // Each entry of the table must be writable, and the result points at the very entry that
  // intents() lists.
  for (const auto& in : st::intents()) {
    const auto w = st::writable(in.id);
    ASSERT_TRUE(w) << in.id;
    EXPECT_EQ(*w, &in);
  }
  const auto unknown = st::writable("editor.font-size");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), WriteGateRefusal::UnknownIntent);

  // The order of the request is kept, not that of the table, where the location comes before the
  // time format. The repeated id is listed once and the unknown one is dropped.
  EXPECT_EQ(st::offered_ids(Strings{"editor.time-format", "editor.font-size", "editor.time-format",
                                    "files.new-note-location"}),
            (std::vector<std::string_view>{"editor.time-format", "files.new-note-location"}));
  EXPECT_TRUE(st::offered_ids(Strings{}).empty());
}

// The rows are gathered first so that settings with the same rules can share them. Where a row
// breaks two rules, the expected value shows which refusal is reported.
TEST(AgentSettings, ValidatesEveryIntent) {
  // The longest folder (1024) and the longest template or date pattern (256) that pass; one more
  // letter is TooLong.
  const std::string k1024(1024, 'f');
  const std::string k256(256, 'p');
  // A multi-byte name exactly at the limit: 512 two-byte letters.
  std::string wide1024;
  for (int i = 0; i < 512; ++i) wide1024 += "\xC3\xA9";
  using V = ValueCheck;
  struct Row {
    std::string_view id;
    std::string value;
    std::optional<std::string> folder;
    ValueCheck want;
  };
  std::vector<Row> rows;
  for (std::string_view id :
       {"editor.daily-notes-folder", "editor.weekly-notes-folder", "editor.monthly-notes-folder"}) {
    rows.push_back({id, "Journal/Daily", std::nullopt, V::Valid});
    rows.push_back({id, "   \n ", std::nullopt, V::Empty});
    rows.push_back({id, k1024, std::nullopt, V::Valid});
    rows.push_back({id, wide1024, std::nullopt, V::Valid});
    rows.push_back({id, k1024 + "f", std::nullopt, V::TooLong});
    rows.push_back({id, "  " + k1024 + "  ", std::nullopt, V::Valid});  // measured trimmed
    // The tab sits inside the name, so trimming does not remove it, unlike the line break in the
    // next row.
    rows.push_back({id, "Jour\tnal", std::nullopt, V::ControlChar});
    rows.push_back({id, "Journal\n", std::nullopt, V::Valid});  // trailing white space trimmed first
    rows.push_back({id, "Journal", "Inbox", V::UnexpectedFolder});
    // An empty folder still counts as a folder given, and that refusal comes before the one for
    // the empty value.
    rows.push_back({id, "", "", V::UnexpectedFolder});
  }
  for (std::string_view id : {"editor.daily-notes-date-format", "editor.weekly-notes-date-format",
                              "editor.monthly-notes-date-format", "editor.daily-notes-template",
                              "editor.weekly-notes-template", "editor.monthly-notes-template"}) {
    // A date pattern passes as a template value too: validation looks at the form of the text
    // alone, and whether it names a template is left to resolve_template_ref.
    rows.push_back({id, "YYYY-MM-DD", std::nullopt, V::Valid});
    rows.push_back({id, "", std::nullopt, V::Empty});
    rows.push_back({id, k256, std::nullopt, V::Valid});
    rows.push_back({id, k256 + "p", std::nullopt, V::TooLong});
    // The trailing control character is not white space, so trimming leaves it in place and the
    // control check finds it.
    rows.push_back({id, "YYYY\x01", std::nullopt, V::ControlChar});
    rows.push_back({id, "x", "f", V::UnexpectedFolder});
  }
  // The control ranges' edges, through one intent of each free-text limit.
  struct Edge {
    std::string text;
    ValueCheck want;
  };
  // Refused are 00 to 1F, 7F, and the two-byte forms of U+0080 to U+009F; space, `~`, U+00A0 and
  // U+2028 pass. The text with a zero byte needs its length, since a C string would end after `a`.
  // The other literals are split before `b`, because b is a hex digit and would be read into the
  // escape.
  const Edge edges[] = {
      {std::string("a\0b", 3), V::ControlChar}, {"a\x1F" "b", V::ControlChar}, {"a b", V::Valid},
      {"a~b", V::Valid},                        {"a\x7F" "b", V::ControlChar}, {"a\xC2\x80" "b", V::ControlChar},
      {"a\xC2\x9F" "b", V::ControlChar},        {"a\xC2\xA0" "b", V::Valid},   {"a\xE2\x80\xA8" "b", V::Valid},
  };
  for (const auto& e : edges) {
    rows.push_back({"editor.daily-notes-folder", e.text, std::nullopt, e.want});
    rows.push_back({"editor.daily-notes-date-format", e.text, std::nullopt, e.want});
  }
  for (std::string_view ok : {"system", "iso", "dmy", "mdy", "dmmmy"})
    rows.push_back({"editor.date-format", std::string(ok), std::nullopt, V::Valid});
  rows.push_back({"editor.date-format", "ISO", std::nullopt, V::NotAllowed});
  rows.push_back({"editor.date-format", "ymd", std::nullopt, V::NotAllowed});
  rows.push_back({"editor.date-format", "iso", "Inbox", V::UnexpectedFolder});
  for (std::string_view ok : {"system", "24h", "12h"})
    rows.push_back({"editor.time-format", std::string(ok), std::nullopt, V::Valid});
  rows.push_back({"editor.time-format", "24H", std::nullopt, V::NotAllowed});
  rows.push_back({"editor.time-format", " 24h", std::nullopt, V::NotAllowed});  // choices are not trimmed
  // An empty choice is NotAllowed rather than Empty, as it is just one more value that is not on
  // the list.
  rows.push_back({"editor.time-format", "", std::nullopt, V::NotAllowed});
  rows.push_back({"files.new-note-location", "root", std::nullopt, V::Valid});
  rows.push_back({"files.new-note-location", "current", std::nullopt, V::Valid});
  rows.push_back({"files.new-note-location", "specific", "Inbox", V::Valid});
  rows.push_back({"files.new-note-location", "specific", std::nullopt, V::FolderRequired});
  // The folder beside `specific` meets the same rules as a folder setting, and its own refusal
  // comes out: Empty, TooLong at 1025 bytes, or ControlChar.
  rows.push_back({"files.new-note-location", "specific", "", V::Empty});
  rows.push_back({"files.new-note-location", "specific", k1024 + "x", V::TooLong});
  rows.push_back({"files.new-note-location", "specific", "In\x7F" "box", V::ControlChar});
  rows.push_back({"files.new-note-location", "root", "Inbox", V::UnexpectedFolder});
  // For choices the value is checked before the folder: `Root` is not on the list and gives
  // NotAllowed, while `root` with the same folder gives UnexpectedFolder.
  rows.push_back({"files.new-note-location", "Root", "Inbox", V::NotAllowed});
  rows.push_back({"files.new-note-location", "Root", std::nullopt, V::NotAllowed});
  for (const auto& r : rows) {
    const auto* in = st::intent(r.id);
    ASSERT_NE(in, nullptr) << r.id;
    // Keeps a missing folder apart from an empty one. The view points into the row, which outlives
    // the call.
    const auto folder = r.folder ? std::optional<std::string_view>(*r.folder) : std::nullopt;
    EXPECT_EQ(st::validate(*in, r.value, folder), r.want)
        << r.id << " value of " << r.value.size() << " bytes: " << r.value.substr(0, 20);
  }
  EXPECT_EQ(st::validate_folder("  Inbox  "), V::Valid);
  EXPECT_EQ(st::validate_folder("\t"), V::Empty);
}

constexpr const char* kDaily = "0190a1b2-0000-7000-8000-000000000001";
constexpr const char* kWeekly = "0190a1b2-0000-7000-8000-000000000002";
constexpr const char* kTwinA = "0190a1b2-0000-7000-8000-000000000003";
constexpr const char* kTwinB = "0190a1b2-0000-7000-8000-000000000004";
constexpr const char* kHidden = "0190a1b2-0000-7000-8000-000000000005";
constexpr const char* kPrivate = "0190a1b2-0000-7000-8000-000000000006";
constexpr const char* kPlain = "0190a1b2-0000-7000-8000-000000000007";
constexpr const char* kKeyed = "0190a1b2-0000-7000-8000-000000000008";
constexpr const char* kSpaced = "0190a1b2-0000-7000-8000-000000000009";

NoteRecord rec(std::optional<std::string> title, std::optional<std::string> folder, bool grantable, bool template_) {
  NoteRecord r;
  r.title = std::move(title);
  r.folder = std::move(folder);
  r.grantable = grantable;
  r.template_ = template_;
  return r;
}

// A reference may be a note id or a title, and the result is the template's id. Whichever way a
// note is found, it must be a template, grantable and outside the excluded folders, or the answer
// is nullopt.
TEST(AgentSettings, ResolvesTemplateReferences) {
  RecordMap m;
  m[kDaily] = rec("Daily Caf\xC3\xA9", "Templates", true, true);
  m[kWeekly] = rec("Weekly", "Templates", true, true);
  m[kTwinA] = rec("Meeting", "Templates", true, true);
  // Makes `meeting` ambiguous: a title shared by two notes resolves to neither, even though just
  // one of them is a template.
  m[kTwinB] = rec("MEETING", "Work", true, false);  // shares the folded title, not a template
  m[kHidden] = rec("Hidden", "Templates", false, true);
  m[kPrivate] = rec("Secret Plan", "Private/Deep", true, true);
  m[kPlain] = rec("Shopping", std::nullopt, true, false);
  // With no title of its own, this record can be found by title through its stored key alone.
  m[kKeyed] = rec(std::nullopt, "Templates", true, true);
  m[kKeyed].title_key = "stored key";
  // The window's key collapses inner runs of white space.
  m[kSpaced] = rec("Weekly  Review", "Templates", true, true);
  // The key has one space where the title has two, and both spellings have to find the note.
  m[kSpaced].title_key = "weekly review";
  // Reaches Private/Deep as well, since exclusions ignore case and include subfolders.
  const Strings excluded = {"private"};
  struct Row {
    const char* name;
    std::string value;
    std::optional<std::string> want;
  };
  const std::string daily_spaced = std::string("  ") + kDaily + "\n";
  const Row rows[] = {
      {"by id", kDaily, kDaily},
      {"by id, spaces trimmed", daily_spaced, kDaily},
      {"by id of a note that is no template", kPlain, std::nullopt},
      {"by id of a hidden template", kHidden, std::nullopt},
      {"by id in an excluded folder", kPrivate, std::nullopt},
      {"by id naming no record", "0190a1b2-0000-7000-8000-0000000000ff", std::nullopt},
      {"by title", "Weekly", kWeekly},
      {"by title in capitals", "  WEEKLY ", kWeekly},
      {"by title with a decomposed accent", "daily cafe\xCC\x81", kDaily},
      {"a title two notes share", "meeting", std::nullopt},
      {"a title in an excluded subfolder", "Secret Plan", std::nullopt},
      {"a title of a plain note", "Shopping", std::nullopt},
      {"a title of a hidden note", "Hidden", std::nullopt},
      {"the stored folded title is used", "Stored Key", kKeyed},
      {"the exact title with a doubled space", "Weekly  Review", kSpaced},
      {"the stored key's spacing", "weekly review", kSpaced},
      {"no such title", "Nothing", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(st::resolve_template_ref(r.value, m, excluded), r.want) << r.name;
  // Without the exclusion the private template is found by id and title.
  EXPECT_EQ(st::resolve_template_ref(kPrivate, m, {}), kPrivate);
  EXPECT_EQ(st::resolve_template_ref("secret plan", m, {}), kPrivate);
}

TEST(AgentSettings, TemplateRefusalNamesTheSetting) {
  // Compared whole: the message repeats the setting's id and names the two forms that
  // resolve_template_ref looks up, title and note id.
  EXPECT_EQ(st::template_ref_message("editor.daily-notes-template"),
            "set_setting refused for `editor.daily-notes-template`: that value does not name one live template. It "
            "takes a template note: send the template's exact title, or its note id if you have one.");
}

// Titles folded against JavaScript's own normalisation and lower-casing.
TEST(AgentSettings, FoldTitleMatchesAnIndependentUnicodeOracle) {
  // Lower-casing letter by letter is not enough for these: a capital sigma becomes ς at the end of
  // a word but σ when it stands alone, and İ grows from one code point to two.
  const Strings titles = {
      "\xC4\xB0stanbul",                      // İ lowers to i and a combining dot
      "\xCE\x9F\xCE\x94\xCE\xA5\xCE\xA3\xCE\xA3\xCE\x95\xCE\xA5\xCE\xA3",  // a final capital sigma
      "\xCE\xA3\xCE\x91 \xCE\xA3",            // ΣΑ Σ: a lone capital sigma after a space
      "Cafe\xCC\x81 Me\xCC\x81nu",            // decomposed accents
      "Caf\xC3\xA9 M\xC3\xA9nu",              // composed
      "\xE1\xBA\x9E" "ERLIN STRASSE",         // capital sharp s
      "Plain ASCII Title",
      "",
  };
  // Where the oracle cannot run, the test fails instead of being skipped.
  ASSERT_TRUE(testkit::oracles_available());
  const auto run = testkit::run_oracle("fold_titles.mjs", nlohmann::json{{"titles", titles}}.dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  Strings oracle;
  // The output is read as one line of hex digits per title, two digits to a byte, so `c3a9`
  // becomes the two bytes of é. An empty line is kept as an entry, because the empty title folds
  // to an empty text and the results are paired with the titles by position.
  for (std::size_t pos = 0; pos < run.out.size();) {
    const std::size_t nl = run.out.find('\n', pos);
    const std::string hex = run.out.substr(pos, nl - pos);
    std::string folded;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      folded += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    oracle.push_back(folded);
    pos = nl + 1;
  }
  ASSERT_EQ(oracle.size(), titles.size());
  for (std::size_t i = 0; i < titles.size(); ++i) EXPECT_EQ(st::fold_title(titles[i]), oracle[i]) << titles[i];
  // The composed and decomposed spellings fold alike.
  EXPECT_EQ(st::fold_title(titles[3]), st::fold_title(titles[4]));
  EXPECT_EQ(st::fold_title("WEEKLY"), st::fold_title("weekly"));
}

}  // namespace

}  // namespace agent_settings_test
