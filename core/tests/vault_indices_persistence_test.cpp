/*
 * Saves a vault's note indices to a sealed file and restores them against the note files on disk.
 * The payload tests call the codec and the planning functions directly, with hand-made nonces and
 * records. The persist tests go through the Vault fixture, which unlocks an in-memory vault: they
 * fill the index state, save, change the disk, the keys or the state, and restore. A restore
 * returns the ids the page must read again, so these tests check that list together with the ids
 * left in the state. The last test runs a lock on a second thread in the middle of a restore.
 */
#include "plugins/vault_indices/persistence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "protocol/records/vault_indices_blob.hpp"
#include "protocol/vault/blob.hpp"
#include "protocol/vault/vault_meta.hpp"
#include "testkit/address_space_cap.hpp"

namespace vault_indices_persistence_test {
namespace {

namespace fs = std::filesystem;
namespace vi = kelo_core::plugins::vault_indices;
namespace vp = kelo_core::plugins::vault_indices::persistence;
using kelo_format::Bytes;
using kelo_format::NoteId;
using kelo_format::testing::FakeVaultIo;
using kelo_format::testing::Op;
using vi::VaultIndicesError;

// Pads the number to twelve digits, so text order follows number order: note(3) ends in
// 000000000003 and sorts after note(2). Expected lists can then be written in plain number order.
std::string note(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "0190a1b2-c3d4-7e5f-8a6b-%012d", i);
  return buf;
}

// Puts one entry in each list and mixes set and unset optional fields, so comparing records after
// a round trip covers both forms. Tests tell by the title which copy of a record survived.
vi::NoteRecord record(std::string title) {
  vi::NoteRecord r;
  r.title = std::move(title);
  r.tags = {{"t", "T"}};
  r.wikilinks = {{"x", "note", "k", "a", std::nullopt, "al", true, 3, 9}};
  r.properties = {{"k", "list", std::nullopt, std::vector<vi::PropertyScalar>{{"text", "v"}}}};
  r.block_anchors = {{"b", "p"}};
  r.tasks = {{2, "- [ ] t", false, true, "2024-05-01", std::nullopt, std::nullopt, "high", std::nullopt}};
  r.headings = {{"H", 200}};
  r.live = true;
  r.updated = -42;
  r.conflict_of = "c";
  return r;
}

// An unlocked vault on the in-memory I/O, at the root the host resolves.
struct Vault {
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 4}};
  FakeVaultIo io;
  kelo_core::testing::FakeHost host{"/d"};
  kelo_core::VaultRuntimeState state;
  kelo_core::VaultId id = kelo_core::VaultId::mint();
  // Must use the same base directory as the host above: tests write and damage files through this
  // path, while the code under test works out its own from the host.
  fs::path root = kelo_core::paths::vault_root_for_id_from_base("/d", id);
  std::array<std::uint8_t, 32> items{};
  std::array<std::uint8_t, 16> binding{};
  vi::VaultIndicesState indices;

  Vault() {
    indices.clear();  // as a lock does: no pull of another test counts as under way
    items.fill(0x22);
    binding.fill(0x90);
    io.add_dir(root / "notes");
    protocol::vault_meta::VaultMeta meta;
    // This hash and the root key fill passed to unlock below are repeated in the "another layout"
    // case, which seals a file by hand. Change them together, or that case stops at the seal and
    // never reaches the payload.
    meta.account_number_hash.bytes.fill(0x44);
    meta.kdf_params = {8192, 1, 1, 0x13};
    const auto core = protocol::vault_meta::serialize_vault_meta(meta);
    io.add_file(root / "vault.meta", Bytes(core.begin(), core.end()));
    unlock(0x11);
  }
  // A second call puts another root key under the same id, which is how a test makes a saved file
  // impossible to open. It is a separate void function because a fatal gtest assertion returns
  // from the enclosing function and cannot be used in a constructor.
  void unlock(std::uint8_t fill) {
    std::array<std::uint8_t, 32> rk{};
    rk.fill(fill);
    kelo_core::UnlockedVault v{.items_key = kelo_core::Key32(items), .meta_sha256 = {}, .binding_id = binding,
                               .unlocked_at_ms = 1, .root_key = kelo_core::Key32(rk), .group_key = std::nullopt};
    ASSERT_TRUE(state.set_unlocked_locking_others(id, std::move(v), state.lock_ticket()).has_value());
  }
  // Writes the note file with a fresh content nonce, as every note write does.
  void put(const std::string& n) {
    // The id has to parse, as the result is dereferenced at once; names such as "no-file" are for
    // the index state only.
    const auto nid = *NoteId::parse(n);
    io.add_file(root / "notes" / nid.file_name(), *protocol::blob::encode_new_note(items, binding, nid.bytes(), Bytes{'x'}));
  }
  void drop(const std::string& n) { (void)io.remove_file(root / "notes" / NoteId::parse(n)->file_name()); }
  vi::IndicesResult<void> persist() { return vp::vault_indices_persist_from_host(rt, host, io, state, indices); }
  vi::IndicesResult<std::vector<std::string>> hydrate() {
    return vp::vault_indices_hydrate_from_host(host, io, state, indices);
  }
  std::vector<std::string> ids() const {
    auto v = indices.note_ids();
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST(VaultIndicesPayload, EmptyStateAndRoundTrip) {
  const auto empty = vp::encode_payload({}, {});
  ASSERT_TRUE(empty.has_value());
  // Even an empty state takes two bytes, so a payload of zero bytes can be refused as cut short,
  // which the loop below checks with n = 0.
  EXPECT_EQ(Bytes(empty->begin(), empty->end()), (Bytes{0x00, 0x00}));

  vp::CoveredManifest covered{{"a", {}}};
  covered["a"].fill(7);
  // "b" is a default record without a covered nonce, so the round trip also covers empty fields
  // and a record that the manifest does not list.
  const vi::RecordMap records{{"a", record("A")}, {"b", vi::NoteRecord{}}};
  const auto payload = vp::encode_payload(covered, records);
  ASSERT_TRUE(payload.has_value());
  const auto back = vp::decode_payload(*payload);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->covered, covered);
  EXPECT_EQ(back->records, records);
  // Every cut-short payload is refused.
  for (std::size_t n = 0; n < payload->size(); ++n) {
    EXPECT_FALSE(vp::decode_payload(std::span(payload->data(), n)).has_value()) << n;
  }

  // A text that is not UTF-8 is not written.
  vi::RecordMap bad{{"a", vi::NoteRecord{}}};
  bad["a"].title = "\xFF";
  EXPECT_FALSE(vp::encode_payload({}, bad).has_value());

  // Sealed: opens under the same key and hash only.
  std::array<std::uint8_t, 32> key{};
  protocol::types::AccountNumberHash hash{};
  const auto blob = vp::encode_snapshot(key, hash, covered, records);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), "KLI1");
  EXPECT_EQ(vp::decode_snapshot(key, hash, *blob)->records, records);
  std::array<std::uint8_t, 32> other{};
  other[0] = 1;
  EXPECT_FALSE(vp::decode_snapshot(other, hash, *blob).has_value());
}

TEST(VaultIndicesPayload, ClaimedCountBeyondTheBytesIsRefusedBeforeAllocating) {
  if (!testkit::kAddressSpaceCapUsable) GTEST_SKIP() << "no address-space cap under the sanitizer";
  // One record whose link list claims four million links, followed by four
  // million zero bytes: each zero decodes, but a link takes at least nine
  // of them, so the list cannot be what the count says.
  constexpr std::size_t kClaimed = 4'000'000;
  Bytes payload{0x00, 0x01, 0x01, 'a', 0x00, 0x00, 0x00};
  // Writes the count as a varint, seven bits a byte, lowest first, with the top bit set while more
  // follow. 4,000,000 takes three rounds, 0x80, 0x92 and 0xF4, and leaves 1. The next line adds
  // that last byte with a shift of 21, three times seven, so a count of another encoded length
  // needs another shift.
  for (std::size_t v = kClaimed; v >= 0x80; v >>= 7) payload.push_back(static_cast<std::uint8_t>(v | 0x80));
  payload.push_back(static_cast<std::uint8_t>(kClaimed >> 21));
  payload.resize(payload.size() + kClaimed, 0x00);
  std::optional<vp::SnapshotOwned> back;
  {
    // The cap is 256 MiB. A link has six text fields, so four million of them take several hundred
    // megabytes, and a decoder that reserved room from the count alone would fail here.
    const testkit::AddressSpaceCap cap(256u << 20);
    ASSERT_TRUE(cap.set());
    // A throw would also leave the result empty, so the check after the block cannot tell a
    // refusal from a failed allocation; this one can.
    EXPECT_NO_THROW(back = vp::decode_payload(payload));
  }
  EXPECT_FALSE(back.has_value());

  // A count the bytes can hold still decodes.
  vi::RecordMap records{{"a", vi::NoteRecord{}}};
  // Empty links encode short, so a bound on the count that is too strict would refuse this list.
  records["a"].wikilinks.resize(3);
  const auto fits = vp::encode_payload({}, records);
  ASSERT_TRUE(fits.has_value());
  const auto again = vp::decode_payload(*fits);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->records, records);
}

TEST(VaultIndicesPayload, ReconcileAndPlan) {
  vp::NonceManifest disk;
  vp::CoveredManifest covered;
  const auto nonce = [](std::uint8_t b) {
    vp::ContentNonce n{};
    n.fill(b);
    return n;
  };
  // Equal nonces mean the file is unchanged since the save. "no-record" below is unchanged too,
  // but with no saved record it must be read all the same.
  covered["same"] = disk["same"] = nonce(1);
  covered["rewritten"] = nonce(2);
  disk["rewritten"] = nonce(3);
  covered["deleted"] = nonce(4);
  disk["created"] = nonce(5);
  covered["no-record"] = disk["no-record"] = nonce(6);
  // "fileless" has a record but no nonce on either side: it had no file at the save, so having
  // none now is no deletion.
  vi::RecordMap records{{"same", {}}, {"rewritten", {}}, {"deleted", {}}, {"fileless", {}}};
  const auto delta = vp::reconcile_delta(covered, disk, records);
  // Stale are a nonce that differs (2 saved, 3 on disk), a file without a saved nonce and a file
  // without a record. Dropped takes a saved nonce and no file now, which fits "deleted" alone.
  EXPECT_EQ(delta.stale, (std::vector<std::string>{"created", "no-record", "rewritten"}));
  EXPECT_EQ(delta.dropped, std::vector<std::string>{"deleted"});

  // With a saved copy, the plan replaces the state by the saved records without the dropped ones.
  // "rewritten" stays in although it is stale, so its old facts serve until the note is read
  // again.
  auto plan = vp::plan_hydrate(vp::SnapshotOwned{covered, records}, disk, {});
  ASSERT_TRUE(plan.replacement.has_value());
  std::vector<std::string> kept;
  for (const auto& [id, r] : *plan.replacement) kept.push_back(id);
  EXPECT_EQ(kept, (std::vector<std::string>{"fileless", "rewritten", "same"}));
  EXPECT_EQ(plan.remove, std::vector<std::string>{"deleted"});

  // Without a saved copy nothing is replaced, and the ids already in the state are checked against
  // the disk: "gone" has no file and is removed, while "same" stays but is listed as stale like
  // the other notes on disk.
  plan = vp::plan_hydrate(std::nullopt, disk, {"same", "gone"});
  EXPECT_FALSE(plan.replacement.has_value());
  EXPECT_EQ(plan.remove, std::vector<std::string>{"gone"});
  EXPECT_EQ(plan.stale, (std::vector<std::string>{"created", "no-record", "rewritten", "same"}));

  // Without a disk listing a deleted note cannot be told from one that is still there, so nothing
  // is restored, removed or read again.
  plan = vp::plan_hydrate(vp::SnapshotOwned{covered, records}, std::nullopt, {"x"});
  EXPECT_FALSE(plan.replacement.has_value());
  EXPECT_TRUE(plan.remove.empty() && plan.stale.empty());
}

TEST(VaultIndicesPersist, EmptySaveThenRestoreReturnsEveryNote) {
  Vault v;
  ASSERT_TRUE(v.persist().has_value());
  EXPECT_TRUE(v.io.is_private(v.root / "vault.indices"));
  // Written out of order, so the sorted list below cannot come from the order of writing. The
  // files are newer than the save, so no saved nonce covers them.
  for (int i : {3, 1, 2}) v.put(note(i));
  const auto stale = v.hydrate();
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(*stale, (std::vector<std::string>{note(1), note(2), note(3)}));
  EXPECT_TRUE(v.ids().empty());
}

// The reconcile table against real note files: each note's fate after a
// save, the disk changing, and a restore into a fresh (locked-and-unlocked)
// state.
TEST(VaultIndicesPersist, RestoreReconcilesWithTheDisk) {
  Vault v;
  for (int i : {1, 2, 3}) v.put(note(i));
  v.indices.apply(note(1), record("kept"));
  v.indices.apply(note(2), record("rewritten"));
  v.indices.apply(note(3), record("deleted"));
  // With no note file, the save has a record for this id but no nonce, and the restore must not
  // take it for deleted.
  v.indices.apply("no-file", record("no file then or now"));
  ASSERT_TRUE(v.persist().has_value());

  v.put(note(2));  // rewritten: a new nonce
  v.drop(note(3));
  v.put(note(4));  // created since
  // Clearing stands for the lock. The record pushed after it has neither a file nor a saved copy,
  // so the restore's replacement drops it.
  v.indices.clear();
  v.indices.apply("pushed-since", record("x"));

  kelo_core::testing::LogCapture log;
  const auto stale = v.hydrate();
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(*stale, (std::vector<std::string>{note(2), note(4)}));
  EXPECT_EQ(v.ids(), (std::vector<std::string>{note(1), note(2), "no-file"}));
  const auto snap = v.indices.snapshot();
  EXPECT_EQ(snap.at(note(1)), record("kept"));
  EXPECT_EQ(snap.at(note(2)).title, "rewritten");  // until the web UI pushes again
  const auto line = std::find_if(log.lines->begin(), log.lines->end(),
                                 [](const std::string& l) { return l.find("vault_indices_hydrated") != std::string::npos; });
  ASSERT_NE(line, log.lines->end());
  EXPECT_NE(line->find("stale=2"), std::string::npos) << *line;
  EXPECT_NE(line->find("total=3"), std::string::npos) << *line;
}

// A note pulled after the unlock and before the page restored the indices
// holds the facts the back end read from its text: the restore keeps them
// and does not hand the note to the page to read; nor a note a pull is
// writing, whose facts come when its cycle ends. A partial record that
// comes from the saved copy (pulled in an earlier session) is read again,
// and a lock forgets the pulls under way.
TEST(VaultIndicesPersist, NotesPulledBeforeTheRestoreAreNotReadAgain) {
  const auto partial = [](std::string title) {
    auto r = record(std::move(title));
    r.partial = true;
    return r;
  };
  for (const bool saved : {true, false}) {
    SCOPED_TRACE(saved ? "a saved copy" : "no saved copy");
    Vault v;
    for (int i : {1, 2, 5}) v.put(note(i));
    if (saved) {
      v.indices.apply(note(1), record("saved 1"));
      v.indices.apply(note(2), record("saved 2"));
      // The partial mark has to survive the save: this note's nonce still matches, so the mark is
      // the only reason to list it as stale.
      v.indices.apply(note(5), partial("pulled in an earlier session"));
      ASSERT_TRUE(v.persist().has_value());
      v.indices.clear();
    }
    v.put(note(2));  // rewritten by a pull
    v.put(note(3));  // created by a pull
    v.indices.apply(note(2), partial("pulled 2"));
    v.indices.apply(note(3), partial("pulled 3"));
    // Takes no state argument: the ids expected from a pull are kept outside v.indices and shared
    // between tests, and clear() forgets them. This is why the fixture clears on construction.
    vi::expect_pulled_facts(note(1));  // being written by a pull, its facts not read yet
    const auto stale = v.hydrate();
    ASSERT_TRUE(stale.has_value());
    // Both rounds give the same answer for different reasons: with a saved copy note 5 is partial
    // there, without one it has a file but no record. Notes 2 and 3 already hold pulled facts, and
    // note 1 is expected from a pull.
    EXPECT_EQ(*stale, std::vector<std::string>{note(5)});
    const auto snap = v.indices.snapshot();
    EXPECT_EQ(snap.at(note(2)).title, "pulled 2");
    EXPECT_EQ(snap.at(note(3)).title, "pulled 3");
    EXPECT_EQ(snap.contains(note(1)), saved);  // the saved facts until the pulled ones come

    // Locked and unlocked: everything the page has not read is read.
    v.indices.clear();
    const auto again = v.hydrate();
    ASSERT_TRUE(again.has_value());
    // The saved copy now settles note 1 alone: the nonce of note 2 has changed, note 3 was not
    // saved and note 5 is partial. Without a saved copy all four are read.
    EXPECT_EQ(*again, saved ? (std::vector<std::string>{note(2), note(3), note(5)})
                            : (std::vector<std::string>{note(1), note(2), note(3), note(5)}));
  }
}

TEST(VaultIndicesPersist, RestoreWithoutAUsableFile) {
  struct Case {
    const char* name;
    std::function<void(Vault&)> damage;
  };
  const Case cases[] = {
      {"no file", [](Vault& v) { (void)v.io.remove_file(v.root / "vault.indices"); }},
      {"another key", [](Vault& v) { v.unlock(0x12); }},
      {"another layout",
       [](Vault& v) {
         // The same seal around a payload this layout does not read.
         std::array<std::uint8_t, 32> rk{};
         rk.fill(0x11);
         const kelo_core::SharedSingletonKey material(kelo_core::SingletonTier::Owner, rk);
         // This has to be the key the restore derives, or the seal would fail first and the case
         // would only repeat the one above.
         const auto key = material.derive(protocol::aead::AadVersion::V0_1, protocol::subkey::VaultPurpose::VaultIndicesKey);
         protocol::types::AccountNumberHash hash;
         hash.bytes.fill(0x44);
         const Bytes payload{0x01, 0x05};
         v.io.add_file(v.root / "vault.indices",
                       *protocol::vault_indices_blob::encode_vault_indices_blob(key.span(), hash, payload));
       }},
  };
  for (const Case& c : cases) {
    Vault v;
    for (int i : {1, 2}) v.put(note(i));
    v.indices.apply(note(1), record("a"));
    ASSERT_TRUE(v.persist().has_value());
    // The state is not cleared between save and restore, so it still holds note 1 when the
    // fileless record joins it.
    c.damage(v);
    v.indices.apply("fileless", record("b"));
    const auto stale = v.hydrate();
    ASSERT_TRUE(stale.has_value()) << c.name;
    // Nothing can be restored, so both note files are listed for reading, even note 1, whose
    // record is still held. That record stays because its file exists, while "fileless" goes.
    EXPECT_EQ(*stale, (std::vector<std::string>{note(1), note(2)})) << c.name;
    EXPECT_EQ(v.ids(), std::vector<std::string>{note(1)}) << c.name;
  }
}

TEST(VaultIndicesPersist, RestoreWithUnlistableNotesChangesNothing) {
  Vault v;
  v.put(note(1));
  v.indices.apply(note(1), record("saved"));
  ASSERT_TRUE(v.persist().has_value());
  v.indices.clear();
  v.indices.apply("other", record("x"));
  v.io.fail_on(Op::ReadDir, v.root / "notes", kelo_format::IoFailureKind::PermissionDenied);
  const auto stale = v.hydrate();
  // The restore reports success with nothing to read. The saved note 1 stays out and "other" stays
  // in although it has no file, since neither can be judged without a listing.
  ASSERT_TRUE(stale.has_value());
  EXPECT_TRUE(stale->empty());
  EXPECT_EQ(v.ids(), std::vector<std::string>{"other"});
}

TEST(VaultIndicesPersist, Failures) {
  struct Case {
    const char* name;
    std::function<void(Vault&)> setup;
    VaultIndicesError save;
    VaultIndicesError restore;
  };
  const Case cases[] = {
      {"locked", [](Vault& v) { (void)v.state.take_for_lock(); }, VaultIndicesError::SlotNotUnlocked,
       VaultIndicesError::SlotNotUnlocked},
      {"recovering",
       [](Vault& v) {
         (void)v.state.take_for_lock();
         std::array<std::uint8_t, 32> k{};
         // A vault in recovery has key material installed but does not count as unlocked, so save
         // and restore refuse it as they do a locked one.
         ASSERT_TRUE(v.state.install_recovering(v.id, kelo_core::RecoveringMaterial{kelo_core::Key32(k), kelo_core::Key32(k)},
                                                v.state.lock_ticket()));
       },
       VaultIndicesError::SlotNotUnlocked, VaultIndicesError::SlotNotUnlocked},
      {"no data directory", [](Vault& v) { v.host.set_app_data_dir(std::nullopt); }, VaultIndicesError::PersistIo,
       VaultIndicesError::PersistIo},
      {"corrupt vault.meta", [](Vault& v) { v.io.add_file(v.root / "vault.meta", std::string_view("junk")); },
       VaultIndicesError::InvalidVaultMeta, VaultIndicesError::InvalidVaultMeta},
      {"unreadable vault.meta",
       [](Vault& v) { v.io.fail_on(Op::Read, v.root / "vault.meta", kelo_format::IoFailureKind::PermissionDenied); },
       VaultIndicesError::InvalidVaultMeta, VaultIndicesError::InvalidVaultMeta},
      {"notes directory not creatable",
       [](Vault& v) { v.io.fail_on(Op::CreateDirAll, v.root / "notes", kelo_format::IoFailureKind::NoSpace); },
       VaultIndicesError::PersistIo, VaultIndicesError::PersistIo},
  };
  for (const Case& c : cases) {
    Vault v;
    v.indices.apply(note(1), record("a"));
    // Has to succeed before the fault is set up, so that there is a file whose bytes the failing
    // save must leave as they were.
    ASSERT_TRUE(v.persist().has_value());
    const Bytes before = *v.io.file(v.root / "vault.indices");
    c.setup(v);
    const auto save = v.persist();
    ASSERT_FALSE(save.has_value()) << c.name;
    EXPECT_EQ(save.error(), c.save) << c.name;
    EXPECT_EQ(v.io.file(v.root / "vault.indices"), before) << c.name;
    const auto restore = v.hydrate();
    ASSERT_FALSE(restore.has_value()) << c.name;
    EXPECT_EQ(restore.error(), c.restore) << c.name;
  }

  Vault v;
  v.indices.apply(note(1), record("a"));
  ASSERT_TRUE(v.persist().has_value());
  const Bytes before = *v.io.file(v.root / "vault.indices");
  // Fails one write only, unlike fail_on, whose fault stays. The earlier file must come through
  // whole, so a save may not touch the old copy before the new bytes are written.
  v.io.fail_next(Op::Write, kelo_format::IoFailureKind::NoSpace);
  EXPECT_EQ(v.persist().error(), VaultIndicesError::PersistIo);
  EXPECT_EQ(v.io.file(v.root / "vault.indices"), before);
  v.io.fail_on(Op::ReadDir, v.root / "notes", kelo_format::IoFailureKind::Other);
  // A save that cannot list the notes is an error, whereas a restore then returns an empty list:
  // the save needs the nonces on disk to record which file versions its records cover.
  EXPECT_EQ(v.persist().error(), VaultIndicesError::PersistIo);
}

// A VaultIo that runs a hook when the restore reads its file.
class HookedIo : public kelo_format::testing::FaultyVaultIo {
 public:
  HookedIo(const kelo_format::VaultIo& inner, std::function<void()> hook)
      : FaultyVaultIo(inner), hook_(std::move(hook)) {}
  // Runs the hook before the read, on the restore's own thread, so at that moment the restore has
  // begun but has no records yet.
  kelo_format::IoResult<std::vector<Bytes>> read_candidates(const fs::path& path) const override {
    hook_();
    return FaultyVaultIo::read_candidates(path);
  }

 private:
  std::function<void()> hook_;
};

// A lock that arrives while a restore is installing records waits for it,
// and its wipe then removes them: nothing restored outlives the vault.
TEST(VaultIndicesPersist, LockDuringRestoreLeavesNoRecords) {
  Vault v;
  v.put(note(1));
  v.indices.apply(note(1), record("saved"));
  ASSERT_TRUE(v.persist().has_value());
  v.indices.clear();

  std::atomic<bool> locked{false};
  std::thread locker;
  HookedIo io(v.io, [&] {
    // The hook may run only once, since assigning to a std::thread that is still joinable ends the
    // program. Nor may it join here: the lock waits for the restore, and the restore waits for
    // this hook.
    locker = std::thread([&] {
      (void)v.state.take_for_lock();
      v.indices.clear();
      // Stays false while the lock is held up, so the loop below then runs its full 50 times 4 ms,
      // about 200 ms, before it lets the restore go on.
      locked = true;
    });
    // Give the lock every chance to overtake the restore.
    for (int i = 0; i < 50 && !locked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(4));
  });
  const auto stale = vp::vault_indices_hydrate_from_host(v.host, io, v.state, v.indices);
  // Joined before an assertion can leave the test, because destroying a joinable thread ends the
  // program. Only after this has the wipe surely run.
  locker.join();
  ASSERT_TRUE(stale.has_value());
  EXPECT_TRUE(v.indices.note_ids().empty());
}

}  // namespace
}  // namespace vault_indices_persistence_test
