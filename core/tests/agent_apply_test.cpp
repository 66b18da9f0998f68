// The apply routine and the settings stage on in-memory notes, restore
// points, writers and preferences: what each approved item ends as, what is
// read, captured and written, and in which order.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "kelo_core/notes.hpp"
#include "kelo_core/plugins/agent/apply.hpp"
#include "kelo_core/plugins/notes/edit.hpp"
#include "protocol/json/json_tree.hpp"

namespace agent_apply_test {

namespace {

namespace ag = kelo_core::plugins::agent;
namespace ap = kelo_core::plugins::agent::apply;
using ag::EditKind;
using ag::EditRejection;
using ap::Approval;
using ap::SettingRejection;
using Kind = ag::AgentErrorKind;

const std::string kRun = "run-1";
// Edits work on the whole text including the front matter, so an anchor such as "folder: Work" can
// match the folder line.
const std::string kWork = "---\nfolder: Work\n---\nalpha beta\n";
// There is no front matter, so the note names no folder.
const std::string kPlain = "plain text body\n";
const std::string kSecret = "---\nfolder: Secret/Sub\n---\nhidden\n";

struct FakeReader : ap::ApplyReader {
  std::map<std::string, std::string> texts;
  // Counts failed reads too, so an empty map proves that the reader was never asked.
  std::map<std::string, int> reads;
  ag::AgentResult<kelo::SecretString> current_body(std::string_view id) override {
    ++reads[std::string(id)];
    const auto it = texts.find(std::string(id));
    // An id without a text models a note that cannot be read, such as "u" in the rig.
    if (it == texts.end()) return ag::agent_err(Kind::ReadFailed);
    return kelo::SecretString(it->second);
  }
};

struct FakeRestore : ap::RestorePointTaker {
  bool fail = false;
  std::vector<std::vector<std::string>> calls;
  ag::AgentResult<std::vector<ap::RestorePoint>> capture(std::string_view,
                                                         const std::vector<std::string>& ids) override {
    // Recorded before the failure is returned, so a failed capture still counts as attempted.
    calls.push_back(ids);
    if (fail) return ag::agent_err(Kind::RestorePointFailed);
    std::vector<ap::RestorePoint> out;
    // The snapshot id is derived from the note id, so note "a" gets "snap-a" and expected values
    // can be written out by hand.
    for (const auto& id : ids) out.emplace_back(id, "snap-" + id);
    return out;
  }
};

// A plain copy of one batch entry, with the secret strings unwrapped so that tests can compare
// them directly.
struct Written {
  std::string id;
  std::string text;
  std::optional<std::string> base;
};

struct FakeWriter : ap::BatchWriter {
  bool fail_batch = false;
  std::set<std::string> failing_titles;
  std::vector<std::vector<Written>> batches;
  std::vector<ag::ProposedNote> created;
  ag::AgentResult<void> write_batch(std::vector<ap::BatchWrite> batch) override {
    // Fails before anything is recorded, so batches holds successful writes only.
    if (fail_batch) return ag::agent_err(Kind::WriteFailed);
    std::vector<Written> b;
    for (const auto& w : batch) {
      b.push_back({w.note_id, std::string(w.text.view()),
                   w.base ? std::optional<std::string>(std::string(w.base->view())) : std::nullopt});
    }
    batches.push_back(std::move(b));
    return {};
  }
  ag::AgentResult<std::string> create_note(const ag::ProposedNote& note) override {
    // Failure is chosen by title, so a single new note can be refused by the store while the rest
    // of the apply goes on.
    if (failing_titles.contains(note.title)) return ag::agent_err(Kind::WriteFailed);
    created.push_back(note);
    // The size is read after the note was added, so the first created note is "new-1".
    return "new-" + std::to_string(created.size());
  }
};

ag::ProposedEdit replace(std::string id, std::string anchor, std::string with) {
  return {std::move(id), EditKind::Replace, std::move(anchor), std::move(with)};
}
// A move has no anchor; the target folder travels in the last field, where the other kinds carry
// their text.
ag::ProposedEdit move(std::string id, std::string folder) { return {std::move(id), EditKind::Move, "", std::move(folder)}; }
ag::ProposedEdit append(std::string id, std::string text) { return {std::move(id), EditKind::Append, "", std::move(text)}; }

// The apply's inputs, with fakes that record what reaches them. The approval keeps its default,
// which acts as individual, so a test with more than one item has to set bulk.
struct Rig {
  Rig() {
    reader.texts = {{"a", kWork}, {"b", kPlain}, {"c", kPlain}, {"x", kSecret}};
    // The scope holds "u", which has no text, and leaves out "o". The first therefore ends as
    // readFailed and the second as outOfScope.
    runs.start(kRun, {"a", "b", "c", "x", "u"});
    request.run_id = kRun;
    // Note "x" is in the scope but lies in Secret/Sub, under this excluded folder, so the
    // exclusion has to be checked against the text as read now.
    request.excluded_folders = {"Secret"};
    // Keys are lower case and end with a slash, and the empty key is the top level. The excluded
    // folders are listed as known too, so a move into Secret/Sub is refused for the exclusion and
    // not as an unknown folder.
    request.known_folder_keys = {"", "work/", "archive/", "inbox/", "secret/", "secret/sub/"};
  }
  ag::AgentResult<ap::ApplyOutcome> run() { return ap::apply_approved(request, {reader, restore, writer, runs}); }

  FakeReader reader;
  FakeRestore restore;
  FakeWriter writer;
  ag::AgentRunState runs;
  ap::ApplyRequest request;
};

// ---- one edit: what it ends as -----------------------------------------------

struct OneEdit {
  const char* name;
  ag::ProposedEdit edit;
  Approval approval;
  std::optional<EditRejection> refused;  // none: applied
  // Left empty for an applied case, it means the text is not compared, as for the move approved in
  // bulk.
  std::string written;                   // the note's new text when applied
};

// Each case sends one edit through a fresh rig. A refusal belongs to the edit, so the apply as a
// whole succeeds either way.
TEST(AgentApply, OneApprovedEditEndsAppliedOrRefusedWithItsReason) {
  const std::string deleted = "---\nfolder: Work\ndeleted: 2026-01-01T00:00:00Z\n---\nalpha beta\n";
  // What an edit does to the front matter decides some cases. A replace that changes the folder
  // line is refused as noteMoved, since only a move may change the folder. A replace that adds a
  // deleted line hides the note, which passes on its own but not in bulk.
  const std::vector<OneEdit> cases = {
      {"replace", replace("a", "alpha", "gamma"), Approval::Individual, {}, "---\nfolder: Work\n---\ngamma beta\n"},
      {"outside the scope", replace("o", "alpha", "g"), Approval::Individual, EditRejection::outOfScope, ""},
      {"unreadable", replace("u", "alpha", "g"), Approval::Individual, EditRejection::readFailed, ""},
      {"moved into an excluded folder since", replace("x", "hidden", "shown"), Approval::Individual,
       EditRejection::excludedNow, ""},
      {"anchor gone", replace("a", "omega", "g"), Approval::Individual, EditRejection::anchorNotFound, ""},
      {"replace that changes the folder line", replace("a", "folder: Work", "folder: Archive"),
       Approval::Individual, EditRejection::noteMoved, ""},
      {"move to a known folder", move("a", "Archive"), Approval::Individual, {},
       "---\nfolder: Archive\n---\nalpha beta\n"},
      {"move to a folder that does not exist", move("a", "Nowhere"), Approval::Individual,
       EditRejection::unknownFolder, ""},
      {"move under an excluded folder", move("a", "Secret/Sub"), Approval::Individual,
       EditRejection::moveIntoExcludedFolder, ""},
      {"move approved in bulk", move("b", "Work"), Approval::Bulk, {}, ""},
      {"hiding edit approved in bulk", replace("a", "folder: Work", "folder: Work\ndeleted: 2026-01-01T00:00:00Z"),
       Approval::Bulk, EditRejection::removalNeedsOwnAct, ""},
      {"hiding edit approved on its own", replace("a", "folder: Work", "folder: Work\ndeleted: 2026-01-01T00:00:00Z"),
       Approval::Individual, {}, deleted},
      {"empty append", append("b", "  "), Approval::Individual, EditRejection::appendEmpty, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.request.approval = c.approval;
    rig.request.edits = {c.edit};
    auto out = rig.run();
    ASSERT_TRUE(out);
    if (c.refused) {
      ASSERT_EQ(out->refused.size(), 1u);
      EXPECT_EQ(out->refused[0], (ap::RefusedEdit{c.edit.note_id, 0, *c.refused}));
      EXPECT_EQ(out->applied, 0u);
      // When the only edit is refused there is nothing left to write, so no restore point may be
      // taken either.
      EXPECT_TRUE(rig.restore.calls.empty());
      EXPECT_TRUE(rig.writer.batches.empty());
      EXPECT_TRUE(out->notes_written.empty());
    } else {
      EXPECT_TRUE(out->refused.empty());
      EXPECT_EQ(out->applied, 1u);
      ASSERT_EQ(rig.writer.batches.size(), 1u);
      ASSERT_EQ(rig.writer.batches[0].size(), 1u);
      if (!c.written.empty()) {
        EXPECT_EQ(rig.writer.batches[0][0].text, c.written);
      }
      EXPECT_EQ(out->notes_written, std::vector<std::string>{c.edit.note_id});
      EXPECT_EQ(out->restore_points, (std::vector<ap::RestorePoint>{{c.edit.note_id, "snap-" + c.edit.note_id}}));
    }
  }
}

// A move to "/" means the top level. It has to pass although no known key is spelled that way.
TEST(AgentApply, AMoveToTheTopLevelPassesTheKnownFolderCheck) {
  Rig rig;
  rig.request.edits = {move("a", "/")};
  auto out = rig.run();
  ASSERT_TRUE(out);
  // On a mismatch the outcome is printed as JSON, so the failure message shows the reason for the
  // refusal.
  EXPECT_EQ(out->applied, 1u) << nlohmann::ordered_json(ap::to_json_value(*out)).dump();
}

// ---- several edits -------------------------------------------------------------

TEST(AgentApply, EditsOfOneNoteBuildOnEachOtherAndARefusedOneIsSkipped) {
  Rig rig;
  rig.request.approval = Approval::Bulk;
  // The third edit's anchor, "inserted", exists only once the first edit has run. "alpha beta"
  // becomes "alpha inserted beta", the second edit finds no "omega" and is skipped, and the third
  // yields "alpha grown beta".
  rig.request.edits = {replace("a", "alpha", "alpha inserted"), replace("a", "omega", "x"),
                       replace("a", "inserted", "grown")};
  auto out = rig.run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->applied, 2u);
  EXPECT_EQ(out->refused, (std::vector<ap::RefusedEdit>{{"a", 1, EditRejection::anchorNotFound}}));
  ASSERT_EQ(rig.writer.batches.size(), 1u);
  ASSERT_EQ(rig.writer.batches[0].size(), 1u);
  EXPECT_EQ(rig.writer.batches[0][0].text, "---\nfolder: Work\n---\nalpha grown beta\n");
  // The base is the text as first read, not the result of an earlier edit in the chain.
  EXPECT_EQ(rig.writer.batches[0][0].base, kWork);
  // Three edits of one note cause a single read, so all of them build on the same starting text.
  EXPECT_EQ(rig.reader.reads["a"], 1);
  ASSERT_EQ(out->written_digests.size(), 1u);
  EXPECT_EQ(out->written_digests[0], kelo_core::plugins::notes::commands::text_sha256(rig.writer.batches[0][0].text));
}

// The edits come in the order c, a, b, while capture, batch and result must all run a, b, c. The
// unreadable "u" drops out without holding up the others.
TEST(AgentApply, TheBatchIsInAscendingIdOrderWithTheTextsReadFirstAsBases) {
  Rig rig;
  rig.request.approval = Approval::Bulk;
  rig.request.edits = {append("c", "third"), replace("a", "beta", "b2"), append("b", "second"),
                       replace("u", "x", "y")};
  auto out = rig.run();
  ASSERT_TRUE(out);
  // The index is the edit's place in the request, counted from 0, and not its place after sorting.
  EXPECT_EQ(out->refused, (std::vector<ap::RefusedEdit>{{"u", 3, EditRejection::readFailed}}));
  ASSERT_EQ(rig.writer.batches.size(), 1u);
  const auto& batch = rig.writer.batches[0];
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].id, "a");
  EXPECT_EQ(batch[1].id, "b");
  EXPECT_EQ(batch[2].id, "c");
  EXPECT_EQ(batch[0].base, kWork);
  EXPECT_EQ(batch[1].base, kPlain);
  EXPECT_EQ(batch[2].base, kPlain);
  // One capture call covers all notes to be written, and the refused note is not in it.
  EXPECT_EQ(rig.restore.calls, (std::vector<std::vector<std::string>>{{"a", "b", "c"}}));
  EXPECT_EQ(out->notes_written, (std::vector<std::string>{"a", "b", "c"}));
}

// ---- whole-apply errors ------------------------------------------------------

TEST(AgentApply, ErrorsThatEndTheWholeApply) {
  struct Case {
    const char* name;
    // Changes the rig after the default edit is in place, so each case states only what makes it
    // fail.
    std::function<void(Rig&)> stage;
    Kind error;
    // True if capture was called at all, even when it returned an error.
    bool captured;
    bool written;
  };
  // The first three errors are found before any note is read. The last two come later, so a
  // restore point has at least been attempted by then.
  const std::vector<Case> cases = {
      {"individual approval of an edit and a note",
       [](Rig& r) { r.request.new_notes = {{0, {"T", "b", std::nullopt}}}; }, Kind::IndividualApprovalNotSingle,
       false, false},
      {"unknown run", [](Rig& r) { r.request.run_id = "gone"; }, Kind::NoSuchRun, false, false},
      {"cancelled run", [](Rig& r) { r.runs.cancel(kRun); }, Kind::Cancelled, false, false},
      {"restore points fail", [](Rig& r) { r.restore.fail = true; }, Kind::RestorePointFailed, true, false},
      {"the batch fails", [](Rig& r) { r.writer.fail_batch = true; }, Kind::WriteFailed, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.request.edits = {replace("a", "alpha", "gamma")};
    c.stage(rig);
    // The late failures also get a new note, to show that notes are not created once capture or
    // the batch has failed. An edit plus a note are two items, so the approval has to be bulk.
    if (c.error == Kind::RestorePointFailed || c.error == Kind::WriteFailed) {
      rig.request.approval = Approval::Bulk;
      rig.request.new_notes = {{4, {"T", "b", std::nullopt}}};
    }
    auto out = rig.run();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().which, c.error);
    EXPECT_EQ(!rig.restore.calls.empty(), c.captured);
    EXPECT_EQ(!rig.writer.batches.empty(), c.written);
    EXPECT_TRUE(rig.writer.created.empty());
    if (!c.captured) {
      // Errors in the approval or the run must stop the apply before it touches a note text.
      EXPECT_TRUE(rig.reader.reads.empty());
    }
  }
}

// Creating a note overwrites nothing, so it needs no restore point and does not depend on an edit
// having gone through.
TEST(AgentApply, WithNothingToWriteNoRestorePointIsTakenAndNewNotesAreStillCreated) {
  Rig rig;
  rig.request.approval = Approval::Bulk;
  rig.request.edits = {replace("a", "omega", "x")};
  rig.request.new_notes = {{2, {"Fresh", "body", std::nullopt}}};
  auto out = rig.run();
  ASSERT_TRUE(out);
  EXPECT_TRUE(rig.restore.calls.empty());
  EXPECT_TRUE(rig.writer.batches.empty());
  EXPECT_EQ(out->notes_created, std::vector<std::string>{"new-1"});
  // The index 2 is the caller's own number for the note, although it is the only one in the
  // request.
  EXPECT_EQ(out->created_indices, std::vector<std::uint64_t>{2});
}

// ---- new notes -------------------------------------------------------------------

TEST(AgentApply, NewNotesAreCheckedEachOnItsOwn) {
  struct Case {
    const char* name;
    ag::ProposedNote note;
    std::optional<std::string> default_folder;
    std::optional<EditRejection> refused;
    // The folder the writer must receive, after the default has been applied.
    std::optional<std::string> folder_created;
  };
  // A note's own folder wins over the default, and an empty string counts as its own folder, so
  // "Inbox" is not used then. The default is checked like any other folder and is refused when
  // excluded. Line breaks in title or folder are refused, since they could add lines to the front
  // matter.
  const std::vector<Case> cases = {
      {"no folder and no default", {"T", "b", std::nullopt}, std::nullopt, {}, std::nullopt},
      {"the default folder", {"T", "b", std::nullopt}, "Inbox", {}, "Inbox"},
      {"its own folder over the default", {"T", "b", "Work"}, "Inbox", {}, "Work"},
      {"an empty folder counts as given", {"T", "b", ""}, "Inbox", {}, ""},
      {"a line feed in the title", {"Two\nlines", "b", std::nullopt}, std::nullopt, EditRejection::unsafeFrontmatter,
       {}},
      {"a carriage return in the folder", {"T", "b", "Work\r"}, std::nullopt, EditRejection::unsafeFrontmatter, {}},
      {"an unknown folder", {"T", "b", "Nowhere"}, std::nullopt, EditRejection::unknownFolder, {}},
      {"an excluded folder", {"T", "b", "Secret/Sub"}, std::nullopt, EditRejection::excludedFolder, {}},
      {"an excluded default folder", {"T", "b", std::nullopt}, "Secret", EditRejection::excludedFolder, {}},
      {"the store refuses", {"fails", "b", std::nullopt}, std::nullopt, EditRejection::createFailed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.writer.failing_titles = {"fails"};
    rig.request.default_folder = c.default_folder;
    // The single note carries index 7, so the result has to report that number rather than its
    // position 0.
    rig.request.new_notes = {{7, c.note}};
    auto out = rig.run();
    ASSERT_TRUE(out);
    if (c.refused) {
      EXPECT_EQ(out->refused_new_notes, (std::vector<ap::RefusedNewNote>{{7, *c.refused}}));
      EXPECT_TRUE(out->notes_created.empty());
    } else {
      ASSERT_EQ(rig.writer.created.size(), 1u);
      // Checks the folder handed to the store, which shows whether the default was filled in
      // before the call.
      EXPECT_EQ(rig.writer.created[0].folder, c.folder_created);
      EXPECT_EQ(out->created_indices, std::vector<std::uint64_t>{7});
    }
  }
}

// Compares the dumped string, as comparing parsed objects could miss a change in key order. One
// edit and one note are refused so that those lists have content.
TEST(AgentApply, TheOutcomeJsonKeepsItsKeyOrder) {
  Rig rig;
  rig.request.approval = Approval::Bulk;
  rig.request.edits = {replace("a", "alpha", "g"), replace("o", "x", "y")};
  rig.request.new_notes = {{0, {"T", "b", std::nullopt}}, {1, {"T\n", "b", std::nullopt}}};
  auto out = rig.run();
  ASSERT_TRUE(out);
  // The settings lists appear as empty arrays even though this routine handles no settings, and
  // each restore point is written as a pair of note id and snapshot id.
  EXPECT_EQ(ap::to_json_value(*out).dump(),
            R"({"applied":1,"refused":[{"noteId":"o","index":1,"reason":"outOfScope"}],"notesWritten":["a"],)"
            R"("settingsChanged":[],"refusedSettings":[],"notesCreated":["new-1"],)"
            R"("refusedNewNotes":[{"index":1,"reason":"unsafeFrontmatter"}],"restorePoints":[["a","snap-a"]]})");
}

TEST(AgentApply, AnApprovalReadsAsItsNameOrItsSingleKeyObject) {
  using E = ag::RecordReadError;
  struct Case {
    const char* text;
    std::optional<Approval> approval;
    // Looked at only when no approval is expected.
    E error;
  };
  // Names are case sensitive, so "Bulk" is unknown. In object form exactly one key is allowed and
  // its value must be null: two keys are a wrong shape, while a value of 1 is a wrong type.
  const std::vector<Case> cases = {
      {R"("individual")", Approval::Individual, {}}, {R"("bulk")", Approval::Bulk, {}},
      {R"({"bulk":null})", Approval::Bulk, {}},      {R"("Bulk")", {}, E::UnknownVariant},
      {R"("all")", {}, E::UnknownVariant},           {R"({"bulk":null,"individual":null})", {}, E::WrongShape},
      {R"({"bulk":1})", {}, E::WrongType},           {"1", {}, E::WrongType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    protocol::json_tree::JsonParser parser(c.text, 16);
    auto v = parser.parse_value();
    ASSERT_TRUE(v);
    auto read = ap::read_approval(*v);
    if (c.approval) {
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, *c.approval);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

// ---- settings stage ------------------------------------------------------------

struct FakePrefs : ap::PrefWriter {
  std::set<std::string> removed_folders;
  bool fail_ensure = false;
  bool fail_write = false;
  std::vector<std::string> ensured;
  std::vector<ag::ProposedSetting> writes;
  ag::AgentResult<ap::PreviousValues> write_setting(const ag::setting::SettingIntent& intent,
                                                    const std::optional<std::string>& value,
                                                    const std::optional<std::string>& folder) override {
    // A failed write is not recorded, so writes lists only the settings that were accepted.
    if (fail_write) return ag::agent_err(Kind::WriteFailed);
    writes.push_back({std::string(intent.id), value, folder});
    ap::PreviousValues p;
    // Only the previous value is filled in; the previous folder stays empty.
    p.value.emplace("old");
    return p;
  }
  ag::AgentResult<bool> ensure_folder(std::string_view folder) override {
    // Recorded before the failure check, so a test can see that registration was attempted.
    ensured.emplace_back(folder);
    if (fail_ensure) return ag::agent_err(Kind::WriteFailed);
    // False is no error: it says that the person removed the folder, which the stage turns into
    // folderRemoved.
    return !removed_folders.contains(std::string(folder));
  }
};

TEST(AgentApplySettings, EachSettingEndsWrittenOrRefusedWithItsReason) {
  struct Case {
    const char* name;
    ag::ProposedSetting s;
    Approval approval;
    std::function<void(FakePrefs&)> stage;
    std::optional<SettingRejection> refused;
    // The folders the stage must ask for, in order. An empty list demands that it never asks.
    std::vector<std::string> ensured;
  };
  const auto none = [](FakePrefs&) {};
  // For a folder setting the value itself is registered; for "specific" it is the folder beside
  // it, and "root" registers nothing. "specific" without a folder is an invalid value and is
  // refused before any registration.
  const std::vector<Case> cases = {
      {"a folder, registered then written", {"editor.daily-notes-folder", "Journal/Daily", {}}, Approval::Individual,
       none, {}, {"Journal/Daily"}},
      {"bulk", {"editor.date-format", "iso", {}}, Approval::Bulk, none, SettingRejection::needsOwnAct, {}},
      {"not offered", {"editor.font-size", "12", {}}, Approval::Individual, none, SettingRejection::notWritable, {}},
      {"clearing the daily folder", {"editor.daily-notes-folder", {}, {}}, Approval::Individual, none,
       SettingRejection::notClearable, {}},
      {"clearing the daily date format", {"editor.daily-notes-date-format", {}, {}}, Approval::Individual, none,
       SettingRejection::notClearable, {}},
      {"clearing the weekly folder", {"editor.weekly-notes-folder", {}, {}}, Approval::Individual, none, {}, {}},
      {"a choice not offered", {"editor.date-format", "bogus", {}}, Approval::Individual, none,
       SettingRejection::invalidValue, {}},
      {"specific without its folder", {"files.new-note-location", "specific", {}}, Approval::Individual, none,
       SettingRejection::invalidValue, {}},
      {"a removed folder", {"editor.daily-notes-folder", "Old", {}}, Approval::Individual,
       [](FakePrefs& p) { p.removed_folders = {"Old"}; }, SettingRejection::folderRemoved, {"Old"}},
      {"specific with a removed folder", {"files.new-note-location", "specific", "Old"}, Approval::Individual,
       [](FakePrefs& p) { p.removed_folders = {"Old"}; }, SettingRejection::folderRemoved, {"Old"}},
      {"specific with its folder", {"files.new-note-location", "specific", "Inbox"}, Approval::Individual, none, {},
       {"Inbox"}},
      {"root registers no folder", {"files.new-note-location", "root", {}}, Approval::Individual, none, {}, {}},
      {"the folder cannot be registered", {"editor.weekly-notes-folder", "W", {}}, Approval::Individual,
       [](FakePrefs& p) { p.fail_ensure = true; }, SettingRejection::writeFailed, {"W"}},
      {"the write fails", {"editor.time-format", "24h", {}}, Approval::Individual,
       [](FakePrefs& p) { p.fail_write = true; }, SettingRejection::writeFailed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ag::AgentRunState runs;
    runs.start(kRun, {});
    FakePrefs prefs;
    c.stage(prefs);
    auto out = ap::apply_settings_approved(runs, kRun, c.approval, {{5, c.s}}, prefs);
    ASSERT_TRUE(out);
    // Checked for refusals too: a removed folder must have been asked about, while an invalid
    // value must be turned down before that.
    EXPECT_EQ(prefs.ensured, c.ensured);
    if (c.refused) {
      EXPECT_EQ(out->refused, (std::vector<ap::RefusedSetting>{{c.s.intent_id, 5, *c.refused}}));
      EXPECT_TRUE(out->changed.empty());
      // Any refusal other than writeFailed has to come before the writer is called, so nothing may
      // have been recorded.
      if (!c.s.value || *c.refused != SettingRejection::writeFailed) {
        EXPECT_TRUE(prefs.writes.empty());
      }
    } else {
      EXPECT_TRUE(out->refused.empty());
      ASSERT_EQ(out->changed.size(), 1u);
      EXPECT_EQ(out->changed[0].intent_id, c.s.intent_id);
      // The writer's previous value has to reach the outcome, since it is what an undo needs.
      EXPECT_EQ(std::string(out->changed[0].previous->view()), "old");
      // Handed on as proposed.
      EXPECT_EQ(prefs.writes, std::vector<ag::ProposedSetting>{c.s});
    }
  }
}

// Errors of the whole stage depend on the number of items and on the run, and both are checked
// before the first write. Later problems become refusals of single settings.
TEST(AgentApplySettings, TheStageFailsAsAWholeOnlyBeforeAnythingIsWritten) {
  FakePrefs prefs;
  ag::AgentRunState runs;
  runs.start(kRun, {});
  const ag::ProposedSetting s{"editor.date-format", "iso", {}};
  // No settings: the run is not looked at.
  auto empty = ap::apply_settings_approved(runs, "gone", Approval::Individual, {}, prefs);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->changed.empty() && empty->refused.empty());

  // Two settings under an individual approval fail together; the stage does not pick the first
  // one.
  auto two = ap::apply_settings_approved(runs, kRun, Approval::Individual, {{0, s}, {1, s}}, prefs);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().which, Kind::IndividualApprovalNotSingle);
  auto unknown = ap::apply_settings_approved(runs, "gone", Approval::Individual, {{0, s}}, prefs);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().which, Kind::NoSuchRun);
  runs.cancel(kRun);
  // With a bulk approval each setting would be refused as needsOwnAct, yet the result is
  // Cancelled, so the run is checked before the single items.
  auto cancelled = ap::apply_settings_approved(runs, kRun, Approval::Bulk, {{0, s}}, prefs);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().which, Kind::Cancelled);
  EXPECT_TRUE(prefs.writes.empty());

  // What the host then reports for each of them.
  const std::vector<std::pair<std::uint64_t, ag::ProposedSetting>> retained = {{2, s}, {5, s}};
  // When the whole stage fails, each setting still gets a reason. A missing run and a cancelled
  // one both read as runStopped, and a vault that is not unlocked reads as writeFailed.
  const std::vector<std::pair<Kind, SettingRejection>> reasons = {
      {Kind::IndividualApprovalNotSingle, SettingRejection::needsOwnAct},
      {Kind::NoSuchRun, SettingRejection::runStopped},
      {Kind::Cancelled, SettingRejection::runStopped},
      {Kind::SlotNotUnlocked, SettingRejection::writeFailed},
  };
  for (const auto& [error, why] : reasons) {
    EXPECT_EQ(ap::refuse_all_settings(ag::AgentError::of(error), retained),
              (std::vector<ap::RefusedSetting>{{s.intent_id, 2, why}, {s.intent_id, 5, why}}));
  }
}

}  // namespace

}  // namespace agent_apply_test
