// Journal recovery at unlock: the multi-note transaction and the group-key
// rotation finished with their journal and rolled back without it, failures
// that keep the journal, the open vault's keys brought in line with a
// published rotation, and the two guards against writers: the unlock
// recovers before its slot exists, and the pipeline's pass holds the
// note-write mutex while it publishes.
#include <gtest/gtest.h>

#include <mutex>

#include "kelo_core/notes.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "note_txn.hpp"
#include "kelo_core/sync_state.hpp"
#include "kelo_core/plugins/vault_open/journal_recovery.hpp"
#include "unlock_rig.hpp"
#include "vault_meta_hash.hpp"

namespace journal_recovery_test {

namespace {

using namespace kelo_core::plugins::vault_unlock;
using kelo_core::Key32;
using kelo_core::SlotKind;
using kelo_format::IoFailureKind;
using kelo_format::testing::FakeVaultIo;
using kelo_format::testing::Op;
using unlock_fixtures::Bytes;
using unlock_fixtures::vault;
using unlock_rig::kVaultA;
using unlock_rig::LogCapture;
using unlock_rig::same;
namespace fs = std::filesystem;

// This is the directory kVaultA resolves to under the data directory "/data". Tests that pass a
// FakeHost("/data") and a slot for kVaultA depend on the match, because recovery has to find these
// files through the host.
const fs::path kRoot = "/data/vaults/0190f5a0-0000-7000-8000-00000000000a";

// ---- multi-note transaction -----------------------------------------------------

TEST(RenameRecovery, PublishesWithTheJournalAndDiscardsWithout) {
  // Both runs start from the same three pairs of files, so the journal alone decides between "new"
  // and "old".
  for (const bool journal : {true, false}) {
    FakeVaultIo io;
    const fs::path notes = kRoot / "notes";
    for (const char* id : {"n1", "n2", "n3"}) {
      io.add_file(notes / (std::string(id) + ".kln"), "old");
      io.add_file(notes / (std::string(id) + ".kln.staged"), "new");
    }
    // An empty journal is enough: recovery goes by its presence and by the staged files it finds,
    // with no list of names to read.
    if (journal) io.add_file(notes / ".rename-journal", "");
    ASSERT_TRUE(recover_pending_rename(io, notes)) << journal;
    for (const char* id : {"n1", "n2", "n3"}) {
      EXPECT_EQ(io.file_text(notes / (std::string(id) + ".kln")), journal ? "new" : "old") << journal;
      EXPECT_FALSE(io.has_file(notes / (std::string(id) + ".kln.staged"))) << journal;
    }
    EXPECT_FALSE(io.has_file(notes / ".rename-journal"));
  }
}

TEST(RenameRecovery, MissingNotesDirIsNothingAndAFailureKeepsTheJournal) {
  FakeVaultIo io;
  EXPECT_TRUE(recover_pending_rename(io, kRoot / "notes"));

  const fs::path notes = kRoot / "notes";
  io.add_file(notes / "n1.kln.staged", "new");
  io.add_file(notes / ".rename-journal", "");
  // With one staged note, the first rename is the one that publishes it. The journal must survive
  // the failure: without it the next run would take the staged file for an uncommitted one and
  // discard it.
  io.fail_next(Op::Rename, IoFailureKind::NoSpace);
  LogCapture log;
  recover_pending_rename_in_dir(io, notes);
  EXPECT_EQ(log.count_event("rename_recovery_failed"), 1u);
  EXPECT_EQ(log.count("io_failure_kind=NoSpace"), 1u);
  EXPECT_TRUE(io.has_file(notes / ".rename-journal"));
  EXPECT_TRUE(io.has_file(notes / "n1.kln.staged"));
  // The next unlock finishes it.
  EXPECT_TRUE(recover_pending_rename(io, notes));
  // There was no n1.kln before, so publishing has to create a note as well as replace one.
  EXPECT_EQ(io.file_text(notes / "n1.kln"), "new");
  EXPECT_FALSE(io.has_file(notes / ".rename-journal"));
}

// A crash while a snapshot (a restore's safety copy, say) is written leaves
// its temporary; the recovery before the vault opens removes exactly those.
TEST(SnapshotTemporaries, SweptBeforeTheVaultOpens) {
  FakeVaultIo io;
  const fs::path snaps = kRoot / "snapshots";
  // A snapshot's name is two ids joined by a double underscore, and its temporary adds ".tmp" to
  // the whole name.
  const std::string snap = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b__0190a1b2-c3d4-7e5f-8a6b-000000000001.kln";
  const std::string other = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b__0190a1b2-c3d4-7e5f-8a6b-000000000002.kln";
  io.add_file(snaps / (snap + ".tmp"), "torn");
  io.add_file(snaps / (other + ".tmp"), "torn");
  io.add_file(snaps / snap, "kept");
  // The ending is not enough for the sweep; the rest of the name has to parse as a snapshot's.
  io.add_file(snaps / "notes.txt.tmp", "not a snapshot's");
  // The first id has 4e5f where the swept names have 7e5f. That version digit alone keeps the
  // file.
  io.add_file(snaps / "0190a1b2-c3d4-4e5f-8a6b-7c8d9e0f1a2b__0190a1b2-c3d4-7e5f-8a6b-000000000003.kln.tmp", "v4");
  io.add_dir(snaps / ("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b__0190a1b2-c3d4-7e5f-8a6b-000000000004.kln.tmp"));
  io.add_file(kRoot / "notes" / (snap + ".tmp"), "elsewhere");
  // The vault holds no journal of either kind, so the sweep does not depend on one.
  recover_journals_before_install(io, kRoot);
  EXPECT_FALSE(io.has_file(snaps / (snap + ".tmp")));
  EXPECT_FALSE(io.has_file(snaps / (other + ".tmp")));
  EXPECT_EQ(io.file_text(snaps / snap), "kept");
  EXPECT_TRUE(io.has_file(snaps / "notes.txt.tmp"));
  EXPECT_TRUE(io.has_file(snaps / "0190a1b2-c3d4-4e5f-8a6b-7c8d9e0f1a2b__0190a1b2-c3d4-7e5f-8a6b-000000000003.kln.tmp"));
  EXPECT_TRUE(io.has_dir(snaps / "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b__0190a1b2-c3d4-7e5f-8a6b-000000000004.kln.tmp"));
  EXPECT_TRUE(io.has_file(kRoot / "notes" / (snap + ".tmp")));
  // No snapshots directory: nothing to do.
  FakeVaultIo empty;
  recover_journals_before_install(empty, kRoot);
}

// ---- group-key rotation ---------------------------------------------------------

struct RotationFiles {
  FakeVaultIo io;
  // Builds a vault stopped in mid-rotation. The journal's content is the complete new vault.meta,
  // which recovery puts in place of ntv5. With journal false the staged files have nothing to
  // vouch for them and are discarded.
  RotationFiles(bool journal, const Bytes& rotated_meta = vault().ntv6) {
    io.add_file(kRoot / "vault.meta", vault().ntv5);
    for (const auto& [dir, name] : staged()) {
      io.add_file(kRoot / dir / name, "old");
      // The staged text carries the file's name, so a copy published under another name would
      // show.
      io.add_file(kRoot / dir / (name + ".rekeytmp"), "rotated " + name);
    }
    io.add_dir(kRoot / "snapshots" / "d.rekeytmp");  // a directory, never published
    if (journal) io.add_file(kRoot / ".rekey-journal", rotated_meta);
  }
  // The empty directory means the vault root: kRoot / "" / "vault.prefs" is the vault.prefs beside
  // vault.meta.
  static std::vector<std::pair<std::string, std::string>> staged() {
    return {{"", "vault.prefs"}, {"notes", "n1.kln"}, {"attachments", "a1"}, {"quarantine", "q1"}};
  }
};

// The new vault.meta goes in only when the staged files could all be published. If one fails, the
// old meta and the journal stay, so a later run can still finish the rotation.
TEST(RekeyRecovery, FileSwitchTable) {
  struct Row {
    const char* name;
    bool journal;
    std::optional<fs::path> unreadable;
    RekeyOutcome::Kind want;
    bool meta_written;
  };
  const Row rows[] = {
      {"journal", true, std::nullopt, RekeyOutcome::Kind::Completed, true},
      {"no journal", false, std::nullopt, RekeyOutcome::Kind::NothingToDo, false},
      {"journal, staged attachment unreadable", true, kRoot / "attachments" / "a1.rekeytmp",
       RekeyOutcome::Kind::Failed, false},
  };
  for (const auto& row : rows) {
    RotationFiles f(row.journal);
    if (row.unreadable) f.io.fail_on(Op::Read, *row.unreadable, IoFailureKind::PermissionDenied);
    const auto out = recover_pending_rekey(f.io, kRoot);
    EXPECT_EQ(out.kind, row.want) << row.name;
    EXPECT_EQ(*f.io.file(kRoot / "vault.meta"), row.meta_written ? vault().ntv6 : vault().ntv5) << row.name;
    EXPECT_EQ(f.io.has_file(kRoot / ".rekey-journal"), row.journal && !row.meta_written) << row.name;
    for (const auto& [dir, name] : RotationFiles::staged()) {
      // True for attachments/a1 in the third row: it keeps "old" and its .rekeytmp, while
      // vault.prefs, n1.kln and q1 get their rotated text.
      const bool failed_here = row.unreadable && *row.unreadable == kRoot / dir / (name + ".rekeytmp");
      // Every other staged file is still published, even when one fails.
      EXPECT_EQ(f.io.file_text(kRoot / dir / name), row.journal && !failed_here ? "rotated " + name : "old")
          << row.name << " " << name;
      EXPECT_EQ(f.io.has_file(kRoot / dir / (name + ".rekeytmp")), failed_here) << row.name << " " << name;
    }
    EXPECT_TRUE(f.io.has_dir(kRoot / "snapshots" / "d.rekeytmp")) << row.name;
    // The shared vault's key epoch becomes the content epoch.
    auto epoch = kelo_core::plugins::sync::state::read_content_epoch(f.io, kRoot);
    ASSERT_TRUE(epoch) << row.name;
    // The outer result says that the read worked, the inner optional whether an epoch is recorded.
    // The completed row gives 1, the other two nullopt.
    EXPECT_EQ(*epoch, row.meta_written ? std::optional<std::uint64_t>(1) : std::nullopt) << row.name;
  }
}

// An Unlocked slot for kVaultA whose keys are stale: zeros, digest zero.
void install_stale_slot(kelo_core::VaultRuntimeState& state, bool owner) {
  const std::array<std::uint8_t, 32> zero{};
  // Zero keys differ from the fixture's, so a refresh is visible. The owner's root key is the real
  // one, since recovery needs it to bring the slot's keys up to date; a slot without it stays
  // stale.
  kelo_core::UnlockedVault v{.items_key = Key32(zero),
                             .meta_sha256 = {},
                             .binding_id = vault().binding_id,
                             .unlocked_at_ms = 0,
                             .root_key = owner ? std::optional<Key32>(Key32(vault().root_key)) : std::nullopt,
                             .group_key = Key32(zero)};
  ASSERT_TRUE(state.set_unlocked_locking_others(kVaultA, std::move(v), state.lock_ticket()));
}

TEST(RekeyRecovery, OpenSlotFollowsThePublishedMeta) {
  struct Row {
    const char* name;
    // These bytes go into the journal and so become the vault.meta in force after recovery.
    Bytes rotated;
    bool owner;
    bool rekeyed;
  };
  // In the personal row ntv5 is both the old and the new meta, so the file's bytes do not change,
  // yet the slot must still be refreshed. In the member row the files are finished all the same,
  // but the slot keeps its zeros.
  const Row rows[] = {
      {"shared vault, owner", vault().ntv6, true, true},
      {"personal vault, owner", vault().ntv5, true, true},
      {"member-held slot", vault().ntv6, false, false},
  };
  for (const auto& row : rows) {
    RotationFiles f(true, row.rotated);
    kelo_core::testing::FakeHost host("/data");
    kelo_core::VaultRuntimeState state;
    install_stale_slot(state, row.owner);
    recover_pending_rekey_on_unlock(host, f.io, state);

    EXPECT_FALSE(f.io.has_file(kRoot / ".rekey-journal")) << row.name;
    auto material = state.peek_unlocked_attachment_material();
    ASSERT_TRUE(material) << row.name;
    EXPECT_EQ(same(material->items_key, vault().items_key), row.rekeyed) << row.name;
    // Keys and digest have to move together, because the digest tells which vault.meta the slot's
    // keys belong to.
    auto digest = state.hold_unlocked_shared_singleton_material()->meta_sha256;
    EXPECT_EQ(digest == kelo_core::vault_meta_hash::vault_meta_sha256(row.rotated), row.rekeyed) << row.name;
    if (row.rekeyed && row.rotated == vault().ntv6) {
      const auto group = state.peek_unlocked_shared_singleton_key();
      EXPECT_TRUE(std::equal(group->key().begin(), group->key().end(), vault().group_key.begin())) << row.name;
    }
  }
}

// ---- writers racing the recovery --------------------------------------------------

// Runs `probe` inside every rename and write of a vault file.
template <class Base>
struct ProbingIo : Base {
  using Base::Base;
  // Runs before the base class acts, so it sees the state just ahead of the publication. Left
  // empty, it changes nothing.
  std::function<void()> probe;
  kelo_format::IoResult<void> rename(const fs::path& from, const fs::path& to) const override {
    if (probe) probe();
    return Base::rename(from, to);
  }
  kelo_format::IoResult<void> write(const fs::path& path, kelo_format::Bytes bytes,
                                    kelo_format::WriteOptions opts) const override {
    if (probe && path.filename() != "registry.json") probe();
    return Base::write(path, std::move(bytes), opts);
  }
};

TEST(JournalRecoveryRace, UnlockRecoversBeforeItsSlotExists) {
  unlock_rig::Rig rig;
  rig.nb.account = kelo_core::testing::FakeUnlockNeighbours::Mode::Absent;
  rig.put_meta(vault().ntv5);
  testkit::put_file(rig.root() / "notes" / "n1.kln", "old");
  testkit::put_file(rig.root() / "notes" / "n1.kln.staged", "new");
  testkit::put_file(rig.root() / "notes" / ".rename-journal", "");
  testkit::put_file(rig.root() / "vault.prefs.rekeytmp", "rotated");
  // The journal repeats the meta already on disk, so the same password opens the vault before and
  // after recovery, while publishing it still triggers the probe.
  rig.put(rig.root() / ".rekey-journal", vault().ntv5);

  ProbingIo<kelo_format::testing::FaultyVaultIo> io(rig.disk);
  std::vector<SlotKind> seen;
  // Samples the slot at the moment of publication; a vault installed too early would be recorded
  // as something other than Empty.
  io.probe = [&] { seen.push_back(rig.state.slot_kind(kVaultA)); };
  rig.io = &io;
  ASSERT_TRUE(rig.unlock_password(unlock_fixtures::kPassword));

  ASSERT_GE(seen.size(), 3u);  // the note, the singleton, vault.meta
  for (SlotKind k : seen) EXPECT_EQ(k, SlotKind::Empty);
  EXPECT_EQ(testkit::read_text(rig.root() / "notes" / "n1.kln"), "new");
  EXPECT_EQ(testkit::read_text(rig.root() / "vault.prefs"), "rotated");
  EXPECT_FALSE(fs::exists(rig.root() / ".rekey-journal"));
  EXPECT_FALSE(fs::exists(rig.root() / "notes" / ".rename-journal"));
}

TEST(JournalRecoveryRace, PipelinePassHoldsTheNoteWriteMutexWhilePublishing) {
  ProbingIo<FakeVaultIo> io;
  io.add_file(kRoot / "vault.meta", vault().ntv5);
  io.add_file(kRoot / "notes" / "n1.kln.staged", "new");
  io.add_file(kRoot / "notes" / ".rename-journal", "");
  io.add_file(kRoot / "vault.prefs.rekeytmp", "rotated");
  io.add_file(kRoot / ".rekey-journal", vault().ntv5);
  kelo_core::testing::FakeHost host("/data");
  kelo_core::VaultRuntimeState state;
  // Unlike the unlock test above, this pass works on a vault that is already open, so the slot has
  // to exist first.
  install_stale_slot(state, true);

  // Without this count the test could pass with nothing published, since writer_got_in starts out
  // false.
  std::size_t probes = 0;
  bool writer_got_in = false;
  io.probe = [&] {
    ++probes;
    // A note writer of the open vault cannot start meanwhile.
    auto& mu = kelo_core::plugins::notes::commands::notes_write_mutex();
    if (mu.try_lock()) {
      writer_got_in = true;
      mu.unlock();
    }
  };
  // The first call publishes the note, the second vault.prefs and vault.meta, which makes the
  // three probes expected below.
  recover_pending_rename_on_unlock(host, io, state);
  recover_pending_rekey_on_unlock(host, io, state);
  EXPECT_GE(probes, 3u);
  EXPECT_FALSE(writer_got_in);
  EXPECT_EQ(io.file_text(kRoot / "notes" / "n1.kln"), "new");
  EXPECT_EQ(io.file_text(kRoot / "vault.prefs"), "rotated");
  // And the slot then holds the keys of the published meta.
  EXPECT_TRUE(same(state.peek_unlocked_attachment_material()->items_key, vault().items_key));
}

TEST(JournalRecoveryPipeline, WithoutDataDirectoryRenameIsSkippedWithALog) {
  FakeVaultIo io;
  kelo_core::testing::FakeHost host;
  host.set_app_data_dir(std::nullopt);
  kelo_core::VaultRuntimeState state;
  LogCapture log;
  recover_pending_rename_on_unlock(host, io, state);
  recover_pending_rekey_on_unlock(host, io, state);
  EXPECT_EQ(log.count_event("rename_recovery_skipped"), 1u);
  EXPECT_EQ(log.count("reason=\"notes_dir_resolution_failed\""), 1u);
  // One line in total means that the rekey pass adds none of its own here.
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace

}  // namespace journal_recovery_test
