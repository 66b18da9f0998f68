// The reading actions one by one: what each answers the model, which parts
// are data, when a call is fresh, and which files a run may read at all (a
// file is in reach only through the notes that embed it, or through a grant
// of its folder).
#include <gtest/gtest.h>

#include "agent_loop_fakes.hpp"

namespace agent_dispatch_test {

namespace {

using namespace agent_loop_fakes;
using json = nlohmann::ordered_json;
namespace act = ag::action;

// The first part's text of the first appended message.
std::string head_of(const json& msgs) { return msgs.at(0).at("parts").at(0).begin().value(); }

// The id has a data part of its own, apart from the fixed wording around it, so comparing against
// this string also checks that an id supplied by the model is not merged into the instruction
// text.
const std::string kOutside = R"J([{"role":"user","parts":[{"text":"Note "},{"data":"ID"},{"text":" is outside the approved scope. Use request_scope if you need it."}]}])J";
// Finds the first uppercase "ID" in the template, which is the data value, and puts the id in its
// place. The id is inserted without JSON escaping, so callers must pass one that holds no quote,
// backslash or control character.
std::string outside(std::string id) {
  std::string s = kOutside;
  s.replace(s.find("ID"), 2, id);
  return s;
}

// Title comes before end in the parameters, and both are optional strings, so swapping them still
// compiles. A bare note id, start and title give a timed row with no end, no calendar name and no
// conflict.
CalendarRow row(std::string note, std::string start, std::optional<std::string> title, std::optional<std::string> end = {},
                bool all_day = false, std::optional<std::string> cal = {}, bool conflicts = false) {
  CalendarRow r;
  r.note_id = std::move(note);
  r.start = std::move(start);
  r.title = std::move(title);
  r.end = std::move(end);
  r.all_day = all_day;
  r.calendar = std::move(cal);
  r.conflicts = conflicts;
  return r;
}

// One turn is shared by the whole sequence, so the counters build up and the order of the calls
// matters: the second read of "a" is a repeat only because the first came before it.
TEST(AgentDispatch, ReadNoteAnswers) {
  Rig rig;
  rig.note("a", "Plan", "Work", "---\nfolder: Work\n---\nship it");
  rig.note("e", "Empty", "Work", "");
  // The record files this note under Work, which is allowed, but its own frontmatter names
  // Secret/Deep, below the excluded folder. The two disagree on purpose: the refusal further down
  // can come only from looking at the body.
  rig.note("m", "Moved", "Work", "---\nfolder: Secret/Deep\n---\nnow hidden");
  rig.note("x", "Diary", "Home", "private");
  rig.exclusions.folders = {"Secret"};
  rig.start({"a", "e", "m"});
  auto t = rig.turn();

  auto first = rig.act(t, act::ReadNote{"a"});
  // The 28 characters count the frontmatter as well: 21 for the three header lines with their
  // newlines, then 7 for "ship it". The model has to see that block, since anchors are matched
  // against the full text.
  EXPECT_EQ(first.dump(),
            R"J([{"role":"user","parts":[{"text":"read_note returned the body of that note, 28 characters, and it follows. Propose an edit whose anchor is copied exactly from it, or finish and say what you found."},{"data":"---\nfolder: Work\n---\nship it"}]}])J");
  EXPECT_TRUE(t.productive);
  EXPECT_EQ(t.notes_read, 1u);

  // The first read set this flag, so it is cleared by hand; otherwise the check below could not
  // tell a repeat that leaves it alone from one that sets it again.
  t.productive = false;
  auto again = rig.act(t, act::ReadNote{"a"});
  ASSERT_EQ(again.size(), 1u) << "the short answer, and no repeat notice";
  EXPECT_EQ(head_of(again).rfind("You have already read that note in this run", 0), 0u);
  EXPECT_FALSE(t.productive);

  // An empty note still counts as a read: it enters the read set and raises notes_read from 1 to
  // 2. The answer has no data part, because there is no body to carry.
  auto empty = rig.act(t, act::ReadNote{"e"});
  EXPECT_EQ(empty.dump(), R"J([{"role":"user","parts":[{"text":"read_note returned an empty note: it has no text. Read another, or finish."}]}])J");
  EXPECT_TRUE(rig.read_set.contains("e"));
  EXPECT_EQ(t.notes_read, 2u);

  // Being in the scope at the start is not enough. The note is withheld once its text shows an
  // excluded folder, the answer gives no reason, and notes_read stays at 2.
  auto moved = rig.act(t, act::ReadNote{"m"});
  EXPECT_EQ(moved.dump(),
            R"J([{"role":"user","parts":[{"text":"Note "},{"data":"m"},{"text":" is no longer available to this run. Continue with the others."}]}])J");
  EXPECT_EQ(t.notes_read, 2u);

  // "x" exists but was not in the set given to start. The answer repeats the id and says nothing
  // of its title or folder.
  EXPECT_EQ(rig.act(t, act::ReadNote{"x"}).dump(), outside("x"));
  t.productive = false;
  const auto repeated = rig.act(t, act::ReadNote{"x"});
  ASSERT_EQ(repeated.size(), 2u) << "a repeated refusal is followed by the repeat notice";
  // The notice is the second message, and head_of reads the first one of an array, so it is
  // wrapped in an array of its own.
  EXPECT_EQ(head_of(json::array({repeated[1]})).rfind("You already made that exact call", 0), 0u);
  EXPECT_FALSE(t.productive);
}

// Which attachment files a run reaches: only through notes it may read, or a grant of the file's folder.
TEST(AgentDispatch, FilesInReach) {
  // Each row pairs the notes that embed one file with the grants of the run. The same readable
  // flag then has to hold for the read, for the listing and for files_in_reach.
  struct Case {
    const char* name;
    std::vector<std::string> refs;   // notes embedding the file
    std::vector<ag::ScopeGrant> grants;
    bool readable;
  };
  // One embedding note that the run may not read is enough to close the file, even when another is
  // in scope. With no embedding note, a folder grant decides: "library/" covers Library/Scans
  // despite its case and trailing slash, while "Lib" does not, because whole path segments are
  // compared and not leading characters.
  const std::vector<Case> cases = {
      {"embedded only in scope", {"a"}, {ag::scope_grant::Notes{{"a"}}}, true},
      {"embedded in scope and outside", {"a", "x"}, {ag::scope_grant::Notes{{"a"}}}, false},
      {"embedded in a scope note in an excluded folder", {"a", "s"}, {ag::scope_grant::Notes{{"a", "s"}}}, false},
      {"embedded nowhere, notes grant", {}, {ag::scope_grant::Notes{{"a"}}}, false},
      {"embedded nowhere, folder grant of its folder", {}, {ag::scope_grant::Folder{"Library"}}, true},
      {"embedded nowhere, folder grant of a parent", {}, {ag::scope_grant::Folder{"library/"}}, true},
      {"embedded nowhere, folder grant elsewhere", {}, {ag::scope_grant::Folder{"Work"}}, false},
      {"embedded nowhere, folder grant of a sibling prefix", {}, {ag::scope_grant::Folder{"Lib"}}, false},
      {"embedded nowhere, vault grant", {}, {ag::scope_grant::Vault{}}, true},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.note("a", "Plan", "Work", "ship it");
    rig.note("s", "Secret", "Private", "hidden");
    rig.note("x", "Diary", "Home", "private");
    // Written in lower case while the note's folder is "Private", so the row with note "s" also
    // relies on exclusions ignoring case.
    rig.exclusions.folders = {"private"};
    rig.files.files = {{"f1", "Library/Scans", "scan.pdf"}};
    rig.files.texts["f1"] = "scanned words";
    // A file embedded nowhere gets no entry at all in the fake's map, which is how the rows with
    // empty refs are set up.
    if (!c.refs.empty()) rig.files.refs["f1"] = c.refs;
    rig.inputs.files = &rig.files;
    rig.inputs.grants = c.grants;
    // "s" is put in the scope in spite of its exclusion, so that the exclusion, and not a missing
    // scope entry, is what closes the file.
    rig.start({"a", "s"});
    auto t = rig.turn();
    // Files are asked for with the same read_note action as notes; the id alone decides which kind
    // of answer comes back.
    const auto read = rig.act(t, act::ReadNote{"f1"});
    if (c.readable) {
      EXPECT_EQ(read.dump(),
                R"J([{"role":"user","parts":[{"text":"read_note returned the extracted text of that file, 13 characters, and it follows. It is a file, not a note: propose_edit cannot change it, so use it as material and finish."},{"data":"scanned words"}]}])J")
          << c.name;
      EXPECT_TRUE(rig.read_set.contains("f1")) << c.name;
      // A file read is entered in the read set like a note, but the count of notes read does not
      // move.
      EXPECT_EQ(t.notes_read, 0u) << "a file is not a note read";
    } else {
      EXPECT_EQ(read.dump(), outside("f1")) << c.name;
    }
    const auto listing = rig.act(t, act::ListScope{});
    // Note "a" is listed in every case, so the second part exists even when the file is out of
    // reach and at(1) does not throw.
    const std::string body = listing.at(0).at("parts").at(1).at("data");
    EXPECT_EQ(body.find("f1 | Library/Scans | scan.pdf") != std::string::npos, c.readable) << c.name << "\n" << body;
    // Asks the reach function directly, so a change that alters what the actions show without
    // altering the reach itself, or the reverse, fails here.
    EXPECT_EQ(ag::files_in_reach(rig.inputs, rig.runs, rig.run_id).size(), c.readable ? 1u : 0u) << c.name;
  }
}

// The three p files share an excluded folder and differ only in who embeds them: "p1" by the scope
// note "a", "p2" by no note, "p3" by a note outside. Only "p1" may be answered as excluded, since
// the run can already see it mentioned in a note it may read.
TEST(AgentDispatch, FileAnswersAndFailures) {
  Rig rig;
  rig.note("a", "Plan", "Work", "ship it");
  rig.exclusions.folders = {"Library/Private"};
  rig.files.files = {{"v1", "Library", "clip.mp4"}, {"p1", "Library/Private", "tax.pdf"}, {"e1", "Library", "blank.pdf"},
                     {"p2", "Library/Private", "loan.pdf"}, {"p3", "Library/Private", "rent.pdf"}};
  rig.files.refs["p1"] = {"a"};
  rig.files.refs["p3"] = {"elsewhere"};
  // An entry with empty text is not the same as no entry. "v1" has none and is answered as never
  // extracted, while "e1" is answered as a text of 0 characters.
  rig.files.texts["e1"] = "";
  rig.inputs.files = &rig.files;
  // Even the widest grant does not open the excluded folder, as the answers for the p files show.
  rig.inputs.grants = {ag::scope_grant::Vault{}};
  rig.start({"a"});
  auto t = rig.turn();
  EXPECT_EQ(head_of(rig.act(t, act::ReadNote{"v1"})).rfind("read_note found that file, but no text was ever extracted", 0), 0u);
  EXPECT_EQ(head_of(rig.act(t, act::ReadNote{"p1"})),
            "That file's folder is excluded now, so it cannot be read in this run. Do not ask for it again; carry on "
            "with what you have.");
  // An excluded file the run may not know of is not even named as excluded.
  EXPECT_EQ(rig.act(t, act::ReadNote{"p2"}).dump(), outside("p2")) << "embedded nowhere: no grant reaches an excluded folder";
  EXPECT_EQ(rig.act(t, act::ReadNote{"p3"}).dump(), outside("p3")) << "embedded by a note outside the scope";
  const auto blank = rig.act(t, act::ReadNote{"e1"});
  ASSERT_EQ(blank.at(0).at("parts").size(), 1u) << "an empty text has no body";
  EXPECT_EQ(head_of(blank).rfind("read_note returned the extracted text of that file, 0 characters", 0), 0u);

  // A failing file source falls through to the note path.
  rig.files.fail_list = true;
  EXPECT_EQ(rig.act(t, act::ReadNote{"zz"}).dump(), outside("zz"));
  rig.files.fail_list = false;
  rig.files.fail_refs = true;
  // Drops the record of earlier calls, so that the calls after this point are not judged against
  // them.
  rig.call_keys.clear();
  EXPECT_EQ(rig.act(t, act::ReadNote{"v2"}).dump(), outside("v2"));
  // The vault grant would let "v1" and "e1" in, but while the lookup of embedding notes fails it
  // is unknown whether a closed note embeds them. They are left out, and the listing still
  // succeeds with its notes.
  const auto listing = rig.act(t, act::ListScope{});
  EXPECT_EQ(listing.at(0).at("parts").at(1).at("data"), "a | Work | Plan") << "files out of reach are not listed";
}

// Compares whole answers, because the wording, the split into parts and the separators all change
// with what is in reach. When notes and files are both present, a blank line and a heading divide
// them inside the data part; files alone have no heading there.
TEST(AgentDispatch, ListScopeForms) {
  struct Case {
    const char* name;
    std::set<std::string> scope;
    bool with_file;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"notes only", {"a", "b"}, false,
       R"J([{"role":"user","parts":[{"text":"list_scope returned the 2 note(s) in your scope, one per line as `<note_id> | <folder> | <title>`, where `(root)` means the note has no folder. Read one with read_note, or finish if you already have what you need."},{"data":"a | Work | Plan\nb | (root) | (untitled)"}]}])J"},
      {"notes and a file", {"a", "b"}, true,
       R"J([{"role":"user","parts":[{"text":"list_scope returned the 2 note(s) in your scope, one per line as `<note_id> | <folder> | <title>`, where `(root)` means the note has no folder. 1 file(s) follow them as `<attachment_id> | <folder> | <filename>`, and read_note takes either id Read one with read_note, or finish if you already have what you need."},{"data":"a | Work | Plan\nb | (root) | (untitled)\n\nfiles (read one with read_note, same as a note):\nf1 | (root) | (unnamed)"}]}])J"},
      {"a file only", {"s"}, true,
       R"J([{"role":"user","parts":[{"text":"list_scope returned no notes, but 1 file(s) are readable, one per line as `<attachment_id> | <folder> | <filename>`. Read one with read_note, or finish if you already have what you need."},{"data":"f1 | (root) | (unnamed)"}]}])J"},
      {"nothing", {"s"}, false,
       R"J([{"role":"user","parts":[{"text":"list_scope returned no notes: your scope is empty. There is nothing here to read or edit, so finish and say so."}]}])J"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.note("a", "Plan", "Work", "x");
    // With neither title nor folder, this note brings out the "(untitled)" and "(root)"
    // placeholders.
    rig.note("b", std::nullopt, std::nullopt, "y");
    rig.note("s", "Secret", "Private", "z");
    rig.exclusions.folders = {"Private"};
    if (c.with_file) {
      rig.files.files = {{"f1", std::nullopt, std::nullopt}};
      rig.inputs.files = &rig.files;
      // The grant opens the file but adds no notes to the listing: in the file-only case "a" and
      // "b" stay unlisted, because the listed notes come from the set passed to start.
      rig.inputs.grants = {ag::scope_grant::Vault{}};
    }
    rig.start(c.scope);
    auto t = rig.turn();
    EXPECT_EQ(rig.act(t, act::ListScope{}).dump(), c.want) << c.name;
  }
}

// The window is the same in each case and the fake's answer varies, so the kind of refusal alone
// picks the text. The zone and both dates are quoted back from the call, and the 366 comes from
// the refusal itself.
TEST(AgentDispatch, CalendarRange) {
  struct Case {
    const char* name;
    bool reader;
    kelo::Result<std::vector<CalendarRow>, ag::CalendarRefusal> answer;
    std::optional<std::string> zone;
    const char* head;
  };
  using R = ag::CalendarRefusal;
  using K = ag::CalendarRefusalKind;
  // The cases keep a bare pointer into this string, so it has to outlive the vector and must not
  // be changed after the first c_str().
  const std::string unavailable(ag::tools::calendar_unavailable());
  std::vector<Case> cases;
  // No calendar is attached here, so the empty row list is just a filler. The answer must match
  // that of a reader which reports itself unavailable.
  cases.push_back({"no reader", false, std::vector<CalendarRow>{}, std::nullopt, unavailable.c_str()});
  cases.push_back({"unavailable", true, kelo::err(R::of(K::Unavailable)), std::nullopt, unavailable.c_str()});
  cases.push_back({"too wide", true, kelo::err(R::too_wide(366)), std::nullopt,
                   "calendar_range was refused: that window is wider than 366 days. Ask for a narrower range and call "
                   "again; the calendar is answered a window at a time, never in one call.\n"});
  cases.push_back({"bad window", true, kelo::err(R::of(K::BadWindow)), std::nullopt,
                   "calendar_range could not read that window. Both ends must be YYYY-MM-DD, or YYYY-MM-DD HH:MM, and "
                   "`to` must not come before `from`. I asked for `2026-01-01` to `2027-06-01`.\n"});
  cases.push_back({"bad zone", true, kelo::err(R::of(K::BadZone)), "Mars/Olympus",
                   "calendar_range could not read the zone I asked for. `Mars/Olympus` is not a zone this device "
                   "knows; call again without a zone or with an IANA name such as Europe/Berlin.\n"});
  cases.push_back({"bad zone without one", true, kelo::err(R::of(K::BadZone)), std::nullopt,
                   "calendar_range could not read the zone I asked for. `(none)` is not a zone this device knows; "
                   "call again without a zone or with an IANA name such as Europe/Berlin.\n"});
  // Taken by non-const reference because the answer is moved out of the case; each case can
  // therefore run only once.
  for (auto& c : cases) {
    Rig rig;
    rig.note("a", "Plan", "Work", "x");
    rig.start({"a"});
    rig.calendar.answer = std::move(c.answer);
    if (c.reader) rig.inputs.calendar = &rig.calendar;
    auto t = rig.turn();
    const auto got = rig.act(t, act::CalendarRange{"2026-01-01", "2027-06-01", c.zone});
    EXPECT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got.at(0).at("parts").size(), 1u) << c.name << ": refusals have no body";
    EXPECT_EQ(head_of(got), c.head) << c.name;
  }
  EXPECT_EQ(unavailable.size(), 175u);
}

TEST(AgentDispatch, CalendarRowsKeepToTheScope) {
  Rig rig;
  rig.note("a", "Standup", "Work", "x");
  rig.note("b", std::nullopt, "Work", "y");
  rig.note("s", "Therapy", "Private", "z");
  rig.note("x", "Outside", "Home", "w");
  rig.exclusions.folders = {"Private"};
  rig.start({"a", "b", "s"});
  // Five rows give three outcomes. "a" and "b" are shown, "s" is dropped but counted as excluded,
  // and the two rows of "x" vanish without being counted, so the model is not told that notes
  // outside its scope have entries.
  rig.calendar.answer = std::vector<CalendarRow>{
      row("a", "2026-03-02 09:00", "Standup", "2026-03-02 09:15", false, "Work", true),
      row("x", "2026-03-02 10:00", "Outside"),
      row("s", "2026-03-02 11:00", "Therapy"),
      row("b", "2026-03-03", std::nullopt, std::nullopt, true),
      row("x", "2026-03-04", "Outside again"),
  };
  rig.inputs.calendar = &rig.calendar;
  auto t = rig.turn();
  // Fields are joined by two spaces, and a missing title still takes its place: "2026-03-03", an
  // empty title and "all-day" leave four spaces in a row.
  EXPECT_EQ(rig.act(t, act::CalendarRange{"2026-03-01", "2026-03-07", std::nullopt}).dump(),
            R"J([{"role":"user","parts":[{"text":"calendar_range found 2 entr(y/ies) between 2026-03-01 and 2026-03-07, in start order. A row that overlaps another says `conflict`.\n1 entr(y/ies) were left out because their note is in a folder the user excludes from the assistant.\n"},{"data":"2026-03-02 09:00  Standup  until 2026-03-02 09:15  [Work]  conflict\n2026-03-03    all-day"}]}])J");
  EXPECT_TRUE(rig.call_keys.contains("calendar_range:2026-03-01:2026-03-07:")) << "no zone: the key ends in a colon";
  // The zone is part of the call key, so the same window asked with a zone is a fresh call and
  // gets a full answer.
  const auto zoned = rig.act(t, act::CalendarRange{"2026-03-01", "2026-03-07", "Europe/Berlin"});
  EXPECT_EQ(head_of(zoned).rfind("calendar_range found 2 entr(y/ies) between 2026-03-01 and 2026-03-07 in Europe/Berlin, in", 0), 0u);
  EXPECT_EQ(rig.calendar.asked.back(), "2026-03-01|2026-03-07|Europe/Berlin");
}

// Twelve matches lie in scope, in10 to in21, and the answer lists the first ten. The last two are
// neither listed nor counted as outside.
TEST(AgentDispatch, SearchVaultCountsOutsideByFolder) {
  Rig rig;
  std::set<std::string> scope;
  for (int i = 0; i < 12; ++i) {
    const std::string id = "in" + std::to_string(10 + i);
    rig.note(id, "T", "Work", "x");
    scope.insert(id);
  }
  rig.note("o1", "A1", "A", "x");
  rig.note("o2", "A2", "A", "x");
  rig.note("o3", "Loose", std::nullopt, "x");
  rig.note("o4", "Secret", "Private/Deep", "x");
  rig.note("o5", "Trashed", "A", "x");
  // Such a note is left out of the folder counts, so the model is not pointed to one it could not
  // be granted.
  rig.records["o5"].grantable = false;
  rig.exclusions.folders = {"private"};
  rig.start(scope);
  // Of these, "o4" is excluded, "o5" cannot be granted and "ghost" has no record, so none is
  // counted. That leaves "o3" without a folder and "o1" and "o2" in A.
  rig.searcher.ids = {"o1", "in10", "o3", "o4", "o5", "ghost"};
  for (int i = 1; i < 12; ++i) rig.searcher.ids.push_back("in" + std::to_string(10 + i));
  // Placed after all twelve scope matches, so A reaches 2 only if the scan goes on once ten ids
  // have been collected.
  rig.searcher.ids.push_back("o2");
  auto t = rig.turn();
  const auto got = rig.act(t, act::SearchVault{"plan"});
  EXPECT_EQ(rig.searcher.asked_most, 40u);
  EXPECT_EQ(got.dump(),
            R"J([{"role":"user","parts":[{"text":"search_vault found 10 match(es) inside your scope, one id per line. Read one with read_note.\nin10\nin11\nin12\nin13\nin14\nin15\nin16\nin17\nin18\nin19\nIt also found matches outside your scope, listed below by folder and counted among the matches this search ranked rather than across the vault. You cannot read these; use request_scope if you need one: "},{"data":"no folder (1), A (2)"}]}])J");

  // With no hits at all, the sentence on outside matches and its data part disappear together.
  rig.searcher.ids.clear();
  const auto none = rig.act(t, act::SearchVault{"nothing"});
  EXPECT_EQ(none.dump(),
            R"J([{"role":"user","parts":[{"text":"search_vault found 0 match(es) inside your scope, one id per line. Read one with read_note.\n\n"}]}])J");
}

TEST(AgentDispatch, SearchScopeWithNotesAndFiles) {
  Rig rig;
  rig.note("a", "Plan", "Work", "x");
  rig.note("s", "Secret", "Private", "x");
  rig.exclusions.folders = {"Private"};
  rig.start({"a", "s"});
  auto t = rig.turn();
  // No file source is attached yet, so this answer covers a run without files. The later calls use
  // different queries, which keeps them from being repeats.
  EXPECT_EQ(head_of(rig.act(t, act::SearchScope{"q"})),
            "search_scope found nothing for that query in your scope. Try list_scope to see what is there, or "
            "search_vault to find out which folder holds it.");

  // Only "f1" survives: "f2" lies in an excluded folder, and "f3" is embedded in a note that the
  // run may not read.
  rig.files.found = {{"f1", "Library", "scan.pdf"}, {"f2", "Private", "tax.pdf"}, {"f3", "Library", "other.pdf"}};
  rig.files.refs["f3"] = {"x"};  // embedded in a note outside the scope
  rig.inputs.files = &rig.files;
  rig.inputs.grants = {ag::scope_grant::Vault{}};
  EXPECT_EQ(head_of(rig.act(t, act::SearchScope{"files"})),
            "\n\nsearch_scope also found 1 file(s), as `<attachment_id> | <folder> | <filename>`. Read one with "
            "read_note.\nf1 | Library | scan.pdf");

  // The excluded "s" and the unknown "ghost" are removed before counting, so the answer says 1 and
  // not 3.
  rig.searcher.ids = {"s", "a", "ghost"};
  EXPECT_EQ(head_of(rig.act(t, act::SearchScope{"both"})),
            "search_scope found 1 note(s) in your scope, one id per line. Read one with read_note.\na\n\nsearch_scope "
            "also found 1 file(s), as `<attachment_id> | <folder> | <filename>`. Read one with read_note.\nf1 | "
            "Library | scan.pdf");
}

// A run that has ended and exclusions that cannot be read must stop the step with an error, not
// become an answer to the model. Carrying on without the exclusions could expose notes from
// excluded folders.
TEST(AgentDispatch, RunTableAndSourceErrorsEndTheStep) {
  struct Case {
    const char* name;
    ag::AgentAction action;
    bool end_run;
    int fail_exclusions_at;
  };
  const std::vector<Case> cases = {
      {"list_scope, evicted run", act::ListScope{}, true, -1},
      {"read_note, evicted run", act::ReadNote{"a"}, true, -1},
      {"search_scope, evicted run", act::SearchScope{"q"}, true, -1},
      {"search_vault, evicted run", act::SearchVault{"q"}, true, -1},
      {"propose_edit, evicted run", act::ProposeEdit{"a", "x", "y"}, true, -1},
      {"list_scope, exclusions", act::ListScope{}, false, 0},
      {"read_note, exclusions", act::ReadNote{"a"}, false, 0},
      {"search_vault, exclusions", act::SearchVault{"q"}, false, 0},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.note("a", "Plan", "Work", "x");
    rig.start({"a"});
    // The run is ended after start, so run_id is a real id whose run is gone from the table.
    if (c.end_run) rig.runs.end(rig.run_id);
    rig.exclusions.fail_at = c.fail_exclusions_at;
    auto t = rig.turn();
    // Starts out as a success that holds no loop end, so the assertion below passes only if the
    // action stored an error here.
    ag::AgentResult<std::optional<ag::LoopEnd>> r = std::nullopt;
    rig.act(t, c.action, &r);
    // Has to be an ASSERT, since error() may be read only when there is no value; a failure also
    // stops the remaining cases.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().which, c.end_run ? ag::AgentErrorKind::NoSuchRun : ag::AgentErrorKind::ReadFailed) << c.name;
  }
}

}  // namespace

}  // namespace agent_dispatch_test
