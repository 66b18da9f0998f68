// Applying an approved run on a real vault. Run by hand.
//   agent_apply_bench
// Medians to hold: <= 400 ms for 50 edits across 20 closed notes with their
// restore points; <= 400 ms for undoing them (each note checked against the
// text the apply wrote, kept as it stands, then put back from its restore
// point); <= 50 ms for the settings stage of 12 settings, each
// approved on its own (every one a full read, seal and rewrite of
// vault.prefs, its folder registered first where it names one).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/plugins/agent/apply_adapters.hpp"
#include "kelo_core/plugins/agent/apply_commands.hpp"
#include "kelo_core/plugins/agent/host_adapters.hpp"
#include "kelo_core/snapshot_store.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/test_vault.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "min_median.hpp"
#include "plugins/notes/note_commands.hpp"

namespace {

namespace fs = std::filesystem;
namespace ag = kelo_core::plugins::agent;
namespace ap = kelo_core::plugins::agent::apply;
namespace hc = kelo_core::plugins::agent::host_commands;

// A restore keeps the note's current file as a forced snapshot before it
// replaces it, as the program's hooks do.
class CapturingHooks final : public kelo_core::NoopHooks {
 public:
  // Keeps a reference, so io must outlive the hooks; Vault declares io first for that reason.
  explicit CapturingHooks(const kelo_format::VaultIo& io) : io_(io) {}
  // The result has two layers: no outer value means the capture failed, an empty inner optional
  // means there was nothing to capture, and otherwise the inner value is the snapshot's id.
  kelo_core::SnapshotCaptureOutcome capture_snapshot_reporting(const kelo_core::SnapshotRequest& r) override {
    auto id = kelo_core::snapshot_store::capture_restore_point(io_, r.vault_root, r.note_id, r.now_ms);
    if (!id) return kelo_core::SnapshotCaptureFailed{};
    if (!*id) return kelo_core::SnapshotNothingCaptured{};
    return kelo_core::SnapshotCaptured{std::move(**id)};
  }

 private:
  const kelo_format::VaultIo& io_;
};

// A throwaway vault on disk, unlocked in memory, with everything a command needs. The order of the
// members counts: host is built from tmp, io from rt and hooks from io, so each must follow what
// it uses.
struct Vault {
  // The process id keeps concurrent processes apart, but every Vault in one process gets the same
  // path, so two must not exist at once.
  Vault() : tmp(fs::temp_directory_path() / ("kelo-agent-apply-bench-" + std::to_string(::getpid()))),
            host(tmp / "data", tmp / "config") {
    // An abort skips the destructor, so a folder of the same name may be left from an earlier
    // process.
    fs::remove_all(tmp);
    fs::create_directories(tmp / "config");
    const auto id = kelo_core::VaultId::mint();
    root = kelo_core::paths::vault_root_for_id_from_base(tmp / "data", id);
    if (!kelo_core::testing::write_test_vault(root, id, "bench password", 1)) std::abort();
    fs::create_directories(root / "notes");
    kelo_core::UnlockedVault v;
    // The unlocked state is filled in by hand with a fixed key; the password above is not used to
    // unlock anything here.
    std::array<std::uint8_t, 32> key{};
    key.fill(0x11);
    v.root_key.emplace(key);
    v.items_key = kelo_core::Key32(key);
    if (!state.set_unlocked_locking_others(id, std::move(v), state.lock_ticket())) std::abort();
    states.live_sessions = std::make_shared<kelo_core::plugins::live::LiveSessionRegistry>();
  }
  ~Vault() { fs::remove_all(tmp); }
  // The environment points at the states member, so it must not be used after its Vault is gone.
  kelo_core::CommandEnv env() {
    kelo_core::CommandEnv e{rt, state, host, io, hooks};
    e.states = &states;
    return e;
  }
  fs::path tmp;
  fs::path root;
  kelo::runtime::Runtime rt{{.workers = 1, .blocking = 2}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::testing::FakeHost host;
  kelo_core::VaultRuntimeState state;
  CapturingHooks hooks{io};
  kelo_core::CoreStates states;
};

std::string body(int note) {
  std::string out = "---\ntitle: Note " + std::to_string(note) + "\n---\n\n";
  for (int line = 0; line < 40; ++line)
    out += "Line " + std::to_string(line) + " of note " + std::to_string(note) + " the agent may rewrite.\n";
  return out;
}

void BM_Apply50EditsAcross20ClosedNotes(benchmark::State& s) {
  Vault v;
  const auto env = v.env();
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto id = kelo_core::plugins::notes::commands::note_create_from_host(v.rt, body(i), v.host, v.state, v.hooks,
                                                                        v.io);
    if (!id) std::abort();
    ids.push_back(*id);
  }
  // The next edits' anchors are derived from this count, so it has to match what the notes hold on
  // disk.
  int round = 0;
  for (auto _ : s) {
    s.PauseTiming();
    ag::AgentRunState runs;
    const std::string run = "run-" + std::to_string(round);
    runs.start(run, {ids.begin(), ids.end()});
    ap::ApplyRequest req;
    req.run_id = run;
    req.approval = ap::Approval::Bulk;
    req.known_folder_keys = {""};
    // Lines 0 and 1 of every note and line 2 of the first ten, each edit on
    // what the last round wrote.
    for (int e = 0; e < 50; ++e) {
      const int note = e % 20;
      const int line = e / 20;
      const std::string line_of = "Line " + std::to_string(line) + " of note " + std::to_string(note) + " ";
      const std::string before = round == 0 ? line_of : line_of + "(r" + std::to_string(round - 1) + ") ";
      req.edits.push_back({ids[static_cast<std::size_t>(note)], ag::EditKind::Replace, before,
                           line_of + "(r" + std::to_string(round) + ") "});
    }
    // From here the adapters, the pinned folder and the apply are timed; building the request is
    // not.
    s.ResumeTiming();
    ag::host_adapters::NoteReadAdapter reader(env);
    ag::host_adapters::WriteAdapter writer(env);
    auto root = hc::pinned_vault_dir(env);
    if (!root) std::abort();
    ag::host_adapters::RestoreAdapter restore(env, *root);
    auto out = ap::apply_approved(req, {reader, restore, writer, runs});
    // applied is compared with the number of edits, not of notes. Stopping on a lower count keeps
    // a partial apply from passing as a quick one.
    if (!out || out->applied != 50) std::abort();
    ++round;
  }
}
BENCHMARK(BM_Apply50EditsAcross20ClosedNotes)->Unit(benchmark::kMillisecond)->Iterations(3)->Apply(min_and_median);

void BM_Undo50EditsAcross20ClosedNotes(benchmark::State& s) {
  Vault v;
  const auto env = v.env();
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto id = kelo_core::plugins::notes::commands::note_create_from_host(v.rt, body(i), v.host, v.state, v.hooks,
                                                                        v.io);
    if (!id) std::abort();
    ids.push_back(*id);
  }
  // Used only to give each run its own id: the undo restores the text, so the edits themselves
  // stay the same from round to round.
  int round = 0;
  for (auto _ : s) {
    s.PauseTiming();
    // Each round applies the same 50 edits to the notes the last undo put back.
    ag::AgentRunState runs;
    const std::string run = "run-" + std::to_string(round);
    runs.start(run, {ids.begin(), ids.end()});
    ap::ApplyRequest req;
    req.run_id = run;
    req.approval = ap::Approval::Bulk;
    req.known_folder_keys = {""};
    for (int e = 0; e < 50; ++e) {
      const int note = e % 20;
      const std::string line_of = "Line " + std::to_string(e / 20) + " of note " + std::to_string(note) + " ";
      // The anchor also occurs in the replacement, so it could match even in a note that was not
      // put back; the check on reverted after the undo is what guards the rounds.
      req.edits.push_back({ids[static_cast<std::size_t>(note)], ag::EditKind::Replace, line_of, line_of + "(agent) "});
    }
    {
      // The inner block ends the adapters' lifetime while the clock is still paused, so their
      // destruction is not charged to the undo.
      ag::host_adapters::NoteReadAdapter reader(env);
      ag::host_adapters::WriteAdapter writer(env);
      ag::host_adapters::RestoreAdapter restore(env, v.root);
      auto out = ap::apply_approved(req, {reader, restore, writer, runs});
      if (!out || out->applied != 50) std::abort();
      // The undo is handed only the run's id and runs, so the restore points and the digests of
      // the written text must be recorded there before it is called.
      ag::AppliedRun record{run, out->restore_points, {}, 0};
      record.written_digests.assign(out->written_digests.begin(), out->written_digests.end());
      runs.record_applied(std::move(record));
    }
    s.ResumeTiming();
    auto undone = hc::undo_from_host(env, run, runs);
    // Here the count is of notes: the 50 edits lie in 20 notes, and each is put back once.
    if (!undone || undone->reverted != 20 || !undone->failed.empty()) std::abort();
    ++round;
  }
}
BENCHMARK(BM_Undo50EditsAcross20ClosedNotes)->Unit(benchmark::kMillisecond)->Iterations(3)->Apply(min_and_median);

void BM_SettingsStageOf12(benchmark::State& s) {
  Vault v;
  const auto env = v.env();
  // The third field is filled only for files.new-note-location, whose value "specific" goes with
  // the folder "Inbox".
  const std::vector<ag::ProposedSetting> settings = {
      {"editor.daily-notes-folder", "Journal/Daily", {}},
      {"editor.weekly-notes-folder", "Journal/Weekly", {}},
      {"editor.monthly-notes-folder", "Journal/Monthly", {}},
      {"editor.daily-notes-template", "0190f3a0-0000-7000-8000-0000000000aa", {}},
      {"editor.weekly-notes-template", "0190f3a0-0000-7000-8000-0000000000ab", {}},
      {"editor.monthly-notes-template", "0190f3a0-0000-7000-8000-0000000000ac", {}},
      {"editor.daily-notes-date-format", "YYYY-MM-DD", {}},
      {"editor.weekly-notes-date-format", "gggg-[W]ww", {}},
      {"editor.monthly-notes-date-format", "YYYY-MM", {}},
      {"files.new-note-location", "specific", "Inbox"},
      {"editor.date-format", "iso", {}},
      {"editor.time-format", "24h", {}},
  };
  // One run serves all iterations and starts with no notes in scope, as only settings are applied.
  ag::AgentRunState runs;
  runs.start("run", {});
  // Nothing is paused, so pinning the folder and building the writer count too. The vault is kept
  // between iterations, so from the second on each setting is written with the value it already
  // has, and must still be reported as changed.
  for (auto _ : s) {
    auto root = hc::pinned_vault_dir(env);
    if (!root) std::abort();
    hc::PrefWriteAdapter writer(env, *root);
    for (std::size_t i = 0; i < settings.size(); ++i) {
      // Each call carries a single setting paired with its index in the list, so one iteration
      // makes twelve separate applies.
      auto out = ap::apply_settings_approved(runs, "run", ap::Approval::Individual, {{i, settings[i]}}, writer);
      if (!out || out->changed.size() != 1) std::abort();
    }
  }
}
BENCHMARK(BM_SettingsStageOf12)->Unit(benchmark::kMillisecond)->Iterations(5)->Apply(min_and_median);

}  // namespace
