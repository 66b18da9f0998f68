// The apply's writers on a real vault: each agent-settable setting written
// and cleared through the settings stage over stored, absent and unreadable
// preferences, the template-id check that undo skips, folders the person
// removed, a vault switch after the apply pinned its vault, and restore
// points that are byte copies of the note files taken before the write.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "kelo_core/notes.hpp"
#include "kelo_core/plugins/agent/apply_adapters.hpp"
#include "kelo_core/plugins/agent/host_adapters.hpp"
#include "kelo_core/live.hpp"
#include "plugins/notes/note_commands.hpp"
#include "plugins/prefs/note_settings.hpp"
#include "plugins/prefs/store.hpp"
#include "prefs_setter_fixture.hpp"
#include "prefs_vault_fixture.hpp"

namespace agent_apply_host_test {

namespace {

namespace fs = std::filesystem;
namespace ag = kelo_core::plugins::agent;
namespace ap = kelo_core::plugins::agent::apply;
namespace hc = kelo_core::plugins::agent::host_commands;
namespace ha = kelo_core::plugins::agent::host_adapters;
namespace pc = kelo_core::plugins::prefs::commands;
using protocol::prefs::PrefsView;
using ap::Approval;
using ap::SettingRejection;
using Opt = std::optional<std::string>;

const std::string kRun = "run-1";
// Both template values have the shape of a note id, because a checked write refuses any other
// text. They differ, so a test can tell the stored template from the newly set one.
const std::string kNewTemplate = "0190f3a0-0000-7000-8000-0000000000aa";
const std::string kOldTemplate = "0190f3a0-0000-7000-8000-0000000000bb";

// An absent key gives an empty optional, which stays distinct from a key stored with an empty
// string. The lookup uses find, as indexing would need a mutable map and would add the key.
Opt entry(const PrefsView& r, const std::string& key) {
  const auto it = r.periodic_notes.find(key);
  return it == r.periodic_notes.end() ? Opt{} : Opt{it->second};
}

// One setting: what is set, what was stored before, and where it lands.
struct SettingRow {
  std::string id;
  std::string value;
  Opt folder;  // new-note location only
  std::string old_value;
  Opt old_folder;
  // Puts a value straight into a record without going through the settings stage. It prepares the
  // old value, and later levels the field on two records before they are compared.
  std::function<void(PrefsView&, const std::string&, const Opt&)> store;
  // Reads back the pair of value and folder. The folder half is empty for every row but the
  // new-note location.
  std::function<std::pair<Opt, Opt>(const PrefsView&)> field;
  // When false, a clear is expected to end as notClearable, with the preferences file untouched.
  bool clearable = true;
  // When true, a successful set must also add a folder to deliberate_folders: the row's folder if
  // it has one, otherwise the value itself.
  bool registers_folder = false;
};

// Builds twelve rows, one per setting, each carrying its own way to store and read its field, so
// one test body can run over all of them.
std::vector<SettingRow> rows() {
  // For settings kept as entries of the periodic_notes map. The key is captured by value because
  // the two lambdas outlive this call inside the row.
  auto periodic = [](std::string key) {
    return std::pair{[key](PrefsView& r, const std::string& v, const Opt&) { r.periodic_notes[key] = v; },
                     [key](const PrefsView& r) { return std::pair{entry(r, key), Opt{}}; }};
  };
  // For settings that are optional string members of the record. The pointer to member lets the
  // same pair of lambdas serve each of them.
  auto field = [](std::optional<std::string> PrefsView::* m) {
    return std::pair{[m](PrefsView& r, const std::string& v, const Opt&) { r.*m = v; },
                     [m](const PrefsView& r) { return std::pair{r.*m, Opt{}}; }};
  };
  std::vector<SettingRow> out;
  // The accessor pair is taken as auto because each helper returns its own lambda types; they
  // become std::function only when the row is built. Both folder slots stay empty here.
  auto add = [&](std::string id, std::string value, std::string old, auto access, bool clearable = true,
                 bool folder = false) {
    out.push_back({std::move(id), std::move(value), {}, std::move(old), {}, access.first, access.second, clearable,
                   folder});
  };
  // The daily folder and the daily date format are the two rows that cannot be cleared, while
  // their weekly and monthly counterparts can.
  add("editor.daily-notes-folder", "Journal/Daily", "Old/Daily", field(&PrefsView::daily_folder), false, true);
  add("editor.weekly-notes-folder", "Weekly", "OldWeekly", periodic("weekly.folder"), true, true);
  add("editor.monthly-notes-folder", "Monthly", "OldMonthly", periodic("monthly.folder"), true, true);
  add("editor.daily-notes-template", kNewTemplate, kOldTemplate, field(&PrefsView::daily_template));
  add("editor.weekly-notes-template", kNewTemplate, kOldTemplate, periodic("weekly.template"));
  add("editor.monthly-notes-template", kNewTemplate, kOldTemplate, periodic("monthly.template"));
  add("editor.daily-notes-date-format", "YYYY-MM-DD", "DD.MM.YYYY", field(&PrefsView::daily_date_format), false);
  add("editor.weekly-notes-date-format", "gggg-[W]ww", "ww", periodic("weekly.format"));
  add("editor.monthly-notes-date-format", "YYYY-MM", "MM", periodic("monthly.format"));
  add("editor.date-format", "iso", "dmy", field(&PrefsView::date_format));
  add("editor.time-format", "24h", "12h", field(&PrefsView::time_format));
  // This row is built by hand because it spans two fields: the mode "specific" and the folder that
  // goes with it. Setting it must register "Inbox", not "specific".
  out.push_back({"files.new-note-location", "specific", "Inbox", "specific", "OldBox",
                 [](PrefsView& r, const std::string& v, const Opt& f) {
                   r.new_note_location = v;
                   r.new_note_location_folder = f;
                 },
                 [](const PrefsView& r) { return std::pair{r.new_note_location, r.new_note_location_folder}; }, true,
                 true});
  return out;
}

// The comparison is exact, including case, so "journal" does not count as "Journal" here.
bool holds(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Starts with vault 1 unlocked and a run whose note scope is empty. Settings are staged against
// the run id alone, so no note has to be in scope.
class AgentApplyPrefs : public prefs_setter_fixture::SetterVault {
 protected:
  AgentApplyPrefs() {
    unlock(1);
    runs.start(kRun, {});
  }
  // Pins the vault that is active at the moment of the call and sends one setting through the
  // stage. A test that needs an earlier pin must build its own writer instead.
  ag::AgentResult<ap::SettingsOutcome> stage(const ag::ProposedSetting& s, Approval approval = Approval::Individual) {
    const auto e = env();
    auto root = hc::pinned_vault_dir(e);
    EXPECT_TRUE(root);
    hc::PrefWriteAdapter writer(e, *root);
    // The setting is given index 3 although it is the only one, so a refusal has to carry the
    // caller's index and cannot pass by reporting position 0.
    return ap::apply_settings_approved(runs, kRun, approval, {{3, s}}, writer);
  }
  // Writes through the preferences store directly, so old values land without the agent's checks.
  // A failing ASSERT returns from this helper only; the calling test runs on with the failure
  // recorded.
  void store(const std::function<void(PrefsView&)>& change, int n = 1) {
    ASSERT_TRUE(pc::update_prefs_with_dir(root(n), io, host, state, hooks, change));
  }
  ag::AgentRunState runs;
};

// State of the preferences file before the stage runs. The trace prints it as a number: 0 stored,
// 1 absent, 2 unreadable.
enum class Origin { Stored, Absent, Degraded };

// Runs twelve rows through set or clear, two approvals and three file states, 144 rounds in all.
// Each round first works out which refusal to expect, then checks either an unchanged file or the
// complete effect of the write.
TEST_F(AgentApplyPrefs, EverySettingSetAndClearedOverStoredAbsentAndUnreadablePreferences) {
  for (const auto& row : rows()) {
    for (const bool set : {true, false}) {
      for (const auto approval : {Approval::Individual, Approval::Bulk}) {
        for (const auto origin : {Origin::Stored, Origin::Absent, Origin::Degraded}) {
          SCOPED_TRACE(row.id + (set ? " set" : " clear") + " " + std::string(ap::to_string(approval)) + " " +
                       std::to_string(static_cast<int>(origin)));
          // All rounds share one vault, so the file left by the previous round has to go first.
          // For Origin::Absent this removal is the whole setup.
          fs::remove(root() / "vault.prefs");
          if (origin == Origin::Stored) {
            store([&](PrefsView& r) { row.store(r, row.old_value, row.old_folder); });
          } else if (origin == Origin::Degraded) {
            // The file exists but cannot be opened as a record. A write must fail here instead of
            // replacing the contents with a fresh record.
            testkit::put_file(root() / "vault.prefs", "not a sealed record");
          }
          const auto before = prefs_file();
          // An unreadable file cannot be read for comparison, so a default record stands in. It is
          // never compared, since each round over an unreadable file ends in a refusal.
          PrefsView prior = origin == Origin::Degraded ? PrefsView{} : read();
          // A clear is a proposal with no value and no folder; an empty string would be a value.
          const ag::ProposedSetting s{row.id, set ? Opt{row.value} : Opt{}, set ? row.folder : Opt{}};
          auto out = stage(s, approval);
          ASSERT_TRUE(out);

          // The order of the branches is the order in which reasons win. A bulk clear of the daily
          // folder over an unreadable file meets all three conditions and must report needsOwnAct.
          std::optional<SettingRejection> refused;
          if (approval == Approval::Bulk) {
            refused = SettingRejection::needsOwnAct;
          } else if (!set && !row.clearable) {
            refused = SettingRejection::notClearable;
          } else if (origin == Origin::Degraded) {
            refused = SettingRejection::writeFailed;
          }
          if (refused) {
            EXPECT_EQ(out->refused, (std::vector<ap::RefusedSetting>{{row.id, 3, *refused}}));
            EXPECT_TRUE(out->changed.empty());
            EXPECT_EQ(prefs_file(), before);  // not a byte changed
            continue;
          }
          ASSERT_TRUE(out->refused.empty());
          ASSERT_EQ(out->changed.size(), 1u);
          const auto& changed = out->changed[0];
          EXPECT_EQ(changed.intent_id, row.id);
          // Unwraps the secret string into a plain optional, so that a missing previous value and
          // an empty one remain different in the comparison.
          const auto text = [](const std::optional<kelo::SecretString>& s) {
            return s ? Opt{std::string(s->view())} : Opt{};
          };
          // The previous value is what an undo would write back. Over an absent file there is
          // none, so it must be empty rather than an empty string.
          EXPECT_EQ(text(changed.previous), origin == Origin::Stored ? Opt{row.old_value} : Opt{});
          // Only the location row has an old folder, so this is "OldBox" for that row over a
          // stored file and empty in the other written rounds.
          EXPECT_EQ(text(changed.previous_folder), origin == Origin::Stored ? row.old_folder : Opt{});
          PrefsView now = read();
          const auto [value, folder] = row.field(now);
          EXPECT_EQ(value, set ? Opt{row.value} : Opt{});
          EXPECT_EQ(folder, set ? row.folder : Opt{});
          if (set && row.registers_folder) {
            // For the location the registered folder is "Inbox" from the folder slot; for the
            // daily folder it is the value "Journal/Daily".
            EXPECT_TRUE(holds(now.deliberate_folders, row.folder ? *row.folder : row.value));
          } else {
            // Covers clears as well as settings without a folder: neither may add to the
            // registered folders or take from them.
            EXPECT_EQ(now.deliberate_folders, prior.deliberate_folders);
          }
          // Nothing else of the record moved: with the target's field made
          // alike on both sides, and the clocks the write stamps, the records
          // are equal.
          PrefsView& was = prior;
          PrefsView& is = now;
          // Gives the target field the same content in both records. After a clear of
          // "weekly.folder" the key is gone from one side, and storing an empty string puts it
          // into both maps, so the maps can be equal.
          row.store(was, "", {});
          row.store(is, "", {});
          // The folder list was already checked above and the clocks differ with each write, so
          // both are copied over. Any difference left after this is a field the write should not
          // have touched.
          was.deliberate_folders = is.deliberate_folders;
          was.field_clocks = is.field_clocks;
          EXPECT_TRUE(was == is);
        }
      }
    }
  }
}

// Covers one template kept as a record member and one kept as a map entry. The last argument of
// write_target selects the mode: false applies with the id check, true writes back as an undo.
TEST_F(AgentApplyPrefs, ATemplateIdThatIsNoNoteIdFailsOnApplyAndIsWrittenBackOnUndo) {
  for (const char* id : {"editor.daily-notes-template", "editor.weekly-notes-template"}) {
    SCOPED_TRACE(id);
    const auto* intent = ag::setting::intent(id);
    ASSERT_NE(intent, nullptr);
    const auto before = prefs_file();
    // The stage itself succeeds; the bad id shows up as a refusal of that one item.
    auto out = stage({id, "Daily template", {}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->refused, (std::vector<ap::RefusedSetting>{{id, 3, SettingRejection::writeFailed}}));
    EXPECT_EQ(prefs_file(), before);
    // Calling write_target directly shows that the id check sits in the write itself and not only
    // in the stage above it.
    auto applied = hc::write_target(std::string("Daily template"), {}, root(), env(), *intent, false);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().which, ag::AgentErrorKind::WriteFailed);
    // The same text passes in undo mode, so a previous value that is no note id can still be
    // restored.
    ASSERT_TRUE(hc::write_target(std::string("Daily template"), {}, root(), env(), *intent, true));
    EXPECT_EQ(hc::read_target(read(), *intent), Opt{"Daily template"});
  }
}

// The folder is added and then removed through the person's own path, so the record knows of a
// removal. A folder that was merely never registered would be accepted and registered.
TEST_F(AgentApplyPrefs, AFolderThePersonRemovedIsRefusedAndNotAddedBack) {
  namespace sm = kelo_core::plugins::prefs::set_mutation;
  namespace ns = kelo_core::plugins::prefs::note_settings;
  sm::SetMutation add;
  add.add = {"Journal"};
  ASSERT_TRUE(ns::set_deliberate_folders_with_dir(root(), env(), add));
  sm::SetMutation remove;
  remove.remove = {"Journal"};
  ASSERT_TRUE(ns::set_deliberate_folders_with_dir(root(), env(), remove));
  // The second proposal says "journal" while "Journal" was removed, and it is refused too, so the
  // match with removed folders ignores case.
  for (const ag::ProposedSetting& s : {ag::ProposedSetting{"editor.daily-notes-folder", "Journal", {}},
                                       ag::ProposedSetting{"files.new-note-location", "specific", "journal"}}) {
    SCOPED_TRACE(s.intent_id);
    auto out = stage(s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->refused, (std::vector<ap::RefusedSetting>{{s.intent_id, 3, SettingRejection::folderRemoved}}));
    const PrefsView now = read();
    EXPECT_FALSE(holds(now.deliberate_folders, "Journal"));
    // The refusal comes before the setting is written, so neither field may hold a value
    // afterwards.
    EXPECT_EQ(now.daily_folder, Opt{});
    EXPECT_EQ(now.new_note_location, Opt{});
  }
}

// A true result means the folder can be used, whether it was registered just now or before. That
// is why the second round also returns true while the list still holds one entry.
TEST_F(AgentApplyPrefs, EnsuringAFolderRegistersItOnceAndFailsWhileLocked) {
  const auto e = env();
  hc::PrefWriteAdapter writer(e, root());
  for (int round = 0; round < 2; ++round) {
    auto usable = writer.ensure_folder("Projects/Q3");
    ASSERT_TRUE(usable);
    EXPECT_TRUE(*usable);
  }
  const auto registered = read().deliberate_folders;
  EXPECT_EQ(std::count(registered.begin(), registered.end(), "Projects/Q3"), 1);
  // From here on the vault is locked. The writer was built while it was unlocked, so this checks
  // that the state is looked at on each call and not only at construction.
  state.take_for_lock();
  const auto before = prefs_file();
  auto locked = writer.ensure_folder("Other");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().which, ag::AgentErrorKind::WriteFailed);
  auto write = writer.write_setting(*ag::setting::intent("editor.date-format"), std::string("iso"), {});
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().which, ag::AgentErrorKind::WriteFailed);
  EXPECT_EQ(prefs_file(), before);
}

// A writer belongs to the vault that was pinned when the apply began. If another vault becomes
// active, the write must fail rather than follow the switch or reach back into the first vault.
TEST_F(AgentApplyPrefs, AVaultSwitchAfterTheApplyPinnedItsVaultWritesIntoNeither) {
  make_vault(2);
  // The two vaults get different date formats, "dmy" and later "mdy", and neither equals the
  // proposed "iso", so a write into either one would change its file.
  store([](PrefsView& r) { r.date_format = "dmy"; });
  const auto e = env();
  auto pinned = hc::pinned_vault_dir(e);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(*pinned, root(1));
  hc::PrefWriteAdapter writer(e, *pinned);
  // The person switches to the second vault between the read and the write.
  unlock(2);
  store([](PrefsView& r) { r.date_format = "mdy"; }, 2);
  // Both files are captured after the switch and after the setup writes, so the comparisons below
  // measure the apply alone.
  const auto first = prefs_file(1);
  const auto second = prefs_file(2);
  // Uses the writer pinned earlier. The stage helper would pin again, pick up the second vault and
  // write there without any conflict.
  auto out = ap::apply_settings_approved(runs, kRun, Approval::Individual, {{0, {"editor.date-format", "iso", {}}}},
                                         writer);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->refused, (std::vector<ap::RefusedSetting>{{"editor.date-format", 0, SettingRejection::writeFailed}}));
  EXPECT_EQ(prefs_file(1), first);
  EXPECT_EQ(prefs_file(2), second);
}

// The reads work on a record held in memory, with the weekly entry, the daily folder and the
// location all filled, so a target that looked at a neighbouring field would return the wrong
// text.
TEST_F(AgentApplyPrefs, TheTargetsReadTheirOwnFieldOnly) {
  PrefsView r;
  r.periodic_notes["weekly.folder"] = "W";
  r.new_note_location = "specific";
  r.new_note_location_folder = "Inbox";
  r.daily_folder = "D";
  const auto* weekly = ag::setting::intent("editor.weekly-notes-folder");
  const auto* monthly = ag::setting::intent("editor.monthly-notes-folder");
  const auto* daily = ag::setting::intent("editor.daily-notes-folder");
  const auto* location = ag::setting::intent("files.new-note-location");
  EXPECT_EQ(hc::read_target(r, *weekly), Opt{"W"});
  // The weekly entry exists and the monthly one does not, which shows that the two map keys are
  // kept apart.
  EXPECT_EQ(hc::read_target(r, *monthly), Opt{});
  // The record does hold a folder, "Inbox", but it belongs to the location, so the daily target
  // must report none.
  EXPECT_EQ(hc::read_target_folder(r, *daily), Opt{});
  EXPECT_EQ(hc::read_target_folder(r, *location), Opt{"Inbox"});
  // A folder handed with any target but the location is dropped.
  ASSERT_TRUE(hc::write_target(std::string("Days"), std::string("Ignored"), root(), env(), *daily, false));
  const PrefsView now = read();
  EXPECT_EQ(now.daily_folder, Opt{"Days"});
  EXPECT_EQ(now.new_note_location_folder, Opt{});
  // A clear of the weekly folder removes the entry and leaves the registered folders.
  ASSERT_TRUE(hc::write_target(std::string("Weeks"), {}, root(), env(), *weekly, false));
  const auto registered = read().deliberate_folders;
  // An empty value clears. The entry must vanish from the map instead of staying with an empty
  // string, hence the count of 0 below.
  ASSERT_TRUE(hc::write_target({}, {}, root(), env(), *weekly, false));
  EXPECT_EQ(read().periodic_notes.count("weekly.folder"), 0u);
  EXPECT_EQ(read().deliberate_folders, registered);
  // Locked: every write fails.
  state.take_for_lock();
  const auto before = prefs_file();
  // Passing the vault directory explicitly does not help while the vault is locked: the write
  // still fails.
  EXPECT_FALSE(hc::write_target(std::string("iso"), {}, root(), env(), *ag::setting::intent("editor.date-format"),
                                false));
  EXPECT_EQ(prefs_file(), before);
  // Pinning fails too, so an apply that starts on a locked vault gets no directory to work with.
  EXPECT_FALSE(hc::pinned_vault_dir(env()));
}

// ---- restore points and the apply on a real vault ----------------------------

std::string run_python(const std::string& code, const std::string& arg) {
  // Both strings are placed between single quotes unescaped, so neither may contain one. Error
  // output is dropped, so without an interpreter the result is an empty string, which the caller
  // takes as "skip this check".
  const std::string cmd = "python3 -c '" + code + "' '" + arg + "' 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  std::array<char, 64> buf{};
  std::string out;
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  ::pclose(p);
  return out;
}

// Works on real note files. The adapters get the environment with the core states attached, and
// the notes directory exists before any note is created.
class AgentApplyVault : public prefs_vault_fixture::PrefsVault {
 protected:
  AgentApplyVault() {
    unlock();
    states.live_sessions = std::make_shared<kelo_core::plugins::live::LiveSessionRegistry>();
    fs::create_directories(root() / "notes");
  }
  kelo_core::CommandEnv full() {
    auto e = env();
    // The environment points at the fixture's own member, so it must not outlive the test object.
    e.states = &states;
    return e;
  }
  // A failed creation is recorded without ending the test, and the empty id returned then makes
  // later checks fail as well.
  std::string create(std::string_view text) {
    auto id = kelo_core::plugins::notes::commands::note_create_from_host(rt, text, host, state, hooks, io);
    EXPECT_TRUE(id);
    return id ? *id : "";
  }
  std::string text(const std::string& id) {
    auto read = kelo_core::plugins::notes::commands::note_read(env(), id);
    // The marker can equal no expected note text, so a failed read shows up as a plain mismatch.
    return read ? std::string(read->view()) : "<unreadable>";
  }
  fs::path note_file(const std::string& id) const { return root() / "notes" / (id + ".kln"); }
  // A snapshot's name joins the note id and the snapshot id with two underscores, which lets a
  // note's snapshots be found by prefix.
  fs::path snapshot_file(const std::string& id, const std::string& sid) const {
    return root() / "snapshots" / (id + "__" + sid + ".kln");
  }
  kelo_core::CoreStates states;
};

// Runs a complete bulk apply with the real reader, restore and write adapters, then compares files
// on disk. Bulk is needed because an individual approval covers a single item.
TEST_F(AgentApplyVault, RestorePointsAreByteCopiesOfTheNoteFilesBeforeTheWrite) {
  const std::string a = create("first note\n");
  const std::string b = create("second note\n");
  // Taken as raw file bytes before the apply, because the restore point has to match the stored
  // file and not merely the same text.
  const auto a_before = prefs_setter_fixture::file_bytes(note_file(a));
  const auto b_before = prefs_setter_fixture::file_bytes(note_file(b));
  ag::AgentRunState runs;
  runs.start(kRun, {a, b});
  const auto e = full();
  ha::NoteReadAdapter reader(e);
  ha::WriteAdapter writer(e);
  auto pinned = hc::pinned_vault_dir(e);
  ASSERT_TRUE(pinned);
  ha::RestoreAdapter restore(e, *pinned);
  ap::ApplyRequest req;
  req.run_id = kRun;
  req.approval = Approval::Bulk;
  req.known_folder_keys = {""};
  req.edits = {{a, ag::EditKind::Replace, "first", "changed"}, {b, ag::EditKind::Append, "", "more"}};
  auto out = ap::apply_approved(req, {reader, restore, writer, runs});
  ASSERT_TRUE(out) << out.error().name();
  EXPECT_EQ(out->applied, 2u);
  EXPECT_EQ(text(a), "changed note\n");
  ASSERT_EQ(out->restore_points.size(), 2u);
  // Note ids are generated, so either note may sort first. Restore points come in ascending id
  // order, not in the order of the edits.
  const std::string& first = a < b ? a : b;
  EXPECT_EQ(out->restore_points[0].first, first);
  for (const auto& [id, sid] : out->restore_points) {
    SCOPED_TRACE(id);
    EXPECT_EQ(prefs_setter_fixture::file_bytes(snapshot_file(id, sid)), id == a ? a_before : b_before);
    // Confirms that the note file really changed; otherwise a snapshot taken after the write could
    // pass the comparison above.
    EXPECT_NE(prefs_setter_fixture::file_bytes(note_file(id)), id == a ? a_before : b_before);
    const std::string version = run_python("import uuid,sys; print(uuid.UUID(sys.argv[1]).version)", sid);
    if (!version.empty()) {
      EXPECT_EQ(version, "7\n");
    }
    // In the text form of a UUID, eight digits, a dash, four digits and a dash fill positions 0 to
    // 13, so position 14 is the version digit. This check also runs without Python.
    EXPECT_EQ(sid[14], '7');
  }
  // The digests follow the same id order as the restore points, and each is taken over the note's
  // full text after the write.
  EXPECT_EQ(out->written_digests[0], kelo_core::plugins::notes::commands::text_sha256(text(first)));
}

TEST_F(AgentApplyVault, CaptureTakesOneSnapshotPerIdAndFailsOnAMissingNote) {
  const std::string a = create("a\n");
  const std::string c = create("c\n");
  const std::string missing = "0190f3a0-0000-7000-8000-00000000dead";
  const auto e = full();
  ha::RestoreAdapter restore(e, root());
  auto empty = restore.capture(kRun, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // With no ids nothing is created, not even the snapshots directory.
  EXPECT_FALSE(fs::exists(root() / "snapshots"));
  // Seconds apart still gives a snapshot each; the same id twice gives two.
  auto twice = restore.capture(kRun, {a, a});
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->size(), 2u);
  EXPECT_NE((*twice)[0].second, (*twice)[1].second);
  // The missing note stands between two existing ones, so the call fails after the first note was
  // already captured.
  auto gap = restore.capture(kRun, {c, missing, a});
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().which, ag::AgentErrorKind::RestorePointFailed);
  // The first note keeps its snapshot in its history.
  std::size_t of_c = 0;
  for (const auto& f : fs::directory_iterator(root() / "snapshots")) {
    of_c += f.path().filename().string().starts_with(c + "__");
  }
  // Snapshots taken before the failure are not rolled back: the one of the first note stays.
  EXPECT_EQ(of_c, 1u);
}

// Restore points come before any write, so when they cannot be taken the edit must not reach the
// file and the new note must not appear.
TEST_F(AgentApplyVault, AFailingRestorePointWritesNothing) {
  const std::string a = create("first note\n");
  const auto before = prefs_setter_fixture::file_bytes(note_file(a));
  ag::AgentRunState runs;
  runs.start(kRun, {a});
  const auto e = full();
  ha::NoteReadAdapter reader(e);
  ha::WriteAdapter writer(e);
  // Pinned to a directory that is not the active vault's.
  ha::RestoreAdapter restore(e, root() / "elsewhere");
  ap::ApplyRequest req;
  req.run_id = kRun;
  req.approval = Approval::Bulk;
  req.known_folder_keys = {""};
  req.edits = {{a, ag::EditKind::Replace, "first", "changed"}};
  req.new_notes = {{0, {"New", "body", std::nullopt}}};
  auto out = ap::apply_approved(req, {reader, restore, writer, runs});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().which, ag::AgentErrorKind::RestorePointFailed);
  EXPECT_EQ(prefs_setter_fixture::file_bytes(note_file(a)), before);
  // One file means that only the note created above exists and the proposed new note was not
  // written.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "notes"), fs::directory_iterator()), 1);
}

}  // namespace

}  // namespace agent_apply_host_test
