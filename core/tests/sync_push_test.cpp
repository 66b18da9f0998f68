// The push side of a cycle: the note and attachment deletion queues, the
// push list's order, and devices of one account against the fake server
// (the first head, chunks, a stale head, CRDT merges, conflict copies, a
// push whose answer was lost, queued tombstones, racing writers, the re-key
// rebase, stranded singleton blobs, a pull-only attempt, the walk's heads).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "attachment_rig.hpp"
#include "crashing_io.hpp"
#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/rng.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/uuid.hpp"
#include "kelo_core/note_nonce.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/sync_cycle.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "plugins/attachments/library.hpp"
#include "plugins/notes/note_commands.hpp"
#include "plugins/sync/account/enroll.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/commands/status.hpp"
#include "plugins/sync/cycle/attachment_queue.hpp"
#include "plugins/sync/cycle/cycle_attempt.hpp"
#include "plugins/sync/cycle/head_authority.hpp"
#include "plugins/sync/cycle/push_list.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "protocol/vault/blob.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "protocol/vault/manifest.hpp"
#include "sync_note_shapes.hpp"
#include "testkit/fake_sync_server.hpp"
#include "testkit/temp_dir.hpp"

namespace sync_push_test {

namespace fs = std::filesystem;
namespace sync = kelo_core::plugins::sync;
namespace cn = kelo_core::plugins::notes::crdt_note;
namespace nq = sync::note_queue;
namespace aq = sync::attachment_queue;
namespace vh = protocol::vault_head;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;
using sync::engine::BlobId;
using sync::engine::Nonce;
using Outcome = kelo::Result<sync::cycle::SyncSummary, sync::cycle::SyncCycleError>;

// Copies the bytes one for one, with no check that they are valid text, so a queue file can be
// compared down to its line feeds.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- the note queue --------------------------------------------------------------

TEST(NoteQueue, TheFileIsSortedLowerCaseAndCleared) {
  // This directory exists only inside the FakeVaultIo that the loop builds; nothing is written to
  // the real disk.
  const fs::path root = "/v";
  const auto file = nq::pending_tombstones_path(root);
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
  struct Row {
    // Shown through SCOPED_TRACE, so that a failure inside the shared loop names its row.
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::vector<std::string> add;
    std::vector<std::string> clear;
    std::optional<std::string> after;  // none: still no file
  };
  // Each row runs its adds first and its clear second. In the sixth row the file holds c after a
  // stray line ending, blank lines, an a with spaces and a tab around it, and c once more.
  // Clearing b, which is not there, still rewrites the file as "a\nc", so the second c goes along
  // with the padding.
  const Row rows[] = {
      {"adds sort, with no final line feed", std::nullopt, {c, a, b}, {}, a + "\n" + b + "\n" + c},
      {"an id in upper case is kept in lower case", std::nullopt, {std::string(32, 'A')}, {}, a},
      {"an id already queued changes nothing", a, {"  " + a + " "}, {}, a},
      {"a clear of an upper-case id removes it", a + "\n" + b, {}, {std::string(32, 'B')}, a},
      {"clearing every id leaves an empty file", a + "\n" + b, {}, {a, b}, ""},
      {"a clear rewrites sorted, trimmed, without empty lines", "\r\n" + c + "\r\n\n  " + a + "\t\n" + c, {}, {b},
       a + "\n" + c},
      {"a queued upper-case line is read and cleared in lower case", std::string(32, 'C') + "\n" + a, {}, {c}, a},
      {"an empty clear leaves a missing file missing", std::nullopt, {}, {}, std::nullopt},
      {"a clear on a missing file writes the empty queue", std::nullopt, {}, {a}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh store for each row, so that a queue left by one row cannot become the starting file
    // of the next.
    kelo_format::testing::FakeVaultIo io;
    io.add_dir(root);
    if (row.before) io.add_file(file, bytes(*row.before));
    // The rows with nothing to add skip this call, so their result comes from the clear alone.
    if (!row.add.empty()) {
      ASSERT_TRUE(nq::add_pending_tombstones(io, root, row.add));
    }
    // This runs for every row, also with an empty list. After the adds of the first rows an empty
    // clear must leave the file as the add wrote it.
    ASSERT_TRUE(nq::clear_pending_tombstones(io, root, row.clear));
    auto now = io.read(file);
    // A missing file and an empty one are different results. An empty clear creates no file, while
    // a clear that names an id leaves an empty file behind, even where there was none before.
    if (!row.after) {
      EXPECT_FALSE(now);
      continue;
    }
    ASSERT_TRUE(now);
    EXPECT_EQ(text(*now), *row.after);
  }
}

// The read, the add and the clear must all report failure, and the bytes must come through
// unchanged. If an add treated the unreadable file as an empty queue, its write would wipe out the
// deletions still waiting in it.
TEST(NoteQueue, AQueueThatDoesNotReadIsNeverRewritten) {
  const fs::path root = "/v";
  const auto file = nq::pending_tombstones_path(root);
  // The byte 0xff occurs nowhere in UTF-8, so this file cannot be read as text.
  const Bytes broken = {'a', 0xff, 'b'};
  kelo_format::testing::FakeVaultIo io;
  io.add_dir(root);
  io.add_file(file, broken);
  const std::vector<std::string> ids{std::string(32, 'a')};
  EXPECT_FALSE(nq::read_pending_tombstones(io, root));
  EXPECT_FALSE(nq::add_pending_tombstones(io, root, ids));
  EXPECT_FALSE(nq::clear_pending_tombstones(io, root, ids));
  EXPECT_EQ(*io.read(file), broken);
}

// ---- the attachment queue's clear ---------------------------------------------------

TEST(AttachmentQueue, AClearDropsTheDeliveredAndTheLinesThatDoNotRead) {
  const fs::path root = "/v";
  const auto file = aq::pending_attachment_tombstones_path(root);
  // Builds one queue line of three fields divided by single spaces: 32, 64 and 48 characters. The
  // letter fills the first two fields and the digit the third, so each line can be told apart in
  // the result.
  const auto line = [](char c, char n) {
    return std::string(32, c) + " " + std::string(64, c) + " " + std::string(48, n);
  };
  // The clear matches on the middle field, which is 32 bytes or 64 hex digits. Filled with 0xbb it
  // spells the 64 letters b of line('b', '1').
  std::array<std::uint8_t, 32> delivered{};
  delivered.fill(0xbb);
  // Three well-formed lines out of order, then one whose first two fields are in upper case, then
  // one that lacks its third field. The last two are the lines that do not read.
  const std::string queued = line('b', '1') + "\n" + line('a', '2') + "\n" + line('c', '3') + "\n" +
                             std::string(32, 'D') + " " + std::string(64, 'D') + " " + std::string(48, '4') +
                             "\n" + std::string(32, 'e') + " " + std::string(64, 'e');
  kelo_format::testing::FakeVaultIo io;
  io.add_dir(root);
  io.add_file(file, bytes(queued));
  ASSERT_TRUE(aq::clear_pending_attachment_tombstones(io, root, {}));
  EXPECT_EQ(text(*io.read(file)), queued);  // an empty set leaves the file alone
  // One delivered entry is named, yet three lines go: b because it was delivered, and the D and e
  // lines because they do not read. The two that stay are written sorted, a before c, although b
  // stood first in the file.
  ASSERT_TRUE(aq::clear_pending_attachment_tombstones(io, root, {delivered}));
  EXPECT_EQ(text(*io.read(file)), line('a', '2') + "\n" + line('c', '3'));
  std::array<std::uint8_t, 32> a{}, c{};
  a.fill(0xaa);
  c.fill(0xcc);
  // Clearing the last entries leaves an empty file, not a missing one, as in the note queue.
  ASSERT_TRUE(aq::clear_pending_attachment_tombstones(io, root, {a, c}));
  EXPECT_EQ(text(*io.read(file)), "");
}

// Adders on other threads while the cycle clears what the server took: an
// entry added between a clear's read and its write must stay queued.
TEST(Queues, AddsRacingTheCycleClearLoseNothing) {
  attachment_rig::Rig rig;
  const fs::path root = rig.root();
  attachment_rig::catalog::AttachmentsCatalog catalog;
  std::vector<std::string> attachments;
  // The contents differ from each other, so the hundred adds are a hundred separate attachments to
  // delete.
  for (int i = 0; i < 100; ++i) attachments.push_back(rig.add("content " + std::to_string(i), "text/plain", catalog));
  rig.put_catalog(catalog);
  std::vector<std::string> marked;
  // The counter is spread over the first two bytes, high byte first, because one byte would repeat
  // after 256 ids. For example, 999 becomes 03 e7.
  for (int i = 0; i < 1000; ++i) {
    BlobId id{};
    id[0] = static_cast<std::uint8_t>(i >> 8);
    id[1] = static_cast<std::uint8_t>(i);
    marked.push_back(kelo::hex::encode_lower(id));
  }
  // Atomic because the main thread sets it while the clearing thread polls it.
  std::atomic<bool> done{false};
  std::thread notes([&] {
    // One id per call, so that the thousand ids make a thousand separate updates of the file, each
    // with its own chance to meet a clear. An ASSERT that fails here ends this lambda only; the
    // comparison of the whole set after the joins then fails as well.
    for (const auto& id : marked) ASSERT_TRUE(nq::add_pending_tombstones(rig.disk, root, std::span(&id, 1)));
  });
  std::thread deletions([&] {
    // These entries reach the queue through the ordinary deletion of an attachment, not through a
    // direct add, so the race covers the path a deletion takes.
    aq::SyncAttachmentQueue queue;
    for (const auto& id : attachments)
      ASSERT_TRUE(kelo_core::plugins::attachments::attachment_delete_with_dir(rig.host, rig.state, root, rig.disk,
                                                                              queue, id));
  });
  std::thread cycle([&] {
    // What the server took: none of it is ever queued here.
    const std::vector<std::string> pushed{std::string(32, 'f')};
    std::array<std::uint8_t, 32> other{};
    other.fill(0xee);
    // The clears go on until both adders are finished, so they overlap every add. Their results
    // are ignored, since what counts is the content of the two queues at the end.
    while (!done.load()) {
      (void)nq::clear_pending_tombstones(rig.disk, root, pushed);
      (void)aq::clear_pending_attachment_tombstones(rig.disk, root, {other});
    }
  });
  notes.join();
  deletions.join();
  // Set after both adders are joined and before the clearing thread is. Joining that thread first
  // would wait forever, and reading the queues before it has ended could catch the files while
  // they are still in use.
  done = true;
  cycle.join();
  auto queued = nq::read_pending_tombstones(rig.disk, root);
  ASSERT_TRUE(queued);
  // The sets must be equal, so this catches a lost id as well as one that was never added.
  EXPECT_EQ(*queued, std::set<std::string>(marked.begin(), marked.end()));
  auto att = aq::read_pending_attachment_tombstones(rig.disk, root);
  ASSERT_TRUE(att);
  std::set<std::string> queued_attachments;
  for (const auto& e : *att) queued_attachments.insert(kelo::hex::encode_lower(e.attachment_id));
  EXPECT_EQ(queued_attachments, std::set<std::string>(attachments.begin(), attachments.end()));
}

// ---- the push list -------------------------------------------------------------------

TEST(PushList, RowsLeaveInStepOrderWhateverOrderThePlanesAddThem) {
  using sync::push_list::Section;
  sync::push_list::PushList list;
  // Only the blob id is filled in; the order of the rows does not depend on the rest. The tag
  // shows up again as blob_id[0].
  const auto row = [](std::uint8_t tag) {
    sync::engine::PushBlob b;
    b.blob_id.fill(tag);
    return b;
  };
  list.add(Section::MemoryDeletions, row(9));
  list.add(Section::Singletons, row(5));
  list.add(Section::Notes, row(1));
  list.add(Section::Singletons, row(4));
  list.add(Section::AttachmentUploads, row(2));
  list.add(Section::Notes, row(0));
  EXPECT_EQ(list.size(), 6u);
  std::vector<std::uint8_t> order;
  // Rows come out by section, and inside a section in the order they were added, not by id. Notes
  // give 1 then 0, the upload gives 2, the singletons give 5 then 4, and the memory deletion added
  // first comes last as 9. Taking the rows empties the list.
  for (const auto& r : list.take_rows()) order.push_back(r.blob_id[0]);
  EXPECT_EQ(order, (std::vector<std::uint8_t>{1, 0, 2, 5, 4, 9}));
  EXPECT_TRUE(list.empty());

  BlobId one{};
  one.fill(1);
  // Heads are kept by blob id, apart from the rows, so they can be set and read after the rows
  // were taken. An id without heads gives an empty list and no error.
  list.set_heads(one, {"h"});
  EXPECT_EQ(list.heads(one), std::vector<std::string>{"h"});
  EXPECT_TRUE(list.heads(BlobId{}).empty());
  int calls = 0;
  std::set<BlobId> cleared;
  // The two kinds of callback differ in reach. This one belongs to a single blob id and runs when
  // that id is accepted, while after_push gets the whole set of accepted ids at once.
  list.on_accepted(one, [&] { ++calls; });
  list.after_push([&](const std::set<BlobId>& ids) { cleared = ids; });
  // An id that has no callback is passed over quietly, so the count below stays at 1 and not 2.
  list.run_on_accepted(BlobId{});
  list.run_on_accepted(one);
  list.run_after_push({one});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cleared, std::set<BlobId>{one});
}

// ---- devices against the fake server ---------------------------------------------------

const std::string kAccount = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
// The two devices belong to the same account and differ in this id and in the token the server
// hands out for it.
const std::string kDeviceA = "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a";
const std::string kDeviceB = "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b";
// The bytes run from 0x40 to 0x5f. Every Device puts this key and the key id into its plan, so a
// note sealed by one device opens on the other.
const std::array<std::uint8_t, 32> kItems = [] {
  std::array<std::uint8_t, 32> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(0x40 + i);
  return a;
}();
const std::array<std::uint8_t, 16> kKeyId = {0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
                                             0x98, 0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f};
// The base for the times given to the note encoders. Edits add small offsets to it, so their order
// is fixed by the test and not by the clock.
constexpr std::int64_t kT0 = 1'700'000'000'000;

// The decoded result is used without a check, so the argument must be 32 hex digits in lower case.
std::array<std::uint8_t, 16> id16(const std::string& hex) { return *kelo::hex::decode_lower<16>(hex); }
// Repeats one byte over the whole key. The devices here use 7; a head sealed with 9 is one they
// cannot open.
kelo_core::Key32 root_key(std::uint8_t b) {
  std::array<std::uint8_t, 32> k{};
  k.fill(b);
  return kelo_core::Key32(k);
}

// Note ids, and single-text notes that do not open.
BlobId note_id(std::uint8_t hi, std::uint8_t lo = 0) { return sync_note_shapes::id_of(hi, lo); }
using sync_note_shapes::nonce_of;
// The caller chooses the nonce, so a test can name a version of a note by it and compare files
// directly. The last argument sets the size of the body, which is how the chunk test makes very
// large notes.
Bytes kl01_shape(const Nonce& n, std::size_t body = 64) { return sync_note_shapes::note_blob(n, body); }
// A single-text note that opens with the vault's keys.
Bytes kl01(const BlobId& id, std::string_view body) {
  // The caller cannot choose the nonce here. Tests that look at the text of a note use this one,
  // and tests that need a known nonce use kl01_shape.
  return *protocol::blob::encode_new_note(kItems, kKeyId, id, bytes(body));
}
// The id is part of the context, so a blob must be opened with the id it was sealed for.
cn::BlobContext crdt_ctx(const BlobId& id) { return {kItems, kKeyId, id}; }
// The actor byte is repeated to make a device id, so 0xa1 and 0xb2 stand for two writers in one
// note's history. The first version is always dated kT0, so edits should use a later time.
Bytes nc05(const BlobId& id, std::string_view body, std::uint8_t actor) {
  cn::DeviceId d{};
  d.fill(actor);
  auto doc = cn::encode_note_at_millis(body, cn::device_actor(d, 0), kT0);
  return *protocol::crdt_note_blob::encode_crdt_note_blob(kItems, kKeyId, id, *doc);
}
// The new text is recorded as an edit on top of the history in `blob`. Two calls that start from
// the same blob therefore make two concurrent edits, which is how the merge tests get their
// branches. EXPECT is used because ASSERT needs a function that returns void; after a failure the
// caller gets an empty blob.
Bytes nc05_edit(const BlobId& id, const Bytes& blob, std::string_view body, std::uint8_t actor, std::int64_t at) {
  cn::DeviceId d{};
  d.fill(actor);
  auto e = cn::encode_note_edit_at_millis(blob, body, cn::device_actor(d, 0), crdt_ctx(id), at);
  EXPECT_TRUE(e);
  return e ? e->blob : Bytes{};
}
// A blob that does not open gives a marker text, so the comparison in the test fails with a
// readable message.
std::string nc05_text(const BlobId& id, const Bytes& blob) {
  auto doc = cn::open_note_doc(blob, crdt_ctx(id));
  if (!doc) return "<does not open>";
  return std::string(cn::doc_text(*doc)->view());
}
// Puts a `deleted` line into the header of the note. That is a change inside the note's text and
// not a tombstone: the blob still has a body and is pushed like an ordinary edit.
std::string deleted(std::string_view body) { return "---\ntitle: N\ndeleted: 2024-05-01T10:00:00Z\n---\n" + std::string(body); }
// Ids are spelled in two ways. File names and the id lists of a cycle's summary use the Uuid text,
// while the sync state, the queue file, the server's log and the names under "conflicts" use the
// plain hex of hex().
std::string file_name(const BlobId& id) { return kelo::Uuid{id}.to_string() + ".kln"; }
std::string hex(const BlobId& id) { return kelo::hex::encode_lower(id); }

// One device: a vault directory and the engine's orchestrator.
struct Device {
  // The order of the members matters here: `dir` takes its path from `owned`, so `owned` has to be
  // declared, and so built, before it.
  Device(testkit::FakeSyncServer& s, std::string dev)
      : server(s), device_hex(std::move(dev)), owned(std::make_unique<testkit::TempDir>()), dir(owned->path()),
        token(server.provision(kAccount, device_hex)) {
    // The restart constructor leaves this out, as the directory it is given already holds the
    // notes.
    fs::create_directories(notes());
  }
  // The same device over its vault again, as after a restart; asks the
  // server nothing (a forked child has no control channel).
  Device(testkit::FakeSyncServer& s, std::string dev, fs::path at, std::string bearer)
      : server(s), device_hex(std::move(dev)), dir(std::move(at)), token(std::move(bearer)) {}
  // Held by reference, so the server must be declared before its devices and outlive them.
  testkit::FakeSyncServer& server;
  std::string device_hex;
  // Null for a device opened over an existing directory. That directory belongs to the first
  // Device, which must stay alive as long as the second is used.
  std::unique_ptr<testkit::TempDir> owned;
  fs::path dir;
  std::string token;
  // Declared before `io`, which is built on it, and so destroyed after it.
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 2}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::testing::FakeHost host{"/d", "/c"};
  // A test changes this before it calls cycle(), which passes it both in the plan and as an
  // argument of the run.
  sync::cycle::UploadGate gate = sync::cycle::UploadGate::Open;
  // As the app runs its cycles: notes read ahead on the pool, unchanged
  // ones known by their stamps.
  kelo_core::note_nonce::StampedNonceScan scan;

  fs::path root() const { return dir; }
  fs::path notes() const { return dir / "notes"; }

  // Runs one whole cycle and returns its summary or its error. `through` replaces the device's own
  // file access for this run only; the crash test uses it to end the process at a chosen write.
  Outcome cycle(const kelo_format::VaultIo* through = nullptr) {
    sync::cycle::CyclePlan plan;
    plan.endpoint_url = server.endpoint();
    plan.vault_root = root();
    plan.notes_dir = notes();
    plan.token_hex = kelo::SecretString(token);
    // Every device uses root key 7, so each can open the heads the others seal. The singleton key
    // holds the same bytes, tagged with the owner tier.
    plan.owner_root_key.emplace(root_key(7).span());
    plan.shared_singleton_key.emplace(kelo_core::SingletonTier::Owner, plan.owner_root_key->span());
    plan.owner_key_held = true;
    plan.generation = 1;
    plan.account_id = id16(kAccount);
    plan.device_id = id16(device_hex);
    plan.items_key = kelo_core::Key32(kItems);
    plan.key_id = kKeyId;
    plan.upload_gate = gate;
    plan.runtime = &rt;
    plan.note_scan = &scan;
    // The plan and the orchestrator are made anew for each call. What one cycle leaves for the
    // next is therefore in the vault directory, on the server or in the members of this Device,
    // such as `scan`.
    sync::attempt::EngineOrchestrator orchestrator;
    return orchestrator.run_orchestrator(std::move(plan), host, through != nullptr ? *through : io, 1, gate, {});
  }
  // Saves a note as the program does, through `io`. Tests that want a change from outside move a
  // file into place instead.
  void write(const BlobId& id, const Bytes& blob) const {
    ASSERT_TRUE(io.write(notes() / file_name(id), blob, kelo_format::WriteOptions::vault_file()));
  }
  // A read that fails for whatever reason gives no value, so two devices that both lack a note
  // compare as equal.
  std::optional<Bytes> note(const BlobId& id) const {
    auto r = io.read(notes() / file_name(id));
    if (!r) return std::nullopt;
    return *r;
  }
  // Reads the file again on each call, so take it after the cycle whose result is to be checked. A
  // test that compares before and after must keep its own copy.
  sync::state::SyncState state() const { return *sync::state::read_sync_state(io, root()); }
  // The path is relative to the vault root. An empty file gives an empty text and not a missing
  // value, which is how the tests tell an emptied queue from an absent one.
  std::optional<std::string> file(const fs::path& rel) const {
    auto r = io.read(root() / rel);
    if (!r) return std::nullopt;
    return text(*r);
  }
};

// `since` is a name given to mark() earlier. The usual pattern is to set a mark, run a cycle and
// read the entries from there on; without a name the whole log comes back.
json server_log(testkit::FakeSyncServer& s, std::string_view since = {}) {
  const std::string args = since.empty() ? "{}" : json({{"since", since}}).dump();
  return json::parse(s.command("log", args).json)["entries"];
}
// Refused pushes are included, so the size of this list counts attempts, not successes.
std::vector<json> pushes(const json& log) {
  std::vector<json> out;
  for (const auto& e : log)
    if (e.contains("route") && e["route"] == "push") out.push_back(e);
  return out;
}
// The ids pushed over the whole log.
std::set<std::string> pushed_ids(const json& log) {
  // Counts only pushes answered with 200, and reads only their push_ids. To see which deletions
  // were sent, look at push_tombstones of the single entries.
  std::set<std::string> out;
  for (const auto& p : pushes(log))
    if (p["status"] == 200)
      for (const auto& id : p["push_ids"]) out.insert(id.get<std::string>());
  return out;
}
void mark(testkit::FakeSyncServer& s, std::string_view name) {
  ASSERT_TRUE(s.command("mark", json({{"name", name}}).dump()).ok);
}
// A rule says which requests it matches, what to do with them and when. A count of 1 hits one
// request, while a count of 0 keeps hitting. With phase "before" the request is stopped before it
// is applied; with "after" it is applied and only the answer is touched.
void fault(testkit::FakeSyncServer& s, const json& rule) { ASSERT_TRUE(s.command("fault_add", rule.dump()).ok); }
// A blob the server does not hold gives an empty object. Callers that use value() pass a default
// opposite to what they expect, such as false where a tombstone is wanted, so that a missing blob
// fails the check.
json server_blob(testkit::FakeSyncServer& s, const BlobId& id) {
  const auto dump = json::parse(s.command("dump", json({{"account", kAccount}}).dump()).json);
  const auto& blobs = dump["accounts"][kAccount]["blobs"];
  return blobs.contains(hex(id)) ? blobs[hex(id)] : json::object();
}

// Log lines of this thread.
struct Capture {
  // Shared with the closure that writes into it, so the list stays valid as long as either of them
  // does. It must come before `scope`, whose initializer calls make() and reads it.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  kelo::log::ScopedSubscriber scope{make()};
  // The filter takes everything from trace level up, so has() can find an event whatever its
  // level.
  std::shared_ptr<const kelo::log::Subscriber> make() {
    kelo::log::Output out;
    out.filter = *kelo::log::TargetFilter::parse("trace");
    out.write = [l = lines](std::string_view line) { l->emplace_back(line); };
    return std::make_shared<kelo::log::Subscriber>(std::vector<kelo::log::Output>{out});
  }
  // Looks for part of a line, so a check does not depend on the time stamps or fields around the
  // words.
  bool has(std::string_view what) const {
    return std::any_of(lines->begin(), lines->end(), [&](const auto& l) { return l.find(what) != std::string::npos; });
  }
};

// ---- heads and chunks --------------------------------------------------------------------

TEST(HeadPush, TheFirstHeadOfAnEmptyVaultAndAPullOnlyAttempt) {
  {
    SCOPED_TRACE("pull-only: no POST, no head");
    testkit::FakeSyncServer server;
    Device a(server, kDeviceA);
    a.gate = sync::cycle::UploadGate::PullOnly;
    // A note is waiting here, so the absence of a POST is the work of the gate and not of an empty
    // vault.
    a.write(note_id(1), kl01_shape(nonce_of(1)));
    ASSERT_TRUE(a.cycle());
    for (const auto& e : server_log(server)) EXPECT_NE(e["method"], "POST") << e.dump();
    EXPECT_FALSE(a.file("vault.head-state"));
  }
  testkit::FakeSyncServer server;
  // No note is written, yet the first cycle must still send one push. It carries a head and no
  // ids, which is why head_advanced is true while `pushed` stays 0.
  Device a(server, kDeviceA);
  auto r = a.cycle();
  ASSERT_TRUE(r);
  const auto p = pushes(server_log(server));
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p[0]["push_ids"].empty());
  EXPECT_EQ(p[0]["prev_head_hash_hex"], std::string(64, '0'));
  EXPECT_TRUE(r->head_advanced);
  EXPECT_EQ(r->pushed, 0u);
  // The baseline is the head just sealed: version 1, this device at 1.
  const auto key = root_key(7);
  // The authority is built on the same root key as the plan's, since the stored head is opened
  // with it.
  const sync::head_authority::Unsigned authority(key.span());
  auto baseline = sync::state::read_head_baseline(a.io, a.root(), authority);
  // Two questions in one line: whether the file could be read, and whether it held a head at all.
  ASSERT_TRUE(baseline && *baseline);
  EXPECT_EQ((*baseline)->head.sequence, 1u);
  EXPECT_TRUE((*baseline)->head.parents.empty());
  ASSERT_EQ((*baseline)->head.version_vector.size(), 1u);
  EXPECT_EQ((*baseline)->head.version_vector[0].counter, 1u);
  EXPECT_EQ(a.state().vv_log.size(), 1u);
  // Nothing changed since: no request, the served head is the baseline.
  mark(server, "again");
  // A second cycle with nothing new must not seal another head, or each idle cycle would add one
  // to the server and to the log of versions.
  ASSERT_TRUE(a.cycle());
  EXPECT_TRUE(pushes(server_log(server, "again")).empty());
  EXPECT_TRUE(a.state().corpus_complete);
}

TEST(HeadPush, ChunksCarryTheHeadOnTheLastAndAStaleHeadKeepsTheFirstChunk) {
  testkit::FakeSyncServer server;
  Device a(server, kDeviceA);
  // This note gives the vault a head before the test proper, so that there is an old baseline
  // which the failed push must leave alone.
  a.write(note_id(0xf0), kl01_shape(nonce_of(0x70)));
  ASSERT_TRUE(a.cycle());
  const auto old_head = a.file("vault.head-state");
  ASSERT_TRUE(old_head);
  // The index is split over two id bytes: 0 becomes (1, 0), 255 becomes (1, 255), 256 becomes (2,
  // 0) and 299 becomes (2, 43). The nonce takes only the low byte, so notes 0 and 256 share one,
  // but their ids still differ.
  for (int i = 0; i < 300; ++i)
    a.write(note_id(static_cast<std::uint8_t>(1 + i / 256), static_cast<std::uint8_t>(i % 256)),
            kl01_shape(nonce_of(0x11, static_cast<std::uint8_t>(i))));
  mark(server, "chunks");
  // The first push goes through, and from the second on each is refused as if another device had
  // moved the head.
  fault(server, {{"match", {{"route", "push"}, {"nth", 2}, {"count", 0}}},
                 {"action", {{"kind", "status"}, {"status", 409}, {"error_code", "head_stale"}}},
                 {"phase", "before"}});
  auto r = a.cycle();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().push.kind, sync::engine::PushErrorKind::HeadStale);
  const auto p = pushes(server_log(server, "chunks"));
  ASSERT_GE(p.size(), 2u);
  // The 300 notes split into 256 and 44. The first chunk has no head, so the server can take it
  // while the head on the last one is refused.
  EXPECT_EQ(p[0]["push_ids"].size(), 256u);
  EXPECT_TRUE(p[0]["prev_head_hash_hex"].is_null());
  EXPECT_EQ(p[1]["push_ids"].size(), 44u);
  EXPECT_FALSE(p[1]["prev_head_hash_hex"].is_null());
  // The failed cycle still records what was taken: the first note and the 256 of chunk one.
  // Without those baselines the next cycle would send them again.
  EXPECT_EQ(a.state().blobs.size(), 1u + 256u);
  // The head went with the refused chunk, so the stored baseline must remain the old one, byte for
  // byte.
  EXPECT_EQ(a.file("vault.head-state"), old_head);
  // Once the server takes heads again, the rest goes with one head.
  ASSERT_TRUE(server.command("fault_clear").ok);
  mark(server, "rest");
  auto again = a.cycle();
  ASSERT_TRUE(again);
  const auto rest = pushes(server_log(server, "rest"));
  // Only the 44 notes left over are sent, in one push. The recorded blobs then come to 257 + 44 =
  // 301.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["push_ids"].size(), 44u);
  EXPECT_EQ(a.state().blobs.size(), 301u);
  EXPECT_NE(a.file("vault.head-state"), old_head);

  // By bytes: two notes of 4 MiB share a chunk, one of 9 MiB goes alone.
  constexpr std::size_t MiB = 1024 * 1024;
  // Three ids are far below the 256 of a full chunk, so the split seen here can only come from the
  // sizes.
  a.write(note_id(0xf1), kl01_shape(nonce_of(0x71), 4 * MiB - 136));
  a.write(note_id(0xf2), kl01_shape(nonce_of(0x72), 4 * MiB - 136));
  a.write(note_id(0xf3), kl01_shape(nonce_of(0x73), 9 * MiB));
  mark(server, "large");
  ASSERT_TRUE(a.cycle());
  std::vector<std::size_t> sizes;
  for (const auto& e : pushes(server_log(server, "large"))) sizes.push_back(e["push_ids"].size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1}));
}

// ---- notes changed on both sides -------------------------------------------------------------

TEST(NotePush, ACrdtNoteEditedOnBothSidesIsMergedOnTheSecondDevice) {
  testkit::FakeSyncServer server;
  Device a(server, kDeviceA);
  Device b(server, kDeviceB);
  const BlobId id = note_id(3);
  const Bytes base = nc05(id, "one\ntwo\n", 0xa1);
  a.write(id, base);
  ASSERT_TRUE(a.cycle());
  ASSERT_TRUE(b.cycle());
  // B holds the very bytes A wrote. Both edits below start from this blob, which makes them
  // concurrent.
  ASSERT_EQ(b.note(id), base);
  // A adds a line at the top and B one at the bottom. The places do not overlap, so the merged
  // text must contain both.
  a.write(id, nc05_edit(id, base, "zero\none\ntwo\n", 0xa1, kT0 + 1));
  ASSERT_TRUE(a.cycle());
  b.write(id, nc05_edit(id, base, "one\ntwo\nthree\n", 0xb2, kT0 + 2));
  mark(server, "merge");
  auto r = b.cycle();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->merged_note_ids, std::vector<std::string>{kelo::Uuid{id}.to_string()});
  // The merge happens in B's cycle, because B is the one that pushes second. B writes the result
  // to its own file and pushes it too.
  EXPECT_EQ(nc05_text(id, *b.note(id)), "zero\none\ntwo\nthree\n");
  EXPECT_TRUE(pushed_ids(server_log(server, "merge")).contains(hex(id)));
  // The baseline must carry the version the server gave to the merged note. An older one would
  // make the next cycle take B's own push for a change from elsewhere.
  EXPECT_EQ(b.state().blobs.at(hex(id)).version, server_blob(server, id).value("version", 0u));
  EXPECT_TRUE(r->conflict_copies.empty());
  ASSERT_TRUE(a.cycle());
  // A has no further edit, so it takes the merged blob as it is, and both files end up with the
  // same bytes.
  EXPECT_EQ(a.note(id), b.note(id));
  EXPECT_FALSE(b.file("conflicts"));
}

TEST(NotePush, ADeletionAgainstAnEditKeepsOneCopyWhole) {
  struct Row {
    const char* name;
    bool deleted_on_server;  // else deleted here
  };
  for (const Row row : {Row{"remote kept: written, not pushed", true}, Row{"local kept: pushed, not written", false}}) {
    SCOPED_TRACE(row.name);
    testkit::FakeSyncServer server;
    Device a(server, kDeviceA);
    Device b(server, kDeviceB);
    const BlobId id = note_id(4);
    const std::string live = "---\ntitle: N\n---\nbody";
    const Bytes base = nc05(id, live, 0xa1);
    a.write(id, base);
    ASSERT_TRUE(a.cycle());
    ASSERT_TRUE(b.cycle());
    // The deletion is dated before the edit, kT0 + 1 against kT0 + 2, and is still the copy
    // expected on A in both rows. The later time does not decide.
    const Bytes gone = nc05_edit(id, base, deleted("body"), 0xb2, kT0 + 1);
    const Bytes edited = nc05_edit(id, base, live + " and more", 0xa1, kT0 + 2);
    b.write(id, row.deleted_on_server ? gone : edited);
    ASSERT_TRUE(b.cycle());
    // A gets whichever change B did not push, made from the same base, so A's cycle finds the note
    // changed on both sides.
    a.write(id, row.deleted_on_server ? edited : gone);
    mark(server, "walk");
    auto r = a.cycle();
    ASSERT_TRUE(r);
    EXPECT_EQ(a.note(id), gone);
    // If the deletion is already on the server, A only writes it down. If it was made on A, it has
    // to be pushed over B's edit.
    EXPECT_EQ(pushed_ids(server_log(server, "walk")).contains(hex(id)), !row.deleted_on_server);
    // The baseline must name the copy that was kept, or the next cycle would see the note as
    // changed again.
    EXPECT_EQ(a.state().blobs.at(hex(id)).content_nonce_hex,
              kelo::hex::encode_lower(*kelo_core::note_nonce::read_kln_content_nonce(gone)));
    // One copy is kept whole, so the note must not be reported as merged.
    EXPECT_TRUE(r->merged_note_ids.empty());
  }
}

TEST(NotePush, ANoteResealedWithoutEditsIsNotPushed) {
  testkit::FakeSyncServer server;
  Device a(server, kDeviceA);
  const BlobId id = note_id(5);
  const Bytes blob = nc05(id, "same", 0xa1);
  a.write(id, blob);
  ASSERT_TRUE(a.cycle());
  auto opened = cn::open_note_saved(blob, crdt_ctx(id));
  ASSERT_TRUE(opened);
  // The same saved content is sealed a second time. The bytes and the nonce change but the history
  // does not, so a comparison of nonces alone would take this for an edit.
  const Bytes resealed = *cn::seal_note_saved(opened->saved, crdt_ctx(id));
  ASSERT_NE(resealed, blob);
  a.write(id, resealed);
  mark(server, "reseal");
  ASSERT_TRUE(a.cycle());
  EXPECT_FALSE(pushed_ids(server_log(server, "reseal")).contains(hex(id)));
  // Although nothing is sent, the baseline takes over the new nonce, so the file matches its
  // record in later cycles.
  EXPECT_EQ(a.state().blobs.at(hex(id)).content_nonce_hex,
            kelo::hex::encode_lower(*kelo_core::note_nonce::read_kln_content_nonce(resealed)));
  // An edit after it is pushed.
  a.write(id, nc05_edit(id, resealed, "same, edited", 0xa1, kT0 + 5));
  mark(server, "edit");
  ASSERT_TRUE(a.cycle());
  EXPECT_TRUE(pushed_ids(server_log(server, "edit")).contains(hex(id)));
}

// Between cycles the notes are known from what the program saved; an edit
// that reached the notes another way (another program renaming its copy
// into place, a note added beside them) is pushed all the same, as is one
// saved through the program.
TEST(NotePush, ANoteChangedBehindTheProgramsBackIsPushed) {
  testkit::FakeSyncServer server;
  Device a(server, kDeviceA);
  std::vector<BlobId> ids;
  std::vector<Bytes> blobs;
  // Twenty notes, so that each row can change one or two of them and leave the rest untouched.
  for (std::uint8_t i = 1; i <= 20; ++i) {
    ids.push_back(note_id(i));
    blobs.push_back(nc05(ids.back(), "note " + std::to_string(i), 0xa1));
    a.write(ids.back(), blobs.back());
  }
  ASSERT_TRUE(a.cycle());
  // A second cycle with no changes, so that the rows start from a scan that has already met every
  // note in its settled state.
  ASSERT_TRUE(a.cycle());
  // The file is first written beside the notes and then renamed into place, without passing
  // through the device's `io`. The rename stays inside the vault directory, so the note changes in
  // one step.
  const auto behind = [&](const BlobId& id, const Bytes& blob) {
    testkit::put_file(a.root() / "incoming", std::string(blob.begin(), blob.end()));
    fs::rename(a.root() / "incoming", a.notes() / file_name(id));
  };
  const struct Row {
    const char* name;
    // An index into `ids`, counted from 0. The value 20 is one past the end and stands for a note
    // that does not exist yet.
    std::size_t note;
    bool through_program;
  } rows[] = {
      {"saved by the program", 2, true},
      {"put in place by another program", 3, false},
      {"saved, then another put in place", 4, true},
      {"added by another program", 20, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own mark, so the pushes of earlier rows are not counted again.
    const std::string at = "behind-" + std::to_string(++n);
    mark(server, at);
    // Row value 3 gives ids[3], which is note_id(4). Row value 20 is out of range and gives the
    // new id note_id(21).
    const BlobId id = row.note < ids.size() ? ids[row.note] : note_id(static_cast<std::uint8_t>(row.note + 1));
    const Bytes edited = row.note < ids.size()
                             ? nc05_edit(id, blobs[row.note], "edited " + at, 0xa1, kT0 + 10 + n)
                             : nc05(id, "new " + at, 0xa1);
    if (row.through_program) {
      a.write(id, edited);
      // In this row the program saves note 4 and the other change lands on note 5. Learning of its
      // own save must not lead the program to miss the neighbour.
      if (row.note == 4) behind(ids[5], nc05_edit(ids[5], blobs[5], "theirs " + at, 0xa1, kT0 + 10 + n));
    } else {
      behind(id, edited);
    }
    ASSERT_TRUE(a.cycle());
    const auto pushed = pushed_ids(server_log(server, at));
    EXPECT_TRUE(pushed.contains(hex(id)));
    if (row.note == 4) {
      EXPECT_TRUE(pushed.contains(hex(ids[5])));
    }
  }
}

// The walk reads a note's heads without building its document where the
// saved runs allow it; the decisions and the baselines are those the
// document gives, for every history shape and every kind of change.
TEST(NotePush, TheWalkDecidesFromTheHeadsTheDocumentHas) {
  // Here means changed on A, where the walk is checked, and There means changed on B and already
  // on the server.
  enum class Change { None, Resealed, Here, There, Both };
  struct History {
    const char* name;
    int edits;  // after the first version, each a few characters
  };
  // One change; a few larger ones (read as runs); many one-keystroke
  // changes (which the document reads).
  const History histories[] = {{"one change", 0}, {"a few edits", 6}, {"keystrokes", 90}};
  const Change changes[] = {Change::None, Change::Resealed, Change::Here, Change::There, Change::Both};
  testkit::FakeSyncServer server;
  Device a(server, kDeviceA);
  Device b(server, kDeviceB);
  struct Row {
    BlobId id;
    Change change;
    std::string label;
  };
  // Three histories times five changes make fifteen notes, all handled in the same cycles.
  std::vector<Row> rows;
  // Each note takes the next id, from 0x40 to 0x4e.
  std::uint8_t next = 0x40;
  for (const auto& h : histories)
    for (const Change c : changes) {
      const BlobId id = note_id(next++);
      std::string body = std::string(h.name) + "\n";
      Bytes blob = nc05(id, body, 0xa1);
      for (int e = 0; e < h.edits; ++e) {
        // Long histories add one letter at a time, going round the alphabet, so edit 26 is an `a`
        // again. Short ones add a whole line such as " edit 0". This gives the two shapes named
        // above: many tiny changes and a few larger ones.
        body += h.edits > 10 ? std::string(1, static_cast<char>('a' + e % 26)) : " edit " + std::to_string(e) + "\n";
        blob = nc05_edit(id, blob, body, 0xa1, kT0 + 1 + e);
      }
      a.write(id, blob);
      // The label ends in the number of the change, so "keystrokes/4" is the long history changed
      // on both sides.
      rows.push_back({id, c, std::string(h.name) + "/" + std::to_string(static_cast<int>(c))});
    }
  // The reference for the test: it builds the full document and asks it for its heads. The
  // baselines the walk writes must agree with this.
  auto heads_of = [](const BlobId& id, const Bytes& blob) {
    auto doc = cn::open_note_doc(blob, crdt_ctx(id));
    return doc ? cn::doc_heads_hex(*doc) : std::vector<std::string>{"<does not open>"};
  };
  ASSERT_TRUE(a.cycle());
  // Taken before anything else changes, to check the heads recorded by the very first push.
  const auto first = a.state();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(first.blobs.at(hex(r.id)).doc_heads_hex, heads_of(r.id, *a.note(r.id)));
  }
  ASSERT_TRUE(b.cycle());
  for (const auto& r : rows) {
    // B's text goes to the top of the note and A's goes to the end, so after a merge both marks
    // can be found in the body.
    const Bytes held = *b.note(r.id);
    if (r.change == Change::There || r.change == Change::Both)
      b.write(r.id, nc05_edit(r.id, held, "from b\n" + nc05_text(r.id, held), 0xb2, kT0 + 500));
  }
  // B's changes are on the server before A's next cycle, while A has not yet seen them.
  ASSERT_TRUE(b.cycle());
  for (const auto& r : rows) {
    const Bytes held = *a.note(r.id);
    if (r.change == Change::Here || r.change == Change::Both)
      a.write(r.id, nc05_edit(r.id, held, nc05_text(r.id, held) + "from a\n", 0xa1, kT0 + 600));
    // Only the file changes here; the history is the same, so this note must not be pushed.
    if (r.change == Change::Resealed) {
      auto opened = cn::open_note_saved(held, crdt_ctx(r.id));
      ASSERT_TRUE(opened);
      a.write(r.id, *cn::seal_note_saved(opened->saved, crdt_ctx(r.id)));
    }
  }
  mark(server, "walk");
  auto out = a.cycle();
  ASSERT_TRUE(out);
  const auto pushed = pushed_ids(server_log(server, "walk"));
  std::set<std::string> merged(out->merged_note_ids.begin(), out->merged_note_ids.end());
  const auto after = a.state();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // A note goes up if A edited it. That includes the ones changed on both sides, as their merged
    // result is new to the server. A note that was only resealed, or only changed on B, stays
    // down.
    const bool here = r.change == Change::Here || r.change == Change::Both;
    EXPECT_EQ(pushed.contains(hex(r.id)), here);
    EXPECT_EQ(merged.contains(kelo::Uuid{r.id}.to_string()), r.change == Change::Both);
    const Bytes file = *a.note(r.id);
    const std::string body = nc05_text(r.id, file);
    EXPECT_EQ(body.find("from a") != std::string::npos, here);
    EXPECT_EQ(body.find("from b") != std::string::npos, r.change == Change::There || r.change == Change::Both);
    const auto& base = after.blobs.at(hex(r.id));
    // A pulled note's baseline is the pull's to write, not the walk's.
    if (r.change != Change::There) {
      EXPECT_EQ(base.doc_heads_hex, heads_of(r.id, file));
    }
    // The nonce is checked for all rows, the pulled ones too: whoever wrote the baseline, it must
    // match the file now on disk.
    EXPECT_EQ(base.content_nonce_hex, kelo::hex::encode_lower(*kelo_core::note_nonce::read_kln_content_nonce(file)));
  }
  EXPECT_TRUE(out->conflict_copies.empty());
}

TEST(NotePush, ASingleTextNoteEditedOnBothSidesIsKeptTwiceAndHeld) {
  for (const bool fetch_fails : {false, true}) {
    SCOPED_TRACE(fetch_fails ? "the fetch fails: a plan, nothing staged" : "staged");
    testkit::FakeSyncServer server;
    Device a(server, kDeviceA);
    Device b(server, kDeviceB);
    const BlobId id = note_id(6);
    // These blobs do not open, so there is no text to compare or merge, and the two versions can
    // only be kept side by side.
    a.write(id, kl01_shape(nonce_of(1)));
    ASSERT_TRUE(a.cycle());
    ASSERT_TRUE(b.cycle());
    const Bytes theirs = kl01_shape(nonce_of(2));
    b.write(id, theirs);
    ASSERT_TRUE(b.cycle());
    // Read before A's cycle, because the file next to the set-aside copy must record the version
    // the server held at that point.
    const auto server_version = server_blob(server, id)["version"].get<std::uint64_t>();
    a.write(id, kl01_shape(nonce_of(3)));
    if (fetch_fails)
      fault(server, {{"match", {{"route", "blob"}, {"count", 0}}},
                     {"action", {{"kind", "status"}, {"status", 500}}},
                     {"phase", "before"}});
    mark(server, "both");
    auto r = a.cycle();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->conflict_copies.size(), 1u);
    // The plan is the same whether or not the other copy could be fetched. It is made from the
    // note's id and the nonce the server lists for it.
    EXPECT_EQ(r->conflict_copies[0], sync::conflict::plan_note_keep_both(id, nonce_of(2)));
    EXPECT_FALSE(pushed_ids(server_log(server, "both")).contains(hex(id)));
    // A's own version stays in place untouched; the copy from B is the one set aside.
    EXPECT_EQ(a.note(id), kl01_shape(nonce_of(3)));
    const fs::path stem = fs::path("conflicts") / hex(id);
    if (fetch_fails) {
      EXPECT_FALSE(a.file("conflicts"));
      continue;
    }
    EXPECT_EQ(a.file(stem.string() + ".kln"), text(theirs));
    // The .meta file has two lines, the server's version and the nonce of the copy, which tie the
    // .kln beside it to one version of the note.
    EXPECT_EQ(a.file(stem.string() + ".meta"), std::to_string(server_version) + "\n" + kelo::hex::encode_lower(nonce_of(2)));
    // Held while the copy waits: nothing is pushed, no copy is made again.
    mark(server, "held");
    auto next = a.cycle();
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->conflict_copies.empty());
    EXPECT_FALSE(pushed_ids(server_log(server, "held")).contains(hex(id)));
  }
}

TEST(NotePush, ANoteTheServerReclaimedIsSetAsideAfterTheSyncFilesWereLost) {
  testkit::FakeSyncServer server;
  Device a(server, kDeviceA);
  // After the sync files are removed below, both notes lack a baseline. In the vault they then
  // differ only in that the first has a queued deletion.
  const BlobId reclaimed = note_id(11, 1);
  const BlobId fresh = note_id(11, 2);
  a.write(reclaimed, kl01_shape(nonce_of(1)));
  ASSERT_TRUE(a.cycle());
  ASSERT_TRUE(server.command("reclaim", json({{"account", kAccount}, {"blob", hex(reclaimed)}}).dump()).ok);
  // With these files gone the device starts over with no cursor, no baselines and no stored head,
  // while the notes and the deletion queue are still there.
  fs::remove(a.root() / "sync-state.json");
  fs::remove(a.root() / "vault.head-state");
  const std::vector<std::string> queued{hex(reclaimed)};
  ASSERT_TRUE(nq::add_pending_tombstones(a.io, a.root(), queued));
  a.write(fresh, kl01_shape(nonce_of(2)));
  // A listing without the reclaimed note, as a reclaiming server's.
  fault(server, {{"match", {{"route", "pull"}, {"count", 0}}},
                 {"action", {{"kind", "mutate"}, {"what", "omit_from_listing"}, {"blob", hex(reclaimed)}}},
                 {"phase", "after"}});
  mark(server, "lost");
  auto r = a.cycle();
  ASSERT_TRUE(r);
  // The reclaimed note is moved to "quarantine", not erased, so its content can still be found
  // there.
  EXPECT_EQ(r->quarantined, 1u);
  EXPECT_FALSE(a.note(reclaimed));
  EXPECT_TRUE(a.file(fs::path("quarantine") / file_name(reclaimed)));
  // An exact set: the new note is pushed, and the reclaimed one must not be brought back to the
  // server by this device.
  EXPECT_EQ(pushed_ids(server_log(server, "lost")), std::set<std::string>{hex(fresh)});
  EXPECT_FALSE(a.state().blobs.contains(hex(reclaimed)));
  // The queued deletion is finished too. If it stayed, each later cycle would take it up again.
  EXPECT_EQ(a.file(nq::kQueueFileName), "");
}

// ---- what the server's listing hides ----------------------------------------------------------

TEST(NotePush, AnAnswerLostAfterThePushAndTheSameTextOnBothSidesMakeNoConflict) {
  {
    SCOPED_TRACE("the answer of an applied push is lost");
    testkit::FakeSyncServer server;
    Device a(server, kDeviceA);
    const BlobId id = note_id(7);
    a.write(id, kl01_shape(nonce_of(1)));
    ASSERT_TRUE(a.cycle());
    a.write(id, kl01_shape(nonce_of(2)));
    // The server applies the push and then drops the connection, so the device cannot tell whether
    // its edit arrived.
    fault(server, {{"match", {{"route", "push"}, {"count", 1}}}, {"action", {{"kind", "drop"}}}, {"phase", "after"}});
    (void)a.cycle();  // a retried push then finds its own copy on the server
    mark(server, "after");
    auto r = a.cycle();
    ASSERT_TRUE(r);
    // The copy on the server is the one this device sent, with the same nonce as the file. It must
    // be recognised as its own and not set aside as someone else's edit.
    EXPECT_TRUE(r->conflict_copies.empty());
    EXPECT_FALSE(a.file("conflicts"));
    EXPECT_TRUE(pushed_ids(server_log(server, "after")).empty());
    // The version is learned from the server afterwards, since the answer that would have carried
    // it was lost.
    EXPECT_EQ(a.state().blobs.at(hex(id)).version, server_blob(server, id)["version"].get<std::uint64_t>());
    EXPECT_TRUE(a.state().corpus_complete);
  }
  SCOPED_TRACE("both sides wrote the same text");
  testkit::FakeSyncServer server;
  Device a(server, kDeviceA);
  Device b(server, kDeviceB);
  const BlobId id = note_id(8);
  a.write(id, kl01(id, "first"));
  ASSERT_TRUE(a.cycle());
  ASSERT_TRUE(b.cycle());
  const Bytes theirs = kl01(id, "second");
  b.write(id, theirs);
  ASSERT_TRUE(b.cycle());
  // The same text as B's, sealed separately. Blobs from kl01 open with the vault's keys, so the
  // two can be compared by what they say.
  a.write(id, kl01(id, "second"));
  mark(server, "same");
  auto r = a.cycle();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->conflict_copies.empty());
  EXPECT_FALSE(a.file("conflicts"));
  // A takes B's bytes in place of its own. Both devices then hold one and the same blob and
  // nothing needs to be pushed.
  EXPECT_EQ(a.note(id), theirs);
  EXPECT_TRUE(pushed_ids(server_log(server, "same")).empty());
}

// ---- queued tombstones -------------------------------------------------------------------------

TEST(NotePush, QueuedTombstonesLeaveTheQueueOnlyWhenTheServerListsThem) {
  for (const bool subset : {false, true}) {
    SCOPED_TRACE(subset ? "the server takes one of two" : "an upper-case id is pushed and cleared");
    testkit::FakeSyncServer server;
    Device a(server, kDeviceA);
    const BlobId first = note_id(9, 1);
    const BlobId second = note_id(9, 2);
    a.write(first, kl01_shape(nonce_of(1)));
    a.write(second, kl01_shape(nonce_of(2)));
    ASSERT_TRUE(a.cycle());
    // The queue is written by hand further down because add_pending_tombstones would turn the id
    // into lower case before it reached the file.
    std::string upper = hex(first);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string queued = subset ? hex(first) + "\n" + hex(second) : upper;
    ASSERT_TRUE(a.io.write(nq::pending_tombstones_path(a.root()), bytes(queued), kelo_format::WriteOptions::vault_file()));
    // Both files are changed as well, so the cycle meets notes that have an unsent edit and a
    // queued deletion at the same time.
    a.write(first, kl01_shape(nonce_of(3)));
    a.write(second, kl01_shape(nonce_of(4)));
    // The server is made to accept one entry out of the push. The other must then be treated as
    // not delivered.
    if (subset)
      fault(server, {{"match", {{"route", "push"}, {"count", 1}}},
                     {"action", {{"kind", "mutate"}, {"what", "accept_subset"}, {"keep", 1}}},
                     {"phase", "after"}});
    mark(server, "tombstones");
    auto r = a.cycle();
    ASSERT_TRUE(r);
    const auto p = pushes(server_log(server, "tombstones"));
    ASSERT_EQ(p.size(), 1u);
    EXPECT_TRUE(std::find(p[0]["push_tombstones"].begin(), p[0]["push_tombstones"].end(), hex(first)) !=
                p[0]["push_tombstones"].end());
    // One in both runs: the single upper-case id, or the one of two that the server listed as
    // taken.
    EXPECT_EQ(r->tombstones_pushed, 1u);
    EXPECT_EQ(server_blob(server, first).value("tombstone", false), true);
    // The refused id stays queued for a later cycle. Clearing everything that was sent would lose
    // that deletion.
    EXPECT_EQ(a.file(nq::kQueueFileName), subset ? hex(second) : "");
  }
}

// ---- deletions between devices -------------------------------------------------------------

// What a deletion in the window leaves behind: the queue entry, then no file.
void delete_here(const Device& d, const BlobId& id) {
  // The order matters. Once the entry is queued, a stop before the file is removed still leaves
  // the deletion recorded. The other way round would leave a missing file that nobody tells the
  // server about.
  const std::vector<std::string> queued{hex(id)};
  ASSERT_TRUE(nq::add_pending_tombstones(d.io, d.root(), queued));
  fs::remove(d.notes() / file_name(id));
}
json account_dump(testkit::FakeSyncServer& s) {
  return json::parse(s.command("dump", json({{"account", kAccount}}).dump()).json);
}
// Another round on each device moves nothing and holds nothing back.
void expect_settled(testkit::FakeSyncServer& server, Device& a, Device& b) {
  mark(server, "settled");
  for (Device* d : {&a, &b}) {
    // This runs real cycles, so it can change files if something is not settled. That is why the
    // tests check their notes again afterwards.
    auto r = d->cycle();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->skipped, 0u);
    EXPECT_TRUE(r->conflict_copies.empty());
    EXPECT_FALSE(d->file("conflicts"));
  }
  EXPECT_TRUE(pushed_ids(server_log(server, "settled")).empty());
  const auto dump = account_dump(server);
  const auto seq = dump["accounts"][kAccount]["seq"].get<std::uint64_t>();
  // Both cursors stand at the account's last sequence number, so neither device has anything left
  // to list.
  EXPECT_EQ(a.state().cursor, seq);
  EXPECT_EQ(b.state().cursor, seq);
  // The server keeps its own list of requests that broke its rules, and it must be empty for the
  // whole test.
  EXPECT_TRUE(dump["violations"].empty()) << dump["violations"].dump();
}

TEST(NoteDeletion, ADeletionReachesTheOtherDeviceAsATombstoneWithoutTheText) {
  for (const bool marked_only : {false, true}) {
    SCOPED_TRACE(marked_only ? "marked for deletion, the file still here" : "deleted here");
    testkit::FakeSyncServer server;
    Device a(server, kDeviceA);
    Device b(server, kDeviceB);
    const BlobId id = note_id(0x40, 1);
    // A second note that nobody deletes, to show that the deletion touches only the one it names.
    const BlobId kept = note_id(0x40, 2);
    a.write(id, kl01(id, "a line only this note holds"));
    a.write(kept, kl01(kept, "kept"));
    ASSERT_TRUE(a.cycle());
    ASSERT_TRUE(b.cycle());
    ASSERT_TRUE(b.note(id));
    // Here only the queue entry is made. The file is still in place, and the cycle has to remove
    // it.
    if (marked_only) {
      const std::vector<std::string> queued{hex(id)};
      ASSERT_TRUE(nq::add_pending_tombstones(a.io, a.root(), queued));
    } else {
      delete_here(a, id);
    }
    mark(server, "deleted");
    auto r = a.cycle();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tombstones_pushed, 1u);
    const auto p = pushes(server_log(server, "deleted"));
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0]["push_tombstones"], json::array({hex(id)}));
    const json held = server_blob(server, id);
    EXPECT_EQ(held["tombstone"], true);
    // The server's record is a tombstone of size 0, so the text is no longer held there.
    EXPECT_EQ(held["size"], 0);
    EXPECT_FALSE(a.note(id));
    EXPECT_EQ(a.file(nq::kQueueFileName), "");
    // The summary names notes that the cycle itself removed. If the file was already gone before
    // the cycle ran, there is nothing to report.
    EXPECT_EQ(r->deleted_note_ids, marked_only ? std::vector<std::string>{kelo::Uuid{id}.to_string()}
                                               : std::vector<std::string>{});

    auto rb = b.cycle();
    ASSERT_TRUE(rb);
    EXPECT_FALSE(b.note(id));
    EXPECT_TRUE(b.note(kept));
    EXPECT_EQ(rb->deleted_note_ids, std::vector<std::string>{kelo::Uuid{id}.to_string()});
    // The baseline goes with the file. If it stayed behind, B would look like a device that had
    // lost a note it once synced.
    EXPECT_FALSE(b.state().blobs.contains(hex(id)));
    expect_settled(server, a, b);
    EXPECT_FALSE(a.note(id));
    EXPECT_FALSE(b.note(id));
  }
}

TEST(NoteDeletion, AnEditMadeAgainstADeletionIsKeptOnBothDevices) {
  enum class Order { DeletedFirst, EditedFirst, EmptiedFromOneTrashRestoredFromTheOther };
  for (const Order order : {Order::DeletedFirst, Order::EditedFirst, Order::EmptiedFromOneTrashRestoredFromTheOther}) {
    SCOPED_TRACE(static_cast<int>(order));
    testkit::FakeSyncServer server;
    Device a(server, kDeviceA);
    Device b(server, kDeviceB);
    const BlobId id = note_id(0x41);
    // In this case the note starts out trashed on both devices. The edit on B is a restore, which
    // is the same body without the `trashed` header.
    const bool trash = order == Order::EmptiedFromOneTrashRestoredFromTheOther;
    a.write(id, kl01(id, trash ? "---\ntrashed: 2024-05-01T10:00:00Z\n---\nbody\n" : "body\n"));
    ASSERT_TRUE(a.cycle());
    ASSERT_TRUE(b.cycle());
    const Bytes edit = kl01(id, trash ? "body\n" : "body, edited on b\n");
    if (order == Order::EditedFirst) {
      b.write(id, edit);
      ASSERT_TRUE(b.cycle());
      // B's edit is on the server by now, but A deletes without having seen it. The deletion must
      // give way, and A gets the note back as a pulled change.
      delete_here(a, id);
      auto ra = a.cycle();
      ASSERT_TRUE(ra);
      // The copy written back is a change the window is told of.
      EXPECT_EQ(ra->pulled, 1u);
      EXPECT_EQ(ra->written_note_ids, std::vector<std::string>{kelo::Uuid{id}.to_string()});
    } else {
      // A deletes (a trashed note emptied from its trash) while B edits
      // (restores it from its own trash); A's cycle runs first.
      delete_here(a, id);
      b.write(id, edit);
      // A's deletion reaches the server first, so B meets a tombstone for a note it has changed. B
      // must keep its file and push it again, and A's second cycle then brings it back there.
      ASSERT_TRUE(a.cycle());
      auto rb = b.cycle();
      ASSERT_TRUE(rb);
      EXPECT_TRUE(rb->deleted_note_ids.empty());
      ASSERT_TRUE(a.cycle());
    }
    EXPECT_EQ(a.note(id), edit);
    EXPECT_EQ(b.note(id), edit);
    EXPECT_EQ(a.file(nq::kQueueFileName), "");
    // The default is true, so a blob missing on the server would fail here as well.
    EXPECT_EQ(server_blob(server, id).value("tombstone", true), false);
    expect_settled(server, a, b);
    EXPECT_EQ(a.note(id), edit);
    EXPECT_EQ(b.note(id), edit);
  }
}

TEST(NoteDeletion, ANoteDeletedBeforeDeletionsWereSentIsSettledOnceTheOtherDeviceChangesIt) {
  for (const bool edited : {true, false}) {
    SCOPED_TRACE(edited ? "edited on the other device" : "deleted on the other device");
    testkit::FakeSyncServer server;
    Device a(server, kDeviceA);
    Device b(server, kDeviceB);
    const BlobId id = note_id(0x42);
    a.write(id, kl01(id, "body\n"));
    ASSERT_TRUE(a.cycle());
    ASSERT_TRUE(b.cycle());
    // Gone from this device with its baseline left and nothing queued.
    fs::remove(a.notes() / file_name(id));
    const Bytes edit = kl01(id, "body, edited on b\n");
    if (edited) {
      // Whichever B does, the server gets something newer than A's baseline, and that is what lets
      // A settle the note.
      b.write(id, edit);
    } else {
      delete_here(b, id);
    }
    ASSERT_TRUE(b.cycle());
    ASSERT_TRUE(a.cycle());
    if (edited) {
      // An edit made on B outweighs a file that is merely missing here: the note comes back.
      EXPECT_EQ(a.note(id), edit);
      EXPECT_EQ(server_blob(server, id).value("tombstone", true), false);
    } else {
      EXPECT_FALSE(a.note(id));
      // With a tombstone from B the leftover baseline is dropped, and A no longer refers to the
      // note.
      EXPECT_FALSE(a.state().blobs.contains(hex(id)));
    }
    EXPECT_EQ(a.file(nq::kQueueFileName), "");
    expect_settled(server, a, b);
    EXPECT_EQ(b.note(id), edited ? std::optional<Bytes>(edit) : std::nullopt);
  }
}

TEST(NoteDeletion, ATombstoneTheServerDoesNotServeHoldsNothingBack) {
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "the batch names it not found" : "its fetch answers 404");
    testkit::FakeSyncServer server;
    Device a(server, kDeviceA);
    Device b(server, kDeviceB);
    const BlobId id = note_id(0x43);
    const Bytes body = kl01(id, "body\n");
    a.write(id, body);
    ASSERT_TRUE(a.cycle());
    ASSERT_TRUE(b.cycle());
    // B deletes the note, so the server lists a tombstone that A has yet to learn about.
    delete_here(b, id);
    ASSERT_TRUE(b.cycle());
    if (batch) {
      // The rules name device A, so B's requests are left alone. This one changes the answer of
      // the batch request; the other branch fails the batch and also the single fetch of this
      // note, so neither way can deliver it.
      fault(server, {{"match", {{"route", "blobs"}, {"device", kDeviceA}, {"count", 0}}},
                     {"action", {{"kind", "mutate"}, {"what", "omit_first_not_found"}}},
                     {"phase", "after"}});
    } else {
      fault(server, {{"match", {{"route", "blobs"}, {"device", kDeviceA}, {"count", 0}}},
                     {"action", {{"kind", "status"}, {"status", 404}}},
                     {"phase", "before"}});
      fault(server, {{"match", {{"route", "blob"}, {"device", kDeviceA}, {"path", hex(id)}, {"count", 0}}},
                     {"action", {{"kind", "status"}, {"status", 404}}},
                     {"phase", "before"}});
    }
    auto r = a.cycle();
    ASSERT_TRUE(r);
    // The entry is counted as skipped and the cycle still succeeds.
    EXPECT_EQ(r->skipped, 1u);
    // Not told from a server that lists no sizes, the copy here stays.
    EXPECT_EQ(a.note(id), body);
    const auto seq = account_dump(server)["accounts"][kAccount]["seq"].get<std::uint64_t>();
    // The cursor moves past the tombstone all the same. If it stayed, one entry that cannot be
    // fetched would make every later cycle list the same stretch again.
    EXPECT_EQ(a.state().cursor, seq);
    ASSERT_TRUE(a.cycle());
    EXPECT_EQ(a.state().cursor, seq);
  }
}

// ---- racing writers ------------------------------------------------------------------------------

TEST(NotePush, APushOvertakenByAnotherDeviceIsMergedAndTriedAgain) {
  testkit::FakeSyncServer server;
  Device a(server, kDeviceA);
  Device b(server, kDeviceB);
  const BlobId id = note_id(10);
  const Bytes base = nc05(id, "one\n", 0xa1);
  a.write(id, base);
  ASSERT_TRUE(a.cycle());
  ASSERT_TRUE(b.cycle());
  a.write(id, nc05_edit(id, base, "one\nfrom a\n", 0xa1, kT0 + 1));
  b.write(id, nc05_edit(id, base, "from b\none\n", 0xb2, kT0 + 2));
  // Stops A's next push before the server applies it. By then A has pulled and built its push, so
  // it knows nothing of what B does next.
  fault(server, {{"match", {{"route", "push"}, {"device", kDeviceA}, {"count", 1}}},
                 {"action", {{"kind", "hold"}}},
                 {"phase", "before"}});
  mark(server, "race");
  // A Result must hold something from the start, so it begins as an error. If the cycle's thread
  // did not assign it, the check below would fail.
  Outcome ra = kelo::err(sync::cycle::SyncCycleError{});
  std::thread cycling([&] { ra = a.cycle(); });
  // Waiting for the event fixes the order: A's push is on its way before B starts its cycle.
  ASSERT_TRUE(server.wait_event("held"));
  ASSERT_TRUE(b.cycle());
  ASSERT_TRUE(server.command("release").ok);
  // The join comes before `ra` is read, since the other thread writes it.
  cycling.join();
  ASSERT_TRUE(ra);
  const auto p = pushes(server_log(server, "race"));
  std::vector<int> statuses;
  for (const auto& e : p) statuses.push_back(e["status"].get<int>());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409, 200}));  // B's, A's held one, A's retry
  // A's second attempt pulled B's edit and merged it, so B's line stands above the shared one and
  // A's below it.
  EXPECT_EQ(nc05_text(id, *a.note(id)), "from b\none\nfrom a\n");
  EXPECT_EQ(ra->merged_note_ids, std::vector<std::string>{kelo::Uuid{id}.to_string()});

  // Stale three times: the cycle ends.
  a.write(id, nc05_edit(id, *a.note(id), "again\n", 0xa1, kT0 + 3));
  // This rule has no limit, so every attempt is refused. The count of three below is therefore the
  // cycle's own limit.
  fault(server, {{"match", {{"route", "push"}, {"count", 0}}},
                 {"action", {{"kind", "status"}, {"status", 409}, {"error_code", "blob_stale"}}},
                 {"phase", "before"}});
  mark(server, "stale");
  auto stale = a.cycle();
  ASSERT_FALSE(stale);
  EXPECT_EQ(pushes(server_log(server, "stale")).size(), 3u);
  EXPECT_EQ(sync::cycle::classify(stale.error()), sync::cycle::CycleErrorKind::LocalFailure);
  // The line above would still pass if the enum were renumbered; this one holds the number itself
  // fixed.
  EXPECT_EQ(static_cast<int>(sync::cycle::classify(stale.error())), 11);
  // Each attempt after a stale push pulls again from the cursor the cycle
  // started from, so that what it held back is listed again.
  for (const auto& v : json::parse(server.take_violations())) EXPECT_EQ(v["kind"], "cursor_went_back");
}

// ---- re-key rebase and stranded blobs -------------------------------------------------------------

// A head sealed under another key, as after a re-key on another device.
void push_foreign_head(testkit::FakeSyncServer& server) {
  // Device B exists here only as a token at the server. It has no vault, and its push is made by
  // hand.
  const std::string token = server.provision(kAccount, kDeviceB);
  auto t = sync::http_transport::build_transport(server.endpoint());
  ASSERT_TRUE(t);
  // A complete first head: B's counter at 1, sequence 1 and the hash of an empty manifest. Only
  // the key it is sealed with keeps A from opening it.
  vh::VaultHead head;
  head.version_vector.push_back({id16(kDeviceB), 1});
  head.account_number_hash = id16(kAccount);
  head.manifest_hash = *protocol::manifest::compute_manifest_hash({});
  head.sequence = 1;
  // Sealed with root key 9, while a Device runs with 7.
  auto sealed = sync::head_authority::Unsigned(root_key(9).span()).seal(head);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(sync::engine::push(**t, token, {}, sync::engine::NewHead{{}, sealed->bytes}));
}

TEST(HeadPush, ARekeyRebaseBuildsOnTheHeadThatDoesNotOpenAndReplacesTheVerifier) {
  for (const bool replace_fails : {false, true}) {
    SCOPED_TRACE(replace_fails ? "the replacement fails" : "replaced");
    testkit::FakeSyncServer server;
    // Done before A's first cycle, so A meets a head it cannot open from the start.
    push_foreign_head(server);
    Device a(server, kDeviceA);
    // Sets the mark in the sync state that allows the rebase. It must be on disk before the cycle,
    // and the cycle clears it only once the verifier was replaced.
    ASSERT_TRUE(sync::state::arm_rekey_rebase(a.io, a.root()));
    if (replace_fails)
      fault(server, {{"match", {{"route", "verifier"}, {"count", 0}}},
                     {"action", {{"kind", "status"}, {"status", 500}}},
                     {"phase", "before"}});
    mark(server, "rebase");
    Capture logs;
    auto r = a.cycle();
    ASSERT_TRUE(r) << static_cast<int>(r.error().kind);
    EXPECT_TRUE(r->head_advanced);
    const auto log = server_log(server, "rebase");
    const auto p = pushes(log);
    ASSERT_EQ(p.size(), 1u);
    // The new head names the foreign one as the head before it and does not start a chain of its
    // own.
    EXPECT_NE(p[0]["prev_head_hash_hex"], std::string(64, '0'));
    std::size_t verifier = 0;
    // Adds one for each log entry with this route. Entries without a route count as 0.
    for (const auto& e : log) verifier += e.value("route", "") == "verifier";
    EXPECT_GE(verifier, 1u);
    // A failed replacement does not fail the cycle, as the head has already gone up. The mark
    // stays set so that the replacement is still owed.
    EXPECT_EQ(a.state().rekey_rebase_pending, replace_fails);
    EXPECT_EQ(logs.has("verifier_replace_failed"), replace_fails);
    if (replace_fails) continue;
    // The verifier put there is the one this vault's logins derive.
    ASSERT_TRUE(server.command("fault_clear").ok);
    auto t = sync::http_transport::build_transport(server.endpoint());
    ASSERT_TRUE(t);
    const auto key = root_key(7);
    // Derives the login secret from root key 7. An approved login with it shows that the server
    // now holds the matching verifier.
    const auto secret = protocol::subkey::derive_subkey_versioned(key.span(), protocol::aead::AadVersion::V0_2,
                                                                  protocol::subkey::VaultPurpose::ServerAuthSecret);
    auto login = sync::enroll::enroll(**t, id16(kAccount), secret.span(), false, std::string(32, 'n'), id16(kDeviceA));
    EXPECT_TRUE(login && login->approved);
  }
}

TEST(HeadPush, StrandedSingletonBlobsAreMarkedKeptOrAbandoned) {
  struct Row {
    const char* name;
    json action;  // on the second push, the stranded blobs'
    bool kept;
    const char* event;
  };
  const Row rows[] = {
      {"accepted", json(), false, "reclaimed"},
      {"the connection drops: kept for later", {{"kind", "drop"}}, true, nullptr},
      {"stale: dropped", {{"kind", "status"}, {"status", 409}, {"error_code", "blob_stale"}}, false, "abandoned"},
      {"too large: dropped", {{"kind", "status"}, {"status", 413}}, false, "abandoned"},
      {"over quota: dropped", {{"kind", "status"}, {"status", 507}}, false, "abandoned"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::FakeSyncServer server;
    Device a(server, kDeviceA);
    // Two entries are planted before the cycle: one with a well-formed id and one whose id is not
    // hex and can never be sent.
    ASSERT_TRUE(sync::state::update_sync_state(a.io, a.root(), [](sync::state::SyncState& s) {
      s.pending_orphan_tombstones.push_back({std::string(32, 'c'), 0, std::string(48, 'd')});
      s.pending_orphan_tombstones.push_back({"not hex", 0, std::string(48, 'd')});
      return sync::state::Change<bool>{true, true};
    }));
    if (!row.action.is_null())
      fault(server, {{"match", {{"route", "push"}, {"nth", 2}, {"count", 0}}}, {"action", row.action}, {"phase", "before"}});
    Capture logs;
    auto r = a.cycle();
    ASSERT_TRUE(r);
    // All or nothing: when the connection drops both entries stay, and otherwise both go. The
    // malformed one is dropped too, so it cannot hold up the list for good.
    EXPECT_EQ(a.state().pending_orphan_tombstones.size(), row.kept ? 2u : 0u);
    // The row with no event becomes an empty text, so both checks below then require that neither
    // line was logged.
    const std::string_view event = row.event != nullptr ? row.event : "";
    EXPECT_EQ(logs.has("storage debt"), event == "abandoned");
    EXPECT_EQ(logs.has("horizon-GC"), event == "reclaimed");
  }
}

// ---- crash points ---------------------------------------------------------------------------------

// The device's cycle in a forked child, ended at a chosen point of its push;
// restarted, it and the other device converge.
TEST(HeadPush, ACycleKilledDuringItsPushConvergesOnceRestarted) {
  struct Row {
    const char* name;
    json hold;              // a rule holding one push, the child killed while held
    bool crash_at_baseline;  // else: the child ends just before writing vault.head-state
  };
  // Holds the nth push of device A, counted from when the rule is added. The pushes of the first
  // cycle are not counted, which is why 1 means the first chunk of the cycle in the child.
  const auto hold = [](int nth, const char* phase) {
    return json{{"match", {{"route", "push"}, {"device", kDeviceA}, {"nth", nth}, {"count", 1}}},
                {"action", {{"kind", "hold"}}},
                {"phase", phase}};
  };
  const Row rows[] = {
      {"killed on chunk 1", hold(1, "before"), false},
      {"killed on chunk 2, chunk 1 applied", hold(2, "before"), false},
      {"the last chunk applied, its answer lost", hold(2, "after"), false},
      {"the head applied, vault.head-state not written", json(), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::FakeSyncServer server;
    Device a(server, kDeviceA);
    Device b(server, kDeviceB);
    std::vector<BlobId> ids;
    for (int i = 0; i < 300; ++i) {
      ids.push_back(note_id(static_cast<std::uint8_t>(1 + i / 256), static_cast<std::uint8_t>(i % 256)));
      a.write(ids.back(), kl01_shape(nonce_of(0x11, static_cast<std::uint8_t>(i))));
    }
    ASSERT_TRUE(a.cycle());
    ASSERT_TRUE(b.cycle());
    // Every note edited, and the last one queued for deletion: two chunks.
    for (int i = 0; i < 300; ++i) a.write(ids[i], kl01_shape(nonce_of(0x22, static_cast<std::uint8_t>(i))));
    // The deletion takes the place of the last note's edit, so there are still 300 entries, split
    // as 256 and 44.
    const std::vector<std::string> gone{hex(ids.back())};
    ASSERT_TRUE(nq::add_pending_tombstones(a.io, a.root(), gone));
    // B adds a note of its own that A has not seen, so that the restarted device also has
    // something to pull.
    b.write(note_id(0x30), kl01_shape(nonce_of(0x33)));
    ASSERT_TRUE(b.cycle());
    if (!row.hold.is_null()) fault(server, row.hold);

    // After a fork only the calling thread exists in the child, so the pool threads of `a` are
    // missing there. The child therefore builds a Device with a runtime of its own.
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      Device child(server, kDeviceA, a.root(), a.token);
      const fs::path head_state = child.root() / "vault.head-state";
      // The condition is asked for each file operation. It is true only in the last row and only
      // for the write of vault.head-state, by which time the server has taken the head.
      crashing_io::CrashingIo crashing(child.io, [&](crashing_io::CrashingIo::Op op, const fs::path& p) {
        return row.crash_at_baseline && op == crashing_io::CrashingIo::Op::Write && p == head_state;
      });
      (void)child.cycle(&crashing);
      ::_exit(1);  // the crash point was never reached
    }
    int status = 0;
    // In this row the child ends itself, and its exit status tells the planned stop apart from the
    // _exit(1) after a cycle that ran to its end. Both ways out skip destructors, so the child
    // cannot delete the temporary directory it shares with the parent.
    if (row.crash_at_baseline) {
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == crashing_io::kCrashStatus);
    } else {
      // The result is kept and checked only after the child was killed and reaped. A wait that
      // times out therefore leaves no process behind.
      const bool held = server.wait_event("held", std::chrono::seconds(30)).has_value();
      ::kill(pid, SIGKILL);
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(held);
      ASSERT_TRUE(WIFSIGNALED(status));
    }

    // A new Device over the same directory: it knows only what the killed cycle had written to
    // disk. `a` is still alive and owns that directory.
    Device restarted(server, kDeviceA, a.root(), a.token);
    // Two rounds for each device. The first finishes what was cut off and passes it on, and the
    // second shows that nothing is in conflict once both have seen each other's changes.
    ASSERT_TRUE(restarted.cycle());
    ASSERT_TRUE(b.cycle());
    auto ra = restarted.cycle();
    ASSERT_TRUE(ra);
    auto rb = b.cycle();
    ASSERT_TRUE(rb);
    for (const Device* d : {static_cast<const Device*>(&restarted), static_cast<const Device*>(&b)}) {
      EXPECT_FALSE(d->file("conflicts"));
      EXPECT_TRUE(d->state().corpus_complete);
    }
    EXPECT_TRUE(ra->conflict_copies.empty());
    EXPECT_TRUE(rb->conflict_copies.empty());
    // The queue must be empty even where the deletion was applied but its answer never arrived.
    EXPECT_TRUE(nq::read_pending_tombstones(restarted.io, restarted.root())->empty());
    EXPECT_EQ(server_blob(server, ids.back()).value("tombstone", false), true);
    EXPECT_EQ(b.note(note_id(0x30)), restarted.note(note_id(0x30)));
    // One of the edited notes from the first chunk, which was applied in some rows and held back
    // in others.
    EXPECT_EQ(b.note(ids[5]), restarted.note(ids[5]));
    server.close();
  }
}

// ---- the cursor after this device's own push --------------------------------------------

std::vector<std::string> pull_paths(const json& log) {
  // The path includes the query, so a test can check which cursor a pull started from.
  std::vector<std::string> out;
  for (const auto& e : log)
    if (e.contains("route") && e["route"] == "pull") out.push_back(e["path"].get<std::string>());
  return out;
}
std::uint64_t server_seq(testkit::FakeSyncServer& s) {
  return json::parse(s.command("dump", json({{"account", kAccount}}).dump()).json)["accounts"][kAccount]["seq"];
}

TEST(PushCursor, OnlyAnUnbrokenRunOfThisDevicesVersionsAfterThePullMovesIt) {
  // The largest value the type can hold; adding one to it wraps round to 0.
  constexpr auto kTop = std::numeric_limits<std::uint64_t>::max();
  // The cursor moves only if the pushed versions fill every place after the pull. From 5, the
  // versions 8, 6 and 7 in any order give 8. With 6 and 8 it stays at 5 and does not go to 6,
  // because 7 belongs to someone else and must still be listed. In the last row the wrap to 0 must
  // not pass for a next place.
  const struct {
    const char* name;
    std::uint64_t pulled;
    std::vector<std::uint64_t> versions;
    bool head;
    std::uint64_t want;
  } rows[] = {
      {"the places right after the pull", 5, {6, 7, 8}, true, 8},
      {"in any order", 5, {8, 6, 7}, true, 8},
      {"another device's record between them", 5, {6, 8}, true, 5},
      {"another device wrote right after the pull", 5, {7, 8}, true, 5},
      {"a version given twice", 5, {6, 6}, true, 5},
      {"the head was not taken", 5, {6, 7}, false, 5},
      {"nothing pushed", 5, {}, true, 5},
      {"no place after the last", kTop, {0}, true, kTop},
  };
  for (const auto& row : rows)
    EXPECT_EQ(sync::attempt::cursor_past_own_push(row.pulled, row.versions, row.head), row.want) << row.name;
}

TEST(PushCursor, TheCycleAfterAFirstSyncListsNothingOfItsOwnAndStillGetsTheOtherDevices) {
  testkit::FakeSyncServer server;
  Device a(server, kDeviceA);
  Device b(server, kDeviceB);
  // Two chunks, the head on the second.
  for (int i = 0; i < 300; ++i)
    a.write(note_id(static_cast<std::uint8_t>(1 + i / 256), static_cast<std::uint8_t>(i % 256)),
            kl01_shape(nonce_of(0x21, static_cast<std::uint8_t>(i))));
  auto first = a.cycle();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pushed, 300u);
  const auto seq = server_seq(server);
  // The cursor stands after the device's own push. If it had stayed where the pull ended, the next
  // cycle would list all 300 notes again.
  EXPECT_EQ(a.state().cursor, seq);
  mark(server, "second");
  ASSERT_TRUE(a.cycle());
  // The list is compared whole, so the second cycle makes exactly one pull, and it starts at the
  // new cursor.
  EXPECT_EQ(pull_paths(server_log(server, "second")),
            std::vector<std::string>{"/sync/pull?cursor=" + std::to_string(seq)});
  // Another device's note after that is listed and written, not passed over.
  b.write(note_id(0xb0), kl01_shape(nonce_of(0xb0)));
  ASSERT_TRUE(b.cycle());
  ASSERT_TRUE(a.cycle());
  EXPECT_TRUE(a.note(note_id(0xb0)));
  EXPECT_EQ(a.state().cursor, server_seq(server));
}

// ---- why a cycle failed ------------------------------------------------------------------

TEST(FailureCause, EachServerFaultEndsTheCycleWithItsOwnCause) {
  namespace st = sync::status;
  // Kept outside the table because the first row's lambda captures it by reference.
  const json head_stale = {{"kind", "status"}, {"status", 409}, {"error_code", "head_stale"}};
  const struct {
    const char* name;
    // Runs after the first note is written and before the cycle under test, so a row can add a
    // rule or first build up some history.
    std::function<void(testkit::FakeSyncServer&, Device&)> set_up;
    std::string cause;
  } rows[] = {
      {"a push refused 409 three times",
       [&](testkit::FakeSyncServer& s, Device&) {
         fault(s, {{"match", {{"route", "push"}, {"count", 0}}}, {"action", head_stale}, {"phase", "before"}});
       },
       "conflict_unsettled"},
      {"a pull answered with garbage",
       [](testkit::FakeSyncServer& s, Device&) {
         // The status is 200, so the failure comes from a body that is not JSON. The cause is the
         // same as for a plain 500.
         fault(s, {{"match", {{"route", "pull"}, {"count", 0}}},
                   {"action", {{"kind", "status"}, {"status", 200}, {"body", "raw"}, {"raw", "<html>no</html>"}}},
                   {"phase", "before"}});
       },
       "server_refused"},
      {"a pull answered 500",
       [](testkit::FakeSyncServer& s, Device&) {
         fault(s, {{"match", {{"route", "pull"}, {"count", 0}}}, {"action", {{"kind", "status"}, {"status", 500}}},
                   {"phase", "before"}});
       },
       "server_refused"},
      {"a pull answered with a body over the cap",
       [](testkit::FakeSyncServer& s, Device&) {
         // The body is one byte larger than 64 MiB, so it lies just past the limit.
         fault(s, {{"match", {{"route", "pull"}, {"count", 0}}},
                   {"action", {{"kind", "status"}, {"status", 200}, {"body", "fill"}, {"bytes", 64 * 1024 * 1024 + 1}}},
                   {"phase", "before"}});
       },
       "server_refused"},
      {"a server holding an older head",
       [](testkit::FakeSyncServer& s, Device& a) {
         // Two cycles with a new note each, so the device has stored a newer head than the one the
         // server goes back to.
         a.write(note_id(0x31), kl01_shape(nonce_of(0x31)));
         ASSERT_TRUE(a.cycle());
         a.write(note_id(0x32), kl01_shape(nonce_of(0x32)));
         ASSERT_TRUE(a.cycle());
         ASSERT_TRUE(s.command("rollback_head", json({{"account", kAccount}}).dump()).ok);
       },
       "server_older"},
      {"the connection dropped",
       [](testkit::FakeSyncServer& s, Device&) {
         // No answer arrives at all, which must be told apart from a server that answers with an
         // error.
         fault(s, {{"match", {{"route", "pull"}, {"count", 0}}}, {"action", {{"kind", "drop"}}}, {"phase", "before"}});
       },
       "offline"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::FakeSyncServer server;
    Device a(server, kDeviceA);
    a.write(note_id(0x30), kl01_shape(nonce_of(0x30)));
    row.set_up(server, a);
    auto r = a.cycle();
    ASSERT_FALSE(r);
    const auto code = sync::cycle::status_code(sync::cycle::classify(r.error()));
    // Every row gives the same code. Only the cause tells them apart, so it must not be lost on
    // the way to the status.
    EXPECT_EQ(code, "sync_failed");
    const auto cause = sync::cycle::failure_cause(r.error());
    ASSERT_TRUE(cause);
    EXPECT_EQ(sync::cycle::cause_token(*cause), row.cause);
    // The status the page reads keeps the code and carries the cause.
    EXPECT_EQ(st::to_json_text(st::SyncRuntimeStatus::error(std::string(code), std::string(row.cause), {})),
              R"({"state":"error","detail":"sync_failed","cause":")" + row.cause + R"("})");
  }
}

}  // namespace sync_push_test
