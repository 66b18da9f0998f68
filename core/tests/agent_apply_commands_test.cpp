// The apply and undo commands on a real vault, with races staged exactly
// where they hurt: a second apply of the same run while the first works, a
// vault switch between the apply's notes and its settings, and another run's
// record landing in the slot while an undo works.
#include <gtest/gtest.h>

#include <filesystem>

#include "kelo_core/live.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/plugins/agent/apply_commands.hpp"
#include "kelo_core/snapshot_store.hpp"
#include "plugins/agent/edit.hpp"
#include "plugins/notes/note_commands.hpp"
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

const std::string kRun = "0190f3a0-0000-7000-8000-0000000000a1";
const std::string kOtherRun = "0190f3a0-0000-7000-8000-0000000000a2";

// Recording hooks whose forced captures land on disk, as the program's do:
// a restore keeps the note's current file before it replaces it.
class CapturingHooks final : public kelo_core::testing::RecordingHooks {
 public:
  explicit CapturingHooks(const kelo_format::VaultIo& io) : io_(io) {}
  kelo_core::SnapshotCaptureOutcome capture_snapshot_reporting(const kelo_core::SnapshotRequest& r) override {
    auto id = kelo_core::snapshot_store::capture_restore_point(io_, r.vault_root, r.note_id, r.now_ms);
    if (!id) return kelo_core::SnapshotCaptureFailed{};
    if (!*id) return kelo_core::SnapshotNothingCaptured{};
    return kelo_core::SnapshotCaptured{std::move(**id)};
  }

 private:
  const kelo_format::VaultIo& io_;
};

class AgentApplyCommands : public prefs_setter_fixture::SetterVault {
 protected:
  AgentApplyCommands() {
    unlock(1);
    states.live_sessions = std::make_shared<kelo_core::plugins::live::LiveSessionRegistry>();
    fs::create_directories(root() / "notes");
    store([](PrefsView& r) {
      r.ai_enabled = true;
      r.date_format = "dmy";
    });
  }
  kelo_core::CommandEnv full() { return {rt, state, host, io, capturing, &states}; }
  void store(const std::function<void(PrefsView&)>& change, int n = 1) {
    ASSERT_TRUE(pc::update_prefs_with_dir(root(n), io, host, state, hooks, change));
  }
  std::string create(std::string_view text) {
    auto id = nc::note_create_from_host(rt, text, host, state, hooks, io);
    EXPECT_TRUE(id);
    return id ? *id : "";
  }
  std::string text(const std::string& id) {
    auto read = nc::note_read(env(), id);
    return read ? std::string(read->view()) : "<unreadable>";
  }
  std::size_t note_files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root() / "notes"), fs::directory_iterator()));
  }
  // A run over `scope` whose session holds `proposal`, as the run's steps leave it.
  void open_run(const std::string& run, std::set<std::string> scope, ag::Proposal proposal) {
    runs.start(run, std::move(scope));
    ag::sessions::OpenRequest open;
    open.run_id = run;
    open.task = kelo::SecretString(std::string_view("tidy"));
    open.settings = {"editor.date-format"};
    sessions.open(std::move(open), runs.live_ids());
    sessions.with_session(run, [&](ag::sessions::Session* s) { s->proposal = std::move(proposal); });
  }
  ag::AgentResult<ap::ApplyOutcome> apply(const hc::ApplyArgs& args) {
    const auto e = full();
    return hc::apply_from_host(e, args, runs, sessions);
  }
  // Runs `f` once, at the first local change the vault records (a note
  // written or created), in the middle of whatever command makes it.
  void on_first_change(std::function<void()> f) {
    capturing.set_sink([this, f = std::move(f), fired = false](const std::string& name) mutable {
      if (name != "bump_local_change" || fired) return;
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

TEST_F(AgentApplyCommands, ASecondApplyOfTheRunWhileTheFirstWorksIsRefusedAndNothingIsWrittenTwice) {
  const std::string note = create("# Plan\nship it\n");
  const ag::ProposedEdit append{note, ag::EditKind::Append, "", "- and sail"};
  ag::Proposal proposal;
  const ag::ProposedEdit replace{note, ag::EditKind::Replace, "ship it", "sail it"};
  proposal.edits = {append, replace};
  proposal.new_notes = {{"Harbour", "fog", std::nullopt}, {"Lighthouse", "beam", std::nullopt}};
  open_run(kRun, {note}, std::move(proposal));
  const hc::ApplyArgs args{kRun, {append}, {0}, {}, ap::Approval::Bulk};

  std::optional<ag::AgentResult<ap::ApplyOutcome>> second;
  on_first_change([&] { second = apply(args); });
  auto first = apply(args);
  ASSERT_TRUE(first) << first.error().name();
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().which, ag::AgentErrorKind::StepAlreadyRunning);
  EXPECT_EQ(first->notes_created.size(), 1u);
  EXPECT_EQ(note_files(), 2u);
  const std::string once = text(note);
  EXPECT_EQ(once, "# Plan\nship it\n\n- and sail\n");

  // The flag is given back on every way out: after a refused apply (two
  // items on an individual approval) the next apply runs, and finds nothing
  // left to apply.
  auto refused = apply({kRun, {replace}, {0}, {}, ap::Approval::Individual});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().which, ag::AgentErrorKind::IndividualApprovalNotSingle);
  auto again = apply({kRun, {append}, {}, {}, ap::Approval::Bulk});
  ASSERT_TRUE(again) << again.error().name();
  EXPECT_EQ(again->refused, (std::vector<ap::RefusedEdit>{{"", 0, ag::EditRejection::notProposed}}));
  EXPECT_TRUE(again->notes_created.empty());
  EXPECT_EQ(text(note), once);
  EXPECT_EQ(note_files(), 2u);
  EXPECT_EQ(host.events_named(hc::kNotesChangedEvent).size(), 2u) << "one per successful apply";
}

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

  on_first_change([&] { unlock(2); });
  auto out = apply({kRun, {e}, {}, {s}, ap::Approval::Individual});
  ASSERT_TRUE(out) << out.error().name();
  EXPECT_EQ(out->notes_written, std::vector<std::string>{note});
  EXPECT_TRUE(out->settings_changed.empty());
  EXPECT_EQ(out->refused_settings,
            (std::vector<ap::RefusedSetting>{{"editor.date-format", 0, ap::SettingRejection::writeFailed}}));
  EXPECT_EQ(prefs_file(1), first);
  EXPECT_EQ(prefs_file(2), second);
}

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
  ASSERT_TRUE(nc::note_update_from_host(rt, host, state, hooks, io, states.live_sessions.get(), edited,
                                        "dos, and mine\n", std::nullopt));

  const kelo_core::testing::LogCapture log;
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

}  // namespace

}  // namespace agent_apply_commands_test
