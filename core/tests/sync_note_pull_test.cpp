// The pull side of a cycle: the guarded write of a pulled note, the
// attachment manifest, the quarantine names, and two devices of one account
// against the fake server (windows, the batch route, omissions, a tampered
// head, a local edit the server copy must not overwrite, a full reconcile).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <nlohmann/json.hpp>

#include "kelo/base64.hpp"
#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/uuid.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/note_nonce.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/cycle/attachment_queue.hpp"
#include "plugins/sync/cycle/cycle_attempt.hpp"
#include "plugins/sync/cycle/keep_both.hpp"
#include "plugins/sync/cycle/note_pull.hpp"
#include "plugins/sync/cycle/progress.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "protocol/vault/manifest.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"
#include "recording_clock.hpp"
#include "sync_note_shapes.hpp"
#include "testkit/fake_sync_server.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_fixtures.hpp"

namespace sync_note_pull_test {

namespace fs = std::filesystem;
namespace sync = kelo_core::plugins::sync;
namespace np = sync::note_pull;
namespace vh = protocol::vault_head;
using kelo_format::IoFailureKind;
using kelo_format::testing::Op;
using nlohmann::json;
using np::BlobId;
using np::Nonce;
using np::PulledNoteWrite;

const fs::path kNotes = "/v/notes";

using sync_note_shapes::id_of;
using sync_note_shapes::nonce_of;
using sync_note_shapes::note_blob;
// The name must match what the pull writes, since the tests both seed note files and look for them
// through it. The id goes in as a dashed or undashed UUID, whichever form kelo::Uuid prints, not
// as the lower-case hex that keys the sync state.
std::string note_file(const BlobId& id) { return kelo::Uuid{id}.to_string() + ".kln"; }

// ---- the guarded write --------------------------------------------------------

TEST(PulledNoteWrite, WritesOnlyOverTheSynchronisedCopyOrWhereNothingIs) {
  const BlobId id = id_of(1);
  const auto pulled = note_blob(nonce_of(9));
  const auto local = note_blob(nonce_of(3));
  // The baseline is handed over as lower-case hex of the content nonce, so a copy on disk counts
  // as synchronised when its own nonce gives the same text. Local and baseline share nonce_of(3)
  // here, while the pulled blob carries nonce_of(9).
  const std::string local_hex = kelo::hex::encode_lower(nonce_of(3));
  struct Row {
    const char* name;
    std::optional<std::vector<std::uint8_t>> on_disk;
    // An empty value means this device has no baseline for the note. The write may then create a
    // file but must not replace one, which the two "no baseline" rows check from either side.
    std::optional<std::string> expected;
    bool disk_full;
    PulledNoteWrite want;
    // True when the file must end up holding the pulled bytes, and this covers creation too. When
    // it is false, the old bytes must survive unchanged, or the file must still be absent if there
    // was none.
    bool replaced;
  };
  const Row rows[] = {
      {"the baseline's copy is replaced", local, local_hex, false, PulledNoteWrite::Written, true},
      {"a copy edited since is kept", note_blob(nonce_of(4)), local_hex, false, PulledNoteWrite::Skipped, false},
      {"a file gone since is not recreated", std::nullopt, local_hex, false, PulledNoteWrite::Skipped, false},
      {"a file that is no note is kept", note_blob(nonce_of(3), 64, "XXXX"), local_hex, false,
       PulledNoteWrite::Skipped, false},
      {"no baseline and no file: created", std::nullopt, std::nullopt, false, PulledNoteWrite::Written, true},
      {"no baseline over a file: kept", local, std::nullopt, false, PulledNoteWrite::Skipped, false},
      {"a full disk", local, local_hex, true, PulledNoteWrite::NoSpace, false},
  };
  for (const auto& row : rows) {
    kelo_format::testing::FakeVaultIo io;
    io.add_dir(kNotes);
    if (row.on_disk) io.add_file(kNotes / note_file(id), *row.on_disk);
    // The injected failure hits the next write, whichever path it goes to. The row therefore also
    // shows that a failed replacement leaves the local copy intact.
    if (row.disk_full) io.fail_next(Op::Write, IoFailureKind::NoSpace);
    auto r = np::apply_pulled_note_blob(io, kNotes, id, pulled, row.expected);
    // A skipped write and a full disk both come back as values inside a successful result. A
    // caller has to look at the value as well, because testing the result alone would take NoSpace
    // for a finished write.
    ASSERT_TRUE(r) << row.name;
    EXPECT_EQ(*r, row.want) << row.name;
    auto now = io.read(kNotes / note_file(id));
    if (row.replaced) {
      ASSERT_TRUE(now) << row.name;
      EXPECT_EQ(*now, pulled) << row.name;
    } else if (row.on_disk) {
      ASSERT_TRUE(now) << row.name;
      EXPECT_EQ(*now, *row.on_disk) << row.name;
    } else {
      EXPECT_FALSE(now) << row.name;
    }
  }
}

TEST(AttachmentManifest, OnlyCanonicalNamesWithANonceEnter) {
  kelo_format::testing::FakeVaultIo io;
  const fs::path dir = "/v/attachments";
  io.add_dir(dir);
  // The one name that should enter is 64 lower-case hex digits. Two 'a' digits make the byte 0xaa,
  // so the id taken from this name is 0xaa throughout, which is what the lookup key below is
  // filled with.
  std::string good(64, 'a');
  // Attachments carry the magic KLA5, so the helper that builds notes is given another magic and a
  // 16-byte body. The same blob is reused for the upper-case file, which leaves the name as the
  // sole reason for refusing it.
  const auto blob = note_blob(nonce_of(7), 16, "KLA5");
  io.add_file(dir / good, blob);
  io.add_file(dir / std::string(64, 'A'), blob);                         // upper case
  io.add_file(dir / (std::string(63, 'b') + "c"), std::vector<std::uint8_t>(blob.begin(), blob.begin() + 100));  // short
  io.add_file(dir / std::string(64, 'd'), note_blob(nonce_of(7), 16, "ZZZZ"));  // another magic
  const auto m = np::scan_attachments_manifest(io, "/v");
  // Four files go in and one may come out. Checking the size first shows that the other three were
  // dropped and not filed under some other id.
  ASSERT_EQ(m.size(), 1u);
  BlobId blob_id{};
  blob_id.fill(0xaa);
  ASSERT_TRUE(m.contains(blob_id));
  EXPECT_EQ(m.at(blob_id).second, nonce_of(7));
}

TEST(Quarantine, TakesTheFirstFreeNameAndAMissingNoteIsNoFailure) {
  kelo_format::testing::FakeVaultIo io;
  io.add_dir(kNotes);
  const BlobId id = id_of(2);
  const std::string stem = kelo::Uuid{id}.to_string();
  io.add_file(kNotes / note_file(id), note_blob(nonce_of(1)));
  io.add_dir("/v/quarantine");
  // The plain name and the -1 name are both taken, so the move has to go on to -2. Their contents
  // are not notes at all, which shows that a name counts as taken because the file exists,
  // whatever it holds.
  io.add_file("/v/quarantine/" + stem + ".kln", "old");
  io.add_file("/v/quarantine/" + stem + "-1.kln", "older");
  auto moved = np::quarantine_note(io, "/v", kNotes, id);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  auto copy = io.read("/v/quarantine/" + stem + "-2.kln");
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, note_blob(nonce_of(1)));
  EXPECT_FALSE(io.read(kNotes / note_file(id)));
  // The first call moved the file away, so this one finds nothing to move. It must succeed and
  // hold false, so that a caller can tell "already gone" from an I/O error.
  auto again = np::quarantine_note(io, "/v", kNotes, id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(Quarantine, EachMoveOfOneNoteGetsTheNextNameTheQuarantineReaderTakes) {
  kelo_format::testing::FakeVaultIo io;
  io.add_dir(kNotes);
  const BlobId id = id_of(3);
  const std::string stem = kelo::Uuid{id}.to_string();
  for (const std::string suffix : {"", "-1", "-2"}) {
    SCOPED_TRACE(suffix);
    // The note is put back before each round because the previous round moved it out. The
    // quarantine keeps the earlier copies, so round one takes the plain name, round two -1 and
    // round three -2.
    io.add_file(kNotes / note_file(id), note_blob(nonce_of(static_cast<std::uint8_t>(suffix.size() + 1))));
    ASSERT_TRUE(np::quarantine_note(io, "/v", kNotes, id));
    const std::string name = stem + suffix + ".kln";
    EXPECT_TRUE(io.has_file("/v/quarantine/" + name));
    // The reader has to map a suffixed name back to the same id. If the writer chose a suffix the
    // reader did not know, a quarantined note would exist on disk but could not be matched to its
    // note.
    EXPECT_EQ(sync::conflict::parse_quarantine_file_name(name), id);
  }
}

// ---- two devices against the fake server ----------------------------------------

const std::string kAccount = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
// Account and device ids are 32 hex digits, parsed to raw bytes where a vault head needs them. The
// two devices differ, so the server gives each its own token while both belong to the one account.
const std::string kDeviceA = "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a";
const std::string kDeviceB = "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b";

// Both devices use the key filled with 7. Tests that need a head device A cannot open seal it
// under 8 or 9 instead.
kelo_core::Key32 root_key(std::uint8_t b) {
  std::array<std::uint8_t, 32> k{};
  k.fill(b);
  return kelo_core::Key32(k);
}

// Device B: pushes notes with a head over everything it pushed, sealed
// under `head_key` (the vault's own unless a test forges one).
struct DeviceB {
  explicit DeviceB(testkit::FakeSyncServer& s) : server(s) {}
  testkit::FakeSyncServer& server;
  // The initialiser uses the server reference, which is declared above it. Members are initialised
  // in declaration order, so the token must stay below the server.
  std::string token = server.provision(kAccount, kDeviceB);
  kelo_core::Key32 key = root_key(7);
  std::map<BlobId, std::pair<Nonce, std::uint64_t>> held;  // id -> nonce, version
  sync::engine::Id32 head_id{};
  std::uint64_t seq = 0;

  // The method returns void because the fatal gtest assertions need that. A failed assertion here
  // leaves this method only, and the calling test carries on, so later failures in a test may stem
  // from a push that stopped early.
  void push(const std::vector<std::pair<BlobId, std::vector<std::uint8_t>>>& notes,
            std::optional<kelo_core::Key32> head_key = std::nullopt) {
    auto t = sync::http_transport::build_transport(server.endpoint());
    ASSERT_TRUE(t);
    std::vector<sync::engine::PushBlob> blobs;
    for (const auto& [id, bytes] : notes) {
      sync::engine::PushBlob b;
      b.ciphertext = bytes;
      b.blob_id = id;
      // The base version tells the server which version this write replaces: 0 for a note it has
      // not seen, otherwise the version it accepted last. Sending 0 for a known note would present
      // an edit as a new note.
      b.base_version = held.contains(id) ? held[id].second : 0;
      b.content_nonce = *kelo_core::note_nonce::read_kln_content_nonce(bytes);
      // The new nonce must be recorded before the manifest is built below, as the head has to name
      // the blobs of this very push. The version stays at its old value until the server's answer
      // supplies the new one.
      held[id] = {b.content_nonce, b.base_version};
      blobs.push_back(std::move(b));
    }
    std::vector<protocol::manifest::ManifestEntry> entries;
    // The manifest covers every note held, not just the ones in this push. After 300 notes and one
    // edit it still has 300 entries, with a single nonce changed.
    for (const auto& [id, v] : held) entries.push_back({id, v.first});
    vh::VaultHead head;
    // The chain of heads hangs on when seq changes. On the first push seq is 0, so there is no
    // parent; it then becomes 1 and the expected head stays all zero. On the second push the
    // parent is the stored head id, seq becomes 2, and that same id is sent as the head to
    // replace.
    if (seq > 0) head.parents.push_back(head_id);
    head.version_vector.push_back({kelo::Uuid::parse_hex_ci(kDeviceB)->bytes, ++seq});
    head.account_number_hash = kelo::Uuid::parse_hex_ci(kAccount)->bytes;
    head.manifest_hash = *protocol::manifest::compute_manifest_hash(entries);
    head.sequence = seq;
    const auto& k = head_key ? *head_key : key;
    auto sealed = sync::head_authority::Unsigned(k.span()).seal(head);
    ASSERT_TRUE(sealed);
    sync::engine::NewHead nh{seq > 1 ? head_id : sync::engine::Id32{}, sealed->bytes};
    auto r = sync::engine::push(**t, token, blobs, nh);
    ASSERT_TRUE(r) << sync::engine::to_string(r.error().kind);
    for (const auto& [id, version] : r->accepted) held[id].second = version;
    // This comes last because the parent and the expected head above both need the previous id.
    // Only a push the server took moves the chain on.
    head_id = sealed->head_id;
  }
};

// Device A: a vault directory on disk and the engine's orchestrator.
struct DeviceA {
  testkit::FakeSyncServer& server;
  testkit::TempDir dir;
  // The runtime, the disk I/O over it and the fault layer over that are built in this order and
  // destroyed in reverse. Each holds on to the one before, so the declarations must keep their
  // order.
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 2}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::testing::FakeHost host{"/d", "/c"};
  std::string token = server.provision(kAccount, kDeviceA);
  // Cycles run through this layer, while the tests' own reads and writes go to io directly. A
  // fault set here therefore strikes the cycle and leaves the checks after it untouched.
  kelo_format::testing::FaultyVaultIo faulty{io};
  // Ids of notes an open session holds. The plan gets a copy, so a test must set them before it
  // starts the cycle.
  std::set<BlobId> live;
  std::uint8_t generation = 1;
  // Neither this pointer nor the push step below is owned. What they point at must outlive the
  // cycles that use it, and null stands for no replacement clock and no push step.
  kelo::runtime::WaitClock* clock = nullptr;
  const sync::attempt::PushStep* push = nullptr;

  explicit DeviceA(testkit::FakeSyncServer& s) : server(s) { fs::create_directories(dir.path() / "notes"); }
  fs::path notes() const { return dir.path() / "notes"; }

  kelo::Result<sync::cycle::SyncSummary, sync::cycle::SyncCycleError> cycle() { return cycle_over(faulty, host); }
  // The same over another I/O and host (a forked child has its own).
  kelo::Result<sync::cycle::SyncSummary, sync::cycle::SyncCycleError> cycle_over(const kelo_format::VaultIo& over,
                                                                                 const kelo_core::HostCtx& on) const {
    // The plan is built afresh from the fields for every cycle, and the method is const, so what
    // one cycle passes to the next goes through the vault directory and the server. That is what
    // lets a forked child run a cycle and the parent take over from its files.
    sync::cycle::CyclePlan plan;
    plan.endpoint_url = server.endpoint();
    plan.vault_root = dir.path();
    plan.notes_dir = notes();
    plan.token_hex = kelo::SecretString(token);
    plan.owner_root_key.emplace(root_key(7).span());
    // The shared key is derived from the root key placed in the plan just above, so the two lines
    // cannot change places.
    plan.shared_singleton_key.emplace(kelo_core::SingletonTier::Owner, plan.owner_root_key->span());
    plan.owner_key_held = true;
    plan.generation = generation;
    plan.live_note_blob_ids = live;
    plan.upload_gate = sync::cycle::UploadGate::Open;
    sync::attempt::EngineOrchestrator orchestrator(push, clock);
    return orchestrator.run_orchestrator(std::move(plan), on, over, generation, sync::cycle::UploadGate::Open, {});
  }
  // The state is read from disk at each call. A copy taken before a cycle does not follow it,
  // which is why tests fetch it again afterwards or keep the old cursor on purpose to compare.
  sync::state::SyncState state() const { return *sync::state::read_sync_state(io, dir.path()); }
  // Any read error gives an empty value, not just a missing file. A test that expects no note is
  // thus satisfied by a file that cannot be read.
  std::optional<std::vector<std::uint8_t>> note(const BlobId& id) const {
    auto r = io.read(notes() / note_file(id));
    if (!r) return std::nullopt;
    return *r;
  }
};

// This is the log since the server started, pushes and earlier cycles included. Tests that care
// about one cycle set a mark first and ask for the entries since that mark.
json server_log(testkit::FakeSyncServer& s) { return json::parse(s.command("log").json)["entries"]; }
// Gives one number per request to the batch route, in the order of the log, counting the ids asked
// for and not the records served. A refused request is counted too: three refusals and one success
// for two notes read as 2, 2, 2, 2.
std::vector<std::uint64_t> batch_sizes(const json& log) {
  std::vector<std::uint64_t> out;
  for (const auto& e : log)
    if (e["route"] == "blobs") out.push_back(e["batch_ids"].get<std::uint64_t>());
  return out;
}
std::size_t route_count(const json& log, std::string_view route) {
  std::size_t n = 0;
  for (const auto& e : log) n += e["route"] == route;
  return n;
}

// Ids follow from the index alone and nonces from the tag and the index's low byte. Index 0 gives
// id (1, 0) and index 299 gives (2, 43). Calling it again with another tag therefore yields edits
// of the same notes, which several tests build on.
std::vector<std::pair<BlobId, std::vector<std::uint8_t>>> notes_of(std::size_t n, std::uint8_t tag,
                                                                   std::size_t body = 64) {
  std::vector<std::pair<BlobId, std::vector<std::uint8_t>>> out;
  for (std::size_t i = 0; i < n; ++i)
    out.emplace_back(id_of(static_cast<std::uint8_t>(1 + i / 256), static_cast<std::uint8_t>(i % 256)),
                     note_blob(nonce_of(tag, static_cast<std::uint8_t>(i)), body));
  return out;
}

// B has pushed `n` notes and A has pulled them all.
struct Synced {
  Synced(std::size_t n, std::uint8_t tag) : notes(notes_of(n, tag)) {
    b.push(notes);
    // A constructor cannot use the fatal assertions, since they return from the function, so
    // failures here are recorded and the test goes on.
    EXPECT_TRUE(a.cycle());
    cursor = a.state().cursor;
    EXPECT_GT(cursor, 0u);
  }
  // The tests unpack this struct by position, as server, b, a, notes and cursor, so the order of
  // the members is part of its use. The server must also come first because both devices register
  // with it while they are being built.
  testkit::FakeSyncServer server;
  DeviceB b{server};
  DeviceA a{server};
  std::vector<std::pair<BlobId, std::vector<std::uint8_t>>> notes;
  std::uint64_t cursor = 0;
};

TEST(TwoDevices, ANoteWrittenOnOnePullsIntoTheOtherInWindows) {
  testkit::FakeSyncServer server;
  DeviceB b(server);
  // The count of 300 is picked to cross the window limit of 256: the pull needs two batch
  // requests, one of 256 ids and one of 44.
  const auto notes = notes_of(300, 0x11);
  b.push(notes);
  DeviceA a(server);
  ASSERT_TRUE(server.command("mark", R"({"name":"first"})").ok);
  auto r = a.cycle();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pulled, 300u);
  EXPECT_EQ(r->written_note_ids.size(), 300u);
  const auto progress = sync::progress::read();
  EXPECT_EQ(progress.total, 300u);
  EXPECT_EQ(progress.done, 300u);
  for (const auto& [id, bytes] : notes) EXPECT_EQ(a.note(id), bytes);
  EXPECT_EQ(batch_sizes(server_log(server)), (std::vector<std::uint64_t>{256, 44}));
  const auto s = a.state();
  EXPECT_EQ(s.blobs.size(), 300u);
  EXPECT_GT(s.cursor, 0u);
  // B pushed once, so there is one head to log however many windows the pull took.
  EXPECT_EQ(s.vv_log.size(), 1u);
  EXPECT_TRUE(s.corpus_complete);  // what is on disk is what the head names
  EXPECT_TRUE(a.io.read(a.dir.path() / "vault.head-state"));

  // An edit on B reaches A; nothing else is fetched again.
  ASSERT_TRUE(server.command("mark", R"({"name":"second"})").ok);
  // The note keeps its id and gets a new nonce. The nonce is what tells A that the copy has
  // changed, so the other 299 are not asked for again and the batch log since the mark holds a
  // single request for one id.
  const std::vector<std::pair<BlobId, std::vector<std::uint8_t>>> edit{{notes[5].first, note_blob(nonce_of(0x22))}};
  b.push(edit);
  auto again = a.cycle();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pulled, 1u);
  EXPECT_EQ(a.note(notes[5].first), edit[0].second);
  auto log = json::parse(server.command("log", R"({"since":"second"})").json)["entries"];
  EXPECT_EQ(batch_sizes(log), (std::vector<std::uint64_t>{1}));
}

TEST(TwoDevices, LargeNotesTheBatchRouteAndWhatTheServerLeavesOut) {
  struct Row {
    const char* name;
    std::string config;
    std::size_t big_body;  // the first note's body; 0 for a small one
    std::optional<std::string> mutation;
    // The expected batch requests of the first cycle, in order. A value of 9u << 20 is 9,437,184
    // bytes, which puts the large note in a window alone and leaves the two small ones for the
    // next, hence 1 and then 2.
    std::vector<std::uint64_t> batches;
    // Requests for one note at a time. With the batch route off the cycle still tries one batch of
    // three, and then falls back to three single requests.
    std::size_t single_gets;
    bool fails_bad_response;
    std::uint64_t skipped;
  };
  const Row rows[] = {
      {"a 9 MiB note forms a window of its own", "{}", 9u << 20, std::nullopt, {1, 2}, 0, false, 0},
      {"no batch route: one request per note", R"({"batch_route":"off"})", 0, std::nullopt, {3}, 3, false, 0},
      {"a record named not found is skipped and held", "{}", 0, "omit_first_not_found", {3}, 0, false, 1},
      {"a batch without its first record is a bad answer", "{}", 0, "omit_batch_ids", {3}, 0, true, 0},
  };
  for (const auto& row : rows) {
    testkit::FakeSyncServer server({row.config});
    DeviceB b(server);
    auto notes = notes_of(3, 0x33);
    if (row.big_body) notes[0].second = note_blob(nonce_of(0x44), row.big_body);
    b.push(notes);
    DeviceA a(server);
    // The fault is spent after one batch answer, so the first cycle meets it and the second cycle
    // gets full answers. It applies in the "after" phase, on a response the server has already
    // made.
    if (row.mutation) {
      ASSERT_TRUE(server
                      .command("fault_add", json({{"match", {{"route", "blobs"}, {"count", 1}}},
                                                  {"action", {{"kind", "mutate"}, {"what", *row.mutation}}},
                                                  {"phase", "after"}})
                                                .dump())
                      .ok)
          << row.name;
    }
    auto r = a.cycle();
    const auto log = server_log(server);
    EXPECT_EQ(batch_sizes(log), row.batches) << row.name;
    EXPECT_EQ(route_count(log, "blob"), row.single_gets) << row.name;
    if (row.fails_bad_response) {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error(), sync::cycle::SyncCycleError::of(
                               sync::engine::PullError::of(sync::engine::PullErrorKind::BadResponse)))
          << row.name;
    } else {
      ASSERT_TRUE(r) << row.name;
      EXPECT_EQ(r->skipped, row.skipped) << row.name;
      // A note the server names as not found lowers the count without failing the cycle: 3 - 1 =
      // 2. A record missing without being named is the other case, and it fails the whole pull.
      EXPECT_EQ(r->pulled, 3u - row.skipped) << row.name;
    }
    // Whatever was held back, the next cycle lists again and takes.
    EXPECT_EQ(a.state().cursor == 0, row.fails_bad_response || row.skipped > 0) << row.name;
    // No fault is left, so this cycle has to fetch what the first one lacked. It can do so because
    // the cursor stayed at 0; had it advanced past a skipped note, the listing would not name that
    // note again.
    auto next = a.cycle();
    ASSERT_TRUE(next) << row.name;
    for (const auto& [id, bytes] : notes) EXPECT_EQ(a.note(id), bytes) << row.name;
    EXPECT_GT(a.state().cursor, 0u) << row.name;
  }
}

TEST(TwoDevices, AHeadThatDoesNotOpenIsRefusedAndNothingIsWritten) {
  testkit::FakeSyncServer server;
  DeviceB b(server);
  const auto notes = notes_of(2, 0x55);
  // The head is sealed under another key than the one in A's plan. The notes themselves are
  // ordinary, so the refusal rests on the head alone and must come before any note is written.
  b.push(notes, root_key(8));
  DeviceA a(server);
  auto r = a.cycle();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            sync::cycle::SyncCycleError::of(sync::engine::PullError::of(sync::engine::PullErrorKind::HeadInvalid)));
  for (const auto& [id, bytes] : notes) EXPECT_FALSE(a.note(id));
  EXPECT_FALSE(a.io.read(a.dir.path() / "vault.head-state"));
  EXPECT_EQ(a.state().cursor, 0u);
  EXPECT_TRUE(a.state().blobs.empty());
}

TEST(TwoDevices, ALocalCopyWithoutBaselineIsNeverOverwritten) {
  testkit::FakeSyncServer server;
  DeviceB b(server);
  const auto notes = notes_of(2, 0x66);
  b.push(notes);
  DeviceA a(server);
  // After lost sync files: one note as the server holds it, one edited here.
  const auto edited = note_blob(nonce_of(0x77));
  a.io.write(a.notes() / note_file(notes[0].first), notes[0].second, kelo_format::WriteOptions::vault_file());
  a.io.write(a.notes() / note_file(notes[1].first), edited, kelo_format::WriteOptions::vault_file());
  auto r = a.cycle();
  ASSERT_TRUE(r);
  // Neither note counts as pulled. The first already matches the served copy and just gains a
  // baseline, and the second differs and is left as it is.
  EXPECT_EQ(r->pulled, 0u);
  EXPECT_EQ(a.note(notes[1].first), edited);
  const auto s = a.state();
  EXPECT_TRUE(s.blobs.contains(kelo::hex::encode_lower(notes[0].first)));   // the same copy: seeded
  EXPECT_FALSE(s.blobs.contains(kelo::hex::encode_lower(notes[1].first)));  // another: left to the push
  EXPECT_EQ(s.cursor, 0u);  // the server's edit is listed again until merged
  EXPECT_FALSE(s.corpus_complete);
}

TEST(TwoDevices, AFullReconcileQuarantinesOnlyWhatTheServerNoLongerServes) {
  Synced pair(3, 0x88);
  auto& [server, b, a, notes, cursor] = pair;
  // The server forgets the cursor, reclaims note 0 and drops note 1 from one
  // listing while still serving it; note 2 has a pending conflict copy and
  // is dropped from the listing too.
  b.push({{id_of(9), note_blob(nonce_of(0x99))}});
  // The bound is one past A's stored cursor, so that this cursor itself falls below it. The next
  // pull is then told its cursor has expired and has to list the whole account.
  ASSERT_TRUE(server.command("expire_cursors_below", json({{"account", kAccount}, {"cursor", cursor + 1}}).dump()).ok);
  ASSERT_TRUE(server.command("reclaim", json({{"account", kAccount}, {"blob", kelo::hex::encode_lower(notes[0].first)}}).dump()).ok);
  // The path pattern limits the fault to the listing of a full reconcile. The request with the old
  // cursor does not match it and keeps its ordinary answer.
  for (int i : {1, 2})
    ASSERT_TRUE(server
                    .command("fault_add", json({{"match", {{"route", "pull"}, {"path", ".*reconcile=1.*"}}},
                                                {"action", {{"kind", "mutate"}, {"what", "omit_from_listing"},
                                                            {"blob", kelo::hex::encode_lower(notes[i].first)}}},
                                                {"phase", "after"}})
                                              .dump())
                    .ok);
  fs::create_directories(a.dir.path() / "conflicts");
  // Conflict copies are named by the hex id, not by the UUID form that note files use. With the
  // wrong form the cycle would not connect this copy to note 2.
  a.io.write(a.dir.path() / "conflicts" / (kelo::hex::encode_lower(notes[2].first) + ".kln"), notes[2].second,
             kelo_format::WriteOptions::vault_file());
  auto r = a.cycle();
  ASSERT_TRUE(r) << static_cast<int>(r.error().kind) << " " << sync::engine::to_string(r.error().pull.kind);
  EXPECT_TRUE(r->reconciled);
  // Three notes are missing from the listing but just note 0 may move. Note 1 is still served when
  // asked for, and note 2 has a conflict waiting, so being absent from a listing is not enough to
  // take a note away.
  EXPECT_EQ(r->quarantined, 1u);
  const std::string stem = kelo::Uuid{notes[0].first}.to_string();
  EXPECT_TRUE(a.io.read(a.dir.path() / "quarantine" / (stem + ".kln")));
  EXPECT_FALSE(a.note(notes[0].first));
  EXPECT_EQ(a.note(notes[1].first), notes[1].second);
  EXPECT_EQ(a.note(notes[2].first), notes[2].second);
  EXPECT_TRUE(a.note(id_of(9)));
  // The baseline goes with the file. If it stayed, the state would go on claiming a synchronised
  // copy that is no longer in the notes directory.
  EXPECT_FALSE(a.state().blobs.contains(kelo::hex::encode_lower(notes[0].first)));
}

TEST(TwoDevices, TheOpeningStandsDownStagesNewerMetadataAndCleansUp) {
  const auto& fixture = unlock_fixtures::vault();
  // The epoch is read from the fixture so that the rows can be set relative to it: equal for the
  // vault that may sync, one lower for the vault whose content belongs to a retired key.
  const std::uint64_t key_epoch = protocol::vault_meta_ntv7::parse_b2b_tail_any(fixture.ntv6)->group_key_epoch;
  // The id is derived from the same key, filled with 7, that A's plan carries. From any other key
  // it would be just another note id, and the cycle would have no ground to remove the file.
  const BlobId themes = sync::orchestrator::shared_sync_id(
      kelo_core::SharedSingletonKey(kelo_core::SingletonTier::Owner, root_key(7).span()),
      protocol::subkey::VaultPurpose::ThemesSyncId);
  struct Row {
    const char* name;
    // The setup runs after B's first push and before A's cycle, so it can alter the vault, the
    // server or a further push. Its assertions leave the lambda only, and the cycle still runs
    // after one fails.
    std::function<void(DeviceA&, DeviceB&)> setup;
    std::function<void(DeviceA&, const kelo::Result<sync::cycle::SyncSummary, sync::cycle::SyncCycleError>&)> check;
  };
  const auto notes = notes_of(2, 0x21);
  const Row rows[] = {
      {"content sealed under a retired key stands down",
       [&](DeviceA& a, DeviceB&) {
         a.io.write(a.dir.path() / "vault.meta", fixture.ntv6, kelo_format::WriteOptions::vault_file());
         ASSERT_TRUE(sync::state::write_content_epoch(a.io, a.dir.path(), key_epoch - 1));
       },
       [&](DeviceA& a, const auto& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->pulled, 0u);
         EXPECT_FALSE(a.note(notes[0].first));
         // Standing down is a success with nothing pulled, so the result alone looks like a vault
         // already up to date. The log tells them apart: the pull route was not called at all.
         EXPECT_EQ(route_count(server_log(a.server), "pull"), 0u);
       }},
      {"content of the current epoch runs",
       [&](DeviceA& a, DeviceB&) {
         a.io.write(a.dir.path() / "vault.meta", fixture.ntv6, kelo_format::WriteOptions::vault_file());
         ASSERT_TRUE(sync::state::write_content_epoch(a.io, a.dir.path(), key_epoch));
       },
       [&](DeviceA&, const auto& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->pulled, 2u);
       }},
      {"a first-generation vault whose server moved on stages the served metadata",
       [&](DeviceA& a, DeviceB& b) {
         a.generation = 0;
         a.io.write(a.dir.path() / "vault.meta", fixture.klv1, kelo_format::WriteOptions::vault_file());
         // This head is sealed under a key A does not have, as after a change of keys. The cycle
         // must answer with the staged metadata and not with an invalid head, which is the error
         // when no newer metadata is served.
         b.push({{id_of(5), note_blob(nonce_of(0x31))}}, root_key(9));
         ASSERT_TRUE(a.server
                         .command("provision", json({{"account", kAccount},
                                                     {"vault_meta_b64", kelo::base64::encode(fixture.ntv6)}})
                                                   .dump())
                         .ok);
       },
       [&](DeviceA& a, const auto& r) {
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error(), sync::cycle::SyncCycleError::of(sync::cycle::SyncCycleErrorKind::MetaStaged));
         // A missing file is read as empty bytes, so it shows up as a plain mismatch with the
         // fixture.
         EXPECT_EQ(a.io.read(a.dir.path() / "vault.meta.incoming").value_or(kelo_format::Bytes{}), fixture.ntv6);
       }},
      {"a singleton filed as a note is removed",
       [&](DeviceA& a, DeviceB&) {
         a.io.write(a.notes() / note_file(themes), note_blob(nonce_of(1)), kelo_format::WriteOptions::vault_file());
       },
       [&](DeviceA& a, const auto& r) {
         ASSERT_TRUE(r);
         EXPECT_FALSE(a.note(themes));
       }},
      {"a note a live session holds is handed on, not written",
       [&](DeviceA& a, DeviceB&) { a.live = {notes[1].first}; },
       [&](DeviceA& a, const auto& r) {
         ASSERT_TRUE(r);
         // The size is asserted before the front element is read, because reading the front of an
         // empty list is undefined.
         ASSERT_EQ(r->deferred_live_notes.size(), 1u);
         const auto& held = r->deferred_live_notes.front();
         EXPECT_EQ(held.note_id, notes[1].first);
         EXPECT_EQ(held.blob, notes[1].second);
         EXPECT_FALSE(held.expected_nonce_hex);  // never synchronised here: the finish only creates it
         EXPECT_GT(held.version, 0u);
         EXPECT_FALSE(a.note(notes[1].first));
         EXPECT_TRUE(a.note(notes[0].first));
         EXPECT_EQ(a.state().cursor, 0u);  // listed again once the session lets go
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::FakeSyncServer server;
    DeviceB b(server);
    b.push(notes);
    DeviceA a(server);
    row.setup(a, b);
    ASSERT_TRUE(server.command("mark", R"({"name":"cycle"})").ok);
    auto r = a.cycle();
    row.check(a, r);
  }
}

// ---- what a failed or interrupted cycle leaves behind ------------------------------

using test_clock::RecordingClock;

// A push that fails as told, counting its runs.
struct FailingPush final : sync::attempt::PushStep {
  sync::cycle::SyncCycleError error;
  // The step is run through a pointer to const, so the counter has to be mutable. A test reads it
  // to see how many attempts the cycle made.
  mutable int runs = 0;
  explicit FailingPush(sync::cycle::SyncCycleError e) : error(e) {}
  kelo::Result<void, sync::cycle::SyncCycleError> run(sync::attempt::AttemptContext&) const override {
    ++runs;
    return kelo::err(error);
  }
};

// A push that finds the head stale on its first run, and after that has
// nothing to send.
struct StaleOncePush final : sync::attempt::PushStep {
  mutable int runs = 0;
  kelo::Result<void, sync::cycle::SyncCycleError> run(sync::attempt::AttemptContext&) const override {
    // The counter is compared before it goes up, so the first run sees 0 and fails, and every run
    // after that succeeds.
    if (runs++ == 0)
      return kelo::err(sync::cycle::SyncCycleError::of(
          sync::engine::PushError::of(sync::engine::PushErrorKind::HeadStale)));
    return {};
  }
};

// The notes the first attempt wrote before its push went stale are listed
// again by the second, which finds them written: the cycle still reports
// them, or the page never learns of them and nothing indexes them.
TEST(TwoDevices, NotesWrittenBeforeAStalePushAreReportedByTheCycle) {
  Synced pair(3, 0x12);
  auto& [server, b, a, first, start] = pair;
  // Two of the three edited, one new.
  auto more = notes_of(4, 0x14);
  // The four notes have indices 0 to 3, and the first is dropped. Indices 1 and 2 were
  // synchronised under the earlier tag and are now edits; index 3 is new to A.
  more.erase(more.begin());
  b.push(more);
  StaleOncePush push;
  a.push = &push;
  auto r = a.cycle();
  ASSERT_TRUE(r);
  // The stale answer makes the cycle start a second attempt. That attempt finds the three notes on
  // disk, so the report has to be carried over from the first.
  EXPECT_EQ(push.runs, 2);
  std::vector<std::string> want;
  for (const auto& [id, bytes] : more) {
    want.push_back(kelo::Uuid{id}.to_string());
    EXPECT_EQ(a.note(id), bytes);
  }
  auto got = r->written_note_ids;
  // Both lists are sorted because the order in which notes are reported is no part of the check. A
  // duplicate would still show, since it makes the lists differ in length.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // The count stays at three over both attempts. It must not fall to zero because the second had
  // nothing to write, nor double to six.
  EXPECT_EQ(r->pulled, more.size());

  // Nothing is reported twice, and a later cycle has nothing to report.
  auto again = a.cycle();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->written_note_ids.empty());
  EXPECT_EQ(again->pulled, 0u);
}

TEST(TwoDevices, AFailedPushOrAFullDiskKeepsTheCursorTheAttemptStartedFrom) {
  namespace en = sync::engine;
  using E = sync::cycle::SyncCycleError;
  struct Row {
    const char* name;
    std::optional<E> push_error;
    bool disk_full;
    E want;
    // A network error ends the cycle after one run, while a stale answer is worth another attempt,
    // up to three in all. The full disk stops the pull before the push step is reached, hence 0.
    int push_runs;
  };
  const Row rows[] = {
      {"the push fails on the network", E::of(en::PushError::of(en::TransportError::Network)), false,
       E::of(en::PushError::of(en::TransportError::Network)), 1},
      {"three stale pushes end the cycle", E::of(en::PushError::of(en::PushErrorKind::BlobStale)), false,
       E::of(en::PushError::of(en::PushErrorKind::BlobStale)), 3},
      {"the disk fills in the second window", std::nullopt, true, E::of(sync::cycle::SyncCycleErrorKind::StorageFull),
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Synced pair(3, 0x12);
    auto& [server, b, a, first, start] = pair;
    // Another 260 notes: a window of 256, then one of 4.
    auto more = notes_of(263, 0x13);
    // Indices 0 to 2 are dropped as A has those ids already. That leaves indices 3 to 262, which
    // makes 260 notes, and 260 - 256 = 4 for the second window.
    more.erase(more.begin(), more.begin() + 3);
    b.push(more);
    std::optional<FailingPush> push;
    if (row.push_error) {
      push.emplace(*row.push_error);
      a.push = &*push;
    }
    // The failure is tied to the path of the last note and so falls in the second window. By then
    // the first window is complete, and so are the three notes ahead of this one in its own
    // window.
    if (row.disk_full) a.faulty.fail_on(Op::Write, a.notes() / note_file(more.back().first), IoFailureKind::NoSpace);
    auto r = a.cycle();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.want);
    if (push) {
      EXPECT_EQ(push->runs, row.push_runs);
    }
    const auto s = a.state();
    // The remote changes are listed again; what was written keeps its baseline.
    EXPECT_EQ(s.cursor, start);
    EXPECT_TRUE(s.blobs.contains(kelo::hex::encode_lower(more.front().first)));
    EXPECT_EQ(a.note(more.front().first), more.front().second);
    EXPECT_FALSE(s.corpus_complete);

    // Both causes of failure are taken away before the retry, which then has to recover from what
    // is on disk alone.
    a.push = nullptr;
    a.faulty.clear_failures();
    ASSERT_TRUE(server.command("mark", R"({"name":"again"})").ok);
    auto next = a.cycle();
    ASSERT_TRUE(next);
    for (const auto& [id, bytes] : more) EXPECT_EQ(a.note(id), bytes);
    EXPECT_GT(a.state().cursor, start);
    // The 3 notes from the start and the 260 new ones make 263 baselines.
    EXPECT_EQ(a.state().blobs.size(), 263u);
    // Nothing written before is fetched again.
    const auto log = json::parse(server.command("log", R"({"since":"again"})").json)["entries"];
    std::uint64_t fetched = 0;
    for (auto n : batch_sizes(log)) fetched += n;
    // After the full disk, 259 of the 260 notes were written and recorded, so one is fetched.
    // After a failed push all 260 were in place, so the new listing leads to no download at all,
    // although the cursor had stayed behind.
    EXPECT_EQ(fetched, row.disk_full ? 1u : 0u);
  }
}

TEST(TwoDevices, ARateLimitedWindowIsAskedAgainOnTheBackOffSchedule) {
  testkit::FakeSyncServer server;
  DeviceB b(server);
  const auto notes = notes_of(2, 0x14);
  b.push(notes);
  DeviceA a(server);
  RecordingClock clock;
  // The clock notes down the waits it is asked for, so the schedule can be compared exactly and
  // not measured.
  a.clock = &clock;
  ASSERT_TRUE(server
                  .command("fault_add", json({{"match", {{"route", "blobs"}, {"count", 3}}},
                                              {"action", {{"kind", "status"}, {"status", 429}}}})
                                            .dump())
                  .ok);
  auto r = a.cycle();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pulled, 2u);
  using ms = std::chrono::milliseconds;
  // Three refusals lead to three waits, each twice the one before: 250, 500 and 1000 ms. The
  // fourth request gets its answer, and all four ask for the same two ids.
  EXPECT_EQ(clock.waits, (std::vector<ms>{ms(250), ms(500), ms(1000)}));
  EXPECT_EQ(batch_sizes(server_log(server)), (std::vector<std::uint64_t>{2, 2, 2, 2}));
}

TEST(TwoDevices, AnExpiredCursorRestartsOnceAndASecondExpiryEndsTheCycle) {
  // The number sets how many pull requests in a row are told that the cursor has expired. With 1
  // the restart itself is served; with 2 the restart meets the same answer, and the cycle must
  // give up instead of looping.
  for (const int expiries : {1, 2}) {
    SCOPED_TRACE(expiries);
    Synced pair(2, 0x15);
    auto& [server, b, a, notes, cursor] = pair;
    b.push({{id_of(9), note_blob(nonce_of(0x16))}});
    ASSERT_TRUE(server
                    .command("fault_add", json({{"match", {{"route", "pull"}, {"count", expiries}}},
                                                {"action", {{"kind", "status"}, {"status", 410},
                                                            {"error_code", "cursor_expired"}}}})
                                              .dump())
                    .ok);
    auto r = a.cycle();
    // The restart is stored at once, whatever the attempt ends with.
    if (expiries == 1) {
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->reconciled);
      // A full listing names all three notes, but two are on disk with matching baselines, so just
      // the new one is pulled.
      EXPECT_EQ(r->pulled, 1u);
      EXPECT_GT(a.state().cursor, 0u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(sync::cycle::classify(r.error()), sync::cycle::CycleErrorKind::LocalFailure);
      // The cursor is 0 though the cycle failed. The next cycle will therefore begin with a full
      // listing and not send the expired cursor again.
      EXPECT_EQ(a.state().cursor, 0u);
      EXPECT_FALSE(a.note(id_of(9)));
    }
  }
}

TEST(TwoDevices, AfterALostStateNeitherSidesEditIsOverwritten) {
  Synced pair(2, 0x17);
  auto& [server, b, a, notes, cursor] = pair;
  // A's sync files go; B edits note 0 and pushes; A edits its older copy.
  ASSERT_TRUE(sync::state::clear_device_local_sync(a.io, a.dir.path()));
  // Both edits get nonces of their own, so the disk matches neither the server nor any baseline.
  // With the state gone, nothing shows which copy is newer, and the local one has to stay.
  const auto theirs = note_blob(nonce_of(0x18));
  b.push({{notes[0].first, theirs}});
  const auto mine = note_blob(nonce_of(0x19));
  a.io.write(a.notes() / note_file(notes[0].first), mine, kelo_format::WriteOptions::vault_file());
  auto r = a.cycle();
  ASSERT_TRUE(r);
  EXPECT_EQ(a.note(notes[0].first), mine);
  EXPECT_EQ(a.note(notes[1].first), notes[1].second);
  const auto s = a.state();
  EXPECT_FALSE(s.blobs.contains(kelo::hex::encode_lower(notes[0].first)));  // changed on both sides
  EXPECT_TRUE(s.blobs.contains(kelo::hex::encode_lower(notes[1].first)));   // the same copy: seeded
  EXPECT_EQ(s.cursor, 0u);
  // The server still serves B's edit for the merge.
  auto t = sync::http_transport::build_transport(server.endpoint());
  ASSERT_TRUE(t);
  // This goes straight to the server with A's token, past the cycle and the disk. It shows that
  // keeping the local edit did not cost the other one.
  auto served = sync::engine::download_blob(**t, a.token, notes[0].first);
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, theirs);
}

// A push that seals its own head and succeeds, pushing nothing.
struct OwnHeadPush final : sync::attempt::PushStep {
  kelo::Result<void, sync::cycle::SyncCycleError> run(sync::attempt::AttemptContext& ctx) const override {
    // No request is sent; the step just sets the flag that marks the head as this device's own.
    // The cycle can then be tested on whether it takes that flag as proof that the disk is
    // complete.
    ctx.summary.head_advanced = true;
    return {};
  }
};

TEST(TwoDevices, TheCorpusIsCompleteOnlyWhenTheDiskIsTheVerifiedHead) {
  namespace aq = sync::attachment_queue;
  struct Row {
    const char* name;
    std::function<void(testkit::FakeSyncServer&, DeviceA&)> setup;
    bool own_head_push;
    aq::CorpusState want;
  };
  // One step serves all rows because it has no state. It is declared outside the loop, so it
  // outlives each device that points to it.
  const OwnHeadPush own_head;
  const Row rows[] = {
      {"everything pulled", [](auto&, DeviceA&) {}, false, aq::CorpusState::Complete},
      {"a record the server left out",
       [](testkit::FakeSyncServer& server, DeviceA&) {
         ASSERT_TRUE(server
                         .command("fault_add", json({{"match", {{"route", "blobs"}, {"count", 1}}},
                                                     {"action", {{"kind", "mutate"}, {"what", "omit_first_not_found"}}},
                                                     {"phase", "after"}})
                                                   .dump())
                         .ok);
       },
       false, aq::CorpusState::NotProvenComplete},
      {"a note here the server never had", [](auto&, DeviceA& a) {
         a.io.write(a.notes() / note_file(id_of(9)), note_blob(nonce_of(0x2b)), kelo_format::WriteOptions::vault_file());
       },
       false, aq::CorpusState::NotProvenComplete},
      {"its own head, lacking a note it never pulled", [](auto&, DeviceA& a) { a.live = {id_of(1, 1)}; }, true,
       aq::CorpusState::NotProvenComplete},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::FakeSyncServer server;
    DeviceB b(server);
    // The live row names id (1, 1), which is index 1 of these three notes. Its pull is deferred,
    // so the file is missing from disk while the push step claims a head of its own.
    b.push(notes_of(3, 0x2a));
    DeviceA a(server);
    ASSERT_TRUE(sync::state::update_sync_state(a.io, a.dir.path(), [](sync::state::SyncState& st) {
      st.device_id_hex = kDeviceA;
      return sync::state::Change<bool>{true, true};
    }));
    row.setup(server, a);
    if (row.own_head_push) a.push = &own_head;
    ASSERT_TRUE(a.cycle());
    // The attachment clean-up reads this gate.
    EXPECT_EQ(aq::corpus_state(a.io, a.dir.path()), row.want);
  }
}

// ---- crash points: a device killed in the middle of a cycle ------------------------

// Counts the writes of one file name and kills the process at a chosen one.
// The sync state's journal counts as the file it extends: a fold that
// appends to it is a write of the sync state as much as one that rewrites
// the file.
class KillingIo final : public kelo_format::testing::FaultyVaultIo {
 public:
  KillingIo(const kelo_format::VaultIo& inner, std::string name, int nth, bool before)
      : FaultyVaultIo(inner), name_(std::move(name)), nth_(nth), before_(before) {}
  kelo_format::IoResult<void> write(const fs::path& path, kelo_format::Bytes bytes,
                                    kelo_format::WriteOptions opts) const override {
    // The count goes up only for a path that matches, as the second operand is not evaluated
    // otherwise. It is raised before the comparison, so nth is counted from 1 and a value of 0 is
    // not reached by counting up.
    const bool hit = counts(path) && ++seen_ == nth_;
    // SIGKILL cannot be caught, so no destructor or clean-up runs and the files stay just as they
    // are at this moment. Killed here, the write has not begun; killed after the inner call, it
    // has been done but the caller does not learn of it.
    if (hit && before_) ::raise(SIGKILL);
    auto r = FaultyVaultIo::write(path, std::move(bytes), opts);
    if (hit) ::raise(SIGKILL);
    return r;
  }
  kelo_format::IoResult<void> append(const fs::path& path, kelo_format::Bytes bytes) const override {
    // Appends and rewrites share one counter. The kill points number the saves of the sync state,
    // and a save may take either form, so separate counters would shift those numbers.
    const bool hit = counts(path) && ++seen_ == nth_;
    if (hit && before_) ::raise(SIGKILL);
    auto r = FaultyVaultIo::append(path, std::move(bytes));
    if (hit) ::raise(SIGKILL);
    return r;
  }

 private:
  // The journal counts solely when the chosen name is that of the sync state. For any other name,
  // such as vault.meta.incoming, the match is on the file name alone, in whatever directory it
  // lies.
  bool counts(const fs::path& path) const {
    return path.filename() == name_ || (name_ == "sync-state.json" && path.filename() == "sync-state.journal");
  }
  std::string name_;
  int nth_;
  bool before_;
  mutable int seen_ = 0;
};

struct KillPoint {
  std::string file;  // empty: killed while the server holds a request
  int nth = 0;
  bool before = false;
  bool finish = false;  // the child runs the cycle's finish too
};

// One cycle of `a` in a child process, killed at `at`; true once it died by
// SIGKILL. The child makes its own runtime and never speaks to the server's
// control channel.
bool cycle_in_killed_child(const DeviceA& a, const KillPoint& at) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // After a fork just the calling thread exists in the child, so worker threads started in the
    // parent are not there to run anything. The child builds its own runtime and puts its own disk
    // I/O on top.
    kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 2}};
    kelo_format::StdVaultIo disk{rt};
    // For an empty file name the I/O is given a name that matches nothing in the vault, so it does
    // not kill the process itself. The parent does that once the server reports the held request.
    KillingIo io(disk, at.file.empty() ? std::string("\x01") : at.file, at.nth, at.before);
    kelo_core::testing::FakeHost host{"/d", "/c"};
    auto result = a.cycle_over(io, host);
    if (at.finish) {
      // The tail of the cycle gets a fresh state, empty hooks and a registry without sessions, all
      // local to the child. What matters to the test is the writes this makes through the killing
      // I/O.
      kelo_core::VaultRuntimeState state;
      kelo_core::NoopHooks hooks;
      kelo_core::plugins::live::LiveSessionRegistry registry;
      sync::cycle::CycleTail tail;
      tail.vault_root = a.dir.path();
      tail.notes_dir = a.notes();
      (void)sync::cycle::finish_cycle({rt, host, io, state, hooks, registry}, tail, std::move(result));
    }
    ::_exit(0);
  }
  if (at.file.empty()) {
    // The event says that a request has arrived and is being held, so the child is certainly in
    // the middle of its cycle when it is killed. Without it the kill might come before the first
    // window was written.
    if (!a.server.wait_event("held", std::chrono::seconds(30))) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return false;
    }
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  // The child is polled 600 times at 100 ms, about a minute in all, so one that hangs cannot block
  // the test run. After that it is killed and reaped, and the answer is false.
  for (int i = 0; i < 600; ++i) {
    // Only a death by SIGKILL counts. A child that got past its kill point leaves through _exit
    // and yields false, which shows that the chosen write did not take place.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

TEST(TwoDevicesCrash, AKilledCycleLosesAndDuplicatesNothingOnceRestarted) {
  const auto& fixture = unlock_fixtures::vault();
  struct Row {
    const char* name;
    // Saves are counted through the cycle: 1 at the new head, 2 after the first window, 3 after
    // the second, 4 at the end and 5 in the finish. Killing before save 2 thus leaves 256 notes on
    // disk that the state does not yet know.
    KillPoint at;
    bool staged;  // the served metadata is newer: nothing is pulled
    std::uint64_t held_before_restart;  // notes on disk when the child died
  };
  // The sync state (the file or its journal) is written at the new head,
  // after each window, at the end and, after the re-index, by the finish's
  // clock stamp.
  const Row rows[] = {
      {"window 1 written, before its checkpoint", {"sync-state.json", 2, true}, false, 256},
      {"window 1 checkpointed, window 2 held by the server", {"", 0, false}, false, 256},
      {"after the final save", {"sync-state.json", 4, false}, false, 300},
      {"after the finish's re-index", {"sync-state.json", 5, false, true}, false, 300},
      {"after staging vault.meta.incoming", {"vault.meta.incoming", 1, false}, true, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::FakeSyncServer server;
    DeviceB b(server);
    const auto notes = notes_of(300, 0x1a);
    // The device is built in the parent before the fork, so the child and the restart share one
    // vault directory and one token.
    DeviceA a(server);
    if (row.staged) {
      // A first-generation vault: its own metadata on disk, the server's newer.
      a.generation = 0;
      ASSERT_TRUE(a.io.write(a.dir.path() / "vault.meta", fixture.klv1, kelo_format::WriteOptions::vault_file()));
      b.push(notes, root_key(9));
      ASSERT_TRUE(server
                      .command("provision", json({{"account", kAccount},
                                                  {"vault_meta_b64", kelo::base64::encode(fixture.ntv6)}})
                                                .dump())
                      .ok);
    } else {
      b.push(notes);
    }
    if (row.at.file.empty()) {
      // The hold is set on the second batch request. The first one passes, so its 256 notes are
      // written and recorded before the child stops.
      ASSERT_TRUE(server
                      .command("fault_add", json({{"match", {{"route", "blobs"}, {"nth", 2}, {"count", 1}}},
                                                  {"action", {{"kind", "hold"}}}})
                                                .dump())
                      .ok);
    }
    ASSERT_TRUE(cycle_in_killed_child(a, row.at));
    if (row.at.file.empty()) {
      // The server is still holding the dead child's request. It is let go before the restart,
      // which has to ask for that same window again.
      ASSERT_TRUE(server.command("release").ok);
    }
    std::uint64_t present = 0;
    for (const auto& [id, bytes] : notes) present += a.note(id).has_value();
    EXPECT_EQ(present, row.held_before_restart);

    auto r = a.cycle();
    if (row.staged) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), sync::cycle::SyncCycleError::of(sync::cycle::SyncCycleErrorKind::MetaStaged));
      // The restart ends with the same error as an undisturbed cycle and leaves the served
      // metadata in place, so dying just after the staging has changed nothing for the next run.
      EXPECT_EQ(a.io.read(a.dir.path() / "vault.meta.incoming").value_or(kelo_format::Bytes{}), fixture.ntv6);
      for (const auto& [id, bytes] : notes) EXPECT_FALSE(a.note(id));
      EXPECT_EQ(a.state().cursor, 0u);
      continue;
    }
    ASSERT_TRUE(r);
    // Notes found on disk are not counted again: 300 - 256 = 44 after a death in or behind the
    // first window, and 0 after a later one. This holds even where the kill came before the
    // baselines were saved, as the matching copies are recognised.
    EXPECT_EQ(r->pulled, 300u - row.held_before_restart);
    for (const auto& [id, bytes] : notes) EXPECT_EQ(a.note(id), bytes);
    const auto s = a.state();
    EXPECT_EQ(s.blobs.size(), 300u);
    EXPECT_GT(s.cursor, 0u);
    EXPECT_TRUE(s.corpus_complete);
    auto entries = a.io.read_dir(a.notes());
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 300u);  // no copy, no leftover temporary file
    EXPECT_FALSE(fs::exists(a.dir.path() / "quarantine"));
    // One more cycle shows that the recovered state is stable: the cursor and the baselines agree
    // with the server, so nothing is left to pull.
    auto again = a.cycle();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pulled, 0u);
  }
}

}  // namespace sync_note_pull_test
