// The version-history commands over a real temporary vault: listing file
// snapshots and CRDT revisions (newest first, with their authors), preview,
// prune, and restore with its safety copy and its two write roads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/rng.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/uuid.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/snapshots.hpp"
#include "kelo_core/snapshot_store.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "protocol/vault/blob.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "testkit/temp_dir.hpp"
#include "plugins/snapshots/snapshot_commands.hpp"
#include "plugins/notes/note_commands.hpp"
#include "kelo_core/plugins/snapshot_store/store_steps.hpp"

namespace snapshot_commands_test {

namespace {

namespace fs = std::filesystem;
namespace cmd = kelo_core::plugins::snapshots::commands;
namespace cn = kelo_core::plugins::notes::crdt_note;
namespace store = kelo_core::snapshot_store;
using cmd::ResolvedIdentity;
using cmd::SnapshotErrorKind;
using kelo_core::Key32;
using kelo_core::VaultId;
using kelo_core::VaultRuntimeState;
using kelo_core::testing::FakeHost;
using kelo_format::NoteId;
using Bytes = std::vector<std::uint8_t>;

// The fixed clock, in milliseconds. The Vault fixture sets its fake host to it and the tests date
// snapshots relative to it, so kNow - 9000 is nine seconds before the moment a command runs.
constexpr std::uint64_t kNow = 1'750'000'000'000;
// kA and kGone differ only in the last hex digit. Tests may write snapshots for kGone but never a
// note file, so it stands for a note that is missing.
const NoteId kA = *NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");
const NoteId kGone = *NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2c");

// A version 7 UUID carries its millisecond timestamp in its leading bits, and that is where a file
// snapshot's date comes from. The remaining bits are random, so two calls with the same time still
// give different ids.
std::string v7_at(std::uint64_t ms) {
  kelo_core::rng::OsRng rng;
  return kelo::Uuid::new_v7(ms, rng)->to_string();
}
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Repeats one byte through the whole id, which makes the hex easy to predict: 0xc3 gives a string
// starting "c3c3c3".
cn::DeviceId device(std::uint8_t fill) {
  cn::DeviceId d{};
  d.fill(fill);
  return d;
}

// Keeps snapshots in the real store and records the search upkeep.
struct StoreHooks : kelo_core::NoopHooks {
  // Not owned. It must be set before any capture, because both capture methods dereference it. The
  // Vault constructor points it at the real disk, and a test can point it at a faulty one to make
  // only the safety copy fail.
  const kelo_format::VaultIo* io = nullptr;
  std::vector<std::string> upserts;  // "id|title|body"
  int attachment_indexing = 0;
  bool capture_snapshot(const kelo_core::SnapshotRequest& request) override {
    const auto& [root, id, blob, now, force] = request;
    const Bytes b(blob.begin(), blob.end());
    return store::capture_snapshot_best_effort(*io, root, id, b, now, force);
  }
  // Translates the store's three-way result into the outcome type of the hooks. Captured must
  // carry the snapshot's id, since the restore uses it to check that the copy really exists on
  // disk.
  kelo_core::SnapshotCaptureOutcome capture_snapshot_reporting(const kelo_core::SnapshotRequest& request) override {
    const auto& [root, id, blob, now, force] = request;
    const Bytes b(blob.begin(), blob.end());
    const auto c = store::capture_snapshot_reporting_uuid(*io, root, id, b, now, force);
    switch (c.kind) {
      case store::SnapshotCapture::Kind::Captured: return kelo_core::SnapshotCaptured{c.snapshot_id};
      case store::SnapshotCapture::Kind::Skipped: return kelo_core::SnapshotNothingCaptured{};
      // Leaves the switch for the shared failure return below, which also gives the function a
      // result on every path.
      case store::SnapshotCapture::Kind::Failed: break;
    }
    return kelo_core::SnapshotCaptureFailed{};
  }
  void search_upsert(std::string_view id, std::string_view title, std::string_view body) override {
    upserts.push_back(std::string(id) + "|" + std::string(title) + "|" + std::string(body));
  }
  void index_note_attachments(VaultRuntimeState&, std::string_view, std::string_view, std::string_view) override {
    ++attachment_indexing;
  }
};

// A scripted live session for one restore: open says whether the session holds the note, accept is
// the answer to a patch. Both ignore the note id.
struct LiveRoad : cmd::LiveRestoreRoad {
  bool open = true;
  bool accept = true;
  std::vector<std::string> patched;
  bool is_note_open(std::string_view) const override { return open; }
  bool patch_and_flush(std::string_view, std::string_view markdown) override {
    // Recorded before the answer is given, so a refused patch shows up here as well.
    patched.emplace_back(markdown);
    return accept;
  }
};

// A complete unlocked vault in a temporary directory. Members are built in declaration order and
// destroyed in reverse, and that order matters: disk needs rt, host needs dir.path(), and dir must
// outlive everything that uses its files.
struct Vault {
  testkit::TempDir dir;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 4}};
  kelo_format::StdVaultIo disk{rt};
  FakeHost host{dir.path()};
  VaultRuntimeState state;
  StoreHooks hooks;
  VaultId id = VaultId::mint();
  std::array<std::uint8_t, 32> items{};
  std::array<std::uint8_t, 16> binding{};
  fs::path root, notes, snaps;

  Vault() {
    items.fill(0x22);
    binding.fill(0x90);
    // Derived from the same base directory that the fake host was given, so the commands that
    // resolve paths through the host arrive at the directories the helpers write to.
    root = kelo_core::paths::vault_root_for_id_from_base(dir.path(), id);
    notes = root / "notes";
    snaps = root / "snapshots";
    // Only the notes directory is made. The snapshots directory is left out on purpose of the
    // listing test, which checks that resolving it creates it.
    fs::create_directories(notes);
    hooks.io = &disk;
    host.set_now_millis(kNow);
    // Must come last: it copies items and binding into the unlocked state, and blobs encoded with
    // the filled values would not open if it ran before the fills.
    unlock();
  }
  // A separate void method because ASSERT_TRUE expands to a bare return, which a constructor
  // cannot use.
  void unlock() {
    std::array<std::uint8_t, 32> rk{};
    kelo_core::UnlockedVault v{.items_key = Key32(items), .meta_sha256 = {}, .binding_id = binding,
                               .unlocked_at_ms = 1, .root_key = Key32(rk), .group_key = std::nullopt};
    ASSERT_TRUE(state.set_unlocked_locking_others(id, std::move(v), state.lock_ticket()).has_value());
  }
  // Takes the unlocked state out and drops it, after which the commands report VaultNotUnlocked.
  void lock() { (void)state.take(id); }
  // Bundles the same key, binding and note id that the encoders below use. The note id is part of
  // it, so a blob has to be read under the note it was written for.
  cn::BlobContext ctx(const NoteId& n) const { return {items, binding, n.bytes()}; }

  Bytes kl01(const NoteId& n, std::string_view md) const {
    return *protocol::blob::encode_new_note(items, binding, n.bytes(), bytes(md));
  }
  // Builds a CRDT document whose history is a single change by the given actor at the given time,
  // then seals it as a note blob. Tests that need a longer history append edits to the result.
  Bytes nc05(const NoteId& n, std::string_view md, const cn::ActorId& who, std::int64_t at) const {
    return *protocol::crdt_note_blob::encode_crdt_note_blob(items, binding, n.bytes(),
                                                            *cn::encode_note_at_millis(md, who, at));
  }
  // Writes the file directly, past the note commands, so no hook runs and no snapshot is taken
  // while a test sets itself up.
  void put_note(const NoteId& n, const Bytes& b) const { write(notes / n.file_name(), b); }
  // The time goes into the id and nowhere else. The id is returned because it is the version
  // string that preview and restore expect.
  std::string put_snapshot(const NoteId& n, const Bytes& b, std::uint64_t at) const {
    const std::string sid = v7_at(at);
    write(snaps / store::snapshot_filename(n.to_string(), sid), b);
    return sid;
  }
  // kA holding "current" and an older snapshot "old": the note's bytes and
  // the snapshot's id.
  std::pair<Bytes, std::string> note_with_older_snapshot() const {
    Bytes current = kl01(kA, "current");
    put_note(kA, current);
    return {current, put_snapshot(kA, kl01(kA, "old"), kNow - 60'000)};
  }
  static void write(const fs::path& p, const Bytes& b) {
    testkit::put_file(p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  Bytes note_bytes(const NoteId& n) const { return bytes(testkit::read_text(notes / n.file_name())); }
  auto list(const NoteId& n, const cmd::IdentityIndex& index = {}) {
    return cmd::snapshot_list_from_host(rt, state, host, disk, n.to_string(), index);
  }
  auto preview(std::string_view note, std::string_view version) {
    return cmd::snapshot_preview_from_host(rt, state, host, disk, note, version);
  }
  // With no live road the restore writes the note file itself. The 0xd1 device is the one expected
  // as author when a CRDT note is restored.
  auto restore(const NoteId& n, std::string_view version, cmd::LiveRestoreRoad* live = nullptr) {
    return cmd::snapshot_restore_from_host(rt, state, hooks, live, host, disk, n.to_string(), version, device(0xd1));
  }
};

// Reads the note back from disk and decodes it, so a test sees what was really written and not
// what the command claims.
std::string kl01_text(const Vault& v, const NoteId& n) {
  auto note = protocol::blob::decode_note(v.note_bytes(n), n.bytes(), v.items, v.binding);
  return std::string(reinterpret_cast<const char*>(note->text().data()), note->text().size());
}

TEST(SnapshotCommands, ListsFileSnapshotsNewestFirst) {
  Vault v;
  v.put_note(kA, v.kl01(kA, "now"));
  ASSERT_TRUE(v.list(kA)->empty());
  EXPECT_TRUE(fs::is_directory(v.snaps));  // resolving creates it

  // Captured nine and five seconds before the clock, so mid is the newer one and has to come first
  // in the list although it was written second.
  const std::string old = v.put_snapshot(kA, v.kl01(kA, "old"), kNow - 9000);
  const std::string mid = v.put_snapshot(kA, v.kl01(kA, "mid"), kNow - 5000);
  auto rows = v.list(kA);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].snapshot_uuid, mid);
  EXPECT_EQ((*rows)[1].snapshot_uuid, old);
  EXPECT_EQ((*rows)[0].captured_at_ms, kNow - 5000);
  EXPECT_EQ((*rows)[0].size_bytes, v.kl01(kA, "mid").size());
  // Compares raw text, which pins the field names and their order. A snapshot file has no recorded
  // author, so its row says Unknown.
  EXPECT_EQ(cmd::snapshot_list_json({(*rows)[0]}),
            R"([{"snapshot_uuid":")" + mid + R"(","captured_at_ms":)" + std::to_string(kNow - 5000) +
                R"(,"size_bytes":)" + std::to_string((*rows)[0].size_bytes) +
                R"(,"resolved_author":{"kind":"Unknown"}}])");
  EXPECT_EQ(cmd::snapshot_list_json({}), "[]");

  // A note whose file is gone still shows its snapshots.
  v.put_snapshot(kGone, v.kl01(kGone, "left over"), kNow);
  EXPECT_EQ(v.list(kGone)->size(), 1u);
}

TEST(SnapshotCommands, ListsCrdtRevisionsWithTheirAuthors) {
  Vault v;
  const cn::DeviceId named = device(0xa1), member = device(0xb2), derived_of = device(0xc3), zero = device(0);
  Bytes blob = v.nc05(kA, "v1", cn::device_actor(named, 0), 1000);
  // Each step edits the blob left by the step before, giving one chain of five changes from v1 to
  // v5.
  auto step = [&](std::string_view text, const cn::ActorId& who, std::int64_t at) {
    blob = cn::encode_note_edit_at_millis(blob, text, who, v.ctx(kA), at)->blob;
  };
  step("v2", cn::device_actor(member, 0), 2000);
  // Device c3 is in neither name map, so its row has no name and falls back to the first six hex
  // digits, "c3c3c3". The derived actor still resolves to the device it came from.
  step("v3", cn::device_actor(derived_of, 3), 3000);  // a derived actor of device c3
  // The negative time is listed as 0. The row still sits between v5 and v3, which shows that the
  // order follows the history and not the timestamps.
  step("v4", cn::device_actor(zero, 0), -5);         // all-zero actor, negative time
  step("v5", cn::ActorId{1, 2, 3}, 4000);            // not a device's actor
  v.put_note(kA, blob);
  // A CRDT note is listed from the history inside its own blob, so this file must not add a sixth
  // row.
  v.put_snapshot(kA, v.kl01(kA, "ignored for a CRDT note"), kNow);

  cmd::IdentityIndex index;
  // Keys are lower-case hex device ids. The member device is entered in both maps, and the
  // expected row is the person "Ada", so a member name wins over the device name "Phone".
  index.device_names[kelo::hex::encode_lower(named)] = "Laptop";
  index.device_names[kelo::hex::encode_lower(member)] = "Phone";
  index.member_names[kelo::hex::encode_lower(member)] = "Ada";
  auto rows = v.list(kA, index);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 5u);
  const auto history = *cn::crdt_note_history(blob, v.ctx(kA));
  using K = ResolvedIdentity::Kind;
  // Newest first, like the rows: entry 0 belongs to v5 and entry 4 to v1.
  const ResolvedIdentity expect[] = {
      {K::Unknown, std::nullopt, ""},
      {K::Unknown, std::nullopt, ""},
      {K::Device, std::nullopt, kelo::hex::encode_lower(derived_of).substr(0, 6)},
      {K::Person, "Ada", ""},
      {K::Device, "Laptop", kelo::hex::encode_lower(named).substr(0, 6)},
  };
  const std::uint64_t times[] = {4000, 0, 3000, 2000, 1000};
  for (std::size_t i = 0; i < rows->size(); ++i) {
    SCOPED_TRACE(i);
    // The history runs oldest first, so row i matches entry 4 - i: row 0 is history[4], row 4 is
    // history[0]. A revision's version id is the hash of its change.
    EXPECT_EQ((*rows)[i].snapshot_uuid, history[history.size() - 1 - i].hash_hex);
    EXPECT_EQ((*rows)[i].captured_at_ms, times[i]);
    EXPECT_EQ((*rows)[i].size_bytes, history[history.size() - 1 - i].change_size);
    EXPECT_EQ((*rows)[i].resolved_author, expect[i]);
  }
  // Parsing and dumping sorts the keys, so this check covers content only: code, kind, name. The
  // find on the raw text below is what pins the written order of kind, name, code.
  const auto json = nlohmann::json::parse(cmd::snapshot_list_json(*rows));
  EXPECT_EQ(json[2]["resolved_author"].dump(),
            R"({"code":")" + kelo::hex::encode_lower(derived_of).substr(0, 6) + R"(","kind":"Device","name":null})");
  EXPECT_NE(cmd::snapshot_list_json({(*rows)[4]}).find(R"("resolved_author":{"kind":"Device","name":"Laptop","code":")"),
            std::string::npos);
  // A person's row has no code field at all, while a device without a name keeps name as null.
  EXPECT_EQ(nlohmann::json::parse(cmd::snapshot_list_json({(*rows)[3]}))[0]["resolved_author"].dump(),
            R"({"kind":"Person","name":"Ada"})");
}

TEST(SnapshotCommands, Preview) {
  Vault v;
  v.put_note(kA, v.kl01(kA, "current"));
  const std::string file = v.put_snapshot(kA, v.kl01(kA, "from a file"), kNow - 1000);
  // A snapshot file may hold either blob format, whatever the current note uses. Here kA is a KL01
  // note and the preview still has to read the CRDT blob.
  const std::string crdt_file = v.put_snapshot(kA, v.nc05(kA, "from a CRDT file", {7, 7}, 5), kNow - 2000);
  EXPECT_EQ(v.preview(kA.to_string(), file)->view(), "from a file");
  EXPECT_EQ(v.preview(kA.to_string(), crdt_file)->view(), "from a CRDT file");

  const NoteId kCrdt = *NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2d");
  Bytes blob = v.nc05(kCrdt, "first", {7}, 1);
  blob = cn::encode_note_edit_at_millis(blob, "second", std::nullopt, v.ctx(kCrdt), 2)->blob;
  v.put_note(kCrdt, blob);
  const auto history = *cn::crdt_note_history(blob, v.ctx(kCrdt));
  // history[0] is the oldest change, so the preview shows "first" although the note now reads
  // "second".
  EXPECT_EQ(v.preview(kCrdt.to_string(), history[0].hash_hex)->view(), "first");

  std::string upper = file;
  // Goes through unsigned char because toupper is undefined for negative values other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The note's format decides whether a version is malformed or merely unknown. A 64-digit hash on
  // the KL01 note is InvalidSnapshotId, while 63 digits on the CRDT note is just a hash that
  // matches nothing, so SnapshotNotFound. Ids are matched exactly, so upper case is not folded.
  struct Case {
    const char* name;
    std::string note, version;
    SnapshotErrorKind kind;
  } cases[] = {
      {"upper-case file id", kA.to_string(), upper, SnapshotErrorKind::SnapshotNotFound},
      {"unknown file id", kA.to_string(), v7_at(kNow), SnapshotErrorKind::SnapshotNotFound},
      {"revision id on a KL01 note", kA.to_string(), history[0].hash_hex, SnapshotErrorKind::InvalidSnapshotId},
      {"63 digits on a CRDT note", kCrdt.to_string(), history[0].hash_hex.substr(1), SnapshotErrorKind::SnapshotNotFound},
      {"hash of no change", kCrdt.to_string(), std::string(64, 'a'), SnapshotErrorKind::SnapshotNotFound},
      {"revision of a missing note", kGone.to_string(), history[0].hash_hex, SnapshotErrorKind::SnapshotNotFound},
      {"upper-case note id", "0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B", file, SnapshotErrorKind::InvalidNoteId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the captured lines hold this failure's event alone.
    kelo_core::testing::LogCapture log;
    auto r = v.preview(c.note, c.version);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    // One debug event per failure, naming the command and the variant.
    EXPECT_EQ(*log.lines, std::vector<std::string>{
                              "DEBUG kelo_core::plugins::snapshots::commands: snapshot command failed "
                              "stage=\"snapshot_preview\" error_kind=\"" +
                              std::string(kelo_core::plugins::snapshots::error::to_string(c.kind)) + "\"\n"});
  }
  // Another note's blob under this note's name does not open.
  v.put_snapshot(kA, v.kl01(kCrdt, "foreign"), kNow - 3000);
  // At kNow - 3000 the foreign blob is the oldest of three snapshots, hence the last row. It is
  // still listed, and the mismatch shows only when the preview tries to open it.
  const auto rows = v.list(kA);
  EXPECT_EQ(v.preview(kA.to_string(), rows->back().snapshot_uuid).error().kind, SnapshotErrorKind::CannotDecrypt);
}

TEST(SnapshotCommands, LockedVaultAndErrorObjects) {
  Vault v;
  v.put_note(kA, v.kl01(kA, "x"));
  // Locked only after the note is written, so the refusals below come from the lock and not from a
  // missing file.
  v.lock();
  EXPECT_EQ(v.list(kA).error().kind, SnapshotErrorKind::VaultNotUnlocked);
  EXPECT_EQ(v.preview(kA.to_string(), v7_at(kNow)).error().kind, SnapshotErrorKind::VaultNotUnlocked);
  EXPECT_EQ(cmd::snapshot_prune_in(v.rt, v.state, v.disk, v.snaps, kA.to_string(), kNow).error().kind,
            SnapshotErrorKind::VaultNotUnlocked);
  EXPECT_EQ(cmd::snapshot_restore_in(v.rt, v.state, v.hooks, nullptr, v.host, v.disk, v.notes, kA.to_string(),
                                     v7_at(kNow), std::nullopt)
                .error()
                .kind,
            SnapshotErrorKind::VaultNotUnlocked);
  // An Io error carries its cause in a detail object. Kinds without a cause leave the detail key
  // out.
  EXPECT_EQ(kelo_core::plugins::snapshots::error::to_json_value(cmd::SnapshotError::io_failure(kelo_format::IoFailureKind::NoSpace)).dump(),
            R"({"detail":{"io_error_kind":"NoSpace"},"kind":"Io"})");
  EXPECT_EQ(kelo_core::plugins::snapshots::error::to_json_value(SnapshotErrorKind::LiveSessionOpen).dump(), R"({"kind":"LiveSessionOpen"})");
  // A file where the snapshots directory belongs.
  fs::remove_all(v.snaps);
  // A plain file now occupies the path, so the directory can be neither found nor created. The
  // error kind is the one named after the notes directory, although the path is that of the
  // snapshots.
  testkit::put_file(v.snaps, "in the way");
  EXPECT_EQ(cmd::resolve_snapshots_dir(v.host, v.disk, v.id).error().kind, SnapshotErrorKind::NotesDirNotADirectory);
  EXPECT_EQ(cmd::notes_dir_beside(v.snaps), v.root / "notes");
  // A bare name has no parent directory in which a sibling could lie, so there is no answer.
  EXPECT_EQ(cmd::notes_dir_beside("snapshots"), std::nullopt);
}

TEST(SnapshotCommands, Prune) {
  // Seven days in milliseconds: 7 * 24 * 3600 * 1000.
  constexpr std::uint64_t kWeek = 604'800'000;
  struct Case {
    const char* name;
    std::size_t files;
    std::uint64_t newest_age, step;
    std::size_t pruned, left;
  } cases[] = {
      {"201 in the last hour", 201, 0, 1000, 1, 200},
      {"all older than 7 days", 5, kWeek + 1, 1000, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vault v;
    // File i is dated i steps before the newest. In the first row, 201 files reach back 200 * 1000
    // ms, and only the oldest exceeds the 200 that are kept. In the second, the newest is already
    // one millisecond past seven days, so none stays. The two content bytes are no valid blob, so
    // pruning has to go by file names.
    for (std::size_t i = 0; i < c.files; ++i) v.put_snapshot(kA, {1, 2}, kNow - c.newest_age - i * c.step);
    EXPECT_EQ(*cmd::snapshot_prune_from_host(v.rt, v.state, v.host, v.disk, kA.to_string()), c.pruned);
    EXPECT_EQ(store::list_note_snapshots(v.disk, v.snaps, kA.to_string())->size(), c.left);
  }
}

TEST(SnapshotCommands, RestoreFileSnapshotKeepsTheCurrentVersionFirst) {
  Vault v;
  const Bytes current = v.kl01(kA, "# Now\nlatest");
  v.put_note(kA, current);
  const std::string old = v.put_snapshot(kA, v.kl01(kA, "---\ntitle: Old\n---\nearlier"), kNow - 60'000);
  ASSERT_TRUE(v.restore(kA, old).has_value());
  EXPECT_EQ(kl01_text(v, kA), "---\ntitle: Old\n---\nearlier");
  const auto rows = *v.list(kA);
  ASSERT_EQ(rows.size(), 2u);  // the safety copy, then the restored one
  EXPECT_EQ(rows[1].snapshot_uuid, old);
  // The safety copy is the former note file byte for byte, not a new encoding of its text.
  EXPECT_EQ(bytes(testkit::read_text(v.snaps / store::snapshot_filename(kA.to_string(), rows[0].snapshot_uuid))),
            current);
  // One upsert: the title comes from the front matter, while the body is the whole markdown
  // including that front matter.
  EXPECT_EQ(v.hooks.upserts, std::vector<std::string>{kA.to_string() + "|Old|---\ntitle: Old\n---\nearlier"});
  EXPECT_EQ(v.hooks.attachment_indexing, 1);

  // Restoring that safety copy undoes the restore.
  ASSERT_TRUE(v.restore(kA, rows[0].snapshot_uuid).has_value());
  EXPECT_EQ(kl01_text(v, kA), "# Now\nlatest");
}

// A batch left committed for the note is published before the restore
// reads it: the safety copy is of that text, and no later replay puts it
// back over the restored version.
TEST(SnapshotCommands, RestoreFinishesACommittedBatchFirst) {
  Vault v;
  v.put_note(kA, v.kl01(kA, "now"));
  const Bytes batch = v.kl01(kA, "batch");
  // The staged file and the journal beside it together form the committed batch. The note file
  // itself still says "now", so a safety copy holding "batch" proves that the batch was published
  // before the note was read.
  Vault::write(v.notes / (kA.file_name() + ".staged"), batch);
  testkit::put_file(v.notes / ".rename-journal", "");
  const std::string old = v.put_snapshot(kA, v.kl01(kA, "earlier"), kNow - 60'000);
  ASSERT_TRUE(v.restore(kA, old).has_value());
  const auto rows = *v.list(kA);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(bytes(testkit::read_text(v.snaps / store::snapshot_filename(kA.to_string(), rows[0].snapshot_uuid))),
            batch);
  // With the journal gone, nothing is left to replay over the restored text.
  EXPECT_FALSE(fs::exists(v.notes / ".rename-journal"));
  EXPECT_EQ(kl01_text(v, kA), "earlier");
}

TEST(SnapshotCommands, RestoreStopsWhenTheSafetyCopyCannotBeWritten) {
  using kelo_format::IoFailureKind;
  using kelo_format::testing::Op;
  struct Row {
    const char* name;
    Op op;
    IoFailureKind kind;
  } rows[] = {
      {"directory not made", Op::CreateDirAll, IoFailureKind::PermissionDenied},
      {"write refused", Op::Write, IoFailureKind::PermissionDenied},
      {"disk full", Op::Write, IoFailureKind::NoSpace},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Vault v;
    const auto [current, old] = v.note_with_older_snapshot();
    kelo_format::testing::FaultyVaultIo faulty(v.disk);
    faulty.fail_next(row.op, row.kind);
    // The safety copy is written through the hooks, not through the io argument of the command.
    // Without this line it would reach the real disk and the restore would succeed.
    v.hooks.io = &faulty;
    auto r = cmd::snapshot_restore_in(v.rt, v.state, v.hooks, nullptr, v.host, faulty, v.notes, kA.to_string(), old,
                                      std::nullopt);
    ASSERT_FALSE(r);
    // The kind is Other in all three rows, even for a full disk, because the capture outcome says
    // only that it failed and carries no cause.
    EXPECT_EQ(kelo_core::plugins::snapshots::error::to_json_value(r.error()).dump(),
              R"({"detail":{"io_error_kind":"Other"},"kind":"Io"})");
    EXPECT_EQ(v.note_bytes(kA), current);
    // Only the older snapshot is listed, so the failed capture left no partial copy behind.
    EXPECT_EQ(v.list(kA)->size(), 1u);
  }
}

// The safety copy must be on disk, whatever the capture reported.
TEST(SnapshotCommands, RestoreRefusesWithoutItsSafetyCopyOnDisk) {
  // Reports its outcome but writes nothing; its plain capture claims success.
  struct ReportingHooks : StoreHooks {
    // Takes the vault so that a case can look up an id that exists only once the vault is set up.
    std::function<kelo_core::SnapshotCaptureOutcome(const Vault&)> outcome;
    const Vault* v = nullptr;
    bool capture_snapshot(const kelo_core::SnapshotRequest&) override {
      return false;
    }
    kelo_core::SnapshotCaptureOutcome capture_snapshot_reporting(const kelo_core::SnapshotRequest&) override {
      return outcome(*v);
    }
  };
  // A reported id is not enough. The first three rows claim success with an id that has no file,
  // an id whose file holds the "old" blob instead of the current one, and a string that is no
  // snapshot id. All five must end as Io with kind Other and leave the note as it was.
  struct Case {
    const char* name;
    std::function<kelo_core::SnapshotCaptureOutcome(const Vault&)> outcome;
  } cases[] = {
      {"an id with no file", [](const Vault&) { return kelo_core::SnapshotCaptured{v7_at(kNow)}; }},
      {"an id naming another version",
       [](const Vault& v) {
         return kelo_core::SnapshotCaptured{
             store::list_note_snapshots(v.disk, v.snaps, kA.to_string())->front().snapshot_uuid};
       }},
      {"an id that names no snapshot", [](const Vault&) { return kelo_core::SnapshotCaptured{"../notes/x"}; }},
      {"nothing captured", [](const Vault&) { return kelo_core::SnapshotNothingCaptured{}; }},
      {"failed", [](const Vault&) { return kelo_core::SnapshotCaptureFailed{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vault v;
    const auto [current, old] = v.note_with_older_snapshot();
    ReportingHooks hooks;
    hooks.outcome = c.outcome;
    hooks.v = &v;
    auto r = cmd::snapshot_restore_in(v.rt, v.state, hooks, nullptr, v.host, v.disk, v.notes, kA.to_string(), old,
                                      std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), cmd::SnapshotError::io_failure(kelo_format::IoFailureKind::Other));
    EXPECT_EQ(v.note_bytes(kA), current);
  }
}

// A current note that cannot be read is not a note that is absent: without
// its copy the restore must not write over it.
TEST(SnapshotCommands, RestoreRefusesWhenTheCurrentNoteCannotBeRead) {
  Vault v;
  const auto [current, old] = v.note_with_older_snapshot();
  kelo_format::testing::FaultyVaultIo io(v.disk);
  // Fails reads of this one path only, so the snapshot to be restored stays readable and the error
  // can come only from the current note.
  io.fail_on(kelo_format::testing::Op::Read, v.notes / kA.file_name(), kelo_format::IoFailureKind::PermissionDenied,
             1);
  auto r = cmd::snapshot_restore_in(v.rt, v.state, v.hooks, nullptr, v.host, io, v.notes, kA.to_string(), old,
                                    std::nullopt);
  ASSERT_FALSE(r.has_value());
  // The cause of a failed read is passed on, unlike that of a failed capture, which becomes Other.
  EXPECT_EQ(r.error(), cmd::SnapshotError::io_failure(kelo_format::IoFailureKind::PermissionDenied));
  EXPECT_EQ(v.note_bytes(kA), current);
}

// With every snapshot dated ahead of the clock the store still keeps the
// safety copy, and the restore goes on.
TEST(SnapshotCommands, RestoreKeepsItsSafetyCopyBehindSnapshotsDatedAhead) {
  Vault v;
  const Bytes current = v.kl01(kA, "current");
  v.put_note(kA, current);
  std::string old;
  // Dated a day ahead of the clock and one millisecond apart, which fills the store to its limit
  // of 200. A copy dated kNow is then the oldest of 201, the very one that pruning by age would
  // drop. The loop leaves old as the newest id.
  for (std::uint64_t i = 0; i < 200; ++i) old = v.put_snapshot(kA, v.kl01(kA, "old"), kNow + 86'400'000 + i);
  ASSERT_TRUE(v.restore(kA, old).has_value());
  EXPECT_EQ(kl01_text(v, kA), "old");
  const auto rows = *v.list(kA);
  // Still 200, with the safety copy among them, so one of the snapshots dated ahead had to give
  // way.
  EXPECT_EQ(rows.size(), 200u);
  // Searched by its capture time, since it is not the first row here: the snapshots dated ahead
  // sort before it.
  const auto copy =
      std::find_if(rows.begin(), rows.end(), [](const cmd::SnapshotMeta& m) { return m.captured_at_ms == kNow; });
  ASSERT_NE(copy, rows.end());
  EXPECT_EQ(bytes(testkit::read_text(v.snaps / store::snapshot_filename(kA.to_string(), copy->snapshot_uuid))),
            current);
}

TEST(SnapshotCommands, RestoreRevisionAddsOneChangeByThisDevice) {
  Vault v;
  Bytes blob = v.nc05(kA, "# T\nfirst", {7}, 1);
  blob = cn::encode_note_edit_at_millis(blob, "# T\nsecond", std::nullopt, v.ctx(kA), 2)->blob;
  v.put_note(kA, blob);
  const auto before = *cn::crdt_note_history(blob, v.ctx(kA));
  ASSERT_TRUE(v.restore(kA, before[0].hash_hex).has_value());
  const auto after = *cn::crdt_note_history(v.note_bytes(kA), v.ctx(kA));
  // Two changes before, three after: the restore appends a change that brings back the old text
  // and keeps "second" in the history.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after.back().actor_hex, kelo::hex::encode_lower(device(0xd1)));
  EXPECT_EQ(after.back().timestamp_ms, static_cast<std::int64_t>(kNow));
  EXPECT_EQ(cn::crdt_note_text_at(v.note_bytes(kA), v.ctx(kA), after.back().hash_hex)->view(), "# T\nfirst");
  // A CRDT note needs no safety copy, as its earlier text stays in its history. The directory may
  // be absent or empty, and exists is asked first because is_empty throws on a missing path.
  EXPECT_FALSE(fs::exists(v.snaps) && !fs::is_empty(v.snaps));
  EXPECT_EQ(v.hooks.upserts, std::vector<std::string>{kA.to_string() + "|T|# T\nfirst"});
}

// The command as the desktop calls it: a CRDT note's restore is one change by
// this installation's device of the vault, as its sync state names it, and
// by no such device without one.
TEST(SnapshotCommands, TheRestoreCommandEditsAsTheVaultsDevice) {
  for (const bool known : {true, false}) {
    Vault v;
    if (known) {
      // Written before the command runs, which looks up the device id in this file. The run
      // without it checks the other branch.
      testkit::put_file(v.root / "sync-state.json",
                        R"({"cursor":0,"device_id_hex":")" + kelo::hex::encode_lower(device(0xd7)) + "\"}");
    }
    Bytes blob = v.nc05(kA, "# T\nfirst", {7}, 1);
    blob = cn::encode_note_edit_at_millis(blob, "# T\nsecond", std::nullopt, v.ctx(kA), 2)->blob;
    v.put_note(kA, blob);
    const auto before = *cn::crdt_note_history(blob, v.ctx(kA));
    kelo_core::CoreStates states;
    // The registry has no sessions, so no editor holds the note and the restore writes the file
    // itself.
    states.live_sessions = std::make_shared<kelo_core::plugins::live::LiveSessionRegistry>();
    const kelo_core::CommandEnv env{v.rt, v.state, v.host, v.disk, v.hooks, &states};
    ASSERT_TRUE(cmd::snapshot_restore(env, {.note_id = kA.to_string(), .snapshot_uuid = before[0].hash_hex}));
    const auto after = *cn::crdt_note_history(v.note_bytes(kA), v.ctx(kA));
    ASSERT_EQ(after.size(), 3u) << known;
    // Checks both directions at once: the author must be the 0xd7 device when the state file
    // exists and must not be when it is absent.
    EXPECT_EQ(after.back().actor_hex == kelo::hex::encode_lower(device(0xd7)), known) << after.back().actor_hex;
    EXPECT_EQ(cn::crdt_note_text_at(v.note_bytes(kA), v.ctx(kA), after.back().hash_hex)->view(), "# T\nfirst");
  }
}

TEST(SnapshotCommands, RestoreRefusals) {
  Vault v;
  v.put_note(kA, v.kl01(kA, "kl01"));
  // This snapshot is real, so the refusal in the last row comes from the missing note file.
  // Listing shows such a snapshot, but restoring does not recreate the note from it.
  const std::string gone_snapshot = v.put_snapshot(kGone, v.kl01(kGone, "orphan"), kNow - 1000);
  struct Case {
    const char* name;
    NoteId note;
    std::string version;
    SnapshotErrorKind kind;
  } cases[] = {
      {"revision id on a KL01 note", kA, std::string(64, 'a'), SnapshotErrorKind::InvalidSnapshotId},
      {"unknown file snapshot", kA, v7_at(kNow), SnapshotErrorKind::SnapshotNotFound},
      {"note file missing", kGone, gone_snapshot, SnapshotErrorKind::SnapshotNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = v.restore(c.note, c.version);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
  }
  EXPECT_EQ(v.list(kGone)->size(), 1u);  // no safety copy of a missing note
  EXPECT_EQ(kl01_text(v, kA), "kl01");
}

// A failed note write ends the restore with the restore's own error; a
// version too large to become the note again is an I/O refusal, not a
// failed join.
TEST(SnapshotCommands, RestoreErrorOfAFailedNoteWrite) {
  using UK = kelo_core::plugins::notes::error::NoteUpdateErrorKind;
  using kelo_core::plugins::notes::error::NoteUpdateError;
  using kelo_format::IoFailureKind;
  using cmd::SnapshotError;
  // An I/O kind passes through unchanged, so NoSpace stays NoSpace. A base mismatch has no
  // counterpart among the restore errors checked here and joins JoinFailure.
  struct Case {
    NoteUpdateError from;
    SnapshotError to;
  } cases[] = {
      {NoteUpdateError(UK::VaultNotUnlocked), SnapshotErrorKind::VaultNotUnlocked},
      {NoteUpdateError(UK::NoteNotFound), SnapshotErrorKind::SnapshotNotFound},
      {NoteUpdateError::io_failure(IoFailureKind::NoSpace), SnapshotError::io_failure(IoFailureKind::NoSpace)},
      {NoteUpdateError(UK::PlaintextTooLarge), SnapshotError::io_failure(IoFailureKind::Other)},
      {NoteUpdateError(UK::BaseMismatch), SnapshotErrorKind::JoinFailure},
      {NoteUpdateError(UK::JoinFailure), SnapshotErrorKind::JoinFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kelo_core::plugins::notes::error::to_string(c.from.kind));
    EXPECT_EQ(cmd::restore_error_from_update(c.from), c.to);
  }
}

TEST(SnapshotCommands, RestoreThroughALiveSession) {
  Vault v;
  const auto [current, old] = v.note_with_older_snapshot();
  LiveRoad live;
  ASSERT_TRUE(v.restore(kA, old, &live).has_value());
  // The session receives the decoded markdown of the old version, not its blob.
  EXPECT_EQ(live.patched, std::vector<std::string>{"old"});
  EXPECT_EQ(v.note_bytes(kA), current);  // the session's flush writes it, not the restore
  EXPECT_TRUE(v.hooks.upserts.empty());
  EXPECT_EQ(v.list(kA)->size(), 2u);  // the safety copy was still taken
  // A session that holds the note but refuses the patch ends the restore with LiveSessionOpen.
  live.accept = false;
  EXPECT_EQ(v.restore(kA, old, &live).error().kind, SnapshotErrorKind::LiveSessionOpen);
}

}  // namespace

}  // namespace snapshot_commands_test
