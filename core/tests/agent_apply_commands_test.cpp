// The apply and undo commands on a real vault, with races staged exactly
// where they hurt: a second apply of the same run while the first works, a
// vault switch between the apply's notes and its settings, and another run's
// record landing in the slot while an undo works.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "kelo_core/live.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/plugins/agent/apply_commands.hpp"
#include "kelo_core/plugins/agent/run_commands.hpp"
#include "kelo_core/snapshot_store.hpp"
#include "kelo_core/plugins/notes/edit.hpp"
#include "plugins/notes/note_commands.hpp"
#include "plugins/prefs/note_settings.hpp"
#include "plugins/prefs/store.hpp"
#include "prefs_setter_fixture.hpp"

namespace agent_apply_commands_test {

namespace {

namespace fs = std::filesystem;
namespace ag = kelo_core::plugins::agent;
namespace ap = kelo_core::plugins::agent::apply;
namespace hc = kelo_core::plugins::agent::host_commands;
namespace nc = kelo_core::plugins::notes::commands;
namespace pc = kelo_core::plugins::prefs::commands;
using protocol::prefs::PrefsView;

// The tests apply and undo under the first id; the second stands for a foreign run, either as the
// owner of a record put in the slot or as a run the undo does not know.
const std::string kRun = "0190f3a0-0000-7000-8000-0000000000a1";
const std::string kOtherRun = "0190f3a0-0000-7000-8000-0000000000a2";

// Recording hooks whose forced captures land on disk, as the program's do:
// a restore keeps the note's current file before it replaces it.
class CapturingHooks final : public kelo_core::testing::RecordingHooks {
 public:
  // Keeps a reference, so the I/O object must outlive the hooks. In the fixture below `io` comes
  // from the base class, which is built first and destroyed last.
  explicit CapturingHooks(const kelo_format::VaultIo& io) : io_(io) {}
  // Three outcomes come out of one nested result: an error becomes `SnapshotCaptureFailed`, a
  // success without an id becomes `SnapshotNothingCaptured`, and an id is moved out into
  // `SnapshotCaptured`.
  kelo_core::SnapshotCaptureOutcome capture_snapshot_reporting(const kelo_core::SnapshotRequest& r) override {
    auto id = kelo_core::snapshot_store::capture_restore_point(io_, r.vault_root, r.note_id, r.now_ms);
    // The capture is already on disk here, but the caller has not yet been told, so the callback
    // lands between a command's capture and whatever it does next. `std::exchange` empties the
    // member before the call, so a capture made by the callback itself does not run it again. It
    // also runs when the capture failed, since the result is examined only afterwards.
    if (after_capture) std::exchange(after_capture, {})();
    if (!id) return kelo_core::SnapshotCaptureFailed{};
    if (!*id) return kelo_core::SnapshotNothingCaptured{};
    return kelo_core::SnapshotCaptured{std::move(**id)};
  }
  // Runs once, right after the next forced capture.
  std::function<void()> after_capture;

 private:
  const kelo_format::VaultIo& io_;
};

// The real vault I/O, except that from the (`clean` + 1)th read on, the
// preference record reads as bytes that do not open.
class GarblingPrefsIo final : public kelo_format::VaultIo {
 public:
  // `clean` is how many reads of the record still succeed. With 1, the first read returns the real
  // bytes and the second and later ones return garbage; with 0 even the first is garbage.
  GarblingPrefsIo(const kelo_format::VaultIo& io, int clean) : io_(io), clean_(clean) {}
  using Path = std::filesystem::path;
  kelo_format::IoResult<kelo_format::Bytes> read(const Path& p) const override {
    if (garbled(p)) return kelo_format::Bytes{'n', 'o', 'p', 'e'};
    return io_.read(p);
  }
  // Shares its count with `read`, so a record read once through each method has used up two reads.
  // The garbled answer is a single candidate, which leaves no good copy to fall back on.
  kelo_format::IoResult<std::vector<kelo_format::Bytes>> read_candidates(const Path& p) const override {
    if (garbled(p)) return std::vector<kelo_format::Bytes>{{'n', 'o', 'p', 'e'}};
    return io_.read_candidates(p);
  }
  // Passes straight through: a prefix read of the preference record is neither counted nor
  // garbled.
  kelo_format::IoResult<kelo_format::Bytes> read_prefix(const Path& p, std::uint64_t n) const override {
    return io_.read_prefix(p, n);
  }
  // Writes reach the real file even after reads have turned bad. A command that saved its fallback
  // preferences over the record would therefore change the file on disk, which a test can detect
  // by comparing bytes.
  kelo_format::IoResult<void> write(const Path& p, kelo_format::Bytes b, kelo_format::WriteOptions o) const override {
    return io_.write(p, std::move(b), o);
  }
  kelo_format::IoResult<void> remove_file(const Path& p) const override { return io_.remove_file(p); }
  kelo_format::IoResult<void> remove_dir_all(const Path& p) const override { return io_.remove_dir_all(p); }
  kelo_format::IoResult<void> create_dir_all(const Path& p) const override { return io_.create_dir_all(p); }
  kelo_format::IoResult<std::vector<kelo_format::DirEntry>> read_dir(const Path& p) const override {
    return io_.read_dir(p);
  }
  kelo_format::IoResult<bool> exists(const Path& p) const override { return io_.exists(p); }
  kelo_format::IoResult<bool> is_dir(const Path& p) const override { return io_.is_dir(p); }
  kelo_format::IoResult<std::optional<kelo_format::FileStat>> stat(const Path& p) const override {
    return io_.stat(p);
  }
  kelo_format::IoResult<void> rename(const Path& a, const Path& b) const override { return io_.rename(a, b); }

 private:
  // The name is compared first, so reads of other files do not advance the count. For `clean_` = 1
  // the first matching read gives 1 > 1, false, and the second gives 2 > 1, true. Only the file
  // name matters, not the directory.
  bool garbled(const Path& p) const { return p.filename() == "vault.prefs" && ++reads_ > clean_; }
  const kelo_format::VaultIo& io_;
  int clean_;
  // Mutable because the reading methods are const, yet each read of the record has to be counted.
  mutable std::atomic<int> reads_{0};
};

// Fixture with an unlocked vault and fresh run and session state for each test, which is why the
// tests can all reuse `kRun`. Preparation goes through the inherited `hooks`, while the commands
// under test report to `capturing`. A callback armed on `capturing` is therefore not set off by a
// note the test creates or saves itself.
class AgentApplyCommands : public prefs_setter_fixture::SetterVault {
 protected:
  AgentApplyCommands() {
    unlock(1);
    states.live_sessions = std::make_shared<kelo_core::plugins::live::LiveSessionRegistry>();
    // Made up front because `note_files` iterates this directory, and a directory iterator throws
    // when its path is missing.
    fs::create_directories(root() / "notes");
    // The starting point the settings tests measure against: "dmy" is the value a later write
    // replaces and the one an undo record must remember.
    store([](PrefsView& r) {
      r.ai_enabled = true;
      r.date_format = "dmy";
    });
  }
  // The environment of the commands under test. It differs from the helpers `create` and `store`
  // in passing `capturing`, so forced captures and staged interruptions happen only in commands
  // run with it.
  kelo_core::CommandEnv full() { return {rt, state, host, io, capturing, &states}; }
  // Returns void because `ASSERT_TRUE` needs that. A failure here ends only this helper, not the
  // test that called it.
  void store(const std::function<void(PrefsView&)>& change, int n = 1) {
    ASSERT_TRUE(pc::update_prefs_with_dir(root(n), io, host, state, hooks, change));
  }
  // Uses `EXPECT_TRUE` since a function with a return value cannot hold a fatal assertion. On
  // failure the caller goes on with an empty id.
  std::string create(std::string_view text) {
    auto id = nc::note_create_from_host(rt, text, host, state, hooks, io);
    EXPECT_TRUE(id);
    return id ? *id : "";
  }
  // An unreadable note gives a marker text, so a comparison fails with a telling message instead
  // of dereferencing a failed result.
  std::string text(const std::string& id) {
    auto read = nc::note_read(env(), id);
    return read ? std::string(read->view()) : "<unreadable>";
  }
  // Counts the directory's entries whatever they are, so a leftover file beside the notes would
  // raise the number as well.
  std::size_t note_files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root() / "notes"), fs::directory_iterator()));
  }
  // A run over `scope` whose session holds `proposal`, as the run's steps leave it.
  void open_run(const std::string& run, std::set<std::string> scope, ag::Proposal proposal) {
    // Comes before `sessions.open`, whose second argument is the list of live runs and should be
    // read once this run has been started.
    runs.start(run, std::move(scope));
    ag::sessions::OpenRequest open;
    open.run_id = run;
    open.task = kelo::SecretString(std::string_view("tidy"));
    open.settings = {"editor.date-format"};
    sessions.open(std::move(open), runs.live_ids());
    // The proposal is placed directly in the session, so no step has to run before something can
    // be approved.
    sessions.with_session(run, [&](ag::sessions::Session* s) { s->proposal = std::move(proposal); });
  }
  // Nested calls share `runs` and `sessions` with the outer one. That is what lets an apply
  // started from a callback meet the state the outer apply is holding.
  ag::AgentResult<ap::ApplyOutcome> apply(const hc::ApplyArgs& args) {
    const auto e = full();
    return hc::apply_from_host(e, args, runs, sessions);
  }
  // Runs `f` once, at the first local change the vault records (a note
  // written or created), in the middle of whatever command makes it.
  void on_first_change(std::function<void()> f) {
    capturing.set_sink([this, f = std::move(f), fired = false](const std::string& name) mutable {
      if (name != "bump_local_change" || fired) return;
      // Set before `f` runs, so a further change, made by `f` or by the rest of the command, does
      // not start it a second time.
      fired = true;
      capturing.set_sink({});
      f();
    });
  }

  CapturingHooks capturing{io};
  kelo_core::CoreStates states;
  ag::AgentRunState runs;
  ag::sessions::AgentSessionState sessions;
};

// The second apply repeats the arguments of the first from inside its first note change. It must
// be turned away by the busy run itself, since the first has not finished and its items could
// otherwise be written twice.
TEST_F(AgentApplyCommands, ASecondApplyOfTheRunWhileTheFirstWorksIsRefusedAndNothingIsWrittenTwice) {
  const std::string note = create("# Plan\nship it\n");
  const ag::ProposedEdit append{note, ag::EditKind::Append, "", "- and sail"};
  ag::Proposal proposal;
  const ag::ProposedEdit replace{note, ag::EditKind::Replace, "ship it", "sail it"};
  proposal.edits = {append, replace};
  proposal.new_notes = {{"Harbour", "fog", std::nullopt}, {"Lighthouse", "beam", std::nullopt}};
  open_run(kRun, {note}, std::move(proposal));
  // Edits are approved by value, new notes by their position in the proposal. Here that is the
  // append and "Harbour" (index 0); the replace and "Lighthouse" stay behind.
  const hc::ApplyArgs args{kRun, {append}, {0}, {}, ap::Approval::Bulk};

  std::optional<ag::AgentResult<ap::ApplyOutcome>> second;
  on_first_change([&] { second = apply(args); });
  auto first = apply(args);
  ASSERT_TRUE(first) << first.error().name();
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().which, ag::AgentErrorKind::StepAlreadyRunning);
  EXPECT_EQ(first->notes_created.size(), 1u);
  // The note made by the test plus "Harbour". A third file would mean that the overlapping apply
  // created its note too.
  EXPECT_EQ(note_files(), 2u);
  const std::string once = text(note);
  // The append puts one empty line between the old text and the new. A doubled append would show
  // "- and sail" twice.
  EXPECT_EQ(once, "# Plan\nship it\n\n- and sail\n");

  // The flag is given back on every way out: after a refused apply (two
  // items on an individual approval) the next apply runs, and finds nothing
  // left to apply.
  auto refused = apply({kRun, {replace}, {0}, {}, ap::Approval::Individual});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().which, ag::AgentErrorKind::IndividualApprovalNotSingle);
  // Approves only the append that was already written. It asks for no new note, because with
  // "Harbour" gone from the proposal, index 0 would now mean "Lighthouse" and create it.
  auto again = apply({kRun, {append}, {}, {}, ap::Approval::Bulk});
  ASSERT_TRUE(again) << again.error().name();
  EXPECT_EQ(again->refused, (std::vector<ap::RefusedEdit>{{"", 0, ag::EditRejection::notProposed}}));
  EXPECT_TRUE(again->notes_created.empty());
  EXPECT_EQ(text(note), once);
  EXPECT_EQ(note_files(), 2u);
  // The two are `first` and `again`; the latter counts although it changed nothing. The
  // overlapping apply and the one with two items returned errors and sent no event.
  EXPECT_EQ(host.events_named(hc::kNotesChangedEvent).size(), 2u) << "one per successful apply";
}

// Each possible value is distinct: vault 1 holds "dmy", vault 2 "mdy", and the proposal says
// "iso". Wherever the setting was written by mistake, the comparison of that vault's file would
// show it.
TEST_F(AgentApplyCommands, AVaultSwitchBetweenTheNotesAndTheSettingsWritesNoSettingAnywhere) {
  const std::string note = create("# Plan\nship it\n");
  make_vault(2);
  unlock(2);
  store([](PrefsView& r) { r.date_format = "mdy"; }, 2);
  unlock(1);
  const ag::ProposedEdit e{note, ag::EditKind::Replace, "ship it", "sail it"};
  const ag::ProposedSetting s{"editor.date-format", "iso", std::nullopt};
  ag::Proposal proposal;
  proposal.edits = {e};
  proposal.settings = {s};
  open_run(kRun, {note}, std::move(proposal));
  const auto first = prefs_file(1);
  const auto second = prefs_file(2);

  // Fires when the edit is written in vault 1, so the settings stage that follows finds vault 2
  // unlocked.
  on_first_change([&] { unlock(2); });
  // One edit and one setting pass together as an individual approval: the settings are judged
  // separately from the notes. The failed setting is reported inside a successful outcome, because
  // the edit is already written and the caller has to hear of it.
  auto out = apply({kRun, {e}, {}, {s}, ap::Approval::Individual});
  ASSERT_TRUE(out) << out.error().name();
  EXPECT_EQ(out->notes_written, std::vector<std::string>{note});
  EXPECT_TRUE(out->settings_changed.empty());
  EXPECT_EQ(out->refused_settings,
            (std::vector<ap::RefusedSetting>{{"editor.date-format", 0, ap::SettingRejection::writeFailed}}));
  EXPECT_EQ(prefs_file(1), first);
  EXPECT_EQ(prefs_file(2), second);
}

// Undo takes the run's record out of the slot and wants to put back what it could not revert. If
// another run has recorded itself meanwhile, the newer record wins and the remainder is dropped
// with a log line.
TEST_F(AgentApplyCommands, APartialUndoLeavesAnotherRunsNewerRecordInTheSlot) {
  const std::string kept = create("one\n");
  const std::string edited = create("two\n");
  const ag::ProposedEdit a{kept, ag::EditKind::Replace, "one", "uno"};
  const ag::ProposedEdit b{edited, ag::EditKind::Replace, "two", "dos"};
  ag::Proposal proposal;
  proposal.edits = {a, b};
  open_run(kRun, {kept, edited}, std::move(proposal));
  auto out = apply({kRun, {a, b}, {}, {}, ap::Approval::Bulk});
  ASSERT_TRUE(out) << out.error().name();
  ASSERT_EQ(out->restore_points.size(), 2u);
  // The apply left "dos\n" in this note; after this save the text no longer matches, so the undo
  // must leave it alone and report it as failed.
  ASSERT_TRUE(nc::note_update_from_host(rt, host, state, hooks, io, states.live_sessions.get(), edited,
                                        "dos, and mine\n", std::nullopt));

  const kelo_core::testing::LogCapture log;
  // Armed after the apply, so the change that fires it is the restore of `kept`. The count of 1
  // marks the foreign record, so that the test can recognise it in the slot afterwards.
  on_first_change([&] { runs.record_applied({kOtherRun, {}, {}, 1}); });
  const auto e = full();
  auto undone = hc::undo_from_host(e, kRun, runs);
  ASSERT_TRUE(undone) << undone.error().name();
  EXPECT_EQ(undone->reverted, 1u);
  EXPECT_EQ(undone->failed, std::vector<std::string>{edited});
  EXPECT_EQ(text(kept), "one\n");
  EXPECT_EQ(text(edited), "dos, and mine\n");
  const auto slot = runs.last_applied();
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->run_id, kOtherRun);
  EXPECT_EQ(slot->notes_created, 1u);
  EXPECT_EQ(prefs_setter_fixture::lines_holding(log, "agent_undo_remainder_dropped"), 1u);
}

// The texts run "one two", "uno two", "uno dos". The merged record has to pair the first restore
// point with the last text written. With the second restore point the undo would stop at "uno
// two"; checked against the first written text, it would take "uno dos" for the person's own
// change and refuse.
TEST_F(AgentApplyCommands, MergedAppliesOfOneRunUndoToTheTextBeforeTheFirst) {
  const std::string note = create("one two\n");
  const ag::ProposedEdit first{note, ag::EditKind::Replace, "one", "uno"};
  const ag::ProposedEdit second{note, ag::EditKind::Replace, "two", "dos"};
  ag::Proposal proposal;
  proposal.edits = {first, second};
  open_run(kRun, {note}, std::move(proposal));
  ASSERT_TRUE(apply({kRun, {first}, {}, {}, ap::Approval::Individual}));
  ASSERT_TRUE(apply({kRun, {second}, {}, {}, ap::Approval::Individual}));
  EXPECT_EQ(text(note), "uno dos\n");
  const auto record = runs.last_applied();
  ASSERT_TRUE(record);
  ASSERT_EQ(record->restore_points.size(), 1u) << "the earliest restore point of the note";
  const auto e = full();
  auto undone = hc::undo_from_host(e, kRun, runs);
  ASSERT_TRUE(undone) << undone.error().name();
  EXPECT_EQ(undone->reverted, 1u) << "checked against the latest text written";
  EXPECT_EQ(text(note), "one two\n");
}

TEST_F(AgentApplyCommands, UndoWritesEachSettingBackOrNamesIt) {
  namespace sm = kelo_core::plugins::prefs::set_mutation;
  namespace ns = kelo_core::plugins::prefs::note_settings;
  // "Journal" is added and then removed, so it has a removal behind it, while "Inbox" is never
  // touched here. That separates a folder the undo must not bring back from one it may register.
  sm::SetMutation add;
  add.add = {"Journal"};
  ASSERT_TRUE(ns::set_deliberate_folders_with_dir(root(), env(), add));
  sm::SetMutation remove;
  remove.remove = {"Journal"};
  ASSERT_TRUE(ns::set_deliberate_folders_with_dir(root(), env(), remove));
  // Current values that differ from the previous ones in the cases below, so a setting written
  // back, or wrongly left alone, can be told apart.
  store([](PrefsView& r) {
    r.daily_folder = "Days";
    r.new_note_location = "root";
    r.daily_template = "0190f3a0-0000-7000-8000-0000000000aa";
  });
  using Opt = std::optional<std::string>;
  // `id` serves twice: as the setting recorded for undo and as the name expected in `failed` when
  // `reverted` is false.
  struct Case {
    const char* id;
    Opt previous;
    Opt previous_folder;
    bool reverted;
    std::function<void(const PrefsView&)> check;
  };
  const std::vector<Case> cases = {
      // A folder the person removed is not brought back.
      {"editor.daily-notes-folder", "Journal", {}, false,
       [](const PrefsView& r) {
         EXPECT_EQ(r.daily_folder, Opt{"Days"});
         EXPECT_EQ(std::count(r.deliberate_folders.begin(), r.deliberate_folders.end(), "Journal"), 0);
       }},
      // The location's folder is registered again, then both are written together.
      {"files.new-note-location", "specific", "Inbox", true,
       [](const PrefsView& r) {
         EXPECT_EQ(r.new_note_location, Opt{"specific"});
         EXPECT_EQ(r.new_note_location_folder, Opt{"Inbox"});
         EXPECT_EQ(std::count(r.deliberate_folders.begin(), r.deliberate_folders.end(), "Inbox"), 1);
       }},
      // What the person had is written back even where a new value would be refused.
      {"editor.daily-notes-template", "Daily template", {}, true,
       [](const PrefsView& r) { EXPECT_EQ(r.daily_template, Opt{"Daily template"}); }},
      {"editor.time-format", {}, {}, true, [](const PrefsView& r) { EXPECT_EQ(r.time_format, Opt{}); }},
      {"editor.font-size", "14", {}, false, [](const PrefsView&) {}},
  };
  const auto e = full();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Built by hand with no notes, so the outcome depends on this one setting. An absent
    // `previous` stays `nullopt`, which stands for a setting that had no value, as in the time
    // format case.
    ag::AppliedRun record{kRun, {}, {}, 0};
    record.settings.push_back({c.id, c.previous ? std::optional<kelo::SecretString>(kelo::SecretString(*c.previous))
                                                : std::nullopt,
                               c.previous_folder ? std::optional<kelo::SecretString>(kelo::SecretString(*c.previous_folder))
                                                 : std::nullopt});
    runs.record_applied(std::move(record));
    auto undone = hc::undo_from_host(e, kRun, runs);
    ASSERT_TRUE(undone) << undone.error().name();
    EXPECT_EQ(undone->settings_reverted, c.reverted ? 1u : 0u);
    EXPECT_EQ(undone->failed, c.reverted ? std::vector<std::string>{} : std::vector<std::string>{c.id});
    c.check(read());
    // What failed waits in the slot for the next undo.
    EXPECT_EQ(runs.last_applied().has_value(), !c.reverted);
    // Empties the slot by hand, so the next case's undo meets only its own setting and not the one
    // that failed here.
    if (!c.reverted) {
      ASSERT_TRUE(runs.take_applied(kRun));
    }
  }
}

// Nothing in this record can be reverted: the restore point was never captured, and the setting is
// one the undo cannot write back. This shows the order of the failed items, what is reported and
// what stays in the slot.
TEST_F(AgentApplyCommands, UndoNamesTheNotesFirstAndRefusesWhileLockedWithoutTouchingTheSlot) {
  const std::string note = create("one\n");
  ag::AppliedRun record{kRun, {{note, "0190f3a0-0000-7000-8000-0000000000ff"}}, {}, 2};
  record.settings.push_back({"editor.font-size", std::nullopt, std::nullopt});
  // Hands over a clone because the original is needed at the end, to compare its restore points
  // with those left in the slot.
  runs.record_applied(record.clone());
  const auto e = full();
  state.take_for_lock();
  auto locked = hc::undo_from_host(e, kRun, runs);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().which, ag::AgentErrorKind::SlotNotUnlocked);
  EXPECT_TRUE(runs.last_applied());
  unlock(1);
  // The run id is checked before the record is taken: asking for another run fails, and the undo
  // of `kRun` below still finds its record.
  EXPECT_EQ(hc::undo_from_host(e, kOtherRun, runs).error().which, ag::AgentErrorKind::NoSuchRun);
  EXPECT_TRUE(host.events_named(hc::kNotesChangedEvent).empty());
  auto undone = hc::undo_from_host(e, kRun, runs);
  ASSERT_TRUE(undone) << undone.error().name();
  // Compares the whole text, which fixes the key names and their order as well as the values: the
  // note comes before the setting, and the two created notes are counted as not reverted.
  EXPECT_EQ(hc::to_json_value(*undone).dump(),
            R"({"reverted":0,"failed":[")" + note +
                R"(","editor.font-size"],"notesCreatedNotReverted":2,"settingsReverted":0})");
  EXPECT_EQ(host.events_named(hc::kNotesChangedEvent).size(), 1u) << "emitted when every item failed too";
  const auto rest = runs.last_applied();
  ASSERT_TRUE(rest);
  // The created notes were reported by this undo and are not carried over, so a repeat would not
  // announce the same 2 again. The failed restore point is kept for another try.
  EXPECT_EQ(rest->notes_created, 0u);
  EXPECT_EQ(rest->restore_points, record.restore_points);
}

// Each approval uses up one matching entry of the proposal. The first copy takes the only one, so
// the second, at index 1 of the approved list, no longer finds a match.
TEST_F(AgentApplyCommands, AnEditProposedOnceAndApprovedTwiceIsWrittenOnce) {
  const std::string note = create("ship it\n");
  const ag::ProposedEdit append{note, ag::EditKind::Append, "", "- and sail"};
  ag::Proposal proposal;
  proposal.edits = {append};
  open_run(kRun, {note}, std::move(proposal));
  auto out = apply({kRun, {append, append}, {}, {}, ap::Approval::Bulk});
  ASSERT_TRUE(out) << out.error().name();
  EXPECT_EQ(out->applied, 1u);
  EXPECT_EQ(out->refused, (std::vector<ap::RefusedEdit>{{"", 1, ag::EditRejection::notProposed}}));
  EXPECT_EQ(text(note), "ship it\n\n- and sail\n");
}

TEST_F(AgentApplyCommands, AStepAndAnApplyOfOneRunNeverOverlap) {
  const std::string note = create("ship it\n");
  ag::Proposal proposal;
  proposal.new_notes = {{"Harbour", "fog", std::nullopt}};
  open_run(kRun, {note}, std::move(proposal));
  const hc::ApplyArgs args{kRun, {}, {0}, {}, ap::Approval::Individual};
  // A step holds the proposal: the apply is refused, not answered "nothing proposed".
  sessions.with_session(kRun, [](ag::sessions::Session* s) { s->stepping = true; });
  auto during_step = apply(args);
  ASSERT_FALSE(during_step);
  EXPECT_EQ(during_step.error().which, ag::AgentErrorKind::StepAlreadyRunning);
  // No real step ran to clear the flag, so the test does it; otherwise the next apply would be
  // refused as well.
  sessions.with_session(kRun, [](ag::sessions::Session* s) { s->stepping = false; });
  // An apply holds the session: a step is refused before it takes anything.
  const auto e = full();
  const auto host_ports = hc::env_run_host(e, nullptr);
  std::optional<ag::AgentResult<ag::AgentStepResult>> step;
  // Runs while the apply is creating "Harbour", which is the overlap in the opposite direction
  // from the one above.
  on_first_change([&] { step = hc::step({kRun, runs, sessions, *host_ports, runs.cancel_flag(kRun).value(), {}}); });
  auto applied = apply(args);
  ASSERT_TRUE(applied) << applied.error().name();
  EXPECT_EQ(applied->notes_created.size(), 1u);
  ASSERT_TRUE(step);
  ASSERT_FALSE(*step);
  EXPECT_EQ(step->error().which, ag::AgentErrorKind::StepAlreadyRunning);
  // Looks at the session after both have ended. Had the refused step taken the proposal and put
  // its copy back, "Harbour" would be listed again and could be created twice.
  sessions.with_session(kRun, [](ag::sessions::Session* s) {
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->proposal.new_notes.empty()) << "the created note left the session for good";
  });
}

TEST_F(AgentApplyCommands, APreferenceRecordThatStopsOpeningRefusesNewNotesButNotEdits) {
  const std::string note = create("ship it\n");
  const ag::ProposedEdit e{note, ag::EditKind::Replace, "ship it", "sail it"};
  ag::Proposal proposal;
  proposal.edits = {e};
  proposal.new_notes = {{"Harbour", "fog", std::nullopt}};
  open_run(kRun, {note}, std::move(proposal));
  const auto before = prefs_file();
  struct Case {
    hc::ApplyArgs args;
    bool refused;
  };
  // The order matters: the refused new note comes first and must leave the session and the note as
  // they were, so that the edit can still be applied in the second case.
  const std::vector<Case> cases = {
      {{kRun, {}, {0}, {}, ap::Approval::Individual}, true},
      {{kRun, {e}, {}, {}, ap::Approval::Individual}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused ? "a new note" : "an edit");
    // The gate reads the record whole; from then on it reads as defaults.
    const GarblingPrefsIo garbling(io, 1);
    const kelo_core::CommandEnv e{rt, state, host, garbling, capturing, &states};
    const kelo_core::testing::LogCapture log;
    // Called directly because the fixture's `apply` would build its environment with the real I/O.
    // The wrapper is new for each case, so its count starts again from zero.
    auto out = hc::apply_from_host(e, c.args, runs, sessions);
    // Holds in both cases: preferences that could not be read must not be saved back over the
    // record, not even when the apply succeeds.
    EXPECT_EQ(prefs_file(), before);
    if (c.refused) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().which, ag::AgentErrorKind::WriteFailed);
      EXPECT_EQ(prefs_setter_fixture::lines_holding(log, "prefs_unreadable"), 1u);
      EXPECT_EQ(note_files(), 1u);
    } else {
      ASSERT_TRUE(out) << out.error().name();
      EXPECT_EQ(out->applied, 1u);
      EXPECT_EQ(text(note), "sail it\n");
    }
  }
}

// The settings stage runs after the notes are written, so its refusal must not turn the command
// into an error. That would hide an edit which is already on disk and needs its undo record.
TEST_F(AgentApplyCommands, ASettingsStageThatRefusesKeepsTheWrittenEditsAndTheCommand) {
  const ag::ProposedSetting date{"editor.date-format", "iso", std::nullopt};
  const ag::ProposedSetting time{"editor.time-format", "24h", std::nullopt};
  struct Case {
    const char* name;
    std::vector<ag::ProposedSetting> settings;
    bool cancel_mid_apply;
    ap::SettingRejection reason;
  };
  const std::vector<Case> cases = {
      {"two settings on an individual approval", {date, time}, false, ap::SettingRejection::needsOwnAct},
      {"the run cancelled after its notes were written", {date}, true, ap::SettingRejection::runStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string note = create("ship it\n");
    const ag::ProposedEdit e{note, ag::EditKind::Replace, "ship it", "sail it"};
    ag::Proposal proposal;
    proposal.edits = {e};
    // Both settings are proposed in each case, so neither can be refused as not proposed and the
    // reason under test is the one that shows.
    proposal.settings = {date, time};
    open_run(kRun, {note}, std::move(proposal));
    if (c.cancel_mid_apply) on_first_change([&] { runs.cancel(kRun); });
    const auto before = prefs_file();
    auto out = apply({kRun, {e}, {}, c.settings, ap::Approval::Individual});
    ASSERT_TRUE(out) << out.error().name();
    EXPECT_EQ(out->applied, 1u);
    EXPECT_EQ(text(note), "sail it\n");
    std::vector<ap::RefusedSetting> refused;
    // One refusal is expected for each approved setting, in the order approved: the first case
    // gives indexes 0 and 1, both with `needsOwnAct`.
    for (std::size_t i = 0; i < c.settings.size(); ++i) refused.push_back({c.settings[i].intent_id, i, c.reason});
    EXPECT_EQ(out->refused_settings, refused);
    EXPECT_EQ(prefs_file(), before);
    // Also empties the slot, so the next case is checked against its own record.
    ASSERT_TRUE(runs.take_applied(kRun)) << "the written note is recorded for undo";
  }
}

// The same setting is approved three times: refused in bulk, written on its own, then refused as
// no longer proposed. Only a write removes it from the session; had the bulk refusal done so, the
// second approval would have failed.
TEST_F(AgentApplyCommands, AWrittenSettingLeavesTheSessionARefusedOneStays) {
  const ag::ProposedSetting date{"editor.date-format", "iso", std::nullopt};
  ag::Proposal proposal;
  proposal.settings = {date};
  open_run(kRun, {}, std::move(proposal));
  // Refused as a whole under a bulk approval: still there to approve on its own.
  auto bulk = apply({kRun, {}, {}, {date}, ap::Approval::Bulk});
  ASSERT_TRUE(bulk) << bulk.error().name();
  EXPECT_EQ(bulk->refused_settings,
            (std::vector<ap::RefusedSetting>{{"editor.date-format", 0, ap::SettingRejection::needsOwnAct}}));
  auto own = apply({kRun, {}, {}, {date}, ap::Approval::Individual});
  ASSERT_TRUE(own) << own.error().name();
  ASSERT_EQ(own->settings_changed.size(), 1u);
  EXPECT_EQ(read().date_format, std::optional<std::string>("iso"));
  auto again = apply({kRun, {}, {}, {date}, ap::Approval::Individual});
  ASSERT_TRUE(again) << again.error().name();
  EXPECT_EQ(again->refused_settings,
            (std::vector<ap::RefusedSetting>{{"editor.date-format", 0, ap::SettingRejection::notProposed}}));
  // The record keeps the value from before the first write.
  const auto record = runs.last_applied();
  ASSERT_TRUE(record);
  ASSERT_EQ(record->settings.size(), 1u);
  // The value set by the fixture, not the "iso" now in force, and the refused third apply added
  // nothing to the record.
  EXPECT_EQ(record->settings[0].previous->view(), "dmy");
}

TEST_F(AgentApplyCommands, ASaveLandingJustBeforeTheRestoreWritesStillStays) {
  const std::string note = create("one\n");
  const ag::ProposedEdit e{note, ag::EditKind::Replace, "one", "uno"};
  ag::Proposal proposal;
  proposal.edits = {e};
  open_run(kRun, {note}, std::move(proposal));
  // Done before the callback is armed, so that a capture made by the apply cannot use it up.
  ASSERT_TRUE(apply({kRun, {e}, {}, {}, ap::Approval::Individual}));
  // Past the undo's first look, before its write: only the check under the
  // note-write lock can see it.
  capturing.after_capture = [&] {
    ASSERT_TRUE(nc::note_update_from_host(rt, host, state, hooks, io, states.live_sessions.get(), note,
                                          "uno, and mine\n", std::nullopt));
  };
  const auto env = full();
  auto undone = hc::undo_from_host(env, kRun, runs);
  ASSERT_TRUE(undone) << undone.error().name();
  // The hook empties this member when it fires, so an empty one proves the save really landed
  // during the undo. Without this check, an undo that failed for another reason could pass for the
  // race.
  EXPECT_FALSE(capturing.after_capture) << "the save was staged";
  EXPECT_EQ(undone->failed, std::vector<std::string>{note});
  EXPECT_EQ(text(note), "uno, and mine\n");
}

}  // namespace

}  // namespace agent_apply_commands_test
