// The live commands over a real temporary vault: open (twice, refusals, and
// its read under the note-write lock), close, patch and the flush that
// writes only when the heads moved, a full disk, re-indexing, the sync
// flush, the restore road, two flushes overtaking each other, a batch left
// committed, a flush after another vault was unlocked, and the flush of
// unwritten edits at lock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "kelo_core/command_env.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/plugins/vault_open/journal_recovery.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "live_fixture.hpp"
#include "plugins/notes/note_commands.hpp"
#include "plugins/live/live_commands.hpp"

namespace live_commands_test {
namespace {

using namespace live_fixture;  // NOLINT: the fixture's names are this file's vocabulary
namespace cmd = live::commands;
using cmd::LiveSessionCommandErrorKind;
using kelo_format::IoFailureKind;
using kelo_format::testing::Op;

// Bytes and modification time of a note file.
struct Stamp {
  std::string bytes;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};
Stamp stamp(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {testkit::read_text(p), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

TEST(LiveCommands, OpenTwiceAndItsRefusals) {
  LiveVault v;
  v.put_note(kNoteA, "plain note");
  v.put_note(kNoteB, "---\nkind: drawing\n---\n```excalidraw\n{\"elements\":[]}\n```\n");
  ASSERT_TRUE(v.open(kNoteA));
  ASSERT_TRUE(v.open(kNoteA));
  EXPECT_TRUE(v.registry.is_note_open(kNoteA.to_string()));
  EXPECT_EQ(v.registry.live_note_blob_ids().size(), 1u);

  EXPECT_EQ(v.open(kNoteB).error().kind, LiveSessionCommandErrorKind::DrawingNotApplicable);
  EXPECT_FALSE(v.registry.is_note_open(kNoteB.to_string()));
  const NoteId missing = *NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2d");
  EXPECT_EQ(v.open(missing).error().kind, LiveSessionCommandErrorKind::NoteNotFound);
  EXPECT_EQ(cmd::live_session_open_from_host(v.host, v.io, v.state, v.registry, "not-an-id").error().kind,
            LiveSessionCommandErrorKind::InvalidNoteId);
  EXPECT_EQ(v.close(kNoteB).error().kind, LiveSessionCommandErrorKind::NotOpen);
  v.io.fail_on(Op::Read, v.path_of(missing), IoFailureKind::PermissionDenied);
  EXPECT_EQ(v.open(missing).error(), cmd::LiveSessionCommandError::io_failure(IoFailureKind::PermissionDenied));

  (void)v.state.take(v.id);
  EXPECT_EQ(v.open(kNoteB).error().kind, LiveSessionCommandErrorKind::VaultNotUnlocked);
}

TEST(LiveCommands, NoteWritersKeepAwayFromALiveNote) {
  LiveVault v;
  v.put_note(kNoteA, "text\n");
  ASSERT_TRUE(v.open(kNoteA));
  auto saved = kelo_core::plugins::notes::commands::note_update_from_host(v.rt, v.host, v.state, v.hooks, v.io,
                                                                          &v.registry, kNoteA.to_string(), "other\n",
                                                                          std::nullopt);
  EXPECT_EQ(saved.error().kind, kelo_core::plugins::notes::error::NoteUpdateErrorKind::LiveSessionOpen);
  ASSERT_TRUE(v.close(kNoteA));
  EXPECT_TRUE(kelo_core::plugins::notes::commands::note_update_from_host(v.rt, v.host, v.state, v.hooks, v.io,
                                                                         &v.registry, kNoteA.to_string(), "other\n",
                                                                         std::nullopt));
  EXPECT_EQ(v.file_text(kNoteA), "other\n");
}

// The note commands as the desktop calls them ask the sessions of the
// environment's registry: none rewrites or removes a note an editor holds.
TEST(LiveCommands, TheEnvironmentsSessionsKeepTheNoteCommandsAway) {
  namespace nc = kelo_core::plugins::notes::commands;
  namespace ne = kelo_core::plugins::notes::error;
  LiveVault v;
  v.put_note(kNoteA, "text\n");
  kelo_core::CoreStates states;
  states.live_sessions = std::shared_ptr<live::LiveSessionRegistry>(std::shared_ptr<void>(), &v.registry);
  const kelo_core::CommandEnv env{v.rt, v.state, v.host, v.io, v.hooks, &states};
  const std::string a = kNoteA.to_string();
  ASSERT_TRUE(cmd::live_session_open(env, a));
  EXPECT_EQ(nc::note_update(env, {a, kelo::SecretString("other\n"), std::nullopt}).error().kind,
            ne::NoteUpdateErrorKind::LiveSessionOpen);
  std::vector<nc::NoteBatchUpdate> batch;
  batch.push_back({a, kelo::SecretString("other\n")});
  EXPECT_EQ(nc::note_write_batch_transactional(env, std::move(batch)).error().kind,
            ne::NoteBatchErrorKind::LiveSessionOpen);
  EXPECT_EQ(nc::note_delete(env, a).error().kind, ne::NoteDeleteErrorKind::LiveSessionOpen);
  EXPECT_EQ(v.file_text(kNoteA), "text\n");
  ASSERT_TRUE(cmd::live_session_close(env, a));
  EXPECT_TRUE(nc::note_update(env, {a, kelo::SecretString("other\n"), std::nullopt}));
  EXPECT_EQ(v.file_text(kNoteA), "other\n");
}

TEST(LiveCommands, OpenReadsAndRegistersUnderTheNoteWriteLock) {
  LiveVault v;
  v.put_note(kNoteA, "text");
  std::unique_lock held(kelo_core::plugins::notes::commands::notes_write_mutex());
  auto opening = std::async(std::launch::async, [&] { return v.open(kNoteA).has_value(); });
  EXPECT_EQ(opening.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(v.registry.is_note_open(kNoteA.to_string()));
  held.unlock();
  EXPECT_TRUE(opening.get());
  EXPECT_TRUE(v.registry.is_note_open(kNoteA.to_string()));
}

TEST(LiveCommands, FlushWritesOnlyWhenTheHeadsMoved) {
  LiveVault v;
  v.put_note(kNoteA, "# Title\nbody\n");
  ASSERT_TRUE(v.open(kNoteA));
  const Stamp before = stamp(v.path_of(kNoteA));
  ASSERT_TRUE(v.flush(kNoteA));
  EXPECT_EQ(stamp(v.path_of(kNoteA)), before);
  EXPECT_TRUE(v.hooks.log.empty());

  auto patched = v.patch(kNoteA, "# Title\nbody edited\n");
  ASSERT_TRUE(patched.has_value());
  EXPECT_EQ(patched->view(), "# Title\nbody edited\n");
  EXPECT_EQ(v.file_text(kNoteA), "# Title\nbody edited\n");
  const std::string id = kNoteA.to_string();
  EXPECT_EQ(v.hooks.log, (std::vector<std::string>{"bump", "upsert " + id + "|Title|# Title\nbody edited\n",
                                                   "attachments " + id}));

  const Stamp written = stamp(v.path_of(kNoteA));
  v.hooks.log.clear();
  ASSERT_TRUE(v.flush(kNoteA));
  ASSERT_TRUE(v.close(kNoteA));  // a close right after a flush writes nothing
  EXPECT_EQ(stamp(v.path_of(kNoteA)), written);
  EXPECT_TRUE(v.hooks.log.empty());
  EXPECT_FALSE(v.registry.is_note_open(id));
  EXPECT_EQ(v.flush(kNoteA).error().kind, LiveSessionCommandErrorKind::NotOpen);
}

TEST(LiveCommands, AFullDiskKeepsTheSessionAndTheNextFlushWrites) {
  LiveVault v;
  v.put_note(kNoteA, "start\n");
  ASSERT_TRUE(v.open(kNoteA));
  v.io.fail_next(Op::Write, IoFailureKind::NoSpace);
  EXPECT_EQ(v.patch(kNoteA, "edited\n").error(), cmd::LiveSessionCommandError::io_failure(IoFailureKind::NoSpace));
  EXPECT_EQ(v.file_text(kNoteA), "start\n");
  EXPECT_EQ(cmd::live_session_read_from_host(v.registry, kNoteA.to_string())->view(), "edited\n");

  v.io.fail_next(Op::Write, IoFailureKind::NoSpace);
  EXPECT_EQ(v.close(kNoteA).error(), cmd::LiveSessionCommandError::io_failure(IoFailureKind::NoSpace));
  EXPECT_TRUE(v.registry.is_note_open(kNoteA.to_string()));
  ASSERT_TRUE(v.close(kNoteA));
  EXPECT_EQ(v.file_text(kNoteA), "edited\n");
  EXPECT_FALSE(v.registry.is_note_open(kNoteA.to_string()));
}

// A rotation moved the vault to another items key between a flush's seal
// and its write: the flush seals again under the slot's key, so the note
// never lands under a key nobody holds.
TEST(LiveCommands, AFlushSealedBeforeAKeyChangeSealsAgainUnderTheNewKey) {
  LiveVault v;
  v.put_note(kNoteA, "a\n");
  ASSERT_TRUE(v.open(kNoteA));
  const std::string id = kNoteA.to_string();
  ASSERT_TRUE(cmd::patch_session(v.registry, {.note_id = id, .markdown = "b\n", .now_ms = 1}));
  const auto old_items = v.items;
  const kelo_core::Key32 sealed_with(old_items);
  v.items.fill(0x5c);
  v.state.replace_items_key(v.id, v.items);
  ASSERT_TRUE(
      cmd::flush_live_session_to_dir(v.io, v.registry, v.hooks, v.state, sealed_with, v.binding, v.notes, id, false));
  EXPECT_EQ(v.file_text(kNoteA), "b\n");
  v.items = old_items;
  EXPECT_EQ(v.file_text(kNoteA), "<unreadable>");
}

TEST(LiveCommands, FlushReindexesAsTheNoteAndTheVaultAllow) {
  LiveVault v;
  v.put_note(kNoteA, "a\n");
  ASSERT_TRUE(v.open(kNoteA));
  const std::string id = kNoteA.to_string();

  ASSERT_TRUE(v.patch(kNoteA, "---\ndeleted: 2024-05-01T10:00:00Z\n---\ngone\n"));
  EXPECT_EQ(v.hooks.log, (std::vector<std::string>{"bump", "remove " + id}));

  // The sync cycle's flush counts no local change.
  v.hooks.log.clear();
  ASSERT_TRUE(cmd::patch_session(v.registry, {.note_id = id, .markdown = "# synced\n", .now_ms = 1}));
  const kelo_core::Key32 items(v.items);
  ASSERT_TRUE(cmd::flush_live_session_to_dir(v.io, v.registry, v.hooks, v.state, items, v.binding, v.notes, id, false));
  EXPECT_EQ(v.hooks.log, (std::vector<std::string>{"upsert " + id + "|synced|# synced\n", "attachments " + id}));

  // Once the vault is locked the file is still written, the index is not.
  v.hooks.log.clear();
  ASSERT_TRUE(cmd::patch_session(v.registry, {.note_id = id, .markdown = "late\n", .now_ms = 2}));
  (void)v.state.take(v.id);
  ASSERT_TRUE(cmd::flush_live_session_to_dir(v.io, v.registry, v.hooks, v.state, items, v.binding, v.notes, id, true));
  EXPECT_EQ(v.file_text(kNoteA), "late\n");
  EXPECT_EQ(v.hooks.log, (std::vector<std::string>{"bump"}));
}

TEST(LiveCommands, RestoreGoesThroughTheSession) {
  LiveVault v;
  v.put_note(kNoteA, "now\n");
  cmd::LiveRegistryRestoreRoad road(v.host, v.io, v.state, v.hooks, v.registry);
  EXPECT_FALSE(road.is_note_open(kNoteA.to_string()));
  ASSERT_TRUE(v.open(kNoteA));
  EXPECT_TRUE(road.is_note_open(kNoteA.to_string()));
  EXPECT_TRUE(road.patch_and_flush(kNoteA.to_string(), "restored\n"));
  EXPECT_EQ(v.file_text(kNoteA), "restored\n");
  // The open editor is told, as of a peer's change.
  const auto splices = v.registry.take_pending_splices(kNoteA.to_string());
  EXPECT_EQ(live::compose::apply_splices_to_text("now\n", splices).view(), "restored\n");
  EXPECT_FALSE(road.patch_and_flush(kNoteB.to_string(), "x"));
}

// A flush sealed before another flush of the same session overtook it (it
// waited between its seal and the note-write lock) never writes its older
// state over the newer one.
TEST(LiveCommands, AFlushSealedEarlierNeverWritesOverANewerOne) {
  LiveVault v;
  v.put_note(kNoteA, "v0\n");
  ASSERT_TRUE(v.open(kNoteA));
  const std::string id = kNoteA.to_string();
  ASSERT_TRUE(cmd::patch_session(v.registry, {.note_id = id, .markdown = "v1\n", .now_ms = 1}));

  std::atomic<int> pauses{0};
  std::promise<void> sealed, go_on;
  v.registry.set_flush_pause_for_testing([&] {
    if (++pauses > 1) return;
    sealed.set_value();
    go_on.get_future().wait();
  });
  auto first = std::async(std::launch::async, [&] { return v.flush(kNoteA).has_value(); });
  sealed.get_future().wait();  // the first flush holds v1, sealed
  ASSERT_TRUE(v.patch(kNoteA, "v2\n"));  // the editor saves v2, flushed at once
  EXPECT_EQ(v.file_text(kNoteA), "v2\n");
  go_on.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(v.file_text(kNoteA), "v2\n");
  // The disk holds the session's newest state: nothing is left to write.
  EXPECT_TRUE(v.registry.unflushed_note_ids(v.id.to_string()).empty());
}

// A batch left committed (journal and staged copy on disk) is published
// before a session reads the note and before a flush writes it; otherwise
// the replay at the next unlock would put the batch's text over the edits.
TEST(LiveCommands, OpenAndFlushFinishACommittedBatchFirst) {
  for (const bool pending_before_open : {true, false}) {
    LiveVault v;
    v.put_note(kNoteA, "old\n");
    auto leave_pending = [&] {
      const Bytes staged = v.blob_of(kNoteA, "batch\n");
      testkit::put_file(v.notes / (kNoteA.file_name() + ".staged"),
                        std::string_view(reinterpret_cast<const char*>(staged.data()), staged.size()));
      testkit::put_file(v.notes / ".rename-journal", "");
    };
    if (pending_before_open) leave_pending();
    ASSERT_TRUE(v.open(kNoteA));
    if (pending_before_open) {
      EXPECT_EQ(cmd::live_session_read_from_host(v.registry, kNoteA.to_string())->view(), "batch\n");
    } else {
      leave_pending();
    }
    ASSERT_TRUE(v.patch(kNoteA, "live\n"));
    kelo_core::plugins::vault_unlock::recover_pending_rename_in_dir(v.disk, v.notes);
    EXPECT_EQ(v.file_text(kNoteA), "live\n") << pending_before_open;
    EXPECT_FALSE(fs::exists(v.notes / ".rename-journal")) << pending_before_open;
  }
}

// Another vault unlocked while a session of the first stays open: a flush
// then resolves the new vault's directory and keys, and writes nothing.
TEST(LiveCommands, AFlushNeverWritesIntoAnotherVault) {
  LiveVault v;
  v.put_note(kNoteA, "a\n");
  ASSERT_TRUE(v.open(kNoteA));
  ASSERT_TRUE(cmd::patch_session(v.registry, {.note_id = kNoteA.to_string(), .markdown = "a edited\n", .now_ms = 1}));
  const kelo_core::VaultId other = kelo_core::VaultId::mint();
  std::array<std::uint8_t, 32> other_key{};
  other_key.fill(0x44);
  kelo_core::UnlockedVault o{.items_key = kelo_core::Key32(other_key), .meta_sha256 = {}, .binding_id = v.binding,
                             .unlocked_at_ms = 1, .root_key = kelo_core::Key32(other_key), .group_key = std::nullopt};
  ASSERT_TRUE(v.state.set_unlocked_locking_others(other, std::move(o), v.state.lock_ticket()).has_value());
  const fs::path other_notes = kelo_core::paths::vault_root_for_id_from_base(v.dir.path(), other) / "notes";
  fs::create_directories(other_notes);

  EXPECT_EQ(v.flush(kNoteA).error().kind, LiveSessionCommandErrorKind::VaultNotUnlocked);
  EXPECT_FALSE(fs::exists(other_notes / kNoteA.file_name()));
  EXPECT_EQ(v.file_text(kNoteA), "a\n");
}

// The desktop's hooks: the live sessions are flushed while the keys are in
// the slot, and torn down after.
struct LockHooks : SearchHooks {
  LiveVault* v = nullptr;
  std::vector<std::string> order;
  void flush_live_sessions(kelo_core::VaultRuntimeState& state) override {
    order.push_back("flush");
    EXPECT_EQ(cmd::flush_live_sessions_before_lock(v->host, v->io, state, *this, v->registry), 0u);
  }
  void live_session_teardown_on_lock() override {
    order.push_back("teardown");
    live::teardown_on_lock(&v->registry, nullptr);
  }
};

TEST(LiveCommands, LockWritesUnflushedEditsBeforeTheKeysGo) {
  LiveVault v;
  v.put_note(kNoteA, "a\n");
  v.put_note(kNoteB, "b\n");
  ASSERT_TRUE(v.open(kNoteA));
  ASSERT_TRUE(v.open(kNoteB));
  // A patch whose flush failed, and an edit not yet flushed at all.
  v.io.fail_next(Op::Write, IoFailureKind::NoSpace);
  ASSERT_FALSE(v.patch(kNoteA, "a edited\n"));
  ASSERT_TRUE(cmd::patch_session(v.registry, {.note_id = kNoteB.to_string(), .markdown = "b edited\n", .now_ms = 1}));

  LockHooks hooks;
  hooks.v = &v;
  kelo_core::plugins::vault_unlock::lock_from_host(v.state, hooks);
  EXPECT_EQ(hooks.order, (std::vector<std::string>{"flush", "teardown"}));
  EXPECT_EQ(v.file_text(kNoteA), "a edited\n");
  EXPECT_EQ(v.file_text(kNoteB), "b edited\n");
  EXPECT_FALSE(v.registry.is_note_open(kNoteA.to_string()));
}

}  // namespace
}  // namespace live_commands_test
