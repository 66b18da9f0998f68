// The note store's write side over a real temporary vault: update with its
// base guard and post-write steps, create, delete, saved-view field writes,
// multi-note transactions (with crash points replayed at unlock), the
// period append, and every writer against a batch left committed and
// against the notes directory of a vault another unlock displaced.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crashing_io.hpp"
#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/snapshots.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/testing/recording_hooks.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/atomic_write_steps.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "note_txn.hpp"
#include "plugins/notes/frontmatter_patch.hpp"
#include "plugins/notes/note_commands.hpp"
#include "kelo_core/plugins/notes/period_append.hpp"
#include "plugins/snapshots/snapshot_commands.hpp"
#include "kelo_core/sync_state.hpp"
#include "kelo_core/plugins/vault_open/journal_recovery.hpp"
#include "protocol/prefs/prefs_view.hpp"
#include "protocol/vault/blob.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "testkit/temp_dir.hpp"

namespace note_writes_test {
namespace {

namespace fs = std::filesystem;
namespace cmd = kelo_core::plugins::notes::commands;
namespace crdt = kelo_core::plugins::notes::crdt_note;
namespace err = kelo_core::plugins::notes::error;
namespace txn = kelo_core::note_txn;
using kelo_core::Key32;
using kelo_core::VaultId;
using kelo_core::VaultRuntimeState;
using kelo_core::testing::FakeHost;
using kelo_core::testing::RecordingHooks;
using kelo_format::Bytes;
using kelo_format::IoFailureKind;
using kelo_format::NoteId;
using kelo_format::testing::FaultyVaultIo;
using kelo_format::testing::Op;

// The limit counts bytes of text, not characters, and it is inclusive: the tests write exactly
// 16,777,216 bytes with success and expect PlaintextTooLarge for one more.
constexpr std::size_t kMaxText = 16'777'216;
// The four ids differ in their last hex digit only, so kB sorts before kA, then kC, then kMissing.
// Batches in these tests name kA first, which shows whether work follows the batch's order or the
// ids'. The version digit must be 7: the same id with a 4 in that place is refused in
// RefusalsChangeNothing. kMissing is never written to a vault.
const NoteId kA = *NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");
const NoteId kB = *NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2a");
const NoteId kC = *NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2c");
const NoteId kMissing = *NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2d");
// Sixteen bytes in hex, put in sync-state.json as the device id and expected back as the actor of
// changes the commands write. It differs from the actor that Keys::nc05 uses, so a test can tell a
// command's change from the fixture's.
const std::string kDeviceHex = "d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1";

// The bytes count up from the seed: 0x22 gives 0x22, 0x23 and so on to 0x41. Different seeds keep
// the items key and the root key apart, and the cast wraps past 0xFF.
std::array<std::uint8_t, 32> filled32(std::uint8_t s) {
  std::array<std::uint8_t, 32> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(s + i);
  return a;
}

// This is a view, not a copy: the string must outlive the returned span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Lower case matters here, because parse_base_hash_hex refuses the same digits in upper case and
// an unparsable base turns the guard off instead of failing the save.
std::string hash_hex(std::string_view text) { return kelo::hex::encode_lower(cmd::text_sha256(text)); }

// Errors are compared as dumped JSON, so a test pins the exact shape that callers receive. The
// default nlohmann object sorts its keys, which is why expected strings put "detail" before
// "kind".
std::string json_of(const auto& e) { return err::to_json_value(e).dump(); }

// The sealed notes of a vault, written without a runtime (the crash tests
// fork before any thread exists).
struct Keys {
  // Each default-built Keys mints a new vault id but holds the same key bytes as any other.
  // Copying one keeps the id, and that is how the crash test opens the same vault in two
  // processes.
  VaultId id = VaultId::mint();
  std::array<std::uint8_t, 32> items = filled32(0x22);
  std::array<std::uint8_t, 16> binding{};
  Keys() { binding.fill(0x90); }

  // The result is dereferenced unchecked, so the text must be one the encoder accepts. The blob is
  // bound to the note's id bytes, so it has to be stored under the same note it was sealed for.
  Bytes kl01(const NoteId& note, std::string_view md) const {
    return *protocol::blob::encode_new_note(items, binding, note.bytes(), bytes_of(md));
  }
  Bytes nc05(const NoteId& note, std::string_view md) const {
    // The fixed actor of sixteen 0x07 bytes and the time 1,700,000,000,000 both differ from what a
    // command writes: Vault sets its clock to 1,800,000,000,000 and the tests supply their own
    // device id. A history entry therefore shows who made it.
    const auto doc = crdt::encode_note_at_millis(md, crdt::ActorId(16, 0x07), 1'700'000'000'000);
    return *protocol::crdt_note_blob::encode_crdt_note_blob(items, binding, note.bytes(), *doc);
  }
  crdt::BlobContext ctx(const NoteId& note) const { return {items, binding, note.bytes()}; }
  // Unlocking displaces whichever vault was active in the state, which the displaced-vault test
  // relies on. The ASSERT returns from this helper only, so a caller carries on after a failure
  // here and the test is merely marked failed.
  void unlock(VaultRuntimeState& state) const {
    kelo_core::UnlockedVault v{.items_key = Key32(items), .meta_sha256 = {}, .binding_id = binding,
                               .unlocked_at_ms = 1, .root_key = Key32(filled32(0x11)), .group_key = std::nullopt};
    ASSERT_TRUE(state.set_unlocked_locking_others(id, std::move(v), state.lock_ticket()).has_value());
  }
};

// The size is passed along with the pointer because sealed bytes may contain zeros, which would
// cut a plain C string short.
void put_bytes(const fs::path& p, const Bytes& b) {
  testkit::put_file(p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// A vault with an unlocked slot on a real file system.
struct Vault {
  // Members are built in the order they are declared: disk takes a reference to rt and has to come
  // after it, and the constructor's use of keys needs them set first. Destruction runs the other
  // way, so the runtime outlives the I/O built on it. Keep this order when adding members.
  fs::path base;
  Keys keys;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 4}};
  kelo_format::StdVaultIo disk{rt};
  FakeHost host;
  VaultRuntimeState state;
  RecordingHooks hooks;
  fs::path root, notes;

  // The paths follow from the data directory and the vault id alone, so a second Vault made with
  // the same two arguments opens what the first one left on disk. Nothing is replayed here: a
  // pending journal stays until a test calls the recovery itself. The clock is fixed so that
  // timestamps can be compared exactly.
  explicit Vault(const fs::path& data_dir, Keys k = {}) : base(data_dir), keys(std::move(k)), host(data_dir) {
    root = kelo_core::paths::vault_root_for_id_from_base(data_dir, keys.id);
    notes = root / "notes";
    fs::create_directories(notes);
    keys.unlock(state);
    host.set_now_millis(1'800'000'000'000);
  }
  // Takes the vault's keys out of the state and drops them. Files stay as they are, so
  // keys.unlock(state) makes the notes readable again.
  void lock() { (void)state.take(keys.id); }
  // Writes straight to the file, past the commands: no hook is recorded, no lock is taken and no
  // pending batch is finished. Fixtures can therefore be set up without disturbing the hook counts
  // a test checks.
  void put(const NoteId& n, const Bytes& b) const { put_bytes(notes / n.file_name(), b); }
  void put_tmp(const NoteId& n, const Bytes& b) const { put_bytes(notes / (n.file_name() + ".tmp"), b); }
  // A failed read comes back as the error's name in angle brackets, such as "<NoteNotFound>",
  // instead of aborting the test. A comparison then prints the reason, and a table can expect a
  // missing note as if it were a text.
  std::string text(const NoteId& n) {
    auto r = cmd::note_read_from_host(rt, host, disk, state, n.to_string());
    return r ? std::string(r->view()) : "<" + std::string(err::to_string(r.error())) + ">";
  }
  Bytes raw(const NoteId& n) const {
    const std::string s = testkit::read_text(notes / n.file_name());
    return Bytes(s.begin(), s.end());
  }
  // Runs the full command with this vault's own disk and hooks. Tests that need a faulty I/O or a
  // badly spelled note id call note_update_from_host directly.
  kelo::Result<void, err::NoteUpdateError> update(const NoteId& n, std::string_view md,
                                                  std::optional<std::string_view> base = std::nullopt,
                                                  const kelo_core::plugins::notes::LiveSessionCheck* live = nullptr) {
    return cmd::note_update_from_host(rt, host, state, hooks, disk, live, n.to_string(), md, base);
  }
  // The names in notes/ that are not note files.
  std::set<std::string> leftovers() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(notes)) {
      const std::string name = e.path().filename().string();
      // Names such as "<note file>.staged" and "<note file>.tmp" end in their own suffix, so they
      // are reported. An unexpected extra note would not be, as it ends in .kln: tests that must
      // rule one out count or list the whole directory instead.
      if (!name.ends_with(".kln")) out.insert(name);
    }
    return out;
  }
};

// The base order matters. TempDir is constructed first, so path() is valid when Vault's
// constructor uses it, and it is destroyed last, after the runtime and the disk I/O that work
// inside the directory.
struct TempVault : testkit::TempDir, Vault {
  TempVault() : Vault(path()) {}
};

// Sessions open for the listed notes; `open_after` more queries answer
// "closed" first (a session opening while the command runs).
struct FakeLive : kelo_core::plugins::notes::LiveSessionCheck {
  std::set<std::string> open;
  // With 1 here, the first query answers "closed" whatever the open set holds and the second one
  // consults the set. That splits the check made before the note-write lock from the one made
  // under it. The counters are mutable because the interface's query is const.
  mutable int closed_queries_left = 0;
  // Runs inside the command, at the moment it asks about the session. A test can thus make another
  // write happen at an exact point between the command's steps, with no second thread.
  std::function<void()> on_query;
  mutable int queries = 0;
  bool is_note_open(std::string_view id) const override {
    // Counted before the callback runs, so a callback reading queries sees the number of the query
    // it is serving, starting at 1.
    ++queries;
    if (on_query) on_query();
    if (closed_queries_left > 0) {
      --closed_queries_left;
      return false;
    }
    return open.contains(std::string(id));
  }
};

// --- Note update -------------------------------------------------------------

TEST(NoteUpdate, BaseHashParse) {
  const std::string good = hash_hex("x");
  struct Case {
    std::string text;
    bool ok;
  };
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A base is exactly 64 lower-case hex digits. The bad rows are upper case, empty, 63 digits, 65
  // digits, and the right length with a character that is no hex digit.
  const Case cases[] = {{good, true}, {upper, false}, {"", false}, {good.substr(1), false}, {good + "0", false},
                        {std::string(63, '0') + "g", false}};
  for (const auto& c : cases) EXPECT_EQ(cmd::parse_base_hash_hex(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(*cmd::parse_base_hash_hex(good), cmd::text_sha256("x"));
}

// Match, mismatch and malformed bases on both note generations.
TEST(NoteUpdate, BaseGuardTable) {
  // Each row stores "old" and saves "new". A stale base keeps "old", while a malformed one lets
  // "new" through and leaves an error in the log.
  struct Case {
    const char* name;
    bool crdt;
    std::optional<std::string> base;  // "$old" stands for the stored text's hash
    const char* want_error;            // nullptr: success
    const char* want_text;
  };
  const Case cases[] = {
      {"kl01 no base", false, std::nullopt, nullptr, "new"},
      {"kl01 matching base", false, "$old", nullptr, "new"},
      {"kl01 stale base", false, hash_hex("older"), "BaseMismatch", "old"},
      {"kl01 malformed base: guard skipped", false, std::string("ABC"), nullptr, "new"},
      {"nc05 matching base", true, "$old", nullptr, "new"},
      {"nc05 stale base", true, hash_hex("older"), "BaseMismatch", "old"},
      {"nc05 malformed base: guard skipped", true, std::string(65, 'a'), nullptr, "new"},
  };
  for (const auto& c : cases) {
    TempVault v;
    v.put(kA, c.crdt ? v.keys.nc05(kA, "old") : v.keys.kl01(kA, "old"));
    // The placeholder is swapped for the hash of "old", the text each row stores. A row without a
    // base gives an empty string here, which is not passed on: the call below sends nullopt for
    // it.
    const std::string base = c.base == std::optional<std::string>("$old") ? hash_hex("old") : c.base.value_or("");
    kelo_core::testing::LogCapture logs;
    const auto r = v.update(kA, "new", c.base ? std::optional<std::string_view>(base) : std::nullopt);
    if (c.want_error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(json_of(r.error()), std::string(R"({"kind":")") + c.want_error + "\"}") << c.name;
      // A refused save must leave no trace outside the note either: no snapshot, no index call and
      // no count of a local change.
      EXPECT_TRUE(v.hooks.calls().empty()) << c.name << ": " << v.hooks.joined_names();
    } else {
      ASSERT_TRUE(r) << c.name << ": " << err::to_string(r.error());
      EXPECT_EQ(v.hooks.count("bump_local_change"), 1u) << c.name;
      // Only a "KL01" note keeps its previous version as a file snapshot.
      EXPECT_EQ(v.hooks.count("capture_snapshot"), c.crdt ? 0u : 1u) << c.name;
    }
    EXPECT_EQ(v.text(kA), c.want_text) << c.name;
    // Both words have to be on the same log line, so an unrelated error does not count as the
    // report of a skipped guard.
    const bool malformed_logged = std::any_of(logs.lines->begin(), logs.lines->end(), [](const std::string& l) {
      return l.find("guard skipped") != std::string::npos && l.find("ERROR") != std::string::npos;
    });
    // The log line is expected just for a base that is present and does not parse. "$old" does not
    // parse either, but it is a placeholder and never reaches the command, so it is excluded by
    // hand.
    EXPECT_EQ(malformed_logged, c.base && !cmd::parse_base_hash_hex(*c.base) && *c.base != "$old") << c.name;
  }
}

TEST(NoteUpdate, Kl01SizeLimitAndFileMode) {
  TempVault v;
  v.put(kA, v.keys.kl01(kA, "old"));
  // The longest text allowed is saved first and then one byte more. Reading the size again after
  // the refusal shows that the earlier 16 MiB text is still stored whole.
  const std::string max(kMaxText, 'a');
  ASSERT_TRUE(v.update(kA, max));
  EXPECT_EQ(testkit::file_mode(v.notes / kA.file_name()), 0600u);
  EXPECT_EQ(v.text(kA).size(), kMaxText);
  const auto over = v.update(kA, max + "a");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), err::NoteUpdateError(err::NoteUpdateErrorKind::PlaintextTooLarge));
  EXPECT_EQ(v.text(kA).size(), kMaxText);
}

TEST(NoteUpdate, Nc05EditAddsOneChangeByTheDurableActor) {
  TempVault v;
  // The device id has to be on disk before the save, since the change's actor is checked against
  // it below.
  testkit::put_file(v.root / "sync-state.json", R"({"cursor":0,"device_id_hex":")" + kDeviceHex + "\"}");
  v.put(kA, v.keys.nc05(kA, "first line\n"));
  const auto before = crdt::crdt_note_history(v.raw(kA), v.keys.ctx(kA));
  ASSERT_TRUE(before);
  ASSERT_TRUE(v.update(kA, "first line\nsecond line\n", hash_hex("first line\n")));
  const auto after = crdt::crdt_note_history(v.raw(kA), v.keys.ctx(kA));
  ASSERT_TRUE(after);
  // One save is one history entry. The entry for the fixture's text stays in place and the new one
  // goes at the back, so back() is the latest and the front is the oldest.
  ASSERT_EQ(after->size(), before->size() + 1);
  EXPECT_EQ(after->back().actor_hex, kDeviceHex);
  // The time comes from the host's clock, which Vault fixed, not from the machine's.
  EXPECT_EQ(after->back().timestamp_ms, 1'800'000'000'000);
  EXPECT_EQ(v.text(kA), "first line\nsecond line\n");
  EXPECT_EQ(testkit::file_mode(v.notes / kA.file_name()), 0600u);
}

// What the save tells the index, the sync loop and the UI.
TEST(NoteUpdate, PostWriteSteps) {
  const std::string ts = "2026-01-02T03:04:05Z";
  // Of a drawing, the search index gets only the text inside its elements, here "box", and neither
  // the JSON nor the frontmatter. Its attachments are not indexed.
  const std::string drawing = "---\nkind: drawing\n---\n```excalidraw\n{\"elements\":[{\"type\":\"text\",\"text\":\"box\"}]}\n```\n";
  struct Case {
    const char* name;
    std::string text;
    bool removed;       // search_remove instead of search_upsert
    bool attachments;   // index_note_attachments called
    bool deleted_event;
    const char* indexed_body;  // nullptr: the text itself
  };
  const Case cases[] = {
      {"plain", "# Title\nbody", false, true, false, nullptr},
      {"deleted", "---\ndeleted: " + ts + "\n---\nbody", true, false, true, nullptr},
      {"trashed", "---\ntrashed: " + ts + "\n---\nbody", false, true, true, nullptr},
      {"archived", "---\narchived: " + ts + "\n---\nbody", false, true, true, nullptr},
      {"deleted without a zone is no marker", "---\ndeleted: 2026-01-02\n---\nbody", false, true, false, nullptr},
      {"drawing", drawing, false, false, false, "box"},
  };
  for (const auto& c : cases) {
    // A fresh vault for each row starts the hook counts and the host's events at zero, so the
    // exact counts below belong to this one save.
    TempVault v;
    v.put(kA, v.keys.kl01(kA, "old"));
    ASSERT_TRUE(v.update(kA, c.text)) << c.name;
    EXPECT_EQ(v.hooks.count("search_remove"), c.removed ? 1u : 0u) << c.name;
    EXPECT_EQ(v.hooks.count("search_upsert"), c.removed ? 0u : 1u) << c.name;
    EXPECT_EQ(v.hooks.count("index_note_attachments"), c.attachments ? 1u : 0u) << c.name;
    EXPECT_EQ(v.hooks.count("bump_local_change"), 1u) << c.name;
    EXPECT_EQ(v.host.events_named("notes://deleted").size(), c.deleted_event ? 1u : 0u) << c.name;
    if (c.deleted_event) {
      EXPECT_EQ(v.host.events_named("notes://deleted")[0].payload,
                kelo_core::EventPayload::text(kA.to_string())) << c.name;
    }
    for (const auto& call : v.hooks.calls()) {
      if (call.name != "search_upsert") continue;
      EXPECT_EQ(call.args[0], kA.to_string()) << c.name;
      // The arguments of search_upsert are the note id, the title and the body. The body is the
      // full text, frontmatter included, unless the row names another.
      EXPECT_EQ(call.args[2], c.indexed_body ? std::string(c.indexed_body) : c.text) << c.name;
    }
  }

  // A failed snapshot of the previous version is reported after the save.
  TempVault v;
  v.put(kA, v.keys.kl01(kA, "old"));
  v.hooks.set_capture_snapshot_fails(true);
  ASSERT_TRUE(v.update(kA, "new"));
  EXPECT_TRUE(v.hooks.called_in_order({"capture_snapshot", "bump_local_change", "emit_snapshot_write_failed"}))
      << v.hooks.joined_names();
}

TEST(NoteUpdate, LiveSessionRefusedBeforeAndUnderTheLock) {
  TempVault v;
  v.put(kA, v.keys.kl01(kA, "old"));
  FakeLive live;
  live.open = {kA.to_string()};
  const auto before = v.update(kA, "new", std::nullopt, &live);
  EXPECT_EQ(json_of(before.error()), R"({"kind":"LiveSessionOpen"})");
  // The first check is enough to refuse, so the command asked once and never reached the second
  // check.
  EXPECT_EQ(live.queries, 1);

  // A session opening after the first check is seen under the lock.
  live.closed_queries_left = 1;
  const auto between = v.update(kA, "new", std::nullopt, &live);
  EXPECT_EQ(json_of(between.error()), R"({"kind":"LiveSessionOpen"})");
  // The total is three: one query from the first save, then two from this one, where the first
  // answered "closed" and the second, under the lock, found the session.
  EXPECT_EQ(live.queries, 3);
  EXPECT_EQ(v.text(kA), "old");
  EXPECT_TRUE(v.hooks.calls().empty()) << v.hooks.joined_names();
}

TEST(NoteUpdate, Refusals) {
  TempVault v;
  v.put(kA, v.keys.kl01(kA, "old"));
  EXPECT_EQ(json_of(v.update(kMissing, "x").error()), R"({"kind":"NoteNotFound"})");
  // An update never creates a note: a missing one is refused and no file appears under its id.
  EXPECT_FALSE(fs::exists(v.notes / kMissing.file_name()));
  // These are kA's digits in upper case. The id is refused rather than folded to lower case,
  // although the note itself exists.
  const auto upper = cmd::note_update_from_host(v.rt, v.host, v.state, v.hooks, v.disk, nullptr,
                                                "0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B", "x", std::nullopt);
  EXPECT_EQ(json_of(upper.error()), R"({"kind":"InvalidNoteId"})");
  v.lock();
  EXPECT_EQ(json_of(v.update(kA, "y").error()), R"({"kind":"VaultNotUnlocked"})");
}

// Sealed, such text would be refused by every later read: the writers refuse
// it instead, before touching the note.
TEST(NoteWrites, TextThatIsNotUtf8IsRefused) {
  // Four ways to be invalid: a lone Latin-1 byte, a two-byte sequence cut after its first byte, an
  // encoded surrogate (U+D800), and an overlong form of "/". The last two have the shape of UTF-8
  // sequences, so a check of lead and continuation bytes alone would let them pass.
  const std::string_view bad[] = {"caf\xE9", "half \xC3", "\xED\xA0\x80 surrogate", "over\xC0\xAF"};
  for (const auto text : bad) {
    TempVault v;
    v.put(kA, v.keys.kl01(kA, "old a"));
    v.put(kB, v.keys.nc05(kB, "old b"));
    EXPECT_EQ(json_of(v.update(kA, text).error()), R"({"kind":"InvalidPlaintextEncoding"})");
    EXPECT_EQ(json_of(v.update(kB, text).error()), R"({"kind":"InvalidPlaintextEncoding"})");
    const auto created = cmd::note_create_from_host(v.rt, text, v.host, v.state, v.hooks, v.disk);
    EXPECT_EQ(json_of(created.error()), R"({"kind":"InvalidPlaintextEncoding"})");
    EXPECT_EQ(v.text(kA), "old a");
    EXPECT_EQ(v.text(kB), "old b");
    // Counting every entry, not just the notes, shows both that the refused create added no note
    // and that no temporary stayed behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(v.notes), fs::directory_iterator{}), 2);
    EXPECT_TRUE(v.hooks.calls().empty());
  }
}

// --- Note create -------------------------------------------------------------

TEST(NoteCreate, FormatFollowsTheVaultGeneration) {
  struct Case {
    const char* meta;  // nullptr: no vault.meta
    bool crdt;
  };
  // The choice rests on the first four bytes of vault.meta: NTV5, NTV6 and NTV8 give an "NC05"
  // note, and what follows them does not matter. A missing file, one shorter than four bytes, an
  // older mark or an unlisted one such as NTV9 gives "KL01".
  const Case cases[] = {{nullptr, false}, {"NT", false},   {"KLV1....", false}, {"NTV5....", true},
                        {"NTV6", true},   {"NTV8x", true}, {"NTV9....", false}};
  for (const auto& c : cases) {
    TempVault v;
    if (c.meta) testkit::put_file(v.root / "vault.meta", c.meta);
    testkit::put_file(v.root / "sync-state.json", R"({"cursor":0,"device_id_hex":")" + kDeviceHex + "\"}");
    auto id = cmd::note_create_from_host(v.rt, "# Hello\nworld", v.host, v.state, v.hooks, v.disk);
    ASSERT_TRUE(id) << (c.meta ? c.meta : "none");
    const NoteId note = *NoteId::parse(*id);
    EXPECT_EQ(testkit::file_mode(v.notes / note.file_name()), 0600u);
    const Bytes blob = v.raw(note);
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), c.crdt ? "NC05" : "KL01") << (c.meta ? c.meta : "none");
    if (c.crdt) {
      const auto history = crdt::crdt_note_history(blob, v.keys.ctx(note));
      ASSERT_TRUE(history && history->size() == 1);
      EXPECT_EQ(history->front().actor_hex, kDeviceHex);
    }
    EXPECT_EQ(v.text(note), "# Hello\nworld");
    EXPECT_TRUE(v.hooks.called_in_order({"search_upsert", "index_note_attachments", "bump_local_change"}));
    // The title is taken from the heading, with its "# " removed, while the indexed body keeps the
    // heading line.
    EXPECT_EQ(v.hooks.calls()[0].args, (std::vector<std::string>{*id, "Hello", "# Hello\nworld"}));
  }
}

TEST(NoteCreate, SizeLimitAndLockedVault) {
  TempVault v;
  const std::string max(kMaxText, 'b');
  auto ok = cmd::note_create_from_host(v.rt, max, v.host, v.state, v.hooks, v.disk);
  ASSERT_TRUE(ok);
  EXPECT_EQ(v.text(*NoteId::parse(*ok)).size(), kMaxText);
  // The successful create above recorded its hooks. Without clearing them, the check that the
  // refused create calls none would fail.
  v.hooks.clear();
  const auto over = cmd::note_create_from_host(v.rt, max + "b", v.host, v.state, v.hooks, v.disk);
  EXPECT_EQ(json_of(over.error()), R"({"kind":"PlaintextTooLarge"})");
  // The one entry is the note of maximum size, so the refused create left neither a note nor a
  // temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(v.notes), fs::directory_iterator{}), 1);
  EXPECT_TRUE(v.hooks.calls().empty());

  v.lock();
  const auto locked = cmd::note_create_from_host(v.rt, "x", v.host, v.state, v.hooks, v.disk);
  EXPECT_EQ(json_of(locked.error()), R"({"kind":"VaultNotUnlocked"})");
  EXPECT_TRUE(v.hooks.calls().empty());
}

// A note of any length the content limit admits, past the ops one change
// of its document may hold (2^21) too, is created, read, updated, restored
// to its first version (one revision in its history, whatever number of
// changes it took) and exported, in one and two bytes a character (up
// to the limit itself); a note past the limit is refused as too large.
TEST(NoteCreate, LongNotesLiveThroughEveryCommand) {
  struct Case {
    std::size_t chars;
    const char* unit;
  };
  // This is 2,097,152. The first three rows sit one below, at and one above it, where splitting a
  // creation into several changes would start to show. The fourth repeats the last of these with
  // two bytes a character, because characters and bytes then differ.
  constexpr std::size_t kChangeOps = std::size_t{1} << 21;
  const Case cases[] = {{kChangeOps - 1, "a"}, {kChangeOps, "a"},       {kChangeOps + 1, "a"},
                        {kChangeOps + 1, "\xC3\xA9"}, {8u << 20, "a"}, {8u << 20, "\xC3\xA9"}};
  TempVault v;
  testkit::put_file(v.root / "vault.meta", "NTV6");
  testkit::put_file(v.root / "sync-state.json", R"({"cursor":0,"device_id_hex":")" + kDeviceHex + "\"}");
  v.host.set_app_config_dir(v.base / "config");
  v.host.set_app_log_dir(v.base / "logs");
  testkit::TempDir out;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.chars) + " x " + std::to_string(std::strlen(c.unit)) + " bytes");
    // A heading, then lines of 63 characters and a line feed.
    std::string text = "# Long\n";
    // The loop counts characters, not bytes, so a two-byte unit nearly doubles the size. For
    // 8,388,608 characters of two bytes the text comes to 16,646,137 bytes, as the line feeds and
    // the heading take one byte each. That is 131,079 below the limit, which leaves room for the
    // 22 bytes the edit adds.
    for (std::size_t n = text.size(); n < c.chars; ++n) text += n % 64 == 63 ? "\n" : c.unit;
    auto id = cmd::note_create_from_host(v.rt, text, v.host, v.state, v.hooks, v.disk);
    ASSERT_TRUE(id) << json_of(id.error());
    const NoteId note = *NoteId::parse(*id);
    EXPECT_EQ(v.text(note), text);
    // Moves the clock on by a second, so the edit carries a later time than the creation.
    v.host.set_now_millis(v.host.now_unix_millis() + 1000);
    std::string edited = text;
    // The edit touches two places far apart: a whole line after the first line feed past the
    // middle, and one character at the very end. The search always finds a line feed, as no line
    // is longer than 63 characters.
    edited.insert(edited.find('\n', edited.size() / 2) + 1, "a line written later\n");
    edited += "!";
    ASSERT_TRUE(v.update(note, edited));
    EXPECT_EQ(v.text(note), edited);
    // Two revisions, however many changes the creation took.
    const auto history = crdt::crdt_note_history(v.raw(note), v.keys.ctx(note));
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 2u);
    // The history runs from oldest to newest, so entry 0 is the creation. Its hash is what the
    // restore takes to name the version.
    const std::string created = (*history)[0].hash_hex;
    ASSERT_TRUE(kelo_core::plugins::snapshots::commands::snapshot_restore_in(
        v.rt, v.state, v.hooks, nullptr, v.host, v.disk, v.notes, *id, created, std::nullopt));
    EXPECT_EQ(v.text(note), text);
    const fs::path target = out.path() / (*id + ".md");
    namespace ex = kelo_core::plugins::notes::note_exports;
    const auto exported = ex::note_export_as_markdown(v.rt, v.host, v.disk, v.state, *id, target, false);
    ASSERT_TRUE(exported) << ex::to_json_value(exported.error()).dump();
    // Compared as a plain condition, so a failure does not print two texts of several megabytes.
    EXPECT_TRUE(testkit::read_text(target) == text);
    // Deleting the note keeps the vault from growing by up to 16 MiB with each row.
    ASSERT_TRUE(cmd::note_delete_from_host(v.rt, v.hooks, v.host, v.disk, v.state, nullptr, *id));
  }
  // This text has 16,777,216 characters but 16,777,217 bytes, because its last character takes
  // two. It is refused, which shows that the limit is measured in bytes.
  const std::string over = std::string(kMaxText / 2, 'a') + std::string(kMaxText / 2 - 1, 'b') + "\xC3\xA9";
  const auto refused = cmd::note_create_from_host(v.rt, over, v.host, v.state, v.hooks, v.disk);
  EXPECT_EQ(json_of(refused.error()), R"({"kind":"PlaintextTooLarge"})");
}

// This process's resident size and its peak since reset_peak, in MiB.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// The kernel gives these fields in kB, hence the division by 1024. A field that is not found gives
// -1, and the caller's check that the starting size is not negative catches that.
double status_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024.0;
  return -1;
}

// The save command writing a large note at once (a paste into a short
// note), more characters than one change of its document holds, takes
// memory of about the note's size at every size a note may have, up to
// its 16 MiB: 4 M characters took over 400 MiB through an op table of
// every character, 16 M over 1.7 GiB.
TEST(NoteUpdate, ASaveWritingALargeNoteAtOnceTakesMemoryOfAboutItsSize) {
  TempVault v;
  for (const std::size_t chars : {std::size_t{2'000'000}, std::size_t{4'000'000}, std::size_t{8'000'000},
                                  std::size_t{16'000'000}}) {
    SCOPED_TRACE(chars);
    // Puts the short note back for each size, so every save is one large insertion into a few
    // characters and not an edit of the previous round's text.
    v.put(kA, v.keys.nc05(kA, "# Long\n"));
    std::string text = "# Long\n";
    for (std::size_t n = text.size(); n < chars; ++n) text += n % 64 == 63 ? '\n' : 'a';
    // Read after the text has been built, so the text itself is part of the starting size and only
    // what the save takes on top is measured. The peak must be reset before the save, or an
    // earlier, larger round would hide this one.
    const double before = status_mib("VmRSS");
    reset_peak();
    ASSERT_TRUE(v.update(kA, text));
    const double grew = status_mib("VmHWM") - before;
    EXPECT_GE(before, 0.0);
    // One fixed bound for all four sizes. At 4,000,000 characters a table entry per character
    // would already pass it, so the smaller rounds guard against that as well.
    EXPECT_LT(grew, 300.0);
    EXPECT_TRUE(v.text(kA) == text);
  }
}

// --- Note delete -------------------------------------------------------------

TEST(NoteDelete, RemovesThenTellsIndexAndUi) {
  TempVault v;
  v.put(kA, v.keys.kl01(kA, "old"));
  // A crash mid-write left whole sealed copies in temporaries: the note's
  // goes with it, another note's stays.
  v.put_tmp(kA, v.keys.kl01(kA, "older"));
  v.put_tmp(kB, v.keys.kl01(kB, "b"));
  v.hooks.set_purge_result(std::uint64_t{2});
  const auto del = cmd::note_delete_from_host(v.rt, v.hooks, v.host, v.disk, v.state, nullptr, kA.to_string());
  ASSERT_TRUE(del);
  EXPECT_FALSE(del->dir_sync_failure);
  EXPECT_FALSE(fs::exists(v.notes / kA.file_name()));
  EXPECT_EQ(v.leftovers(), std::set<std::string>{kB.file_name() + ".tmp"});
  // The deletion waits to be pushed by itself.
  EXPECT_EQ(v.hooks.names(), (std::vector<std::string>{"purge_note_snapshots", "search_remove", "emit_notes_deleted",
                                                        "bump_local_change"}));
  EXPECT_EQ(v.hooks.calls()[0].args, (std::vector<std::string>{v.root.string(), kA.to_string()}));
  // Queued for the next push, so the other devices delete it too.
  const auto queued = kelo_core::plugins::sync::note_queue::read_pending_tombstones(v.disk, v.root);
  EXPECT_EQ(queued.value_or(std::set<std::string>{}), std::set<std::string>{kelo::hex::encode_lower(kA.bytes())});

  v.hooks.clear();
  const auto again = cmd::note_delete_from_host(v.rt, v.hooks, v.host, v.disk, v.state, nullptr, kA.to_string());
  EXPECT_EQ(json_of(again.error()), R"({"kind":"NoteNotFound"})");
  // The snapshot purge runs before the command finds out that the file is gone, so a repeated
  // delete still clears snapshots. The index and the UI are not told again.
  EXPECT_EQ(v.hooks.names(), (std::vector<std::string>{"purge_note_snapshots"}));

  const auto upper = cmd::note_delete_from_host(v.rt, v.hooks, v.host, v.disk, v.state, nullptr,
                                                "0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B");
  EXPECT_EQ(json_of(upper.error()), R"({"kind":"InvalidNoteId"})");
}

// A deletion that could not be queued would never reach the other devices:
// the note stays.
TEST(NoteDelete, RefusedWhenTheDeletionCannotBeQueuedForSync) {
  TempVault v;
  v.put(kA, v.keys.kl01(kA, "old"));
  // A directory standing where the queue's file belongs makes the queue impossible to write,
  // without any faulty I/O.
  fs::create_directories(v.root / "pending-tombstones");
  const auto del = cmd::note_delete_from_host(v.rt, v.hooks, v.host, v.disk, v.state, nullptr, kA.to_string());
  ASSERT_FALSE(del);
  EXPECT_EQ(v.text(kA), "old");
  EXPECT_FALSE(v.hooks.called_in_order({"search_remove"})) << v.hooks.joined_names();
}

// A session's next flush would bring a deleted note back.
TEST(NoteDelete, RefusedWhileALiveSessionOwnsTheNote) {
  TempVault v;
  v.put(kA, v.keys.kl01(kA, "old"));
  FakeLive live;
  live.open = {kA.to_string()};
  const auto del = cmd::note_delete_from_host(v.rt, v.hooks, v.host, v.disk, v.state, &live, kA.to_string());
  EXPECT_EQ(json_of(del.error()), R"({"kind":"LiveSessionOpen"})");
  EXPECT_EQ(v.text(kA), "old");
  EXPECT_TRUE(v.hooks.calls().empty()) << v.hooks.joined_names();
}

// Once the file is gone, a failed flush of the directory is reported beside
// the success and the index and UI are still told.
TEST(NoteDelete, DirectoryFlushFailureStillForgetsTheNote) {
  TempVault v;
  v.put(kA, v.keys.kl01(kA, "old"));
  // Replaces the step that flushes the directory, so the failure strikes after the file has really
  // been removed. No other step of the delete is disturbed.
  const cmd::DirSync failing = [](const fs::path&) {
    return kelo::Result<void, cmd::DirSyncFailure>(kelo::err(cmd::DirSyncFailure{false, IoFailureKind::NoSpace}));
  };
  const auto del =
      cmd::note_delete_from_host(v.rt, v.hooks, v.host, v.disk, v.state, nullptr, kA.to_string(), failing);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->dir_sync_failure, IoFailureKind::NoSpace);
  EXPECT_FALSE(fs::exists(v.notes / kA.file_name()));
  EXPECT_TRUE(v.hooks.called_in_order({"search_remove", "emit_notes_deleted"})) << v.hooks.joined_names();
  EXPECT_TRUE(cmd::sync_notes_dir(v.notes));
  // The real flush reports a missing directory as NotFound with the flag set, unlike the made-up
  // failure above, which leaves it clear.
  EXPECT_EQ(cmd::sync_notes_dir(v.notes / "absent").error(), (cmd::DirSyncFailure{true, IoFailureKind::NotFound}));
}

// --- Saved-view field writes ---------------------------------------------------

struct FakePrefs : cmd::PrefsSource {
  bool readable = true;
  protocol::prefs::PrefsView view;
  kelo::Result<protocol::prefs::PrefsView, kelo_core::plugins::vault_unlock::PrefsReadErrorKind> prefs_read_with_dir(
      const fs::path&, VaultRuntimeState&, const kelo_format::VaultIo&) override {
    if (!readable) return kelo::err(kelo_core::plugins::vault_unlock::PrefsReadErrorKind::IoError);
    // Hands out a clone, so the fake keeps its own view and can answer several commands in one
    // test.
    return view.clone();
  }
};

FakePrefs board_prefs() {
  FakePrefs p;
  protocol::saved_view::SavedView board;
  board.id = "board";
  board.version = 3;
  // Some of these are declared on purpose although they can never be written: "archived",
  // "template" and "conflict" are reserved, and "tags.0" is not a plain field name. They prove
  // that declaring a field does not get it past the other checks. Of this view's fields only
  // "status" goes through.
  board.write_fields = {"status", "archived", "template", "conflict", "tags.0"};
  protocol::saved_view::SavedView open_view;
  // No version is set on this view, and it has no entry among the approvals. Writes through it
  // pass all the same.
  open_view.id = "open";
  open_view.write_fields = {"status"};
  p.view.saved_views = {board, open_view};
  p.view.view_approvals = {{"board", 3}};
  return p;
}

// The order checked is note id, live session, locked vault, readable preferences, view approval,
// reserved field, declared field, plain field name. Most rows break several rules at once and
// expect the earliest one. Moving a check therefore changes the answer of at least one row.
TEST(NoteSetField, ChecksInOrder) {
  struct Case {
    const char* name;
    std::string note_id;
    bool live;
    bool locked;
    bool prefs_readable;
    std::string view;
    std::uint64_t approved_version;
    std::string field;
    const char* want;
  };
  const std::string a = kA.to_string();
  const Case cases[] = {
      {"bad id first, whatever else fails", "nope", true, true, false, "none", 0, "Status", "InvalidNoteId"},
      {"live session before the vault", a, true, true, false, "none", 0, "Status", "LiveSessionOpen"},
      {"locked vault", a, false, true, false, "none", 0, "Status", "VaultLocked"},
      {"prefs unreadable", a, false, false, false, "none", 0, "Status", "PrefsUnreadable"},
      {"unknown view", a, false, false, true, "none", 3, "archived", "NotApproved"},
      {"approved at an older version", a, false, false, true, "board", 2, "archived", "NotApproved"},
      {"reserved before declared", a, false, false, true, "board", 3, "deleted", "FieldReserved"},
      {"reserved even when declared", a, false, false, true, "board", 3, "archived", "FieldReserved"},
      {"a template flag hides the note too", a, false, false, true, "board", 3, "template", "FieldReserved"},
      {"so does a conflict flag", a, false, false, true, "board", 3, "conflict", "FieldReserved"},
      {"case-sensitive declaration", a, false, false, true, "board", 3, "Status", "FieldNotDeclared"},
      {"declared but not plain", a, false, false, true, "board", 3, "tags.0", "InvalidField"},
      {"passes", a, false, false, true, "board", 3, "status", nullptr},
      {"a view without a version needs no approval", a, false, false, true, "open", 0, "status", nullptr},
  };
  for (const auto& c : cases) {
    TempVault v;
    FakePrefs prefs = board_prefs();
    prefs.readable = c.prefs_readable;
    // Replaces the approval that board_prefs set up. The view is at version 3, so an approval of 2
    // no longer counts.
    prefs.view.view_approvals = {{"board", c.approved_version}};
    FakeLive live;
    if (c.live) live.open = {a};
    if (c.locked) v.lock();
    const auto r = cmd::note_set_field_check_from_host(v.host, v.state, v.disk, prefs, &live, c.note_id, c.view,
                                                       c.field);
    if (!c.want) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(cmd::note_set_field_error_kind(r.error()), c.want) << c.name;
    }
  }
}

TEST(NoteSetField, CompareAndSet) {
  struct Case {
    const char* name;
    std::string note;
    std::optional<std::string> expected;
    const char* want;  // the new note, or "!Kind"
  };
  // The same word in two forms: "e" followed by a combining accent, and the single accented
  // letter. They differ byte for byte, and a note may have been typed with either.
  const std::string nfd = "Cafe\xCC\x81", nfc = "Caf\xC3\xA9";
  // No expected value means that the key must be absent. A key with nothing after the colon is
  // present, so it fails that test, and it is not the empty string either: only an explicit pair
  // of quotes matches "". A caller can thus tell "not there" from "there but empty".
  const Case cases[] = {
      {"absent field, expected none", "---\ntitle: T\n---\nbody", std::nullopt, "---\ntitle: T\nstatus: done\n---\nbody"},
      {"present field, expected none", "---\nstatus: todo\n---\n", std::nullopt, "!FieldChanged"},
      {"present but empty, expected none", "---\nstatus:\n---\n", std::nullopt, "!FieldChanged"},
      {"present as a list, expected none", "---\nstatus:\n  - a\n---\n", std::nullopt, "!FieldChanged"},
      {"matching value", "---\nstatus: todo\n---\nb", "todo", "---\nstatus: done\n---\nb"},
      {"stale value", "---\nstatus: doing\n---\nb", "todo", "!FieldChanged"},
      {"expected empty matches quotes", "---\nstatus: \"\"\n---\n", "", "---\nstatus: done\n---\n"},
      {"expected empty does not match nothing", "---\nstatus:\n---\n", "", "!FieldChanged"},
      {"decomposed matches composed", "---\nstatus: " + nfc + "\n---\n", nfd, "---\nstatus: done\n---\n"},
      {"no frontmatter, expected none", "body", std::nullopt, "---\nstatus: done\n---\n\nbody"},
  };
  namespace fp = kelo_core::plugins::notes::frontmatter_patch;
  for (const auto& c : cases) {
    std::optional<std::string> expected;
    // The caller has to fold the expected value with compare_key before the patch; the patch does
    // not get the raw text. This is what lets the decomposed form match the composed one in the
    // note.
    if (c.expected) expected = fp::compare_key(*c.expected);
    // A pure text step that needs no vault. When the note has no frontmatter, it puts a new block
    // in front, followed by an empty line and the old text.
    const auto r = cmd::patch_one_field(c.note, "status", "done", expected);
    const std::string got = r ? *r : "!" + std::string(cmd::note_set_field_error_kind(r.error()));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(NoteSetField, WritesUnderTheLockAndReportsTheSnapshot) {
  TempVault v;
  FakePrefs prefs = board_prefs();
  v.put(kA, v.keys.kl01(kA, "---\nstatus: todo\n---\n# Task\n"));
  v.put(kB, v.keys.nc05(kB, "---\nstatus: todo\n---\n"));
  // The hook hands back this id, and the command has to pass it on to its caller. The update
  // command uses a different hook, capture_snapshot, which reports no id.
  v.hooks.set_capture_snapshot_reporting(kelo_core::SnapshotCaptured{"0190a1b2-c3d4-7e5f-8a6b-000000000001"});
  auto request = [](const NoteId& n, std::optional<std::string> expected) {
    return cmd::SetFieldRequest{n.to_string(), "board", "status", std::move(expected), kelo::SecretString("done")};
  };
  auto kl = cmd::note_set_field_from_host(v.rt, v.host, v.state, v.hooks, v.disk, prefs, nullptr,
                                          request(kA, "todo"));
  ASSERT_TRUE(kl);
  EXPECT_EQ(kl->snapshot_id, "0190a1b2-c3d4-7e5f-8a6b-000000000001");
  EXPECT_EQ(v.text(kA), "---\nstatus: done\n---\n# Task\n");
  EXPECT_EQ(testkit::file_mode(v.notes / kA.file_name()), 0600u);
  EXPECT_TRUE(v.hooks.called_in_order({"capture_snapshot_reporting", "search_upsert", "bump_local_change"}));
  // A field write refreshes the search text but not the attachments, unlike a full save of an
  // ordinary note.
  EXPECT_EQ(v.hooks.count("index_note_attachments"), 0u);

  // The second of two racing writes with the same expected value loses.
  const auto second = cmd::note_set_field_from_host(v.rt, v.host, v.state, v.hooks, v.disk, prefs, nullptr,
                                                    request(kA, "todo"));
  EXPECT_EQ(json_of(second.error()), R"({"kind":"FieldChanged"})");

  auto nc = cmd::note_set_field_from_host(v.rt, v.host, v.state, v.hooks, v.disk, prefs, nullptr,
                                          request(kB, "todo"));
  ASSERT_TRUE(nc);
  // An "NC05" note gets no file snapshot, so there is no id to report even though the hook is set
  // to give one.
  EXPECT_FALSE(nc->snapshot_id);
  EXPECT_EQ(v.text(kB), "---\nstatus: done\n---\n");

  // A session opening after the checks is seen under the lock.
  FakeLive live;
  live.open = {kA.to_string()};
  live.closed_queries_left = 1;
  const auto raced = cmd::note_set_field_from_host(v.rt, v.host, v.state, v.hooks, v.disk, prefs, &live,
                                                   request(kA, "done"));
  EXPECT_EQ(json_of(raced.error()), R"({"kind":"LiveSessionOpen"})");
  EXPECT_EQ(v.text(kA), "---\nstatus: done\n---\n# Task\n");

  const auto gone = cmd::note_set_field_from_host(v.rt, v.host, v.state, v.hooks, v.disk, prefs, nullptr,
                                                  request(kMissing, std::nullopt));
  EXPECT_EQ(json_of(gone.error()), R"({"kind":"NoteNotFound"})");
}

TEST(NoteSetField, RefusesEveryLineBreakInTheValue) {
  // Each would end the key line and plant a "deleted" marker of its own.
  const std::pair<const char*, const char*> breaks[] = {
      {"LF", "\n"}, {"CR", "\r"}, {"NEL", "\xC2\x85"}, {"LS", "\xE2\x80\xA8"}, {"PS", "\xE2\x80\xA9"}};
  TempVault v;
  FakePrefs prefs = board_prefs();
  const std::string before = "---\nstatus: todo\n---\n# Task\n";
  for (const auto& [name, brk] : breaks) {
    v.put(kA, v.keys.kl01(kA, before));
    // For LF the value would become the two lines "status: done" and "deleted:
    // 2026-01-02T03:04:05Z". The time carries a zone, so the second line would be a full marker
    // and the note would drop out of the index.
    const std::string value = std::string("done") + brk + "deleted: 2026-01-02T03:04:05Z";
    const auto r = cmd::note_set_field_from_host(
        v.rt, v.host, v.state, v.hooks, v.disk, prefs, nullptr,
        cmd::SetFieldRequest{kA.to_string(), "board", "status", "todo", kelo::SecretString(value)});
    EXPECT_EQ(r ? std::string("written") : json_of(r.error()), R"({"kind":"ValueHasLineBreak"})") << name;
    EXPECT_EQ(v.text(kA), before) << name;
  }
  // The hooks are not cleared between the rounds, so zero here covers all five kinds of break.
  EXPECT_EQ(v.hooks.count("search_upsert"), 0u);
}

// --- Multi-note transactions ---------------------------------------------------

std::vector<cmd::NoteBatchUpdate> batch_of(std::initializer_list<std::pair<NoteId, std::string>> items) {
  std::vector<cmd::NoteBatchUpdate> out;
  // Only the id and the text are filled in. expected_base stays empty, meaning no guard for that
  // note, and tests that want one set it afterwards.
  for (const auto& [id, text] : items) out.push_back({id.to_string(), kelo::SecretString(text)});
  return out;
}

// Without an I/O of its own the batch runs on the vault's real disk. The entries are taken by
// value and moved on, so a caller cannot use the same vector for a second run.
kelo::Result<void, err::NoteBatchError> run_batch(Vault& v, std::vector<cmd::NoteBatchUpdate> notes,
                                                  const kelo_format::VaultIo* io = nullptr,
                                                  const kelo_core::plugins::notes::LiveSessionCheck* live = nullptr) {
  return cmd::note_write_batch_transactional_from_host(v.rt, v.host, io ? *io : v.disk, v.state, v.hooks, live,
                                                       std::move(notes));
}

TEST(NoteBatch, CommitsEveryNoteAndLeavesNothingBehind) {
  TempVault v;
  testkit::put_file(v.root / "sync-state.json", R"({"cursor":0,"device_id_hex":")" + kDeviceHex + "\"}");
  v.put(kA, v.keys.kl01(kA, "old a"));
  v.put(kB, v.keys.nc05(kB, "old b"));
  const std::string deleted = "---\ndeleted: 2026-01-02T03:04:05Z\n---\n";
  // One batch mixes both note formats. The second text marks its note as deleted, which in a
  // single save would remove it from the index and send an event.
  ASSERT_TRUE(run_batch(v, batch_of({{kA, "new a"}, {kB, deleted}})));
  EXPECT_EQ(v.text(kA), "new a");
  EXPECT_EQ(v.text(kB), deleted);
  EXPECT_EQ(v.leftovers(), std::set<std::string>{});
  EXPECT_EQ(testkit::file_mode(v.notes / kA.file_name()), 0600u);
  EXPECT_EQ(testkit::file_mode(v.notes / kB.file_name()), 0600u);
  EXPECT_EQ(crdt::crdt_note_history(v.raw(kB), v.keys.ctx(kB))->back().actor_hex, kDeviceHex);
  // Reindexed as written, a deleted marker included; one local change for
  // the whole batch, no event.
  EXPECT_EQ(v.hooks.count("search_upsert"), 2u);
  EXPECT_EQ(v.hooks.count("search_remove"), 0u);
  EXPECT_EQ(v.hooks.count("bump_local_change"), 1u);
  EXPECT_TRUE(v.host.events().empty());
}

TEST(NoteBatch, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::vector<cmd::NoteBatchUpdate> notes;
    bool live_on_b;
    const char* want;
  };
  std::vector<Case> cases;
  cases.push_back({"missing note", batch_of({{kA, "x"}, {kMissing, "y"}}), false, R"({"kind":"NoteNotFound"})"});
  // The repeated id is not next to its first use, so comparing neighbours alone would not find it.
  cases.push_back({"duplicate note", batch_of({{kA, "x"}, {kB, "y"}, {kA, "z"}}), false, R"({"kind":"DuplicateNoteId"})"});
  cases.push_back({"live session", batch_of({{kA, "x"}, {kB, "y"}}), true, R"({"kind":"LiveSessionOpen"})"});
  // The oversized text comes second, after a note that could be written. The refusal still has to
  // leave that first note as it was and no staged copy of it.
  cases.push_back({"oversized kl01", batch_of({{kB, "y"}, {kA, std::string(kMaxText + 1, 'a')}}), false,
                   R"({"kind":"PlaintextTooLarge"})"});
  cases.push_back({"text not UTF-8", batch_of({{kA, "x"}, {kB, "half \xC3"}}), false,
                   R"({"kind":"InvalidPlaintextEncoding"})"});
  {
    auto bad = batch_of({{kA, "x"}});
    // The same digits as kA with a 4 as version digit, placed last: one bad id refuses the batch
    // even when the entries before it are good.
    bad.push_back({"0190a1b2-c3d4-4e5f-8a6b-7c8d9e0f1a2b", kelo::SecretString("v4")});
    cases.push_back({"invalid id last", std::move(bad), false, R"({"kind":"InvalidNoteId"})"});
  }
  // A base declared for a text that is no longer stored (a save in
  // between), on either generation of note: nothing of the batch lands.
  for (const NoteId& stale : {kA, kB}) {
    auto notes = batch_of({{kA, "x"}, {kB, "y"}});
    // Both entries first get the right base, and then just one is made stale. The refusal can thus
    // be traced to a single note, and the other note shows that a matching base does not save it.
    notes[0].expected_base = cmd::text_sha256(std::string_view("old a"));
    notes[1].expected_base = cmd::text_sha256(std::string_view("old b"));
    (stale == kA ? notes[0] : notes[1]).expected_base = cmd::text_sha256(std::string_view("what was read before"));
    cases.push_back({stale == kA ? "kl01 base changed" : "nc05 base changed", std::move(notes), false,
                     R"({"kind":"BaseChanged"})"});
  }
  for (auto& c : cases) {
    TempVault v;
    v.put(kA, v.keys.kl01(kA, "old a"));
    v.put(kB, v.keys.nc05(kB, "old b"));
    FakeLive live;
    if (c.live_on_b) live.open = {kB.to_string()};
    const auto r = run_batch(v, std::move(c.notes), nullptr, &live);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(json_of(r.error()), c.want) << c.name;
    EXPECT_EQ(v.text(kA), "old a") << c.name;
    EXPECT_EQ(v.text(kB), "old b") << c.name;
    EXPECT_EQ(v.leftovers(), std::set<std::string>{}) << c.name;
    // The index and the sync loop hear nothing of a refused batch, not even for the entries that
    // were valid.
    EXPECT_TRUE(v.hooks.calls().empty()) << c.name;
  }

  // An empty batch succeeds without looking at the vault.
  TempVault v;
  // The vault is locked, yet the empty batch succeeds: it returns before the vault's state is
  // checked.
  v.lock();
  EXPECT_TRUE(run_batch(v, {}));
}

TEST(NoteBatch, BasesStillStoredAreWritten) {
  TempVault v;
  v.put(kA, v.keys.kl01(kA, "old a"));
  v.put(kB, v.keys.nc05(kB, "old b"));
  auto notes = batch_of({{kA, "new a"}, {kB, "new b"}});
  // Only the first entry declares a base. The guard belongs to each entry, so the second is
  // written without one.
  notes[0].expected_base = cmd::text_sha256(std::string_view("old a"));
  ASSERT_TRUE(run_batch(v, std::move(notes)));
  EXPECT_EQ(v.text(kA), "new a");
  EXPECT_EQ(v.text(kB), "new b");
}

TEST(NoteBatch, LiveSessionOpeningBeforeTheLockIsRefused) {
  TempVault v;
  v.put(kA, v.keys.kl01(kA, "old a"));
  FakeLive live;
  live.open = {kA.to_string()};
  live.closed_queries_left = 1;  // the check before the lock
  EXPECT_EQ(json_of(run_batch(v, batch_of({{kA, "x"}}), nullptr, &live).error()), R"({"kind":"LiveSessionOpen"})");
  EXPECT_EQ(v.text(kA), "old a");
}

TEST(NoteBatch, StagingAndPublishFailures) {
  // A staging failure removes what was staged; no note changes.
  {
    TempVault v;
    v.put(kA, v.keys.kl01(kA, "old a"));
    v.put(kB, v.keys.kl01(kB, "old b"));
    FaultyVaultIo io(v.disk);
    // The first staged copy succeeds and the second fails, so there is a file to clean up. Failing
    // the first write would leave that cleanup untested.
    io.fail_call(Op::Write, 2, IoFailureKind::NoSpace);
    EXPECT_EQ(json_of(run_batch(v, batch_of({{kA, "x"}, {kB, "y"}}), &io).error()),
              R"({"detail":{"io_error_kind":"NoSpace"},"kind":"Io"})");
    EXPECT_EQ(v.text(kA), "old a");
    EXPECT_EQ(v.leftovers(), std::set<std::string>{});
  }
  // A failed publish goes on with the others and leaves the journal for the
  // replay, which completes the batch.
  {
    TempVault v;
    v.put(kA, v.keys.kl01(kA, "old a"));
    v.put(kB, v.keys.kl01(kB, "old b"));
    FaultyVaultIo io(v.disk);
    // The first rename is the publish of kA, as the batch publishes in the order given. The
    // journal is already on disk by then, so the error says "committed" and not simply "Io": the
    // caller must expect the text to land later.
    io.fail_next(Op::Rename, IoFailureKind::PermissionDenied);
    EXPECT_EQ(json_of(run_batch(v, batch_of({{kA, "new a"}, {kB, "new b"}}), &io).error()),
              R"({"detail":{"io_error_kind":"PermissionDenied"},"kind":"CommittedPendingPublish"})");
    EXPECT_EQ(v.text(kA), "old a");
    EXPECT_EQ(v.text(kB), "new b");
    EXPECT_EQ(v.leftovers(), (std::set<std::string>{".rename-journal", kA.file_name() + ".staged"}));
    EXPECT_TRUE(v.hooks.calls().empty());
    // The replay runs on the plain disk without the fault. It renames the staged copy that was
    // left and then removes the journal.
    kelo_core::plugins::vault_unlock::recover_pending_rename_in_dir(v.disk, v.notes);
    EXPECT_EQ(v.text(kA), "new a");
    EXPECT_EQ(v.leftovers(), std::set<std::string>{});
  }
}

// A batch never strands an earlier batch's committed files: they are
// published before the new batch reads its notes, so it builds on them.
TEST(NoteBatch, FinishesAnEarlierPendingBatchFirst) {
  TempVault v;
  v.put(kA, v.keys.kl01(kA, "old a"));
  v.put(kB, v.keys.kl01(kB, "old b"));
  put_bytes(v.notes / (kA.file_name() + ".staged"), v.keys.kl01(kA, "earlier a"));
  // The journal is empty and still enough: its presence is what makes the staged copies count as
  // committed.
  testkit::put_file(v.notes / ".rename-journal", "");
  // A torn single-note temporary is never taken for a staged file.
  testkit::put_file(v.notes / (kB.file_name() + ".tmp"), "torn");
  ASSERT_TRUE(run_batch(v, batch_of({{kB, "new b"}})));
  EXPECT_EQ(v.text(kA), "earlier a");
  EXPECT_EQ(v.text(kB), "new b");
  // The batch leaves the ".tmp" file alone, as it is not its own. The replay at unlock is what
  // clears such files.
  EXPECT_EQ(v.leftovers(), std::set<std::string>{kB.file_name() + ".tmp"});

  // Unjournalled staged files are leftovers of an unfinished staging: dropped.
  put_bytes(v.notes / (kA.file_name() + ".staged"), v.keys.kl01(kA, "never committed"));
  ASSERT_TRUE(run_batch(v, batch_of({{kB, "newer b"}})));
  EXPECT_EQ(v.text(kA), "earlier a");
  EXPECT_EQ(v.leftovers(), std::set<std::string>{kB.file_name() + ".tmp"});
}

// A batch left committed with A unpublished (its rename failed) and B in
// place: the journal and A's staged copy wait for the replay.
void leave_batch_pending(Vault& v) {
  v.put(kA, v.keys.kl01(kA, "old a"));
  v.put(kB, v.keys.kl01(kB, "old b"));
  FaultyVaultIo io(v.disk);
  io.fail_next(Op::Rename, IoFailureKind::PermissionDenied);
  ASSERT_EQ(run_batch(v, batch_of({{kA, "batch a"}, {kB, "batch b"}}), &io).error().kind,
            err::NoteBatchErrorKind::CommittedPendingPublish);
  ASSERT_EQ(v.leftovers(), (std::set<std::string>{".rename-journal", kA.file_name() + ".staged"}));
  v.hooks.clear();
}

// Every single-note writer publishes a committed batch before it touches a
// note, so the replay at the next unlock never puts the batch's older text
// over the newer write, nor brings back a note deleted since.
TEST(NoteWrites, EveryWriterFinishesACommittedBatchFirst) {
  // The expected texts show what each writer built on. Setting the field puts its block above
  // "batch a", and the append adds its line after "batch a"; with the batch unpublished both would
  // have worked on "old a". Creating a note does not touch kA, yet the batch is finished all the
  // same.
  struct Case {
    const char* name;
    std::function<bool(Vault&)> write;
    const char* a_after_replay;
  };
  // The "set field" row captures this by reference, so it has to be declared before the table and
  // outlive it.
  FakePrefs prefs = board_prefs();
  const Case cases[] = {
      {"update", [](Vault& v) { return v.update(kA, "newer a").has_value(); }, "newer a"},
      {"set field",
       [&](Vault& v) {
         return cmd::note_set_field_from_host(v.rt, v.host, v.state, v.hooks, v.disk, prefs, nullptr,
                                              {kA.to_string(), "board", "status", std::nullopt,
                                               kelo::SecretString("done")})
             .has_value();
       },
       "---\nstatus: done\n---\n\nbatch a"},
      {"delete",
       [](Vault& v) {
         return cmd::note_delete_from_host(v.rt, v.hooks, v.host, v.disk, v.state, nullptr, kA.to_string())
             .has_value();
       },
       "<NoteNotFound>"},
      {"create",
       [](Vault& v) { return cmd::note_create_from_host(v.rt, "new", v.host, v.state, v.hooks, v.disk).has_value(); },
       "batch a"},
      {"period append",
       [](Vault& v) {
         const cmd::PeriodResolver resolve = [] {
           return kelo::Result<cmd::PeriodNote, cmd::PeriodError>(cmd::PeriodNote{kA.to_string(), false});
         };
         return cmd::period_append(v.rt, v.host, v.state, v.hooks, v.disk, nullptr, resolve, "line").has_value();
       },
       "batch a\nline\n"},
  };
  for (const auto& c : cases) {
    TempVault v;
    leave_batch_pending(v);
    ASSERT_TRUE(c.write(v)) << c.name;
    // Nothing is left for a replay to publish.
    EXPECT_EQ(v.leftovers(), std::set<std::string>{}) << c.name;
    // With nothing left to publish, this replay must change nothing. If a writer had left the
    // staged copy behind, "batch a" would overwrite the newer text here, or bring the deleted note
    // back.
    kelo_core::plugins::vault_unlock::recover_pending_rename_in_dir(v.disk, v.notes);
    EXPECT_EQ(v.text(kA), c.a_after_replay) << c.name;
    EXPECT_EQ(v.text(kB), "batch b") << c.name;
  }

  // A pending batch that cannot be finished stops the write: the note is
  // left as it was rather than written under a replay that would undo it.
  TempVault v;
  leave_batch_pending(v);
  FaultyVaultIo io(v.disk);
  // The fault hits the rename that would finish the earlier batch. The command gives up with that
  // error before it writes its own text.
  io.fail_next(Op::Rename, IoFailureKind::NoSpace);
  const auto r = cmd::note_update_from_host(v.rt, v.host, v.state, v.hooks, io, nullptr, kA.to_string(), "newer a",
                                            std::nullopt);
  EXPECT_EQ(json_of(r.error()), R"({"detail":{"io_error_kind":"NoSpace"},"kind":"Io"})");
  EXPECT_EQ(v.text(kA), "old a");
}

// The vault I/O answers a failure for the journal write after the journal
// reached the disk (a failed flush of the directory after the rename).
struct LandsThenFails : FaultyVaultIo {
  using FaultyVaultIo::FaultyVaultIo;
  std::string kept_suffixes;  // removals of files ending so fail, "|"-separated
  // The real write happens first and only the answer is changed, so the journal is on disk while
  // the batch believes it failed. Other files are written and reported as usual.
  kelo_format::IoResult<void> write(const fs::path& path, Bytes bytes, kelo_format::WriteOptions opts) const override {
    auto written = FaultyVaultIo::write(path, std::move(bytes), opts);
    if (written && path.filename() == ".rename-journal") return kelo::err(IoFailureKind::Other);
    return written;
  }
  // A removal fails when the file's suffix appears in kept_suffixes. With ".staged" alone, the
  // journal can still be removed but the staged copies cannot.
  kelo_format::IoResult<void> remove_file(const fs::path& path) const override {
    const std::string name = path.filename().string();
    for (const char* suffix : {".staged", ".rename-journal"}) {
      if (name.ends_with(suffix) && kept_suffixes.find(suffix) != std::string::npos) {
        return kelo::err(IoFailureKind::PermissionDenied);
      }
    }
    return FaultyVaultIo::remove_file(path);
  }
};

// A batch that answers "nothing changed" leaves nothing a replay could
// publish; when it cannot make sure of that, it says the batch may land.
TEST(NoteBatch, AJournalWriteReportedFailedIsNeverPublishedLater) {
  struct Case {
    const char* kept;  // what cannot be removed
    const char* want;
    const char* a_after_replay;
  };
  // Removing the journal is enough, since staged copies without one are never published: the
  // second row keeps its copies and still ends with "old a". When the journal stays as well, the
  // replay will publish the batch, so the answer has to be CommittedPendingPublish and not "Io".
  const Case cases[] = {
      {"", R"({"detail":{"io_error_kind":"Other"},"kind":"Io"})", "old a"},
      {".staged", R"({"detail":{"io_error_kind":"Other"},"kind":"Io"})", "old a"},
      {".staged|.rename-journal", R"({"detail":{"io_error_kind":"Other"},"kind":"CommittedPendingPublish"})",
       "new a"},
  };
  for (const auto& c : cases) {
    TempVault v;
    v.put(kA, v.keys.kl01(kA, "old a"));
    v.put(kB, v.keys.kl01(kB, "old b"));
    LandsThenFails io(v.disk);
    io.kept_suffixes = c.kept;
    const auto r = run_batch(v, batch_of({{kA, "new a"}, {kB, "new b"}}), &io);
    ASSERT_FALSE(r) << c.kept;
    EXPECT_EQ(json_of(r.error()), c.want) << c.kept;
    // This replay uses the plain disk, where removals work again, as at a later unlock. It clears
    // what the faulty I/O refused to remove, so no row has leftovers.
    kelo_core::plugins::vault_unlock::recover_pending_rename_in_dir(v.disk, v.notes);
    EXPECT_EQ(v.text(kA), c.a_after_replay) << c.kept;
    // The expected text for kB is the one for kA with its last letter changed: "old a" becomes
    // "old b". Both notes must land or neither.
    EXPECT_EQ(v.text(kB), std::string(c.a_after_replay).replace(std::string(c.a_after_replay).size() - 1, 1, "b"))
        << c.kept;
    EXPECT_EQ(v.leftovers(), std::set<std::string>{}) << c.kept;
  }
}

// A writer handed the notes directory of a vault that another unlock has
// since displaced writes nothing there: neither with the new vault's keys
// nor under its guard.
TEST(NoteWrites, WritersRefuseTheDirectoryOfADisplacedVault) {
  TempVault v;
  v.put(kA, v.keys.kl01(kA, "old a"));
  const fs::path notes = v.notes;  // resolved while this vault was active
  // It has a new vault id but the same key bytes as the first vault. Reading and sealing would
  // work with them, so a refusal can only come from comparing the directory's vault with the
  // active one, not from a failed decryption.
  const Keys other;
  other.unlock(v.state);
  ASSERT_EQ(v.state.active_vault_id(), other.id);
  FakePrefs prefs = board_prefs();

  // The commands ending in _with_dir take a directory resolved earlier, unlike those ending in
  // _from_host. They have to check again that the directory still belongs to the unlocked vault.
  const auto created = cmd::note_create_with_dir(v.rt, notes, "intruder", v.state, v.disk, v.host);
  EXPECT_EQ(json_of(created.error()), R"({"kind":"VaultNotUnlocked"})");
  const auto deleted =
      cmd::note_delete_with_dir(v.rt, notes, kA.to_string(), v.state, v.disk, v.host, v.hooks, nullptr);
  EXPECT_EQ(json_of(deleted.error()), R"({"kind":"VaultNotUnlocked"})");
  const auto updated = cmd::note_update_with_dir(v.rt, v.disk, v.host, v.hooks, v.state, notes, kA.to_string(),
                                                 "intruder", std::nullopt);
  EXPECT_EQ(json_of(updated.error()), R"({"kind":"VaultNotUnlocked"})");
  const auto field = cmd::note_set_field_with_dir(
      v.rt, v.state, notes, v.disk, v.host, v.hooks, prefs, nullptr,
      {kA.to_string(), "board", "status", std::nullopt, kelo::SecretString("done")});
  // The field write has its own error set and calls this state VaultLocked, where the other
  // writers answer VaultNotUnlocked.
  EXPECT_EQ(json_of(field.error()), R"({"kind":"VaultLocked"})");
  const std::vector<cmd::ParsedBatchEntry> entries = [] {
    std::vector<cmd::ParsedBatchEntry> e;
    e.push_back({kA, kelo::SecretString("intruder")});
    return e;
  }();
  const auto batch = cmd::note_write_batch_with_dir(v.rt, v.disk, v.host, v.state, notes, entries, std::nullopt,
                                                    1, nullptr);
  EXPECT_EQ(json_of(batch.error()), R"({"kind":"VaultNotUnlocked"})");

  // The note is as it was, readable with its own vault's keys, and alone.
  std::set<std::string> names;
  // All names are listed rather than leftovers(), because a note created here would end in .kln
  // and go unseen there.
  for (const auto& e : fs::directory_iterator(notes)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{kA.file_name()});
  v.lock();
  (void)v.state.take(other.id);
  // The first vault has to be active again before reading, as text() goes through the unlocked
  // state.
  v.keys.unlock(v.state);
  EXPECT_EQ(v.text(kA), "old a");
}

using crashing_io::CrashingIo;

// Links two steps of the crash test: CrashingIo's callback sets it when the chosen write begins,
// and the step observer reads it. Earlier writes reach the same step with the flag still clear and
// go through.
std::atomic<bool> g_crash_in_write{false};

// Ends the process inside an armed atomic write, its temporary written but
// not yet renamed.
void crash_inside_write(kelo_format::atomic_write::Step step) {
  // _exit skips destructors and exit handlers, so nothing gets to clean up and the files stay as a
  // real crash would leave them. The parent accepts a single status for every crash point, so this
  // number has to equal kCrashStatus.
  if (step == kelo_format::atomic_write::Step::DataWritten && g_crash_in_write.load()) ::_exit(42);
}

TEST(NoteBatch, CrashPointsThenReplayAtUnlock) {
  struct Case {
    const char* name;
    Op op;
    // Counts from 1 over the matching calls only. The third rename of a staged copy therefore
    // means that kA and kB are already published and kC is not.
    int nth;            // crash before the nth call of `op`
    const char* path_suffix;  // only calls on such paths count
    bool committed;     // the journal was on disk
    bool inside = false;      // crash inside that call instead, its temporary torn
  };
  const Case cases[] = {
      {"after staging, before the journal", Op::Write, 1, ".rename-journal", false},
      {"inside the second staging write", Op::Write, 2, ".staged", false, true},
      {"after the journal, before any publish", Op::Rename, 1, ".staged", true},
      {"mid-publish", Op::Rename, 3, ".staged", true},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    // Made before the fork, so the child and the parent use the same vault id and therefore the
    // same directory. No Vault may exist at this point, since it would start the runtime's threads
    // and the child would not inherit them.
    const Keys keys;
    const fs::path notes = kelo_core::paths::vault_root_for_id_from_base(dir.path(), keys.id) / "notes";
    put_bytes(notes / kA.file_name(), keys.kl01(kA, "old a"));
    put_bytes(notes / kB.file_name(), keys.nc05(kB, "old b"));
    put_bytes(notes / kC.file_name(), keys.kl01(kC, "old c"));
    testkit::put_file(notes / (kC.file_name() + ".tmp"), "torn");

    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      Vault v(dir.path(), keys);
      int seen = 0;
      // Installed in the child only, so the parent's own writes are never interrupted.
      if (c.inside) kelo_format::atomic_write::set_step_observer(crash_inside_write);
      CrashingIo io(v.disk, [&](Op op, const fs::path& p) {
        // The order of the conditions matters: seen goes up only for calls of the right kind on
        // the right path, so other writes and renames do not shift the count.
        const bool at = op == c.op && p.string().ends_with(c.path_suffix) && ++seen == c.nth;
        if (at && c.inside) g_crash_in_write = true;
        // For a crash inside the call this returns false on purpose. The write has to go ahead
        // until the observer ends the process halfway through it.
        return at && !c.inside;
      });
      (void)run_batch(v, batch_of({{kA, "new a"}, {kB, "new b"}, {kC, "new c"}}), &io);
      ::_exit(1);  // the crash point was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Status 1 means that the batch ran to its end without reaching the crash point. The case
    // would then prove nothing, so the test stops here.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == crashing_io::kCrashStatus) << c.name;

    Vault v(dir.path(), keys);
    EXPECT_EQ(fs::exists(notes / ".rename-journal"), c.committed) << c.name;
    // The second staging write is kB's, as the batch names kA, kB, kC in that order. Its temporary
    // is still there because the process ended before the rename.
    EXPECT_EQ(fs::exists(notes / (kB.file_name() + ".staged.tmp")), c.inside) << c.name;
    kelo_core::plugins::vault_unlock::recover_pending_rename_in_dir(v.disk, notes);
    // All three notes carry the new text or all three the old, depending only on whether the
    // journal was on disk. In the mid-publish case the replay has just kC left to rename.
    const char* suffix = c.committed ? "new " : "old ";
    EXPECT_EQ(v.text(kA), std::string(suffix) + "a") << c.name;
    EXPECT_EQ(v.text(kB), std::string(suffix) + "b") << c.name;
    EXPECT_EQ(v.text(kC), std::string(suffix) + "c") << c.name;
    // The single-note temporary, which no replay may publish, goes with the
    // rest: nothing is left.
    EXPECT_EQ(v.leftovers(), std::set<std::string>{}) << c.name;
  }
}

// --- Period append -------------------------------------------------------------

TEST(PeriodAppend, JoinTable) {
  struct Case {
    const char* old_text;
    const char* text;
    const char* want;
  };
  // A line feed is put between the two only if the old text is not empty and does not already end
  // in one, and another always follows the new text. So "a" and "b" give "a\nb\n", while "b\n"
  // keeps its own line feed and gains a second. An ending of "\r\n" counts as ended.
  const Case cases[] = {
      {"a\n", "b", "a\nb\n"},       {"a", "b", "a\nb\n"},          {"", "b", "b\n"},
      {"a", "", "a\n\n"},           {"a\n", "b\n", "a\nb\n\n"},    {"a\r\n", "b", "a\r\nb\n"},
      {"---\nt: 1\n---\nlast", "x y", "---\nt: 1\n---\nlast\nx y\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::join_period_text(c.old_text, c.text), c.want) << c.old_text;
}

TEST(PeriodAppend, RedoesTheAppendWhenTheNoteChangedUnderIt) {
  TempVault v;
  v.put(kA, v.keys.kl01(kA, "day\n"));
  const cmd::PeriodResolver resolve = [] { return kelo::Result<cmd::PeriodNote, cmd::PeriodError>(
                                                  cmd::PeriodNote{kA.to_string(), true}); };
  ASSERT_EQ(cmd::period_append(v.rt, v.host, v.state, v.hooks, v.disk, nullptr, resolve, "one"), true);
  ASSERT_TRUE(cmd::period_append(v.rt, v.host, v.state, v.hooks, v.disk, nullptr, resolve, "two"));
  EXPECT_EQ(v.text(kA), "day\none\ntwo\n");

  // Another writer saves the note between the append's read and its save:
  // that text is kept and the append lands after it.
  FakeLive racing;
  // The first query comes after the append has read the note and before it takes the lock. The
  // flag is set before the nested save, so this happens once and the second try succeeds. The
  // nested save passes no session check, so it does not come back into this callback.
  racing.on_query = [&, done = false]() mutable {
    if (done) return;
    done = true;
    ASSERT_TRUE(cmd::note_update_with_dir(v.rt, v.disk, v.host, v.hooks, v.state, v.notes, kA.to_string(),
                                          "rewritten\n", std::nullopt));
  };
  ASSERT_TRUE(cmd::period_append(v.rt, v.host, v.state, v.hooks, v.disk, &racing, resolve, "three"));
  EXPECT_EQ(v.text(kA), "rewritten\nthree\n");

  // Each of many appends that overlap lands once another one got through,
  // however often it has to be redone.
  FakeLive crowded;
  int landed = 0;
  crowded.on_query = [&] {
    // Odd queries come before the note-write lock is taken, even ones under it.
    if (crowded.queries % 2 == 0 || landed == 6) return;
    ++landed;
    // Adds to whatever is stored at that moment, so the final text shows each of the six lines
    // once and in order, with none lost to the append's retries.
    const std::string others = v.text(kA) + "other " + std::to_string(landed) + "\n";
    ASSERT_TRUE(cmd::note_update_with_dir(v.rt, v.disk, v.host, v.hooks, v.state, v.notes, kA.to_string(), others,
                                          std::nullopt));
  };
  ASSERT_TRUE(cmd::period_append(v.rt, v.host, v.state, v.hooks, v.disk, &crowded, resolve, "four"));
  EXPECT_EQ(v.text(kA), "rewritten\nthree\nother 1\nother 2\nother 3\nother 4\nother 5\nother 6\nfour\n");

  FakeLive live;
  live.open = {kA.to_string()};
  // An open session is a busy note, not a locked vault.
  EXPECT_EQ(cmd::period_append(v.rt, v.host, v.state, v.hooks, v.disk, &live, resolve, "x").error(),
            cmd::PeriodError::NoteBusy);
  // An error from the resolver is passed to the caller unchanged, and the append goes no further.
  const cmd::PeriodResolver excluded = [] {
    return kelo::Result<cmd::PeriodNote, cmd::PeriodError>(kelo::err(cmd::PeriodError::FolderExcluded));
  };
  EXPECT_EQ(cmd::period_append(v.rt, v.host, v.state, v.hooks, v.disk, nullptr, excluded, "x").error(),
            cmd::PeriodError::FolderExcluded);
  // The resolver would still name a note, so the error comes from the append's own look at the
  // vault's state.
  v.lock();
  EXPECT_EQ(cmd::period_append(v.rt, v.host, v.state, v.hooks, v.disk, nullptr, resolve, "x").error(),
            cmd::PeriodError::VaultLocked);
}

}  // namespace
}  // namespace note_writes_test
