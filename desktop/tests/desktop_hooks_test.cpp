// The desktop's lifecycle hooks over an app on the headless shell: what each
// operation does with and without its managed state, the events, and a real
// vault on disk unlocked and locked through the core with these hooks (live
// flush, wipes, the persisted index read back at the next unlock, the
// persist step's skips and its full-snapshot choices).
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "desktop/app_context.hpp"
#include "desktop/desktop_hooks.hpp"
#include "desktop/headless_shell.hpp"
#include "desktop/plugins/detached_window.hpp"
#include "desktop/sync_signals.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/note_nonce.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/vault_indices.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/fake_unlock_neighbours.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/testing/test_vault.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "protocol/records/search_delta.hpp"
#include "testkit/temp_dir.hpp"

namespace desktop_hooks_test {

namespace {

namespace fs = std::filesystem;
namespace notes = kelo_core::plugins::notes::commands;
namespace live = kelo_core::plugins::live;
namespace vault_unlock = kelo_core::plugins::vault_unlock;
using kelo_core::VaultId;
using kelo_core::plugins::vault_indices::VaultIndicesState;
using kelo_core::search::SearchIndexState;

using kelo_core::testing::kTestVaultKdf;
// create_vault seals with this value and unlock opens with it, so the two must stay the same for a
// vault to open again within a test.
const std::string kPassword = "correct horse battery";

// Every file under `dir` with its bytes, in path order.
std::vector<std::pair<std::string, std::string>> tree(const fs::path& dir) {
  // The result is meant to be compared with ==: two calls agree only if no file or folder was
  // added, removed or changed in between. A missing `dir` gives an empty list.
  std::vector<std::pair<std::string, std::string>> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    // A folder has no bytes of its own, so it gets a marker. An empty folder that appears still
    // makes two trees differ.
    out.emplace_back(rel, e.is_regular_file() ? testkit::read_text(e.path()) : "<dir>");
  }
  // The directory iterator promises no order, so without the sort two equal trees could compare as
  // different.
  std::sort(out.begin(), out.end());
  return out;
}

// Log lines holding every one of `needles`.
std::size_t count_lines(const kelo_core::testing::LogCapture& log, std::initializer_list<std::string_view> needles) {
  // A line counts once, however often a needle occurs in it, and the needles may stand in any
  // order. With needles "WARN" and "skipped", a line that has only "WARN" adds nothing.
  return static_cast<std::size_t>(std::count_if(log.lines->begin(), log.lines->end(), [&](const std::string& l) {
    return std::all_of(needles.begin(), needles.end(), [&](std::string_view n) { return l.find(n) != l.npos; });
  }));
}

// An app on the headless shell with the hooks over it, and one vault on
// disk at test cost. The app manages no state until manage_states().
class HookedApp {
 public:
  // The markers have to be zero before the first unlock, and the hooks come last because they are
  // built over the finished app, the host and the io.
  HookedApp() {
    fs::create_directories(tmp_ / "config");
    // The clock is set by hand, so stamps such as the one create_vault passes on do not depend on
    // when the test runs.
    host.set_now_millis(1'760'000'000'000);
    // The stand-in stamps would change the password salt: keep the vault
    // openable for a second unlock.
    nb.membership_marker = 0;
    nb.person_binding_marker = 0;
    auto ctx = desktop::generate_context();
    EXPECT_TRUE(ctx.has_value());
    auto built = desktop::AppBuilder().build(std::move(*ctx), shell, runtime);
    EXPECT_TRUE(built.has_value());
    app = std::move(*built);
    hooks = std::make_unique<desktop::DesktopHooks>(*app, host, io);
  }
  // The body of a destructor runs before the members go, so the runtime stops while the app, the
  // hooks and the io still exist.
  ~HookedApp() { runtime.shutdown(); }

  // Call this before unlock when the test wants the unlock to fill these states. The attachment
  // references are not among them; a test that needs those adds them itself.
  void manage_states() {
    app->states().manage_new<SearchIndexState>();
    app->states().manage_new<VaultIndicesState>();
    app->states().manage_new<live::LiveSessionRegistry>();
    app->states().manage_new<desktop::SyncLocalChange>();
  }
  // The command environment, with the managed registry (when there is one).
  kelo_core::CommandEnv env() {
    // The registry is looked up again at each call, since a test may manage the states after the
    // app was built. The returned environment points into this object and must not outlive it.
    core_states.live_sessions = registry();
    return {runtime, state, host, io, *hooks, &core_states};
  }
  std::shared_ptr<SearchIndexState> search() const { return app->states().get<SearchIndexState>(); }
  std::shared_ptr<live::LiveSessionRegistry> registry() const {
    return app->states().get<live::LiveSessionRegistry>();
  }

  fs::path data_dir() const { return tmp_ / "data"; }
  fs::path root() const { return kelo_core::paths::vault_root_for_id_from_base(data_dir(), id); }

  // A new owner vault's vault.meta, sealed at test cost.
  void create_vault() {
    ASSERT_TRUE(kelo_core::testing::write_test_vault(root(), id, kPassword, host.now_unix_millis()));
  }
  void unlock() {
    // Unlike env(), this environment carries no core states, so the unlock gets at the managed
    // states through the hooks.
    const kelo_core::CommandEnv env{runtime, state, host, io, *hooks};
    const vault_unlock::UnlockNeighbours neighbours{nb, nb.services(), kTestVaultKdf};
    const auto unlocked = vault_unlock::unlock(env, {id.to_string(), kelo::SecretString(kPassword), &neighbours});
    // A fatal assertion leaves only this function, not the test. Callers therefore wrap unlock,
    // and create_vault likewise, in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(unlocked.has_value()) << vault_unlock::to_string(unlocked.error());
  }
  // The lock goes through the core, which calls back into the hooks. The flush, the persist and
  // the wipes seen in the tests come from there.
  void lock() { vault_unlock::lock_from_host(state, *hooks); }

  std::string create_note(std::string_view text) {
    // A failed create is reported without ending the test, and the caller then gets an empty id.
    auto created = notes::note_create(env(), text);
    EXPECT_TRUE(created.has_value());
    return created ? *created : std::string();
  }
  void update_note(const std::string& note_id, std::string_view text) {
    EXPECT_TRUE(notes::note_update(env(), {note_id, kelo::SecretString(text), std::nullopt}).has_value());
  }
  std::string read_note(const std::string& note_id) {
    // This reads the saved note, not the text of an open live session. A failed read gives a
    // marker that no test writes as note text, so the comparison fails with a clear message.
    auto text = notes::note_read(env(), note_id);
    return text ? std::string(text->view()) : std::string("<unreadable>");
  }
  // The search state must be managed before this is called, because the pointer is used unchecked.
  bool found(std::string_view term) const { return !search()->query_exact(term).empty(); }

 private:
  // Declared first, so the folder exists before the host takes its paths from it and is removed
  // after everything else is gone.
  testkit::TempDir tmp_;

 public:
  // The order of the members matters: the io is built over the runtime, and on the way out the
  // hooks go before the app, and the app before the shell and the runtime.
  kelo::runtime::Runtime runtime{{.workers = 2, .blocking = 2}};
  kelo_format::StdVaultIo io{runtime};
  kelo_core::testing::FakeHost host{tmp_ / "data", tmp_ / "config"};
  kelo_core::testing::FakeUnlockNeighbours nb;
  kelo_core::VaultRuntimeState state;
  VaultId id = VaultId::mint();
  desktop::HeadlessShell shell;
  std::unique_ptr<desktop::App> app;
  std::unique_ptr<desktop::DesktopHooks> hooks;
  kelo_core::CoreStates core_states;
};

// --- Without managed states --------------------------------------------------

TEST(DesktopHooks, WithoutManagedStatesEveryOperationDoesNothing) {
  // The vault is really unlocked here, so the hooks that take the runtime state see an active
  // vault, and what they lack is their managed state.
  HookedApp h;
  ASSERT_NO_FATAL_FAILURE(h.create_vault());
  ASSERT_NO_FATAL_FAILURE(h.unlock());
  // Taken after the unlock, so that files written by creating and unlocking the vault are not
  // counted as changes made by the hooks.
  const auto before = tree(h.data_dir());
  auto& k = *h.hooks;

  k.hydrate_search_index(h.state);
  k.hydrate_spell(h.state);
  k.reclaim_stray_attachment_blobs(h.state);
  k.hydrate_attachment_refs(h.state);
  k.flush_live_sessions(h.state);
  k.persist_search_index(h.state);
  k.index_note_attachments(h.state, "0190a1b2-c3d4-7e5f-8a6b-000000000001", "T", "body");
  k.zeroize_search_index();
  k.zeroize_spell();
  k.zeroize_vault_indices();
  k.zeroize_attachment_refs();
  k.abort_active_recording();
  k.pdf_export_teardown_on_lock();
  k.agent_teardown_on_lock();
  k.detached_windows_teardown_on_lock();
  k.live_session_teardown_on_lock();
  k.clear_staged_descriptor();
  k.apply_screen_capture(true, "runtime_apply");
  k.search_upsert("0190a1b2-c3d4-7e5f-8a6b-000000000001", "T", "body");
  k.search_remove("0190a1b2-c3d4-7e5f-8a6b-000000000001");
  k.bump_local_change();
  k.hydrate_clipper_pairing({});
  k.preempt_inflight_backup(h.state);
  k.clear_device_session_key();
  // Without a setting the answer is 300 seconds. A setting of 5 is not taken as it is but raised
  // to 30.
  EXPECT_EQ(k.effective_auto_lock_secs(std::nullopt), 300u);
  EXPECT_EQ(k.effective_auto_lock_secs(5), 30u);

  // The calls left no trace on disk and sent no event, and the vault is still active although the
  // teardown hooks have run.
  EXPECT_EQ(tree(h.data_dir()), before);
  EXPECT_TRUE(h.shell.events().empty());
  EXPECT_EQ(h.state.active_vault_id(), h.id);

  // States are looked up at each call, not when the hooks were built.
  h.manage_states();
  k.search_upsert("0190a1b2-c3d4-7e5f-8a6b-000000000001", "T", "pomegranate");
  EXPECT_TRUE(h.found("pomegranate"));
  k.bump_local_change();
  k.bump_local_change();
  // Exactly 2, although the hook ran three times in this test: the first bump came before the
  // counter was managed and was not kept for later.
  EXPECT_EQ(h.app->states().get<desktop::SyncLocalChange>()->count.load(), 2u);
  k.search_remove("0190a1b2-c3d4-7e5f-8a6b-000000000001");
  EXPECT_FALSE(h.found("pomegranate"));
}

TEST(DesktopHooks, EmitsTheNoteIdAsAJsonString) {
  HookedApp h;
  // An empty id is still sent. Its payload is two quote characters, which is valid JSON, and not
  // an empty payload.
  h.hooks->emit_notes_deleted("");
  h.hooks->emit_snapshot_write_failed("0190a1b2-c3d4-7e5f-8a6b-000000000001");
  h.hooks->emit_notes_deleted("a \"quoted\" id");
  const auto events = h.shell.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "notes://deleted");
  EXPECT_EQ(events[0].payload_json, "\"\"");
  EXPECT_EQ(events[0].target, desktop::EventTarget::all());
  EXPECT_EQ(events[1].event, "snapshot://write-failed");
  EXPECT_EQ(events[1].payload_json, "\"0190a1b2-c3d4-7e5f-8a6b-000000000001\"");
  EXPECT_EQ(events[2].payload_json, R"("a \"quoted\" id")");

  // A failed delivery is not the caller's concern.
  h.shell.set_delivery_failing(true);
  // The shell records no event while delivery fails, so the count stays at 3, and the hook gives
  // its caller no sign of the failure.
  h.hooks->emit_notes_deleted("x");
  h.shell.set_delivery_failing(false);
  EXPECT_EQ(h.shell.events().size(), 3u);
}

// --- A vault unlocked and locked with these hooks ----------------------------

TEST(DesktopHooks, AttachmentReferencesAreRebuiltAtUnlockAndWipedAtLock) {
  using kelo_core::plugins::attachments::AttachmentRefsState;
  HookedApp h;
  h.manage_states();
  // Managed before the unlock, since it is the unlock that rebuilds the map from the notes.
  h.app->states().manage_new<AttachmentRefsState>();
  const auto refs = h.app->states().get<AttachmentRefsState>();
  ASSERT_NO_FATAL_FAILURE(h.create_vault());
  ASSERT_NO_FATAL_FAILURE(h.unlock());
  EXPECT_EQ(refs->size(), 0u);  // no notes yet

  const std::string att(64, 'a');
  // The same attachment is embedded twice in one note, once plainly and once with a label after
  // the bar. The note must still be listed only once.
  const std::string note = h.create_note("# Trip\n![[att:" + att + "]] and ![[att:" + att + "|again]]\n");
  h.create_note("# Plain\nno embeds\n");
  EXPECT_EQ(refs->size(), 0u);  // the web UI keeps the map current, not the save

  h.lock();
  EXPECT_EQ(refs->size(), 0u);
  ASSERT_NO_FATAL_FAILURE(h.unlock());
  // One attachment gives one entry with one note in it. The two embeds are merged, and the note
  // without embeds adds nothing.
  EXPECT_EQ(refs->referencing_notes(att), std::vector<std::string>{note});
  EXPECT_EQ(refs->size(), 1u);
  // The first lock found the map empty, so only this second one shows that a filled map is wiped.
  h.lock();
  EXPECT_EQ(refs->size(), 0u);
}


TEST(DesktopHooks, LockFlushesLiveEditsWipesStatesAndTheNextUnlockReadsThePersistedIndex) {
  HookedApp h;
  h.manage_states();
  ASSERT_NO_FATAL_FAILURE(h.create_vault());
  ASSERT_NO_FATAL_FAILURE(h.unlock());

  const std::string written = h.create_note("# Apples\nred fruit\n");
  const std::string open = h.create_note("# Pears\ngreen fruit\n");
  ASSERT_TRUE(live::commands::live_session_open(h.env(), open));
  // The patch changes the text held by the session and saves nothing, so the only way "quince" can
  // reach the disk is the flush at the lock.
  ASSERT_TRUE(live::commands::patch_session(*h.registry(), {.note_id = open, .markdown = "# Pears\nquince jelly\n", .now_ms = 5}));
  ASSERT_EQ(h.read_note(open), "# Pears\ngreen fruit\n");  // the edit is in the session only
  auto indices = h.app->states().get<VaultIndicesState>();
  // Puts something into the indices first; otherwise finding them empty after the lock would prove
  // nothing.
  indices->apply(written, {});
  ASSERT_FALSE(indices->note_ids().empty());

  h.lock();
  EXPECT_FALSE(h.state.active_vault_id());
  EXPECT_FALSE(h.found("apples"));
  EXPECT_FALSE(h.search()->delta_cursor());
  EXPECT_TRUE(indices->note_ids().empty());
  EXPECT_FALSE(h.registry()->is_note_open(open));
  EXPECT_TRUE(h.registry()->live_note_blob_ids().empty());

  // The capture starts after the lock, so that it holds only what the second unlock logs.
  kelo_core::testing::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(h.unlock());
  EXPECT_EQ(h.read_note(open), "# Pears\nquince jelly\n");
  // Both notes came from the persisted index and neither was indexed anew. For that the lock must
  // flush the live edit before it persists the index; the other way round, the index on disk would
  // still describe the "green" text.
  EXPECT_EQ(count_lines(log, {"search_index_hydrated", "reindexed=0", "total=2"}), 1u) << log.lines->size();
  EXPECT_TRUE(h.found("apples"));
  EXPECT_TRUE(h.found("quince"));
  // The flushed text replaced the older one in the index and was not added beside it.
  EXPECT_FALSE(h.found("green"));
}

TEST(DesktopHooks, LockClosesEveryDetachedWindow) {
  namespace dw = desktop::detached_window;
  HookedApp h;
  // The test keeps its own pointer to the registry because dw::open takes it as an argument, while
  // the hook finds the same object through the managed states.
  const auto windows = std::make_shared<dw::DetachedWindowRegistry>();
  h.app->states().manage(windows);
  ASSERT_NO_FATAL_FAILURE(h.create_vault());
  ASSERT_NO_FATAL_FAILURE(h.unlock());
  ASSERT_TRUE(dw::open(*h.app, *windows, "n1", std::nullopt));
  ASSERT_TRUE(dw::open(*h.app, *windows, "n2", std::nullopt));
  // Opening the windows made events and calls too. Clearing both leaves only what the lock causes.
  h.shell.clear_events();
  h.shell.clear_window_calls();

  h.lock();
  EXPECT_EQ(h.shell.window_labels(), std::vector<std::string>{"main"});
  EXPECT_TRUE(windows->all_labels().empty());
  std::vector<std::string> closed;
  for (const auto& e : h.shell.events())
    if (e.event == "detached://closed") closed.push_back(e.payload_json);
  // Sorted because the order in which the windows close is not part of what is checked.
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"\"n1\"", "\"n2\""}));
  const auto calls = h.shell.window_calls();
  for (const std::string label : {"note-n1", "note-n2"}) {
    // The search for "destroy" begins at the "hide" that was found, so it succeeds only if the
    // window was hidden first. Without a "hide", both checks fail.
    const auto hide = std::find(calls.begin(), calls.end(), "hide " + label);
    EXPECT_NE(hide, calls.end()) << label;
    EXPECT_NE(std::find(hide, calls.end(), "destroy " + label), calls.end()) << label;
  }
}

TEST(DesktopHooks, PersistAndHydrateSkipAndSayWhy) {
  // Each row takes away one thing that persist and hydrate need and leaves the other two, so the
  // reason in the log can be traced to that one.
  struct Row {
    const char* name;
    bool data_dir;
    bool states;
    bool unlocked;
    const char* reason;
  } rows[] = {
      {"no data directory", false, true, true, "vault_dir_resolution_failed"},
      {"no search index state", true, false, true, "state_unavailable"},
      {"locked", true, true, false, "slot_not_unlocked"},
  };
  for (const Row& r : rows) {
    HookedApp h;
    if (r.states) h.manage_states();
    ASSERT_NO_FATAL_FAILURE(h.create_vault());
    ASSERT_NO_FATAL_FAILURE(h.unlock());
    h.create_note("# Apples\nred fruit\n");
    // The lock has to come before the upsert below, because it wipes the index and the dirty entry
    // would go with it.
    if (!r.unlocked) h.lock();
    // Leaves unsaved work in the index, so a clean index cannot be why persist writes nothing. In
    // the row without states this call does nothing.
    h.hooks->search_upsert("0190a1b2-c3d4-7e5f-8a6b-000000000001", "T", "dirty");
    // Taken away only now, since creating and unlocking the vault need the directory. The files
    // themselves stay, and tree() still finds them through the fixture's own path.
    if (!r.data_dir) h.host.set_app_data_dir(std::nullopt);
    const auto files = tree(h.data_dir());

    const std::string reason = std::string("reason=\"") + r.reason + "\"";

    kelo_core::testing::LogCapture log;
    h.hooks->persist_search_index(h.state);
    h.hooks->hydrate_search_index(h.state);
    EXPECT_EQ(count_lines(log, {"WARN", "search_index_persist_skipped", reason}), 1u) << r.name;
    EXPECT_EQ(count_lines(log, {"WARN", "search_index_hydrate_skipped", reason}), 1u) << r.name;
    // One line for each of the two calls and no more, so a skip is not followed by a second
    // message or a success line.
    EXPECT_EQ(log.lines->size(), 2u) << r.name;
    EXPECT_EQ(tree(h.data_dir()), files) << r.name;
  }
}

// The plaintext length of the record the next persist would plan.
std::size_t planned_record_len(HookedApp& h) {
  // Works out the record from the dirty entries, the index and the notes on disk, then encodes it
  // only to measure it. Nothing is written and the dirty entries stay, so a real persist can
  // follow. A result of 0 means that no record could be planned or encoded.
  const auto dirty = h.search()->dirty_snapshot();
  const auto index = h.search()->snapshot();
  const auto on_disk = kelo_core::note_nonce::scan_on_disk_manifest_io(h.io, h.root() / "notes");
  kelo_core::search::CoveredManifest covered;
  for (const auto& [note, nonce] : *on_disk) {
    // A note that is on disk but not in the index is left out, since the record may claim only
    // notes the index holds.
    if (index->contains_doc(note)) covered.emplace(note, nonce);
  }
  auto ops = kelo_core::search::plan_delta_ops(dirty.inputs, covered, *index);
  if (!ops) return 0;
  const auto payload = kelo_core::search::encode_delta_record(*ops);
  // The operations carry the text of notes, so they are wiped as soon as they have been encoded.
  kelo_core::search::wipe_delta_ops(*ops);
  return payload ? payload->size() : 0;
}

TEST(DesktopHooks, PersistWritesAFullSnapshotWhenTheRecordCannotBeAppended) {
  HookedApp h;
  h.manage_states();
  ASSERT_NO_FATAL_FAILURE(h.create_vault());
  ASSERT_NO_FATAL_FAILURE(h.unlock());
  const std::string id = h.create_note("# Apples\nred fruit\n");
  {
    // The inner block ends this capture before the next persist, so the "full" and the "delta"
    // line are each counted in a log of their own.
    kelo_core::testing::LogCapture log;
    h.hooks->persist_search_index(h.state);  // no vault.search yet
    EXPECT_EQ(count_lines(log, {"search_index_persisted", "mode=\"full\""}), 1u);
  }
  // Now that a snapshot exists, one changed note is enough work for a persist, and it can be
  // appended as a delta.
  h.update_note(id, "# Apples\ngreen fruit\n");
  kelo_core::testing::LogCapture log;
  h.hooks->persist_search_index(h.state);
  EXPECT_EQ(count_lines(log, {"search_index_persisted", "mode=\"delta\""}), 1u);
  EXPECT_TRUE(h.search()->is_clean());
}

TEST(DesktopHooks, ARecordOverItsPlaintextLimitForcesAFullSnapshot) {
  constexpr std::size_t kLimit = protocol::search_delta::kMaxPayloadLen;
  // Pins the number itself, so that a change of the limit shows up here and not as a puzzling size
  // mismatch below.
  ASSERT_EQ(kLimit, 4'194'236u);
  // The two sizes on either side of the boundary: a record of exactly the limit is still appended,
  // one byte more is not.
  for (const std::size_t want : {kLimit, kLimit + 1}) {
    HookedApp h;
    h.manage_states();
    ASSERT_NO_FATAL_FAILURE(h.create_vault());
    ASSERT_NO_FATAL_FAILURE(h.unlock());
    const std::string id = h.create_note("# Big\nsmall\n");
    // Writes the first full snapshot. Without it the next persist would be full in any case, and
    // the size would decide nothing.
    h.hooks->persist_search_index(h.state);
    const auto generation = h.search()->delta_cursor()->generation;

    // Only the index's copy of the note grows (the record carries its
    // text), byte for byte with the body: size it exactly.
    std::string body(want - 4096, 'x');
    h.hooks->search_upsert(id, "Big", body);
    const std::size_t first = planned_record_len(h);
    // A length of 0 would mean that there is no plan, and the difference taken below would then be
    // meaningless.
    ASSERT_GT(first, 0u);
    // Each byte of body adds one byte to the record, so the gap can be closed in one step. If the
    // first record came to 4,190,240 bytes, the body would grow by 3,996 and the record would
    // reach 4,194,236.
    body.resize(body.size() + (want - first), 'x');
    h.hooks->search_upsert(id, "Big", body);
    ASSERT_EQ(planned_record_len(h), want);

    kelo_core::testing::LogCapture log;
    h.hooks->persist_search_index(h.state);
    // At 4,194,236 bytes the record is appended and the generation stays. At 4,194,237 a full
    // snapshot is written and the generation goes up by one. The index ends clean either way.
    const bool appended = want == kLimit;
    EXPECT_EQ(count_lines(log, {"search_index_persisted", appended ? "mode=\"delta\"" : "mode=\"full\""}), 1u) << want;
    EXPECT_EQ(h.search()->delta_cursor()->generation, appended ? generation : generation + 1) << want;
    EXPECT_TRUE(h.search()->is_clean()) << want;
  }
}

TEST(DesktopHooks, PersistsFromTheLockAndADirectCallLeaveOneReadableLog) {
  HookedApp h;
  h.manage_states();
  ASSERT_NO_FATAL_FAILURE(h.create_vault());
  ASSERT_NO_FATAL_FAILURE(h.unlock());
  const std::string first = h.create_note("# Apples\nred fruit\n");
  // Puts a snapshot on disk before the race, so the two later persists meet a log that already
  // exists.
  h.hooks->persist_search_index(h.state);

  h.update_note(first, "# Apples\nalpine fruit\n");
  h.create_note("# Berries\nbramble fruit\n");
  // Each thread waits until the other has arrived, which makes it likely that the lock and the
  // direct persist overlap.
  std::latch start(2);
  std::thread locking([&] {
    start.arrive_and_wait();
    h.lock();
  });
  std::thread direct([&] {
    start.arrive_and_wait();
    // This may run before, during or after the persist made by the lock. If the vault is already
    // locked, the call skips, and the result below must be the same.
    h.hooks->persist_search_index(h.state);
  });
  // Both threads use `h` by reference, so they must be finished before the vault is unlocked
  // again.
  locking.join();
  direct.join();

  kelo_core::testing::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(h.unlock());
  // Whatever the order was, the log reads back whole: both notes come from it, with the updated
  // text of the first, and neither has to be indexed again.
  EXPECT_EQ(count_lines(log, {"search_index_hydrated", "reindexed=0", "total=2"}), 1u);
  EXPECT_TRUE(h.found("alpine"));
  EXPECT_TRUE(h.found("bramble"));
  EXPECT_FALSE(h.found("red"));
}

}  // namespace

}  // namespace desktop_hooks_test
