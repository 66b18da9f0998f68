// The proposing actions: what gets recorded, what is refused to the model
// and with which parts, which refusals cost the turn its progress, and that
// what dispatch records unexamined is still refused by the body edits when
// the user applies it.
#include <gtest/gtest.h>

#include "agent_loop_fakes.hpp"
#include "log_capture.hpp"
#include "kelo_core/plugins/agent/setting.hpp"
#include "plugins/agent/dispatch.hpp"
#include "kelo_core/plugins/notes/edit.hpp"
#include "kelo_core/plugins/notes/hiding.hpp"

namespace agent_propose_test {

namespace {

using namespace agent_loop_fakes;
using json = nlohmann::ordered_json;
namespace act = ag::action;
namespace edit = ag::edit;

// Reads the value of the first key of the first part, whether that key is "text" or "data". An
// empty answer makes at() throw, which fails the test instead of reading past the end.
std::string head_of(const json& msgs) { return msgs.at(0).at("parts").at(0).begin().value(); }

const std::string T1 = "0190c0de-0000-7000-8000-000000000001";
const std::string T2 = "0190c0de-0000-7000-8000-000000000002";
const std::string T3 = "0190c0de-0000-7000-8000-000000000003";
const std::string T4 = "0190c0de-0000-7000-8000-000000000004";
const std::string T5 = "0190c0de-0000-7000-8000-000000000005";

// The notes with short ids have bodies and serve the edit tests, while the five records serve the
// template lookups. The last two flags of a record say whether the note is live and whether it is
// a template: T3 is live but no template, and T5 is a template that is no longer live.
struct Vault : Rig {
  Vault() {
    // The body repeats "- bread" on purpose, so that an anchor on it is ambiguous, and it opens
    // with frontmatter that an edit can extend.
    note("a", "Plan", "Work", "---\nfolder: Work\n---\n- bread\n- bread\n");
    note("b", "Other", "Work", "plain text");
    note("x", "Diary", "Home", "private");
    records[T1] = record("Daily template", "Templates", true, true);
    // This title and the next differ only in letter case. Titles are matched without regard to
    // case, so "Shared" finds two notes and names neither, although just one of them is a
    // template.
    records[T2] = record("Shared", "Templates", true, true);
    records[T3] = record("shared", "Work", true, false);
    records[T4] = record("Secret template", "Private/Inner", true, true);
    records[T5] = record("Old template", "Templates", false, true);
    // The exclusion names the parent folder, while T4 lies in "Private/Inner", so its refusal also
    // shows that subfolders are covered.
    exclusions.folders = {"Private"};
  }
};

TEST(AgentPropose, ProposeEditOutsideTheScope) {
  struct Case {
    const char* name;
    std::set<std::string> scope;
    const char* want;
  };
  // The hint depends on the size of the scope: with a single note the refusal names its id
  // outright, otherwise it gives the count and points to list_scope. Ids stand in data parts,
  // apart from the fixed wording.
  const std::vector<Case> cases = {
      {"one-note scope", {"a"},
       R"J([{"role":"user","parts":[{"text":"Note "},{"data":"x"},{"text":" is not one of the notes in your scope, so that edit was discarded. "},{"text":"Your scope holds exactly one note, and its id is "},{"data":"a"},{"text":". Copy it exactly and propose the edit again."},{"text":" Only ask for a wider scope if the note you need is genuinely not among them."}]}])J"},
      {"empty scope", {},
       R"J([{"role":"user","parts":[{"text":"Note "},{"data":"x"},{"text":" is not one of the notes in your scope, so that edit was discarded. "},{"text":"Your scope holds 0 notes; their ids are the ones list_scope returned. Copy one of them exactly and propose the edit again."},{"text":" Only ask for a wider scope if the note you need is genuinely not among them."}]}])J"},
  };
  for (const auto& c : cases) {
    Vault v;
    v.start(c.scope);
    auto t = v.turn();
    EXPECT_EQ(v.act(t, act::ProposeEdit{"x", "private", "public"}).dump(), c.want) << c.name;
    EXPECT_TRUE(t.productive) << c.name;
    // The flag is still true from the first refusal, so it has to be cleared by hand; otherwise
    // the repeat could not be seen to leave it alone. A first refusal counts as progress because
    // it tells the model something new, and the same one again does not.
    t.productive = false;
    v.act(t, act::ProposeEdit{"x", "private", "public"});
    EXPECT_FALSE(t.productive) << c.name << ": the same refusal again makes no progress";
    EXPECT_TRUE(v.proposal.edits.empty()) << c.name;
  }
}

// Dispatch records these unexamined; the body edits refuse them when the user applies.
TEST(AgentPropose, RecordedEditsStayRefusedAtApply) {
  Vault v;
  v.start({"a", "b"});
  auto t = v.turn();
  // The bodies are copied so that the checks below run the recorded edit against the text the note
  // had when it was proposed.
  const std::string body_a = v.reader.bodies["a"];
  const std::string body_b = v.reader.bodies["b"];
  struct Case {
    const char* name;
    ag::AgentAction action;
    const char* answer;
    std::function<void(const ag::ProposedEdit&)> at_apply;
  };
  // The model gets the same friendly answer for each edit, however it would fare later. The two
  // move rows check only what was recorded; the other three also run the recorded text through the
  // body edit functions and expect a refusal or a hiding result there.
  const std::vector<Case> cases = {
      {"anchor found twice", act::ProposeEdit{"a", "- bread", "- rye"}, "Edit recorded. Propose another, or finish.",
       [&](const ag::ProposedEdit& e) {
         EXPECT_EQ(edit::place(body_a, e.anchor, e.replacement).error(), ag::EditRejection::anchorAmbiguous);
       }},
      {"hiding edit", act::ProposeEdit{"a", "folder: Work\n", "folder: Work\nconflict: true\n"},
       "Edit recorded. Propose another, or finish.",
       [&](const ag::ProposedEdit& e) {
         // This anchor is found once, so placing succeeds. What stops the edit is the comparison
         // of the two bodies, in which the added conflict line inside the frontmatter hides the
         // note.
         const auto placed = edit::place(body_a, e.anchor, e.replacement);
         ASSERT_TRUE(placed);
         EXPECT_TRUE(kelo_core::plugins::notes::hide::edit_hides_note(body_a, *placed));
       }},
      {"append making frontmatter", act::AppendToNote{"b", "---\narchived: true\n---\n"},
       "Append recorded. Propose another change, or finish.",
       [&](const ag::ProposedEdit& e) {
         EXPECT_EQ(e.kind, ag::EditKind::Append);
         // The text is appended to an empty body, where its opening "---" would stand at the very
         // top and be read as frontmatter.
         EXPECT_EQ(edit::append("", e.replacement).error(), ag::EditRejection::appendWouldWriteFrontmatter);
       }},
      {"move into an excluded folder", act::MoveNote{"b", "Private/Inner"}, "Move recorded. Propose another change, or finish.",
       [&](const ag::ProposedEdit& e) {
         EXPECT_EQ(e.kind, ag::EditKind::Move);
         // A move uses the same record as an edit: the anchor stays empty and the replacement
         // carries the destination folder.
         EXPECT_EQ(e.anchor, "");
         EXPECT_EQ(e.replacement, "Private/Inner");
       }},
      {"move into its own folder", act::MoveNote{"a", "Work"}, "Move recorded. Propose another change, or finish.",
       [&](const ag::ProposedEdit& e) { EXPECT_EQ(e.replacement, "Work"); }},
  };
  // All cases share one vault and one turn, so the recorded edits pile up and the expected count
  // is i + 1. The progress flag is cleared each round because the previous case has set it.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    t.productive = false;
    EXPECT_EQ(head_of(v.act(t, c.action)), c.answer) << c.name;
    EXPECT_TRUE(t.productive) << c.name;
    ASSERT_EQ(v.proposal.edits.size(), i + 1) << c.name;
    c.at_apply(v.proposal.edits.back());
  }
}

TEST(AgentPropose, AppendAndMoveOutsideTheScope) {
  Vault v;
  v.start({"a"});
  auto t = v.turn();
  EXPECT_EQ(v.act(t, act::MoveNote{"x", "Work"}).dump(),
            R"J([{"role":"user","parts":[{"text":"Note "},{"data":"x"},{"text":" is not one of the notes in your scope, so that move was discarded. Copy an id from your scope exactly, or use request_scope if the note you need is genuinely not among them."}]}])J");
  // The key combines the kind of refusal with the note id. It is how a later refusal of the same
  // sort for the same note is recognised as a repeat.
  EXPECT_TRUE(t.call_keys.contains("move_refused:x"));
  std::vector<ag::ProposedEdit> edits;
  std::vector<ag::Message> transcript;
  // A fresh key set, list and transcript keep these direct calls apart from the turn above, so the
  // first refusal here really is the first.
  std::set<std::string> keys;
  using O = ag::dispatch::BodyEditOutcome;
  auto first = ag::dispatch::record_body_edit(v.runs, v.run_id, ag::EditKind::Append, "append", "x", "t", keys, edits, transcript);
  auto again = ag::dispatch::record_body_edit(v.runs, v.run_id, ag::EditKind::Append, "append", "x", "t", keys, edits, transcript);
  // The keys still hold the refusal for "x". A note inside the scope is recorded all the same, so
  // an earlier refusal does not block other ids.
  auto in = ag::dispatch::record_body_edit(v.runs, v.run_id, ag::EditKind::Append, "append", "a", "t", keys, edits, transcript);
  EXPECT_EQ(*first, O::RefusedFirst);
  EXPECT_EQ(*again, O::RefusedAgain);
  EXPECT_EQ(*in, O::Recorded);
  EXPECT_EQ(edits.size(), 1u);
}

TEST(AgentPropose, ProposedNoteTitlesKeepToOneLine) {
  struct Case {
    const char* name;
    std::string title;
    bool recorded;
  };
  // The refusal covers the Unicode line breaks U+0085, U+2028 and U+2029 as well as CR and LF.
  // With a break allowed, "trashed: true" would stand on a line of its own after the title. The
  // literals are split before "b" because a hex escape takes in every hex digit that follows, and
  // "b" is one.
  const std::vector<Case> cases = {
      {"plain", "Shopping list", true},
      {"carriage return", "Shopping\rtrashed: true", false},
      {"line feed", "Shopping\ntrashed: true", false},
      {"CR LF", "a\r\nb", false},
      {"next line", "a\xC2\x85" "b", false},
      {"line separator", "a\xE2\x80\xA8" "b", false},
      {"paragraph separator", "a\xE2\x80\xA9" "b", false},
      {"tab is no line break", "a\tb", true},
  };
  for (const auto& c : cases) {
    Vault v;
    v.start({"a"});
    auto t = v.turn();
    const auto got = v.act(t, act::ProposeNote{c.title, "body", "Work"});
    // Both outcomes count as progress, since a first refusal tells the model what to correct.
    EXPECT_TRUE(t.productive) << c.name;
    EXPECT_EQ(v.proposal.new_notes.size(), c.recorded ? 1u : 0u) << c.name;
    EXPECT_EQ(head_of(got), c.recorded ? "New note recorded. Propose another, or finish."
                                       : "propose_note refused: the title holds a line break, and a note title is one "
                                         "line. Send the title on a single line, or finish.")
        << c.name;
  }
}

// The answer for an id that belongs to no setting. clear_setting gives the same text for such an
// id.
const char* kNotWritable =
    "set_setting refused: that is not a setting you can change. Use one of the settings you were given, or finish.";
// Unlike the answer above, this one is for a setting that exists but was not put on offer for the
// session.
const char* kNotOffered =
    "set_setting refused: that setting is not one you were offered in this session. Use one of the settings you were "
    "given, or finish.";
// A missing value and a blank one get different answers, because neither may be read as a request
// to remove the setting.
const char* kNoValue =
    "set_setting refused: no value was given. To change a setting, send the value you want; to remove it, use "
    "clear_setting.";
const char* kEmpty =
    "set_setting refused: the value is empty. Give the value you want, or use clear_setting to remove the setting.";
const char* kTooLong = "set_setting refused: the value is too long. Give a shorter one.";
const char* kControl = "set_setting refused: the value contains a control character. Give a plain value.";
const char* kNotAllowed =
    "set_setting refused: that is not one of the values this setting accepts. Use one of the values listed for it.";
const char* kUnexpectedFolder = "set_setting refused: that setting does not take a folder. Send the value on its own.";
const char* kFolderRequired =
    "set_setting refused: that value needs a folder alongside it. Send the folder as well, or choose a value that "
    "does not need one.";
const char* kRecorded = "Setting change recorded. It is shown to the user for approval. Propose another, or finish.";

// The same words cover an ambiguous title, a template in an excluded folder and one that is no
// longer live, so the answer does not reveal which case it was. Unlike the other refusals, it
// names the setting.
std::string template_refusal(std::string_view id) {
  return "set_setting refused for `" + std::string(id) +
         "`: that value does not name one live template. It takes a template note: send the template's exact title, "
         "or its note id if you have one.";
}

TEST(AgentPropose, SetSettingPerIntent) {
  struct Case {
    std::string id;
    std::optional<std::string> value;
    std::optional<std::string> folder;
    std::string answer;                     // empty: recorded
    // Set where the stored value differs from the one sent: folders are stored trimmed, and a
    // template title is replaced by the note's id.
    std::optional<std::string> stored = {};  // the recorded value, when not the value as sent
  };
  // The longest accepted values: 1024 characters for a folder and 256 for a date format. The rows
  // with one character more expect the refusal.
  const std::string f1024(1024, 'f');
  const std::string p256(256, 'p');
  // Folder and template values are trimmed before they are checked, so a trailing line feed passes
  // while a tab inside is refused. Listed choices are compared exactly: "ISO" and " 24h" fail.
  // Control characters include 7F and U+0080 to U+009F, but U+00A0 just above them is allowed.
  // "Root" with a folder gets the answer about the value, so the value is judged before the
  // folder. The string with a NUL passes its length, since a plain literal would end at the NUL.
  std::vector<Case> cases = {
      {"editor.daily-notes-folder", "  Journal/2026 \n", {}, "", "Journal/2026"},
      {"editor.daily-notes-folder", f1024, {}, ""},
      {"editor.daily-notes-folder", f1024 + "f", {}, kTooLong},
      {"editor.daily-notes-folder", "   ", {}, kEmpty},
      {"editor.daily-notes-folder", "Journal", "Elsewhere", kUnexpectedFolder},
      {"editor.weekly-notes-folder", "Weeks", {}, ""},
      {"editor.weekly-notes-folder", "We\teks", {}, kControl},
      {"editor.monthly-notes-folder", "Months", {}, ""},
      {"editor.monthly-notes-folder", "Mon\x7Fths", {}, kControl},
      {"editor.daily-notes-template", T1, {}, ""},
      {"editor.daily-notes-template", "  DAILY TEMPLATE ", {}, "", T1},
      {"editor.daily-notes-template", "Shared", {}, template_refusal("editor.daily-notes-template")},
      {"editor.weekly-notes-template", "Daily template", {}, "", T1},
      {"editor.weekly-notes-template", "Secret template", {}, template_refusal("editor.weekly-notes-template")},
      {"editor.monthly-notes-template", " " + T1 + "\n", {}, "", T1},
      {"editor.monthly-notes-template", T4, {}, template_refusal("editor.monthly-notes-template")},
      {"editor.monthly-notes-template", T5, {}, template_refusal("editor.monthly-notes-template")},
      {"editor.daily-notes-date-format", "YYYY-MM-DD", {}, ""},
      {"editor.daily-notes-date-format", p256, {}, ""},
      {"editor.daily-notes-date-format", p256 + "p", {}, kTooLong},
      {"editor.weekly-notes-date-format", "GGGG-[W]WW", {}, ""},
      {"editor.weekly-notes-date-format", std::string("YY\0YY", 5), {}, kControl},
      {"editor.monthly-notes-date-format", "YYYY-MM", {}, ""},
      {"editor.monthly-notes-date-format", "YYYY\x1FMM", {}, kControl},
      {"editor.monthly-notes-date-format", "YYYY\xC2\x80MM", {}, kControl},
      {"editor.monthly-notes-date-format", "YYYY\xC2\x9FMM", {}, kControl},
      {"editor.monthly-notes-date-format", "YYYY\xC2\xA0MM", {}, ""},
      {"files.new-note-location", "root", {}, ""},
      {"files.new-note-location", "specific", "Inbox", ""},
      {"files.new-note-location", "specific", {}, kFolderRequired},
      {"files.new-note-location", "root", "Inbox", kUnexpectedFolder},
      {"files.new-note-location", "Root", "Inbox", kNotAllowed},
      {"editor.date-format", "iso", {}, ""},
      {"editor.date-format", "ISO", {}, kNotAllowed},
      {"editor.time-format", "24h", {}, ""},
      {"editor.time-format", " 24h", {}, kNotAllowed},
      {"editor.time-format", std::nullopt, {}, kNoValue},
      {"editor.no-such-setting", "x", {}, kNotWritable},
  };
  // Every known setting is offered in each case, so a refusal comes from the value or from an
  // unknown id, not from the offer. The count of 12 fails when a setting is added, as a reminder
  // that it needs rows here too.
  std::vector<std::string> all;
  for (const auto& i : ag::setting::intents()) all.emplace_back(i.id);
  ASSERT_EQ(all.size(), 12u);
  // Collects the ids that had at least one accepted value. Rows with refusals do not add to it, so
  // a setting tested only with bad values would leave the final count short.
  std::set<std::string> covered;
  for (const auto& c : cases) {
    Vault v;
    v.offered = all;
    v.start({"a"});
    auto t = v.turn();
    const std::string label = c.id + " = " + c.value.value_or("(none)");
    const auto got = v.act(t, act::SetSetting{c.id, c.value, c.folder});
    EXPECT_TRUE(t.productive) << label;
    // The answer is a single part, so the value that was sent is not echoed back as data.
    ASSERT_EQ(got.at(0).at("parts").size(), 1u) << label;
    if (c.answer.empty()) {
      covered.insert(c.id);
      EXPECT_EQ(head_of(got), kRecorded) << label;
      ASSERT_EQ(v.proposal.settings.size(), 1u) << label;
      const auto& s = v.proposal.settings[0];
      EXPECT_EQ(s.intent_id, c.id);
      // Where stored is not set, the value must be kept exactly as it was sent, so each accepted
      // row also checks that nothing else was altered.
      EXPECT_EQ(s.value, c.stored ? *c.stored : *c.value) << label;
      EXPECT_EQ(s.folder, c.folder) << label;
    } else {
      EXPECT_EQ(head_of(got), c.answer) << label;
      EXPECT_TRUE(v.proposal.settings.empty()) << label;
    }
  }
  EXPECT_EQ(covered.size(), 12u) << "every intent accepts a valid value";
}

TEST(AgentPropose, SetSettingNotOfferedAndTheRefusalLog) {
  const log_capture::LogCapture logs;
  Vault v;
  v.offered = {"editor.time-format"};
  v.start({"a"});
  auto t2 = v.turn();
  EXPECT_EQ(head_of(v.act(t2, act::SetSetting{"editor.date-format", "iso", {}})), kNotOffered);
  // "nothing" names no template either, but the answer and the log speak of the offer, so the
  // offer is checked before the value is looked up.
  EXPECT_EQ(head_of(v.act(t2, act::SetSetting{"editor.daily-notes-template", "nothing", {}})), kNotOffered);
  EXPECT_EQ(logs.count("arm=\"not_offered\""), 2u) << logs.all();
  // The offer is changed before the next turn is created, so that turn gets past the offer check
  // and reaches the template lookup.
  v.offered = {"editor.daily-notes-template"};
  auto t3 = v.turn();
  v.act(t3, act::SetSetting{"editor.daily-notes-template", " Nothing like it ", {}});
  EXPECT_EQ(logs.count("arm=\"template_ref_unresolved\""), 1u);
  // The logged length is that of the trimmed value: "Nothing like it" has 7 + 1 + 4 + 1 + 2 = 15
  // characters, while the value as sent has 17.
  EXPECT_EQ(logs.count("value_chars=15"), 1u) << logs.all();
  EXPECT_EQ(logs.all().find("Nothing like it"), std::string::npos) << "the value itself is never logged";
}

TEST(AgentPropose, ClearSetting) {
  struct Case {
    std::string id;
    bool offered;
    std::string answer;
    bool recorded;
  };
  // Whether a setting can be removed depends on the setting: the daily folder and date format
  // cannot be, the weekly folder can. The daily folder without an offer gets the answer about the
  // offer, so that check comes before the one on removal. An unknown id stays refused even when it
  // is in the offer.
  const std::vector<Case> cases = {
      {"editor.daily-notes-folder", true,
       "clear_setting refused: that setting always has a value, so it can be changed but not removed. Use set_setting "
       "with a new value, or finish.",
       false},
      {"editor.daily-notes-date-format", true,
       "clear_setting refused: that setting always has a value, so it can be changed but not removed. Use set_setting "
       "with a new value, or finish.",
       false},
      {"editor.weekly-notes-folder", true,
       "Setting removal recorded. It is shown to the user for approval. Propose another, or finish.", true},
      {"editor.daily-notes-folder", false,
       "clear_setting refused: that setting is not one you were offered in this session. Use one of the settings you "
       "were given, or finish.",
       false},
      {"no.such", true, kNotWritable, false},
  };
  for (const auto& c : cases) {
    Vault v;
    if (c.offered) v.offered = {c.id};
    v.start({"a"});
    auto t = v.turn();
    EXPECT_EQ(head_of(v.act(t, act::ClearSetting{c.id})), c.answer) << c.id;
    EXPECT_TRUE(t.productive);
    ASSERT_EQ(v.proposal.settings.size(), c.recorded ? 1u : 0u) << c.id;
    if (c.recorded) {
      // A removal is recorded as a setting with neither value nor folder, which is what tells it
      // apart from a change.
      EXPECT_EQ(v.proposal.settings[0], (ag::ProposedSetting{c.id, std::nullopt, std::nullopt}));
    }
  }
}

TEST(AgentPropose, RememberOncePerStep) {
  Vault v;
  v.start({"a", "b"});
  v.inputs.memory = &v.memory;
  // Both "a" and "b" lie in "Work" and fold into one source folder, while "zz" has no record.
  // Together they produce the two entries expected below.
  v.read_set = {"b", "a", "zz"};
  auto t = v.turn();
  EXPECT_EQ(head_of(v.act(t, act::Remember{std::nullopt, "likes rye"})),
            "remember saved memory entry [m1]. It will be visible in the user's memory list.");
  EXPECT_EQ(t.memories_written, 1u);
  // The allowance for the step is used up, so this call is answered before it gets to the store.
  EXPECT_EQ(head_of(v.act(t, act::Remember{std::nullopt, "likes tea"})),
            "remember refused: you already wrote one memory entry this run. Finish instead.");
  ASSERT_EQ(v.memory.remembered.size(), 1u) << "the second never reached the store";
  const auto& sent = v.memory.remembered[0];
  EXPECT_EQ(sent.run_id, "0190aaaabbbb7ccc8dddeeeeffff0000");
  EXPECT_EQ(sent.source_folders, (std::vector<std::string>{"Work", ""})) << "distinct, in id order; no record gives \"\"";
  EXPECT_EQ(sent.text.view(), "likes rye");

  // A new step may write again; the outcomes of the store.
  struct Case {
    std::optional<ag::AgentErrorKind> error;
    bool hold;
    std::string answer;  // empty: the step ends with the error
  };
  // A held entry still counts as written, only with a different answer. The three memory errors
  // are turned into advice for the model and the step goes on, while a locked slot is not
  // something the model can respond to and ends the step with the error.
  const std::vector<Case> cases = {
      {std::nullopt, true,
       "remember saved memory entry [m1] but it was held for user review (it tripped the injection scan). It will be "
       "visible in the user's memory list but will not be used until approved. Finish."},
      {ag::AgentErrorKind::MemoryScanRejected, false,
       "remember was refused by the memory gate (the text failed the scan or the cap). Do not retry the same text; "
       "finish."},
      {ag::AgentErrorKind::MemoryAuthorshipRefused, false,
       "remember was refused: that entry was written by the user and the agent cannot overwrite it. Write a new entry "
       "instead, or finish."},
      {ag::AgentErrorKind::MemoryExcludedSource, false,
       "remember was refused: the memory was learned from a note in a folder that is now excluded. Do not retry the "
       "same text; finish."},
      {ag::AgentErrorKind::SlotNotUnlocked, false, ""},
  };
  for (const auto& c : cases) {
    Vault w;
    w.start({"a"});
    w.memory.remember_error = c.error;
    w.memory.hold = c.hold;
    w.inputs.memory = &w.memory;
    auto tt = w.turn();
    // Starts out as a success with no loop end, so a failed step is visible only if the call
    // overwrites it.
    ag::AgentResult<std::optional<ag::LoopEnd>> r = std::nullopt;
    const auto got = w.act(tt, act::Remember{"e1", "text"}, &r);
    if (c.answer.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().which, *c.error);
    } else {
      EXPECT_EQ(head_of(got), c.answer);
      // Only a write that the store accepted uses up the allowance; a refused one leaves the count
      // at zero.
      EXPECT_EQ(tt.memories_written, c.error ? 0u : 1u);
    }
    // The entry id has to reach the store unchanged, also where the store then refuses, since
    // overwriting is decided there.
    EXPECT_EQ(w.memory.remembered.at(0).entry_id, std::optional<std::string>("e1"));
  }
  // This vault is left without a memory store in its inputs, which the action reports to the model
  // as an answer instead of failing the step.
  Vault none;
  none.start({"a"});
  auto tn = none.turn();
  EXPECT_EQ(head_of(none.act(tn, act::Remember{std::nullopt, "x"})),
            "remember is unavailable: the memory surface is not enabled. Finish instead.");
}

TEST(AgentPropose, RequestScopeForms) {
  const std::string needs_one =
      "request_scope needs exactly one of `folder`, `template` or `all_templates`. Send one of them, with a reason, "
      "and nothing else.";
  struct Case {
    const char* name;
    act::RequestScope request;
    std::vector<std::string> answers;
    // The two outcomes exclude each other: a valid request ends the loop without a message to the
    // model, and an invalid one sends messages and lets the loop go on.
    const char* end;  // null: the step goes on
  };
  // The fields are folder, template, all_templates and reason. A template id is looked up first,
  // and the ending carries the title found with it. An id that cannot be granted gives two
  // messages, the specific cause and then the general rule, as if no form had been sent; a wrong
  // number of forms gives the rule alone.
  const std::vector<Case> cases = {
      {"folder", {"Work/Old", std::nullopt, false, "old plans"}, {}, R"J({"kind":"awaitingScope","request":{"kind":"folder","folder":"Work/Old"},"reason":"old plans"})J"},
      {"all templates", {std::nullopt, std::nullopt, true, ""}, {}, R"J({"kind":"awaitingScope","request":{"kind":"allTemplates"},"reason":""})J"},
      {"a template", {std::nullopt, T1, false, "why"}, {}, R"J({"kind":"awaitingScope","request":{"kind":"template","id":"0190c0de-0000-7000-8000-000000000001","title":"Daily template"},"reason":"why"})J"},
      {"folder and template", {"Work", T1, false, "r"}, {needs_one}, nullptr},
      {"all templates and a folder", {"Work", std::nullopt, true, "r"}, {needs_one}, nullptr},
      {"nothing", {std::nullopt, std::nullopt, false, "r"}, {needs_one}, nullptr},
      {"template in the trash", {std::nullopt, T5, false, "r"},
       {"request_scope: that note is not in the vault any more (it is in the trash, the archive, or is a conflict "
        "copy), so it cannot be granted.",
        needs_one},
       nullptr},
      {"not a template", {std::nullopt, T3, false, "r"},
       {"request_scope: that note is not a template. Send the id of a template, or `all_templates`: true.", needs_one},
       nullptr},
      {"no such note", {std::nullopt, "ghost", false, "r"},
       {"request_scope: no note in the vault carries that id. Copy the id from search_vault or list_scope, or send "
        "`all_templates`: true to ask for every template.",
        needs_one},
       nullptr},
  };
  for (const auto& c : cases) {
    Vault v;
    v.start({"a"});
    auto t = v.turn();
    ag::AgentResult<std::optional<ag::LoopEnd>> r = std::nullopt;
    const auto got = v.act(t, c.request, &r);
    ASSERT_TRUE(r) << c.name;
    // Asking for scope does not count as progress in any of its forms, including the valid ones
    // that end the loop.
    EXPECT_FALSE(t.productive) << c.name;
    ASSERT_EQ(got.size(), c.answers.size()) << c.name;
    // head_of reads the first message of a list, so each message is wrapped in an array of its own
    // to check them one by one.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(head_of(json::array({got[i]})), c.answers[i]) << c.name;
    if (c.end) {
      ASSERT_TRUE(*r) << c.name;
      // The first star reaches the optional inside the result and the second the loop end itself,
      // so both are asserted beforehand.
      EXPECT_EQ(ag::to_json_value(**r).dump(), c.end) << c.name;
    } else {
      EXPECT_FALSE(*r) << c.name;
    }
  }
}

}  // namespace

}  // namespace agent_propose_test
