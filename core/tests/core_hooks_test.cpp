// The core's lifecycle hooks over a real vault on disk, with no shell: what
// a save, a deletion, an unlock and a lock leave behind in the search index,
// the attachment references, the vault indices, the live sessions, the
// snapshot store and the quick-unlock credential.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <span>

#include <time.h>

#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/core_hooks.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/quick_unlock.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/snapshot_store.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/fake_unlock_neighbours.hpp"
#include "kelo_core/testing/test_vault.hpp"
#include "kelo_core/vault_indices.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_core/workspace.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "plugins/live/live_commands.hpp"
#include "plugins/attachments/attachment_docs.hpp"
#include "plugins/notes/note_commands.hpp"
#include "plugins/sync/cycle/cycle.hpp"
#include "plugins/sync/cycle/cycle_finish.hpp"
#include "plugins/vault_indices/persistence.hpp"
#include "plugins/vault_indices/pulled_facts.hpp"
#include "testkit/temp_dir.hpp"
#include "plugins/attachments/refs_index.hpp"
#include "kelo_core/plugins/attachments/text_cache.hpp"

namespace core_hooks_test {

namespace {

namespace fs = std::filesystem;
namespace notes = kelo_core::plugins::notes::commands;
namespace live = kelo_core::plugins::live;
namespace att = kelo_core::plugins::attachments;
namespace vault_unlock = kelo_core::plugins::vault_unlock;
using kelo_core::VaultId;

using kelo_core::testing::kTestVaultKdf;
const std::string kPassword = "correct horse battery";

// Logs the calls as FaultyVaultIo does; with `stamps`, it gives the file
// system's change stamps and write records too (without, it promises none,
// as a remote file system), taking the horizon at the clock itself rather
// than a second behind, so that a note written a moment ago counts as
// settled, and it notes the headers read with their stamps.
class StampedWatch : public kelo_format::testing::FaultyVaultIo {
 public:
  StampedWatch(const kelo_format::VaultIo& inner, bool stamps) : FaultyVaultIo(inner), inner_(inner), stamps_(stamps) {}

  std::optional<std::int64_t> change_horizon(const fs::path& dir) const override {
    if (!stamps_ || !inner_.change_horizon(dir)) return FaultyVaultIo::change_horizon(dir);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  }
  std::vector<std::optional<kelo_format::ChangeStamp>> change_stamps(const fs::path& dir,
                                                                     std::span<const std::string> names) const override {
    return stamps_ ? inner_.change_stamps(dir, names) : FaultyVaultIo::change_stamps(dir, names);
  }
  StampedListing read_dir_stamped(const fs::path& dir, std::span<const std::string> names) const override {
    return stamps_ ? inner_.read_dir_stamped(dir, names) : FaultyVaultIo::read_dir_stamped(dir, names);
  }
  std::vector<kelo_format::IoResult<kelo_format::StampedPrefix>> read_stamped_prefixes(
      const fs::path& dir, std::span<const std::string> names, std::uint64_t max_len) const override {
    if (!stamps_) return FaultyVaultIo::read_stamped_prefixes(dir, names, max_len);
    {
      std::lock_guard lock(mutex_);
      for (const auto& name : names) ++stamped_reads_[dir / name];
    }
    return inner_.read_stamped_prefixes(dir, names, max_len);
  }
  std::optional<std::vector<std::string>> take_dir_writes(const fs::path& dir, const void* taker) const override {
    return stamps_ ? inner_.take_dir_writes(dir, taker) : FaultyVaultIo::take_dir_writes(dir, taker);
  }

  // The headers of the files in `dir` read since the last clear, by file
  // name, however they were read.
  std::map<fs::path, std::size_t> headers_read(const fs::path& dir) const {
    std::map<fs::path, std::size_t> out;
    for (const auto& call : calls_of(kelo_format::testing::Op::ReadPrefix))
      if (call.path.parent_path() == dir) ++out[call.path.filename()];
    std::lock_guard lock(mutex_);
    for (const auto& [path, n] : stamped_reads_)
      if (path.parent_path() == dir) out[path.filename()] += n;
    return out;
  }
  void clear() {
    clear_calls();
    std::lock_guard lock(mutex_);
    stamped_reads_.clear();
  }

 private:
  const kelo_format::VaultIo& inner_;
  const bool stamps_;
  mutable std::mutex mutex_;
  mutable std::map<fs::path, std::size_t> stamped_reads_;
};

// One vault on disk at test cost and the core hooks over their own states.
class HookedVault {
 public:
  // With `watch_io`, every file call goes through `watched`, which logs it,
  // and gives the file system's stamps with `stamps`.
  explicit HookedVault(bool watch_io = false, bool stamps = false)
      : watched(disk, stamps), io(watch_io ? static_cast<const kelo_format::VaultIo&>(watched) : disk) {
    fs::create_directories(tmp_ / "config");
    host.set_now_millis(1'760'000'000'000);
    // The stand-in stamps would change the password salt: keep the vault
    // openable for a second unlock.
    nb.membership_marker = 0;
    nb.person_binding_marker = 0;
    create_vault();
  }
  ~HookedVault() { runtime.shutdown(); }

  fs::path root() const { return kelo_core::paths::vault_root_for_id_from_base(tmp_ / "data", id); }

  void unlock() {
    const kelo_core::CommandEnv env{runtime, state, host, io, hooks};
    const vault_unlock::UnlockNeighbours neighbours{nb, nb.services(), kTestVaultKdf};
    const auto unlocked = vault_unlock::unlock(env, {id.to_string(), kelo::SecretString(kPassword), &neighbours});
    ASSERT_TRUE(unlocked.has_value()) << vault_unlock::to_string(unlocked.error());
  }
  void lock() { vault_unlock::lock_from_host(state, hooks); }

  std::string create_note(std::string_view text) {
    auto created = notes::note_create_from_host(runtime, text, host, state, hooks, io);
    EXPECT_TRUE(created.has_value());
    return created ? *created : std::string();
  }
  void update_note(const std::string& note_id, std::string_view text) {
    EXPECT_TRUE(notes::note_update_from_host(runtime, host, state, hooks, io, states->live_sessions.get(), note_id,
                                             text, std::nullopt)
                    .has_value());
  }
  std::string read_note(const std::string& note_id) {
    auto text = notes::note_read_from_host(runtime, host, io, state, note_id);
    return text ? std::string(text->view()) : std::string("<unreadable>");
  }
  bool found(std::string_view term) const { return !states->search->query_exact(term).empty(); }
  // The attachments whose texts the index holds for `term`.
  std::vector<std::string> attachments_found(std::string_view term) const {
    std::vector<std::string> ids;
    for (const auto& hit : states->search->query_exact(term)) {
      const auto doc = kelo_core::search::parse_search_doc_id(hit.doc_id);
      if (const auto* attachment = std::get_if<kelo_core::search::AttachmentDocId>(&doc))
        ids.push_back(attachment->attachment_id);
    }
    return ids;
  }
  std::size_t snapshots_of(const std::string& note_id) const {
    const auto listed = kelo_core::snapshot_store::list_note_snapshots(io, root() / "snapshots", note_id);
    return listed ? listed->size() : 0;
  }

  // Caches `text` as the extracted text of attachment `id`, as OCR would.
  void cache_text(const std::string& att_id, std::string_view text) const {
    namespace tc = att::text_cache;
    const auto meta = kelo_core::plugins::notes::search_sync_core::account_number_hash(io, root());
    ASSERT_TRUE(meta);
    const auto shared = state.peek_unlocked_shared_singleton_key();
    ASSERT_TRUE(shared);
    const auto key = shared->derive(meta->version, protocol::subkey::VaultPurpose::ExtractedTextKey);
    ASSERT_TRUE(tc::write_extracted(io, root(), key.span(), meta->account_number_hash,
                                    *kelo::hex::decode_lower<32>(att_id),
                                    tc::ExtractedText::finalize(std::string(text), tc::SourceFormat::Image)));
  }

 private:
  void create_vault() {
    ASSERT_TRUE(kelo_core::testing::write_test_vault(root(), id, kPassword, host.now_unix_millis()));
  }

  testkit::TempDir tmp_;

 public:
  kelo::runtime::Runtime runtime{{.workers = 2, .blocking = 2}};
  kelo_format::StdVaultIo disk{runtime};
  StampedWatch watched;
  const kelo_format::VaultIo& io;
  kelo_core::testing::FakeHost host{tmp_ / "data", tmp_ / "config"};
  kelo_core::testing::FakeUnlockNeighbours nb;
  kelo_core::VaultRuntimeState state;
  VaultId id = VaultId::mint();
  std::shared_ptr<kelo_core::CoreStates> states = std::make_shared<kelo_core::CoreStates>(kelo_core::CoreStates{
      .search = std::make_shared<kelo_core::search::SearchIndexState>(),
      .vault_indices = std::make_shared<kelo_core::plugins::vault_indices::VaultIndicesState>(),
      .live_sessions = std::make_shared<live::LiveSessionRegistry>(),
      .attachment_refs = std::make_shared<att::AttachmentRefsState>(),
  });
  kelo_core::CoreHooks hooks{runtime, host, io, states};
};

const std::string kAtt = std::string(63, 'a') + "1";

TEST(CoreHooks, ASaveIndexesTheNoteAndItsAttachmentTextsAndADeletionTakesItsSnapshots) {
  HookedVault v;
  ASSERT_NO_FATAL_FAILURE(v.unlock());
  ASSERT_NO_FATAL_FAILURE(v.cache_text(kAtt, "a tapir swims"));
  const std::string note = v.create_note("# Pond\nwater lilies\n");
  EXPECT_TRUE(v.found("lilies"));

  v.update_note(note, "# Pond\nducks ![[att:" + kAtt + "]]\n");
  EXPECT_TRUE(v.found("ducks"));
  EXPECT_FALSE(v.found("lilies"));
  EXPECT_EQ(v.attachments_found("tapir"), std::vector<std::string>{kAtt});

  // No embed any more: the attachment's text leaves the index with it.
  v.update_note(note, "# Pond\nno embed\n");
  EXPECT_TRUE(v.attachments_found("tapir").empty());

  // A deletion takes the note's kept versions with it.
  ASSERT_FALSE(v.hooks.capture_snapshot({.vault_root = v.root(), .note_id = note, .previous_text = "sealed bytes of an older version", .now_ms = v.host.now_unix_millis(), .force = true}));
  ASSERT_EQ(v.snapshots_of(note), 1u);
  const auto deleted = notes::note_delete_from_host(v.runtime, v.hooks, v.host, v.io, v.state,
                                                    v.states->live_sessions.get(), note);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_FALSE(v.found("embed"));
  EXPECT_EQ(v.snapshots_of(note), 0u);
}

TEST(CoreHooks, EveryLockWritesTheStagedArrangementForTheNextUnlock) {
  namespace ws = kelo_core::plugins::workspace::commands;
  const std::function<bool()> idle = [] { return true; };
  const std::pair<const char*, std::function<void(HookedVault&)>> locks[] = {
      {"a lock asked for", [](HookedVault& v) { v.lock(); }},
      {"an idle lock", [&](HookedVault& v) { ASSERT_TRUE(vault_unlock::lock_from_host_if_idle(v.state, v.hooks, idle)); }},
  };
  for (const auto& [what, lock] : locks) {
    SCOPED_TRACE(what);
    HookedVault v;
    ASSERT_NO_FATAL_FAILURE(v.unlock());
    ws::workspace_stage(&v.state, R"({"open":"a note"})");
    lock(v);
    EXPECT_FALSE(ws::take_staged_descriptor());
    ASSERT_NO_FATAL_FAILURE(v.unlock());
    const auto kept = ws::workspace_read_from_host(v.host, v.io, v.state);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->value_or("<none>"), R"({"open":"a note"})");
    v.lock();
  }
}

TEST(CoreHooks, ALockDuringTheCollectionLeavesTheIndexAlone) {
  namespace core = kelo_core::plugins::notes::search_sync_core;
  for (const bool lock_between : {false, true}) {
    HookedVault v;
    ASSERT_NO_FATAL_FAILURE(v.unlock());
    ASSERT_NO_FATAL_FAILURE(v.cache_text(kAtt, "a tapir swims"));
    const std::string note = v.create_note("# Pond\nwater\n");
    const kelo_core::CommandEnv env{v.runtime, v.state, v.host, v.io, v.hooks, v.states.get()};
    core::index_note_attachments(env, note, "Pond", "![[att:" + kAtt + "]]", [&] {
      if (lock_between) v.lock();
    });
    EXPECT_EQ(v.attachments_found("tapir").empty(), lock_between) << lock_between;
  }
}

TEST(CoreHooks, LockWipesAndTearsDownAndTheNextUnlockHydratesFromDisk) {
  HookedVault v;
  ASSERT_NO_FATAL_FAILURE(v.unlock());
  ASSERT_NO_FATAL_FAILURE(v.cache_text(kAtt, "quarterly roadmap"));
  const std::string written = v.create_note("# Apples\nred fruit ![[att:" + kAtt + "]]\n");
  const std::string open = v.create_note("# Pears\ngreen fruit\n");
  auto& registry = *v.states->live_sessions;
  ASSERT_TRUE(live::commands::live_session_open_from_host(v.host, v.io, v.state, registry, open));
  ASSERT_TRUE(live::commands::patch_session(registry, {.note_id = open, .markdown = "# Pears\nquince jelly\n", .now_ms = 5}));
  v.states->vault_indices->apply(written, {});
  v.states->attachment_refs->apply(written, {kAtt});

  v.lock();
  EXPECT_FALSE(v.state.active_vault_id());
  EXPECT_FALSE(v.found("apples"));
  EXPECT_FALSE(v.states->search->delta_cursor());
  EXPECT_TRUE(v.states->vault_indices->note_ids().empty());
  EXPECT_EQ(v.states->attachment_refs->size(), 0u);
  EXPECT_FALSE(registry.is_note_open(open));
  // The session's edit was written before the keys went.
  EXPECT_TRUE(std::filesystem::exists(v.root() / "vault.search"));

  ASSERT_NO_FATAL_FAILURE(v.unlock());
  EXPECT_EQ(v.read_note(open), "# Pears\nquince jelly\n");
  EXPECT_TRUE(v.found("apples"));
  EXPECT_TRUE(v.found("quince"));
  EXPECT_FALSE(v.found("green"));
  EXPECT_EQ(v.states->attachment_refs->referencing_notes(kAtt), std::vector<std::string>{written});

  // A text arriving later reaches every note that embeds the attachment.
  ASSERT_NO_FATAL_FAILURE(v.cache_text(kAtt, "whiteboard photo"));
  v.hooks.refresh_attachment_docs(v.state, kAtt);
  EXPECT_EQ(v.attachments_found("whiteboard"), std::vector<std::string>{kAtt});
}

// The unlock checks both indices kept beside the notes against one read of
// each note's header, and each still takes in a note changed behind its back
// (as a pull, or the app on another copy of the vault, leaves it).
TEST(CoreHooks, AnUnlockReadsEachNoteHeaderOnceForBothIndices) {
  HookedVault v(true);
  ASSERT_NO_FATAL_FAILURE(v.unlock());
  const std::string kept = v.create_note("# Kept\nunchanged ![[att:" + kAtt + "]]\n");
  const std::string changed = v.create_note("# Changed\nbefore\n");
  v.lock();
  // The first unlock after the notes were written keeps both indices of them.
  ASSERT_NO_FATAL_FAILURE(v.unlock());
  ASSERT_TRUE(fs::exists(v.root() / att::refs_index::kFileName));
  kelo_core::NoopHooks unaware;
  ASSERT_TRUE(notes::note_update_from_host(v.runtime, v.host, v.state, unaware, v.io, nullptr, changed,
                                           "# Changed\nafter ![[att:" + kAtt + "]]\n", std::nullopt)
                  .has_value());
  v.lock();

  v.watched.clear_calls();
  ASSERT_NO_FATAL_FAILURE(v.unlock());
  const std::map<fs::path, std::size_t> once{{kept + ".kln", 1}, {changed + ".kln", 1}};
  EXPECT_EQ(v.watched.headers_read(v.root() / "notes"), once);
  EXPECT_TRUE(v.found("after"));
  EXPECT_FALSE(v.found("before"));
  EXPECT_TRUE(v.found("unchanged"));
  EXPECT_EQ(v.states->attachment_refs->referencing_notes(kAtt), (std::vector<std::string>{std::min(kept, changed),
                                                                                           std::max(kept, changed)}));
}

// Where the file system's stamps can be trusted, an unlock reads again only
// the headers of notes changed since the last unlock in this program, by it
// or by another program, and both indices still take in every change.
TEST(CoreHooks, AnUnlockReadsOnlyTheHeadersOfNotesChangedSinceTheLast) {
  HookedVault v(true, true);
  ASSERT_NO_FATAL_FAILURE(v.unlock());
  const auto notes_dir = v.root() / "notes";
  const std::string kept = v.create_note("# Kept\nunchanged ![[att:" + kAtt + "]]\n");
  const std::string ours = v.create_note("# Ours\nbefore\n");
  const std::string theirs = v.create_note("# Theirs\nold words\n");
  const auto theirs_file = notes_dir / (theirs + ".kln");
  // Another program's version of `theirs`: bytes this program never wrote
  // where they end up.
  const auto old_bytes = testkit::read_text(theirs_file);
  kelo_core::NoopHooks unaware;
  ASSERT_TRUE(notes::note_update_from_host(v.runtime, v.host, v.state, unaware, v.io, nullptr, theirs,
                                           "# Theirs\nnew words\n", std::nullopt)
                  .has_value());
  const auto new_bytes = testkit::read_text(theirs_file);
  auto written_elsewhere = [&](const std::string& bytes) {
    testkit::put_file(notes_dir / "elsewhere.tmp", bytes);
    fs::rename(notes_dir / "elsewhere.tmp", theirs_file);
  };
  written_elsewhere(old_bytes);
  v.lock();
  ASSERT_NO_FATAL_FAILURE(v.unlock());
  EXPECT_TRUE(v.found("old"));
  ASSERT_TRUE(notes::note_update_from_host(v.runtime, v.host, v.state, unaware, v.io, nullptr, ours,
                                           "# Ours\nafter\n", std::nullopt)
                  .has_value());
  v.lock();
  written_elsewhere(new_bytes);

  v.watched.clear();
  ASSERT_NO_FATAL_FAILURE(v.unlock());
  const std::map<fs::path, std::size_t> changed{{ours + ".kln", 1}, {theirs + ".kln", 1}};
  EXPECT_EQ(v.watched.headers_read(notes_dir), changed);
  EXPECT_TRUE(v.found("after"));
  EXPECT_FALSE(v.found("before"));
  EXPECT_TRUE(v.found("new"));
  EXPECT_FALSE(v.found("old"));
  EXPECT_TRUE(v.found("unchanged"));
  EXPECT_EQ(v.states->attachment_refs->referencing_notes(kAtt), std::vector<std::string>{kept});

  // Only this program's writes since: only the note it wrote.
  ASSERT_TRUE(notes::note_update_from_host(v.runtime, v.host, v.state, unaware, v.io, nullptr, kept,
                                           "# Kept\nno longer embedding\n", std::nullopt)
                  .has_value());
  v.lock();
  v.watched.clear();
  ASSERT_NO_FATAL_FAILURE(v.unlock());
  EXPECT_EQ(v.watched.headers_read(notes_dir), (std::map<fs::path, std::size_t>{{kept + ".kln", 1}}));
  EXPECT_TRUE(v.found("longer"));
  EXPECT_FALSE(v.found("unchanged"));
  EXPECT_TRUE(v.states->attachment_refs->referencing_notes(kAtt).empty());

  // Nothing changed: no header read at all.
  v.lock();
  v.watched.clear();
  ASSERT_NO_FATAL_FAILURE(v.unlock());
  EXPECT_TRUE(v.watched.headers_read(notes_dir).empty());
  EXPECT_TRUE(v.found("after"));
  EXPECT_TRUE(v.found("new"));
}

TEST(CoreHooks, SnapshotsGoToTheStore) {
  HookedVault v;
  const fs::path root = v.root().parent_path() / "v";
  fs::create_directories(root);
  const std::string note = "0190a1b2-c3d4-7e5f-8a6b-000000000001";
  const std::string blob = "sealed bytes of the previous version";
  const std::uint64_t now = v.host.now_unix_millis();

  const auto first = v.hooks.capture_snapshot_reporting({.vault_root = root, .note_id = note, .previous_text = blob, .now_ms = now, .force = true});
  const auto* captured = std::get_if<kelo_core::SnapshotCaptured>(&first);
  ASSERT_NE(captured, nullptr) << first.index();
  auto listed = kelo_core::snapshot_store::list_note_snapshots(v.io, root / "snapshots", note);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().snapshot_uuid, captured->snapshot_id);
  EXPECT_EQ(testkit::read_text(listed->front().path), blob);

  // Within the spacing an unforced capture keeps nothing; forced it does.
  EXPECT_EQ(v.hooks.capture_snapshot_reporting({.vault_root = root, .note_id = note, .previous_text = blob, .now_ms = now + 1, .force = false}),
            kelo_core::SnapshotCaptureOutcome(kelo_core::SnapshotNothingCaptured{}));
  EXPECT_FALSE(v.hooks.capture_snapshot({.vault_root = root, .note_id = note, .previous_text = blob, .now_ms = now + 2, .force = true}));

  // A vault root that is a file: the capture fails and says so.
  const fs::path file = root.parent_path() / "file";
  testkit::put_file(file, "x");
  EXPECT_EQ(v.hooks.capture_snapshot_reporting({.vault_root = file, .note_id = note, .previous_text = blob, .now_ms = now, .force = true}),
            kelo_core::SnapshotCaptureOutcome(kelo_core::SnapshotCaptureFailed{}));
  EXPECT_TRUE(v.hooks.capture_snapshot({.vault_root = file, .note_id = note, .previous_text = blob, .now_ms = now, .force = true}));

  const auto purged = v.hooks.purge_note_snapshots(root, note);
  ASSERT_TRUE(purged.has_value());
  EXPECT_EQ(*purged, 2u);
  for (const fs::path& dir : {root, root.parent_path() / "missing"}) {
    const auto none = v.hooks.purge_note_snapshots(dir, note);
    ASSERT_TRUE(none.has_value()) << dir;
    EXPECT_EQ(*none, 0u) << dir;
  }
}

TEST(CoreHooks, InvalidateQuickUnlockRemovesTheCredentialFiles) {
  namespace qu = kelo_core::plugins::quick_unlock;
  HookedVault v;
  const fs::path root = v.root().parent_path() / "v";
  testkit::put_file(qu::blob_path(root), "KLQ1 sealed");
  testkit::put_file(qu::attempts_path(root), "\xA7\x02");
  testkit::put_file(root / "vault.meta", "kept");
  v.hooks.invalidate_quick_unlock(root);
  EXPECT_FALSE(fs::exists(qu::blob_path(root)));
  EXPECT_FALSE(fs::exists(qu::attempts_path(root)));
  EXPECT_TRUE(fs::exists(root / "vault.meta"));
  v.hooks.invalidate_quick_unlock(root.parent_path() / "missing");
  EXPECT_FALSE(fs::exists(root.parent_path() / "missing"));
}

TEST(CoreHooks, WithoutStatesTheStateHooksDoNothing) {
  HookedVault v;
  kelo_core::CoreHooks bare{v.runtime, v.host, v.io, nullptr};
  const kelo_core::CommandEnv env{v.runtime, v.state, v.host, v.io, bare};
  const vault_unlock::UnlockNeighbours neighbours{v.nb, v.nb.services(), kTestVaultKdf};
  ASSERT_TRUE(vault_unlock::unlock(env, {v.id.to_string(), kelo::SecretString(kPassword), &neighbours}));
  auto created = notes::note_create_from_host(v.runtime, "# Plain\ntext\n", v.host, v.state, bare, v.io);
  ASSERT_TRUE(created.has_value());
  bare.persist_search_index(v.state);
  bare.refresh_attachment_docs(v.state, kAtt);
  vault_unlock::lock_from_host(v.state, bare);
  EXPECT_FALSE(v.found("plain"));
  EXPECT_FALSE(std::filesystem::exists(v.root() / "vault.search"));
}

// A note another device wrote: the finish of the cycle that applied it
// gives the indices its title, links and tags, read from the text here (the
// page never sees a pulled note's text); the saved copy does not count the
// record as covering the note, so the next unlock has the page read it whole.
TEST(CoreHooks, APulledNoteReachesTheIndicesWithItsTitleLinksAndTags) {
  namespace vi = kelo_core::plugins::vault_indices;
  namespace cycle = kelo_core::plugins::sync::cycle;
  HookedVault v;
  ASSERT_NO_FATAL_FAILURE(v.unlock());
  const std::string note = v.create_note(
      "---\ntags: [garden]\n---\n# Pond\nSee [[Water  Lilies|lilies]], ![[sketch.png]] and #frogs/green.\n"
      "Not `[[code]] #code`.\n```\n[[fenced]] #fenced\n```\n");
  ASSERT_FALSE(note.empty());
  v.states->vault_indices->clear();

  cycle::CycleTail tail;
  tail.vault_root = v.root();
  tail.notes_dir = v.root() / "notes";
  tail.active_vault_id = v.id;
  const cycle::CycleEnv env{v.runtime, v.host, v.io, v.state, v.hooks, *v.states->live_sessions};
  cycle::reindex_pulled_notes(env, tail, std::vector<std::string>{note});

  const auto summaries = v.states->vault_indices->note_summaries();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].note_id, note);
  EXPECT_EQ(summaries[0].title, std::optional<std::string>("Pond"));
  EXPECT_TRUE(summaries[0].live);
  const auto links = v.states->vault_indices->forward(note);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].target, "Water  Lilies");
  EXPECT_EQ(links[0].title_key, "water lilies");
  EXPECT_EQ(links[0].alias, std::optional<std::string>("lilies"));
  EXPECT_EQ(links[1].target_kind, "file");
  EXPECT_TRUE(links[1].embed);
  EXPECT_EQ(v.states->vault_indices->by_tag("garden"), std::vector<std::string>{note});
  EXPECT_EQ(v.states->vault_indices->by_tag("frogs/green"), std::vector<std::string>{note});
  EXPECT_TRUE(v.states->vault_indices->by_tag("code").empty());
  EXPECT_TRUE(v.states->vault_indices->by_tag("fenced").empty());

  const auto records = v.states->vault_indices->snapshot();
  kelo_core::note_nonce::NonceManifest on_disk;
  on_disk.emplace(note, kelo_core::note_nonce::ContentNonce{});
  EXPECT_TRUE(vi::persistence::covered_manifest(on_disk, records).empty());
}

// A note written in the back end (as the command line, an MCP client and
// the agent write notes, which the page never reads) gives the indices its
// links at once, however many: the note it links to lists every backlink.
TEST(CoreHooks, ANoteWrittenOutsideThePageGivesTheIndicesItsLinks) {
  namespace vi = kelo_core::plugins::vault_indices;
  HookedVault v;
  ASSERT_NO_FATAL_FAILURE(v.unlock());
  ASSERT_FALSE(v.create_note("# Hub\n\nEverything links here.\n").empty());
  const auto links = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "Item " + std::to_string(i) + " goes to [[Hub]].\n";
    return s;
  };
  const std::string index = v.create_note("# Index\n\n" + links(2000));
  ASSERT_FALSE(index.empty());
  const std::string page = v.create_note("# Page\n\nNo links yet.\n");
  v.update_note(page, "# Page\n\n" + links(1000));
  std::map<std::string, std::size_t> from;
  for (const auto& c : v.states->vault_indices->backlink_candidates("hub")) ++from[c.source];
  EXPECT_EQ(from, (std::map<std::string, std::size_t>{{index, 2000}, {page, 1000}}));
  // Read by the back end's rules, they do not count as covering the notes:
  // the next unlock has the page read them whole.
  kelo_core::note_nonce::NonceManifest on_disk;
  on_disk.emplace(index, kelo_core::note_nonce::ContentNonce{});
  on_disk.emplace(page, kelo_core::note_nonce::ContentNonce{});
  EXPECT_TRUE(vi::persistence::covered_manifest(on_disk, v.states->vault_indices->snapshot()).empty());
}

// The rules of the back end's reading, case by case.
TEST(PulledNoteFacts, LinksAndTagsAsThePageReadsThem) {
  namespace vi = kelo_core::plugins::vault_indices;
  struct Case {
    std::string_view text;
    std::vector<std::string> targets;
    std::vector<std::string> tags;
  };
  const std::vector<Case> cases = {
      {"[[A]] [[]] [[B\n]] [[C [[D]]", {"A", "D"}, {}},
      {"[[Folder/Note.md#Part]] [[#Here]] [[att:ab]]", {"Folder/Note.md", "", "att:ab"}, {}},
      {"#tag x#no (#yes) #1 #2024-05 #a/b/ #\u00e9t\u00e9", {}, {"tag", "yes", "a/b", "\u00e9t\u00e9"}},
      {"~~~\n[[in]] #in\n~~~\n`` [[x]] `` [[out]] #out", {"out"}, {"out"}},
      {"---\ntags:\n  - one\n  - \"#two/\"\n---\nbody", {}, {"one", "two"}},
      {"---\ntag: a, b c\n---\n#A", {}, {"a", "b", "c", "A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto r = vi::pulled_note_record(c.text);
    std::vector<std::string> targets;
    for (const auto& l : r.wikilinks) targets.push_back(l.target);
    std::vector<std::string> tags;
    for (const auto& t : r.tags) tags.push_back(t.display);
    EXPECT_EQ(targets, c.targets);
    EXPECT_EQ(tags, c.tags);
    EXPECT_TRUE(r.partial);
  }
  // Byte offsets count UTF-8 bytes from the note's start.
  const auto r = vi::pulled_note_record("\u00e9 [[X]]");
  ASSERT_EQ(r.wikilinks.size(), 1u);
  EXPECT_EQ(r.wikilinks[0].byte_start, 3u);
  EXPECT_EQ(r.wikilinks[0].byte_end, 8u);
  EXPECT_EQ(vi::pulled_note_record("#A").tags[0].folded, "a");
  // Flags come from the frontmatter: a trashed note is no live one.
  const auto trashed = vi::pulled_note_record("---\ntrashed: 2024-01-01\nfolder: Work\n---\n# T\n");
  EXPECT_FALSE(trashed.live);
  EXPECT_EQ(trashed.folder, std::optional<std::string>("Work"));
  EXPECT_EQ(trashed.title, std::optional<std::string>("T"));
}

}  // namespace

}  // namespace core_hooks_test
