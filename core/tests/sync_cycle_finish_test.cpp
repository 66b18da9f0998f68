// The application's half of a cycle's finish over a real temporary vault:
// pulled notes a live session held (merged into the session, written once
// it has gone, never written under an open one), the re-index of what sync
// wrote, the events of a summary, the binding repair's refusals, the common
// tail, and the pure decisions beside them (the full-reconcile plan, the
// actor of a new note).
#include <gtest/gtest.h>

#include "kelo/hex.hpp"
#include "kelo_core/note_nonce.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/testing/memory_keychain.hpp"
#include "live_fixture.hpp"
#include "plugins/notes/note_commands.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/cycle/cycle_finish.hpp"

namespace sync_cycle_finish_test {
namespace {

using namespace live_fixture;  // NOLINT: the fixture's names are this file's vocabulary
namespace sync = kelo_core::plugins::sync;
namespace cy = sync::cycle;
namespace np = sync::note_pull;
using kelo_format::IoFailureKind;
using kelo_format::testing::Op;

// The finish's outside steps, recorded; no keyring is reached.
struct RecordingSteps final : cy::FinishSteps {
  kelo_core::testing::MemoryKeychain keychain;
  // The device id is fixed to filled(0xd1). The bindings test builds its conflict pair from the
  // same bytes, so the two must change together.
  kelo_core::plugins::device_binding::ClaimServices claims{
      .key_store = nullptr,
      .durable_device_id = [](const auto&, const auto&, const auto&) {
        return std::optional<kelo_core::plugins::device_binding::DeviceId>(filled(0xd1));
      }};
  // Mutable because the overrides are const, yet the three step methods have to note that they
  // ran, and in which order.
  mutable std::vector<std::string> calls;
  std::optional<std::string> ai_error;
  // The default is a drain that succeeded with nothing delivered. True means a delivery left,
  // which the tail test expects to end in one bump; an error is a delivery that failed.
  kelo::Result<bool, std::string> drained = false;

  const kelo_core::vault_label::LabelKeychain& label_keychain() const override { return keychain; }
  const kelo_core::plugins::device_binding::ClaimServices& claim_services() const override { return claims; }
  std::optional<std::string> person_ai_sync(const cy::CycleEnv&) const override {
    calls.emplace_back("ai");
    return ai_error;
  }
  std::optional<std::string> adopt_member_rotation(const cy::CycleEnv&) const override {
    calls.emplace_back("adopt");
    return std::nullopt;
  }
  kelo::Result<bool, std::string> drain_rotation_outbox(const cy::CycleEnv&) const override {
    calls.emplace_back("drain");
    return drained;
  }
};

// Joins a live vault with the recorded steps. run() finishes a summary with a tail that fits the
// vault; tests that need a mismatch take tail(), change one field and call finish_cycle
// themselves.
struct Finish {
  LiveVault v;
  RecordingSteps steps;
  cy::CycleEnv env() { return {v.rt, v.host, v.io, v.state, v.hooks, v.registry}; }
  // Describes an owner's cycle for the vault that is active, which is what lets the finish write
  // and index. Changing active_vault_id leads to the refusals, clearing owner_key_held to the
  // member's path.
  cy::CycleTail tail() const {
    cy::CycleTail t;
    t.vault_root = v.root;
    t.notes_dir = v.notes;
    t.items_key = kelo_core::Key32(v.items);
    t.key_id = v.binding;
    t.active_vault_id = v.id;
    t.owner_key_held = true;
    return t;
  }
  cy::CycleOutcome run(const cy::SyncSummary& s) { return cy::finish_cycle(env(), tail(), s, &steps); }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : v.host.events()) out.push_back(e.name);
    return out;
  }
  // Gives the stored bytes and not the note's text, so "unchanged" and "exactly as pulled" can be
  // checked byte for byte.
  Bytes file(const NoteId& n) const {
    const std::string raw = testkit::read_text(v.path_of(n));
    return Bytes(raw.begin(), raw.end());
  }
  // Precondition: the blob is a stored note whose content nonce can be read, since the result is
  // dereferenced at once.
  std::string nonce_hex(const Bytes& blob) const {
    return kelo::hex::encode_lower(*kelo_core::note_nonce::read_kln_content_nonce(blob));
  }
};

// A copy of `base` edited on another device.
Bytes edited_elsewhere(const LiveVault& v, const Bytes& base, std::string_view text) {
  // The edit descends from `base` under a device actor of its own, filled(9). Shared ancestry is
  // what lets a session that also grew from `base` keep both edits in a merge.
  return cn::encode_note_edit_at_millis(base, text, cn::device_actor(filled(9), 0), v.ctx(kNoteA), 3000)->blob;
}

// Each row defers one pulled note, runs the finish and checks that event, file, index and baseline
// agree. With no session open, the pulled blob replaces the file only while the file still has the
// nonce expected since the pull; with another nonce or none expected, the file stays as it is.
TEST(CycleFinishLiveNotes, MergedIntoTheSessionOrWrittenOnlyOnceItHasGone) {
  struct Row {
    const char* name;
    bool session_open;
    // Synced expects the nonce the file has now, Other a nonce it does not have, and None leaves
    // the expectation out.
    enum Expected { Synced, Other, None } expected;
    bool fail_write;
    // What the file and the session hold afterwards: "base", "pulled" or
    // "merged" (the session's text, with both edits).
    std::string file_after;
    std::string event;
    bool indexed;
    // True just for the row whose file ends up exactly as pulled. After a merge the file holds the
    // session's edit as well, so the server's version 4 is not what lies on disk.
    bool baseline_recorded;
  };
  const Row rows[] = {
      {"an open session takes the merge and writes it", true, Row::Synced, false, "merged",
       "sync://live-remote-merged", true, false},
      {"a failing flush writes nothing under the open session", true, Row::Synced, true, "base",
       "sync://live-remote-merged", false, false},
      {"a session closed before the finish: written as pulled", false, Row::Synced, false, "pulled",
       "sync://remote-merged", true, true},
      {"closed, but the file changed since the pull", false, Row::Other, false, "base", "sync://remote-merged",
       false, false},
      {"closed, no baseline, a file there: never replaced", false, Row::None, false, "base", "sync://remote-merged",
       false, false},
      {"closed, and the disk is full", false, Row::Synced, true, "base", "sync://remote-merged", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Finish f;
    const std::string base_text = "---\ntitle: t\n---\nbase\nend\n";
    // The remote line goes between "base" and "end", the typed one after "end". The edits touch
    // different places, so the merge has one expected text.
    const std::string both = "---\ntitle: t\n---\nbase\nfrom afar\nend\ntyped here\n";
    f.v.put_note(kNoteA, base_text);
    const Bytes base = f.file(kNoteA);
    if (row.session_open) {
      ASSERT_TRUE(f.v.open(kNoteA));
      ASSERT_TRUE(f.v.patch(kNoteA, base_text + "typed here\n"));  // flushed: the file moves on
    }
    // Taken after the patch, so with an open session it already contains "typed here". This is the
    // state that "base" in file_after refers to, not base_text.
    const Bytes before = f.file(kNoteA);
    // Built on the bytes from before the session's patch, which makes the two edits concurrent.
    const Bytes pulled = edited_elsewhere(f.v, base, "---\ntitle: t\n---\nbase\nfrom afar\nend\n");
    cy::SyncSummary s;
    cy::DeferredLiveNote d;
    d.blob = pulled;
    d.note_id = kNoteA.bytes();
    d.version = 4;
    if (row.expected == Row::Synced) d.expected_nonce_hex = f.nonce_hex(before);
    if (row.expected == Row::Other) d.expected_nonce_hex = std::string(48, '0');
    s.deferred_live_notes.push_back(d);
    // Only writes to the note's own path fail. The sync state could still be written, so a missing
    // baseline in these rows means that none was recorded, not that its write failed too.
    if (row.fail_write) f.v.io.fail_on(Op::Write, f.v.path_of(kNoteA), IoFailureKind::NoSpace);
    // Drops what setting up the row may have logged, so an upsert found below comes from the
    // finish.
    f.v.hooks.log.clear();

    const auto outcome = f.run(s);
    EXPECT_EQ(outcome.kind, cy::CycleOutcome::Kind::Ran);
    // Exactly one of the two merge events is raised. An open session gives the live one even when
    // its flush fails, because the merge reached the session all the same.
    EXPECT_EQ(f.v.host.events_named(row.event).size(), 1u);
    EXPECT_EQ(f.v.host.events_named(row.event).front().payload, kelo_core::EventPayload::text(kNoteA.to_string()));
    const auto other = row.event == "sync://remote-merged" ? "sync://live-remote-merged" : "sync://remote-merged";
    EXPECT_TRUE(f.v.host.events_named(other).empty());

    const Bytes after = f.file(kNoteA);
    if (row.file_after == "pulled") {
      EXPECT_EQ(after, pulled);
    } else if (row.file_after == "base") {
      EXPECT_EQ(after, before);
    } else {
      EXPECT_EQ(f.v.file_text(kNoteA), both);
    }
    if (row.session_open) {
      // Nothing of either side is lost: the session holds both edits.
      auto text = live::commands::live_session_read_from_host(f.v.registry, kNoteA.to_string());
      ASSERT_TRUE(text);
      // Holds for the failing flush as well: the file keeps its old bytes, while the session
      // already has both edits.
      EXPECT_EQ(text->view(), both);
    }
    const bool indexed = std::any_of(f.v.hooks.log.begin(), f.v.hooks.log.end(),
                                     [](const std::string& l) { return l.starts_with("upsert "); });
    EXPECT_EQ(indexed, row.indexed);
    const auto state = sync::state::read_sync_state(f.v.io, f.v.root);
    ASSERT_TRUE(state);
    // Baselines are keyed by the lowercase hex of the id's bytes and not by to_string(), which the
    // event payloads use.
    const auto baseline = state->blobs.find(kelo::hex::encode_lower(kNoteA.bytes()));
    EXPECT_EQ(baseline != state->blobs.end(), row.baseline_recorded);
    if (row.baseline_recorded) {
      EXPECT_EQ(baseline->second.content_nonce_hex, f.nonce_hex(pulled));
      EXPECT_EQ(baseline->second.version, 4u);
    }
    f.v.io.clear_failures();
  }
}

TEST(CycleFinishLiveNotes, ASessionOfAnotherVaultIsNotReachedWithThisCyclesKeys) {
  Finish f;
  f.v.put_note(kNoteA, "base\n");
  const Bytes base = f.file(kNoteA);
  cy::SyncSummary s;
  s.deferred_live_notes.push_back({edited_elsewhere(f.v, base, "base\nmore\n"), kNoteA.bytes(), std::nullopt, 1});
  auto tail = f.tail();
  tail.active_vault_id = kelo_core::VaultId::mint();
  cy::finish_cycle(f.env(), tail, s, &f.steps);
  EXPECT_EQ(f.file(kNoteA), base);
  EXPECT_TRUE(f.v.host.events().empty());
}

TEST(CycleFinishReindex, DeletedNotesLeaveTheIndexDrawingsAreProjected) {
  Finish f;
  const NoteId deleted = kNoteB;
  const NoteId drawing = *NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2d");
  const NoteId missing = *NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2e");
  f.v.put_note(kNoteA, "# Plain\nbody\n");
  f.v.put_note(deleted, "---\ndeleted: 2026-01-02T03:04:05Z\n---\ngone\n");
  f.v.put_note(drawing, "---\nkind: drawing\n---\n```excalidraw\n{\"elements\":[{\"type\":\"text\",\"text\":\"hi\"}]}\n```\n");
  cy::SyncSummary s;
  // The missing note comes first, so a finish that gave up on an unreadable id would log nothing.
  // It adds no line, the plain note adds two (upsert, attachments), the deleted and the drawing
  // one each: 0 + 2 + 1 + 1 = 4.
  s.written_note_ids = {missing.to_string(), kNoteA.to_string(), deleted.to_string(), drawing.to_string()};
  f.v.hooks.log.clear();
  f.run(s);
  ASSERT_EQ(f.v.hooks.log.size(), 4u) << testing::PrintToString(f.v.hooks.log);
  EXPECT_EQ(f.v.hooks.log[0], "upsert " + kNoteA.to_string() + "|Plain|# Plain\nbody\n");
  EXPECT_EQ(f.v.hooks.log[1], "attachments " + kNoteA.to_string());
  EXPECT_EQ(f.v.hooks.log[2], "remove " + deleted.to_string());
  EXPECT_TRUE(f.v.hooks.log[3].starts_with("upsert " + drawing.to_string() + "|"));
  // The drawing is indexed by a projection of its content; the fence of its raw body must not get
  // into the index.
  EXPECT_EQ(f.v.hooks.log[3].find("excalidraw"), std::string::npos);

  // Another vault active since: nothing of this one is indexed.
  auto tail = f.tail();
  tail.active_vault_id = kelo_core::VaultId::mint();
  f.v.hooks.log.clear();
  cy::finish_cycle(f.env(), tail, s, &f.steps);
  EXPECT_TRUE(f.v.hooks.log.empty());
}

TEST(CycleFinishEvents, EachSummaryFlagAnnouncesItsChangeInOrder) {
  Finish f;
  cy::SyncSummary s;
  s.merged_note_ids = {kNoteA.to_string(), kNoteB.to_string()};
  s.reconciled = true;
  s.credential_ambiguous = true;
  s.head_set_aside = true;
  s.prefs_changed = true;
  s.themes_changed = true;
  s.dictionary_changed = true;
  f.run(s);
  // reconciled yields two names and head_set_aside the integrity alert. dictionary_changed adds
  // none: its effect is a hook call, checked in sync_cycle_test.cpp.
  EXPECT_EQ(f.events(), (std::vector<std::string>{"sync://remote-merged", "sync://remote-merged",
                                                  "sync://reconcile-started", "sync://reconcile-finished",
                                                  "sync://credential-ambiguous", "sync://integrity-alert",
                                                  "kelo://prefs-changed", "kelo://themes-changed"}));
  EXPECT_EQ(cy::remote_apply_events(cy::SyncSummary{}), std::vector<std::string_view>{});
  // A failed cycle announces none of a summary's changes, and still runs
  // the common tail.
  f.v.host.clear_events();
  // The first finish has already recorded its steps, so the list is emptied before the failed one.
  f.steps.calls.clear();
  auto failed = cy::finish_cycle(
      f.env(), f.tail(),
      kelo::Result<cy::SyncSummary, cy::SyncCycleError>(kelo::err(cy::SyncCycleError::of(
          sync::engine::PushError::of(sync::engine::PushErrorKind::QuotaExceeded)))),
      &f.steps);
  EXPECT_EQ(failed.error, cy::CycleErrorKind::QuotaExceeded);
  EXPECT_TRUE(f.events().empty());
  EXPECT_EQ(f.steps.calls, (std::vector<std::string>{"ai", "drain"}));
}

// The same refusal means different things by role. Both rows keep the code auth_failed, and only
// the cause tells a member that the membership ended. The role is read from owner_key_held in the
// tail, so it must be set before the finish.
TEST(CycleFinishFailure, ARefusedMemberReadsAsAnEndedMembershipNotAsAnEnrolmentToRedo) {
  using PullK = sync::engine::PullErrorKind;
  struct Row {
    const char* name;
    bool owner;
    PullK kind;
    std::string_view detail;
    std::string_view cause;
  };
  const Row rows[] = {
      {"an owner's refused token: enrol again", true, PullK::Unauthenticated, "auth_failed", ""},
      {"a member's refused token: the membership ended", false, PullK::Unauthenticated, "auth_failed",
       "membership_ended"},
      {"a member's revoked device keeps its own words", false, PullK::DeviceRevoked, "device_revoked", ""},
      {"a member offline is offline", false, PullK::Transport, "sync_failed", "offline"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Finish f;
    auto tail = f.tail();
    tail.owner_key_held = row.owner;
    const auto out = cy::finish_cycle(
        f.env(), tail,
        kelo::Result<cy::SyncSummary, cy::SyncCycleError>(
            kelo::err(cy::SyncCycleError::of(sync::engine::PullError::of(row.kind)))),
        &f.steps);
    EXPECT_EQ(cy::status_code(out.error), row.detail);
    EXPECT_EQ(out.cause_text(), row.cause);
  }
}

// The AI step runs first for both roles, then an owner drains and a member adopts. A step's
// failure becomes a logged stage and does not stop the next: the member's AI sync fails here and
// the adoption still runs.
TEST(CycleFinishTail, OwnersDrainTheOutboxMembersAdoptAndFailuresAreLogged) {
  struct Row {
    const char* name;
    bool owner;
    std::optional<std::string> ai_error;
    kelo::Result<bool, std::string> drained;
    std::vector<std::string> calls;
    bool bumped;
    std::vector<std::string> logged;  // stages of WARN lines
  };
  const Row rows[] = {
      {"an owner with nothing to deliver", true, std::nullopt, false, {"ai", "drain"}, false, {}},
      {"an owner whose delivery left: a push is due", true, std::nullopt, true, {"ai", "drain"}, true, {}},
      {"an owner whose delivery failed", true, std::nullopt, kelo::err(std::string("offline")), {"ai", "drain"},
       false, {"rotation_outbox_drain"}},
      {"a member adopts, whatever the AI profile did", false, std::string("no profile"), false, {"ai", "adopt"},
       false, {"person_ai_sync"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Finish f;
    f.steps.ai_error = row.ai_error;
    f.steps.drained = row.drained;
    auto tail = f.tail();
    tail.owner_key_held = row.owner;
    f.v.hooks.log.clear();
    // Must exist before the finish runs, since the stages are read from the lines it captures.
    kelo_core::testing::LogCapture logs;
    // Neither a summary nor an error is passed, so the recorded steps come from the common tail
    // alone.
    cy::finish_cycle(f.env(), tail, std::nullopt, &f.steps);
    EXPECT_EQ(f.steps.calls, row.calls);
    EXPECT_EQ(std::count(f.v.hooks.log.begin(), f.v.hooks.log.end(), "bump"), row.bumped ? 1 : 0);
    std::vector<std::string> stages;
    // Matches the stage as a whole quoted value, so other log lines are passed over and the stages
    // come out in the order they were logged.
    for (const auto& line : *logs.lines)
      for (const char* stage : {"person_ai_sync", "member_rotation_adopt", "rotation_outbox_drain"})
        if (line.find(std::string("stage=\"") + stage + "\"") != std::string::npos) stages.emplace_back(stage);
    EXPECT_EQ(stages, row.logged);
  }
}

TEST(CycleFinishBindings, ARepairIsRefusedForAnotherVaultOrAPairThisDeviceIsNotIn) {
  EXPECT_FALSE(cy::conflict_is_ours({}, "d1"));
  // A conflict is a list of device ids in hex. It counts as ours when this device's id is among
  // them, whatever the other id is.
  const std::vector<std::string> ours{"00", kelo::hex::encode_lower(filled(0xd1))};
  EXPECT_TRUE(cy::conflict_is_ours(ours, kelo::hex::encode_lower(filled(0xd1))));
  EXPECT_FALSE(cy::conflict_is_ours(ours, std::string(32, 'D')));  // no case folding

  struct Row {
    const char* name;
    std::vector<std::string> conflicts;
    bool vault_switched;
    std::string event;
  };
  const Row rows[] = {
      {"another vault is active", ours, true, "conflict_vault_switched"},
      {"a pair of two other devices", {std::string(32, 'e'), std::string(32, 'f')}, false, "conflict_not_ours"},
      {"no conflict: no repair, no line", {}, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Finish f;
    cy::SyncSummary s;
    s.binding_conflicts = row.conflicts;
    auto tail = f.tail();
    if (row.vault_switched) tail.active_vault_id = kelo_core::VaultId::mint();
    kelo_core::testing::LogCapture logs;
    cy::finish_cycle(f.env(), tail, s, &f.steps);
    std::size_t repair_lines = 0;
    bool seen = false;
    for (const auto& line : *logs.lines) {
      // The comparison adds 0 or 1, so this counts lines. A refusal must leave exactly one line
      // about bindings and an empty conflict list none.
      repair_lines += line.find("device_bindings") != std::string::npos;
      seen = seen || (!row.event.empty() && line.find(row.event) != std::string::npos);
    }
    EXPECT_EQ(repair_lines, row.event.empty() ? 0u : 1u);
    EXPECT_EQ(seen, !row.event.empty());
    // In none of the rows may a bindings file appear: the refusal comes before anything is
    // written.
    EXPECT_FALSE(fs::exists(f.v.root / "vault.device-bindings"));
  }
}

// ---- the pure decisions ---------------------------------------------------------

np::BlobId id(std::uint8_t b) {
  // Only the first byte differs, so the ids sort in the order of b, which the expected lists rely
  // on.
  np::BlobId out{};
  out[0] = b;
  return out;
}
np::Nonce nonce(std::uint8_t b) {
  np::Nonce out{};
  out.fill(b);
  return out;
}

// The plan's lists are, in order, fetched, vanished and local only. A served note that is absent
// here or has another nonce is fetched; one held here but not served has vanished if it was synced
// before, else it is local only. Remote {9}, local {4, 5} and nothing synced give {9}, {} and {4,
// 5}.
TEST(FullReconcilePlan, SortsEveryNoteIntoOneListByIdOrder) {
  using M = np::NoteManifest;
  struct Row {
    const char* name;
    M remote, local;
    std::set<np::BlobId> synced;
    np::ReconcilePlan want;
  };
  const Row rows[] = {
      {"nothing here: all fetched", {{id(3), nonce(1)}, {id(1), nonce(1)}, {id(2), nonce(1)}}, {}, {},
       {{id(1), id(2), id(3)}, {}, {}}},
      {"nothing served: synced vanished, the rest local only", {}, {{id(2), nonce(1)}, {id(1), nonce(1)}}, {id(2)},
       {{}, {id(2)}, {id(1)}}},
      {"another nonce is fetched, never vanished", {{id(1), nonce(2)}}, {{id(1), nonce(1)}}, {id(1)},
       {{id(1)}, {}, {}}},
      {"the same nonce is in no list", {{id(1), nonce(1)}}, {{id(1), nonce(1)}}, {id(1)}, {}},
      {"never synced: local only", {{id(9), nonce(9)}}, {{id(4), nonce(1)}, {id(5), nonce(1)}}, {},
       {{id(9)}, {}, {id(4), id(5)}}},
  };
  for (const auto& row : rows) EXPECT_EQ(np::plan_full_reconcile(row.remote, row.local, row.synced), row.want) << row.name;
}

TEST(NoteActor, TheDeviceIdElseRandomBytesElseTheSourcesFailure) {
  // Fills with a fixed byte, so an actor drawn from this source is recognisable as filled(0x42),
  // and it can be switched to fail.
  struct Source final : kelo_core::rng::RandomSource {
    bool fail = false;
    kelo::Result<void, kelo_core::rng::OsRngError> try_fill_bytes(std::span<std::uint8_t> out) override {
      if (fail) return kelo::err(kelo_core::rng::OsRngError{});
      std::fill(out.begin(), out.end(), std::uint8_t{0x42});
      return {};
    }
  } source;
  EXPECT_EQ(*cn::note_actor_bytes(filled(7), &source), filled(7));
  EXPECT_EQ(*cn::note_actor_bytes(std::nullopt, &source), filled(0x42));
  source.fail = true;
  EXPECT_EQ(*cn::note_actor_bytes(filled(7), &source), filled(7));  // no draw needed
  // Without a device id and without randomness there is no fallback actor; the source's failure is
  // passed on.
  EXPECT_FALSE(cn::note_actor_bytes(std::nullopt, &source));
  // With no source given, two draws differ, so the default source does not yield a constant.
  EXPECT_NE(*cn::note_actor_bytes(std::nullopt), *cn::note_actor_bytes(std::nullopt));
}

}  // namespace
}  // namespace sync_cycle_finish_test
