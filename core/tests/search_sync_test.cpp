#include "kelo_core/notes.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <cstdio>
#include <thread>

#include "kelo_core/search.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/title_extract.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "protocol/records/search_delta.hpp"
#include "protocol/vault/blob.hpp"
#include "protocol/vault/vault_meta.hpp"
#include "plugins/notes/note_commands.hpp"
#include "kelo_core/plugins/search/index_steps.hpp"
#include "testkit/temp_dir.hpp"

namespace search_sync_test {

namespace {

kelo_core::search::PostingList list(const kelo_core::search::InvertedIndex& ix, std::string_view term) {
  const auto p = ix.postings(term);
  return kelo_core::search::PostingList(p.begin(), p.end());
}

namespace fs = std::filesystem;
namespace ssc = kelo_core::plugins::notes::search_sync_core;
namespace sd = protocol::search_delta;
using kelo_core::Key32;
using kelo_core::VaultId;
using kelo_core::VaultRuntimeState;
using kelo_core::search::AttachmentDoc;
using kelo_core::search::DeltaCursor;
using kelo_core::search::SearchIndexState;
using kelo_format::Bytes;
using kelo_format::NoteId;
using kelo_format::testing::FakeVaultIo;

NoteId note(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "0190a1b2-c3d4-7e5f-8a6b-%012d", i);
  return *NoteId::parse(buf);
}

Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class NoAttachments : public ssc::AttachmentDocs {
 public:
  std::vector<AttachmentDoc> for_note(std::string_view, std::string_view, std::string_view) const override {
    return {};
  }
};

// A vault on the in-memory I/O with its slot unlocked.
struct SyncVault {
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 4}};
  FakeVaultIo io;
  kelo_core::testing::FakeHost host;
  VaultRuntimeState state;
  VaultId id = VaultId::mint();
  std::array<std::uint8_t, 32> items{};
  std::array<std::uint8_t, 16> binding{};
  fs::path root = "/v";
  fs::path notes = "/v/notes";
  NoAttachments attachments;

  SyncVault() {
    items.fill(0x22);
    binding.fill(0x90);
    io.add_dir(root);
    io.add_dir(notes);
    protocol::vault_meta::VaultMeta meta;
    meta.account_number_hash.bytes.fill(0x44);
    meta.kdf_params = {8192, 1, 1, 0x13};
    const auto core = protocol::vault_meta::serialize_vault_meta(meta);
    io.add_file(root / "vault.meta", Bytes(core.begin(), core.end()));
    unlock();
  }
  void unlock() {
    std::array<std::uint8_t, 32> rk{};
    rk.fill(0x11);
    kelo_core::UnlockedVault v{.items_key = Key32(items), .meta_sha256 = {}, .binding_id = binding,
                               .unlocked_at_ms = 1, .root_key = Key32(rk), .group_key = std::nullopt};
    ASSERT_TRUE(state.set_unlocked_locking_others(id, std::move(v), state.lock_ticket()).has_value());
  }
  // Writes the note file, as a note writer would, with a fresh nonce.
  void put(const NoteId& n, std::string_view md) {
    io.add_file(notes / n.file_name(), *protocol::blob::encode_new_note(items, binding, n.bytes(), as_bytes(md)));
  }
  // The note file changes and the note writer tells the index.
  void edit(SearchIndexState& s, const NoteId& n, std::string_view title, std::string_view md) {
    put(n, md);
    s.upsert(n.to_string(), title, md);
  }
  // One note, the first unlock and its first persist.
  void first_persist(SearchIndexState& s, std::string_view md) {
    put(note(1), md);
    hydrate(s);
    ASSERT_TRUE(persist(s).has_value());
  }
  void hydrate(SearchIndexState& s) {
    ASSERT_TRUE(ssc::hydrate_search_index_core(rt, host, state, io, root, s, attachments).has_value());
  }
  kelo::Result<void, ssc::SearchSyncError> persist(SearchIndexState& s, const kelo_format::VaultIo* via = nullptr) {
    return ssc::persist_search_index_core(rt, state, via ? *via : io, root, s);
  }
  Bytes log() const { return io.file(root / "vault.search.delta").value_or(Bytes{}); }
  Bytes snapshot() const { return io.file(root / "vault.search").value_or(Bytes{}); }
  std::array<std::uint8_t, 16> tag() const { return *sd::search_delta_base_tag(snapshot()); }
};

// The `mode` field of the persist's "search_index_persisted" line, or "".
std::string persisted_mode(const kelo_core::testing::LogCapture& log) {
  for (const std::string& line : *log.lines) {
    if (line.find("search_index_persisted") == std::string::npos) continue;
    const auto at = line.find("mode=\"");
    if (at == std::string::npos) return "";
    const auto end = line.find('"', at + 6);
    return end == std::string::npos ? "" : line.substr(at + 6, end - at - 6);
  }
  return "";
}

std::uint64_t header_generation(const Bytes& log) {
  std::uint64_t g = 0;
  for (int i = 6; i < 14; ++i) g = (g << 8) | log.at(static_cast<std::size_t>(i));
  return g;
}

TEST(SearchSync, FirstUnlockThenPersistWritesSnapshotAndFirstDelta) {
  SyncVault v;
  v.put(note(1), "# Apples\nred fruit");
  v.put(note(2), "# Pears\ngreen fruit");
  SearchIndexState s;
  v.hydrate(s);
  EXPECT_EQ(s.query_exact("fruit").size(), 2u);
  EXPECT_EQ(s.delta_cursor(), std::nullopt);
  EXPECT_EQ(s.dirty_snapshot().inputs.size(), 2u);

  ASSERT_TRUE(v.persist(s).has_value());
  ASSERT_FALSE(v.snapshot().empty());
  const Bytes log = v.log();
  EXPECT_EQ(header_generation(log), 1u);
  EXPECT_GT(log.size(), sd::kHeaderLen);  // the header and the first record
  EXPECT_EQ(s.delta_cursor(), (DeltaCursor{v.tag(), 1, log.size()}));
  EXPECT_TRUE(s.dirty_snapshot().inputs.empty());
  EXPECT_TRUE(v.io.is_private(v.root / "vault.search"));

  // Nothing dirty: nothing is written.
  v.io.clear_calls();
  ASSERT_TRUE(v.persist(s).has_value());
  EXPECT_EQ(v.io.count(kelo_format::testing::Op::Write), 0u);

  // The next unlock reads no note.
  SearchIndexState again;
  v.hydrate(again);
  EXPECT_TRUE(again.dirty_snapshot().inputs.empty());
  EXPECT_EQ(again.query_exact("pears").size(), 1u);
  EXPECT_EQ(again.delta_cursor(), s.delta_cursor());
}

TEST(SearchSync, AppendedRecordsSurviveATornTail) {
  SyncVault v;
  SearchIndexState s;
  ASSERT_NO_FATAL_FAILURE(v.first_persist(s, "# One\nfirst text"));
  const Bytes snapshot = v.snapshot();

  v.edit(s, note(1), "One", "# One\nchanged words");
  ASSERT_TRUE(v.persist(s).has_value());
  EXPECT_EQ(v.snapshot(), snapshot);  // appended, not compacted
  const Bytes good = v.log();
  EXPECT_EQ(s.delta_cursor()->offset, good.size());

  // A torn append leaves part of a record at the end.
  ASSERT_TRUE(v.io.append(v.root / "vault.search.delta", Bytes{0x00, 0x00, 0x01, 0x00, 0x07}).has_value());
  SearchIndexState again;
  v.hydrate(again);
  EXPECT_TRUE(again.dirty_snapshot().inputs.empty());
  EXPECT_EQ(again.query_exact("changed").size(), 1u);
  EXPECT_TRUE(again.query_exact("first").empty());
  EXPECT_EQ(again.delta_cursor()->offset, good.size());

  // The next delta persist cuts the torn bytes before appending.
  v.edit(again, note(2), "Two", "# Two\nmore");
  ASSERT_TRUE(v.persist(again).has_value());
  EXPECT_EQ(v.log().size(), again.delta_cursor()->offset);
}

TEST(SearchSync, LogOfAnotherSnapshotIsNotReplayed) {
  SyncVault v;
  SearchIndexState s;
  ASSERT_NO_FATAL_FAILURE(v.first_persist(s, "# One\nfirst text"));
  v.edit(s, note(1), "One", "# One\nsecond text");
  ASSERT_TRUE(v.persist(s).has_value());

  // The log's header names another snapshot.
  Bytes log = v.log();
  log[20] ^= 0xFF;
  v.io.add_file(v.root / "vault.search.delta", log);
  SearchIndexState again;
  v.hydrate(again);
  EXPECT_EQ(again.delta_cursor(), std::nullopt);
  // The note the log carried is read again from its file.
  EXPECT_EQ(again.dirty_snapshot().inputs.size(), 1u);
  EXPECT_EQ(again.query_exact("second").size(), 1u);
  const Bytes before = v.snapshot();
  ASSERT_TRUE(v.persist(again).has_value());
  EXPECT_NE(v.snapshot(), before);
  EXPECT_EQ(header_generation(v.log()), 1u);
}

// The newest copy of the snapshot does not open and an older one does: a log
// replays only onto the copy it was written for, and the next persist puts a
// whole snapshot in place of the damaged copy.
TEST(SearchSync, LogReplaysOnlyOntoTheSnapshotCopyThatOpened) {
  struct Case {
    const char* name;
    bool log_of_older;  // else the log continues the damaged newer copy
  };
  for (const Case c : {Case{"log of the newer copy", false}, Case{"log of the older copy", true}}) {
    SCOPED_TRACE(c.name);
    SyncVault v;
    SearchIndexState s;
    ASSERT_NO_FATAL_FAILURE(v.first_persist(s, "# One\nfirst text"));
    v.edit(s, note(1), "One", "# One\nsecond text");
    ASSERT_TRUE(v.persist(s).has_value());  // appended to the older copy's log
    const Bytes older = v.snapshot();
    const Bytes older_log = v.log();
    const auto older_tag = v.tag();

    // A whole snapshot and a fresh log follow.
    v.edit(s, note(2), "Two", "# Two\nthird text");
    s.set_delta_cursor(std::nullopt);
    ASSERT_TRUE(v.persist(s).has_value());
    ASSERT_NE(v.tag(), older_tag);
    Bytes newer = v.snapshot();
    newer.back() ^= 0x01;  // its envelope header intact, its seal broken
    v.io.add_file(v.root / "vault.search", newer);
    v.io.set_candidates(v.root / "vault.search", {newer, older});
    if (c.log_of_older) v.io.add_file(v.root / "vault.search.delta", older_log);

    SearchIndexState again;
    v.hydrate(again);
    if (c.log_of_older) {
      EXPECT_EQ(again.delta_cursor(), (DeltaCursor{older_tag, 1, older_log.size()}));
      // The older copy's log carried note 1's edit: not read again.
      EXPECT_EQ(again.dirty_snapshot().inputs.size(), 1u);
    } else {
      EXPECT_EQ(again.delta_cursor(), std::nullopt);
      EXPECT_EQ(again.dirty_snapshot().inputs.size(), 2u);
    }
    EXPECT_EQ(again.query_exact("second").size(), 1u);
    EXPECT_EQ(again.query_exact("third").size(), 1u);
    EXPECT_TRUE(again.query_exact("first").empty());

    v.io.clear_candidates(v.root / "vault.search");
    ASSERT_TRUE(v.persist(again).has_value());
    EXPECT_NE(v.snapshot(), newer);
    SearchIndexState reopened;
    v.hydrate(reopened);
    EXPECT_TRUE(reopened.dirty_snapshot().inputs.empty());
    EXPECT_EQ(reopened.query_exact("third").size(), 1u);
  }
}

TEST(SearchSync, ReplayStopsAfter8192Records) {
  SyncVault v;
  SearchIndexState s;
  ASSERT_NO_FATAL_FAILURE(v.first_persist(s, "# One\nw00000"));

  const auto nonce = *kelo_core::note_nonce::read_kln_content_nonce(*v.io.file(v.notes / note(1).file_name()));
  std::array<std::uint8_t, 32> rk{};
  rk.fill(0x11);
  const auto key = kelo_core::SharedSingletonKey(kelo_core::SingletonTier::Owner, rk)
                       .derive(protocol::aead::AadVersion::V0_1, protocol::subkey::VaultPurpose::SearchIndexKey);
  protocol::types::AccountNumberHash anh;
  anh.bytes.fill(0x44);
  const sd::SearchDeltaHeader header{v.tag(), 1};
  const auto header_bytes = *header.to_bytes();
  Bytes log(header_bytes.begin(), header_bytes.end());
  std::size_t record_len = 0;
  for (int i = 1; i <= 8193; ++i) {
    char body[16];
    std::snprintf(body, sizeof body, "w%05d", i);
    const auto payload = kelo_core::search::encode_delta_record(
        {kelo_core::search::DeltaUpsert{note(1).to_string(), nonce, "One", body, {}}});
    const auto rec = sd::encode_search_delta_record(key.span(), anh, header, *payload);
    record_len = rec->size();
    log.insert(log.end(), rec->begin(), rec->end());
  }
  v.io.add_file(v.root / "vault.search.delta", log);
  SearchIndexState again;
  v.hydrate(again);
  EXPECT_EQ(again.query_exact("w08192").size(), 1u);
  EXPECT_TRUE(again.query_exact("w08193").empty());
  EXPECT_EQ(again.delta_cursor()->offset, sd::kHeaderLen + 8192 * record_len);
}

// The compaction threshold: the log may grow to a quarter of the
// snapshot's size, and at least to 262144 bytes. (A persist reads only the
// snapshot's header and length, so a padded one stands for a large vault.)
TEST(SearchSync, CompactionThreshold) {
  struct Case {
    std::uint64_t snapshot_len;  // 0: as written
    std::uint64_t offset;
    bool appended;
  } cases[] = {{0, 262143, true}, {0, 262144, false}, {2000000, 499999, true}, {2000000, 500000, false}};
  for (const Case& c : cases) {
    SyncVault v;
    SearchIndexState s;
    ASSERT_NO_FATAL_FAILURE(v.first_persist(s, "# One\ntext"));
    ASSERT_LT(v.snapshot().size(), 100000u);
    if (c.snapshot_len) {
      Bytes padded = v.snapshot();
      padded.resize(c.snapshot_len);
      v.io.add_file(v.root / "vault.search", padded);
    }
    Bytes log = v.log();
    log.resize(c.offset);
    v.io.add_file(v.root / "vault.search.delta", log);
    s.set_delta_cursor(DeltaCursor{v.tag(), 1, c.offset});
    const Bytes snapshot = v.snapshot();

    v.edit(s, note(1), "One", "# One\nnew text");
    kelo_core::testing::LogCapture logged;
    ASSERT_TRUE(v.persist(s).has_value());
    EXPECT_EQ(persisted_mode(logged), c.appended ? "delta" : "full") << c.offset;
    EXPECT_EQ(v.snapshot() == snapshot, c.appended) << c.offset;
    EXPECT_EQ(s.delta_cursor()->generation, c.appended ? 1u : 2u) << c.offset;
    EXPECT_EQ(s.delta_cursor()->offset, v.log().size()) << c.offset;
    EXPECT_EQ(v.log().size() > c.offset, c.appended) << c.offset;
  }
}

TEST(SearchSync, OverflowWritesSnapshotWithHeaderOnlyLog) {
  SyncVault v;
  for (int i = 0; i < 257; ++i) v.put(note(i), "# N\nbody");
  SearchIndexState s;
  v.hydrate(s);
  ASSERT_TRUE(s.dirty_snapshot().overflowed);
  ASSERT_TRUE(v.persist(s).has_value());
  EXPECT_EQ(v.log().size(), sd::kHeaderLen);
}

TEST(SearchSync, NoUnlockedSlotAndBadMeta) {
  SyncVault v;
  SearchIndexState s;
  s.upsert(note(1).to_string(), "", "x");
  v.io.add_file(v.root / "vault.meta", as_bytes("junk"));
  EXPECT_EQ(v.persist(s).error(), ssc::SearchSyncError::InvalidVaultMeta);
  EXPECT_EQ(ssc::hydrate_search_index_core(v.rt, v.host, v.state, v.io, v.root, s, v.attachments).error(),
            ssc::SearchSyncError::InvalidVaultMeta);
  (void)v.state.take(v.id);
  EXPECT_EQ(v.persist(s).error(), ssc::SearchSyncError::SlotNotUnlocked);
}

// A writer left the index half-updated: the persist refuses instead of
// writing a damaged index over the stored one.
TEST(SearchSync, FailedIndexIsNeverPersisted) {
  SyncVault v;
  SearchIndexState s;
  ASSERT_NO_FATAL_FAILURE(v.first_persist(s, "# One\ntext"));
  const Bytes snapshot = v.snapshot();
  const Bytes log = v.log();
  s.set_fault_hook_for_testing([](std::string_view where) {
    if (where == "index") throw std::bad_alloc();
  });
  EXPECT_THROW(s.upsert(note(2).to_string(), "", "half"), std::bad_alloc);
  s.set_fault_hook_for_testing(nullptr);
  s.note_removed(note(1).to_string());  // something to write
  EXPECT_EQ(v.persist(s).error(), ssc::SearchSyncError::Encode);
  EXPECT_EQ(v.snapshot(), snapshot);
  EXPECT_EQ(v.log(), log);
}

// Forwards to the fake, holding every change of the delta log for a while
// and recording how many ran at once.
class SlowLogIo : public kelo_format::testing::FaultyVaultIo {
 public:
  using FaultyVaultIo::FaultyVaultIo;
  mutable std::atomic<int> in_flight{0};
  mutable std::atomic<int> max_in_flight{0};
  mutable std::atomic<bool> entered{false};

  template <class F>
  auto slow(const fs::path& p, F&& f) const {
    if (p.filename() != "vault.search.delta") return f();
    const int now = ++in_flight;
    int seen = max_in_flight.load();
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto r = f();
    --in_flight;
    return r;
  }
  kelo_format::IoResult<void> append(const fs::path& p, Bytes b) const override {
    return slow(p, [&] { return FaultyVaultIo::append(p, std::move(b)); });
  }
  kelo_format::IoResult<void> truncate(const fs::path& p, std::uint64_t len) const override {
    return slow(p, [&] { return FaultyVaultIo::truncate(p, len); });
  }
  kelo_format::IoResult<void> write(const fs::path& p, Bytes b, kelo_format::WriteOptions o) const override {
    return slow(p, [&] { return FaultyVaultIo::write(p, std::move(b), o); });
  }
};

// The flush timer and the lock path persist at the same time: the second
// waits for the first, then writes its own change after it.
TEST(SearchSync, OverlappingPersistsAreSerialised) {
  SyncVault v;
  SearchIndexState s;
  ASSERT_NO_FATAL_FAILURE(v.first_persist(s, "# One\nalpha"));
  SlowLogIo slow(v.io);

  v.edit(s, note(1), "One", "# One\nbeta");
  std::thread timer([&] { EXPECT_TRUE(v.persist(s, &slow).has_value()); });
  while (!slow.entered) std::this_thread::yield();
  v.edit(s, note(2), "Two", "# Two\ngamma");
  EXPECT_TRUE(v.persist(s, &slow).has_value());
  timer.join();

  EXPECT_EQ(slow.max_in_flight.load(), 1);
  EXPECT_TRUE(s.is_clean() || !s.dirty_snapshot().inputs.empty());
  EXPECT_EQ(s.delta_cursor()->offset, v.log().size());
  SearchIndexState again;
  v.hydrate(again);
  EXPECT_TRUE(again.dirty_snapshot().inputs.empty());
  EXPECT_EQ(again.query_exact("beta").size(), 1u);
  EXPECT_EQ(again.query_exact("gamma").size(), 1u);
}

// The notes of a rebuild are opened and tokenised on the blocking pool; the
// index must come out as reading them one at a time in id order makes it,
// doc numbers included, both from nothing and over a stored index whose
// notes changed.
void expect_same_index(const kelo_core::search::InvertedIndex& got, const kelo_core::search::InvertedIndex& want) {
  EXPECT_EQ(got.next_doc(), want.next_doc());
  EXPECT_EQ(got.total_len(), want.total_len());
  EXPECT_EQ(got.docs(), want.docs());
  ASSERT_EQ(got.doc_numbers().size(), want.doc_numbers().size());
  for (const auto& [id, n] : want.doc_numbers()) {
    const auto it = got.doc_numbers().find(id);
    ASSERT_NE(it, got.doc_numbers().end()) << id;
    EXPECT_EQ(it->second, n) << id;
  }
  ASSERT_EQ(std::vector<std::string_view>(got.terms().begin(), got.terms().end()),
            std::vector<std::string_view>(want.terms().begin(), want.terms().end()));
  for (const std::string_view term : want.terms()) EXPECT_EQ(list(got, term), list(want, term)) << term;
}

TEST(SearchSync, RebuildOnThePoolMatchesOneNoteAtATime) {
  const std::vector<std::string> texts = {
      "# Apples\nred fruit, apples and more apples",
      "# Äpfel und Birnen\nDie Früchte wachsen im Garten, größer als gedacht",
      "# İstanbul\nIşık ve ılık bir akşam, şehrin üstünde",
      "---\ntitle: Frontmatter\n---\nbody under a frontmatter title",
      "no heading at all, just a line",
      "# Empty body\n",
      "# Code\n```\nint main() { return 0; }\n```\nafter the fence",
      "# Naïve café\nrésumé déjà vu coöperate",
  };
  SyncVault v;
  std::map<std::string, std::string> md;
  const auto put = [&](int i, const std::string& text) {
    v.put(note(i), text);
    md[note(i).to_string()] = text;
  };
  for (int i = 0; i < 96; ++i) put(i, texts[static_cast<std::size_t>(i) % texts.size()] + " word" + std::to_string(i));
  // The stale notes, read and added one at a time in id order.
  const auto sequential = [&](kelo_core::search::InvertedIndex base, kelo_core::search::CoveredManifest covered) {
    const auto on_disk = *kelo_core::note_nonce::scan_on_disk_manifest_io(v.io, v.notes);
    kelo_core::search::FreshDocuments fresh;
    for (const auto& [id, nonce] : on_disk) {
      const auto have = covered.find(id);
      if (have != covered.end() && have->second == nonce && base.contains_doc(id)) continue;
      fresh.emplace(id, kelo_core::search::NoteContent{
                            kelo_format::title_extract::resolve_note_title(md.at(id)).value_or(""), md.at(id)});
    }
    kelo_core::search::reconcile(base, covered, on_disk, fresh);
    return base;
  };

  SearchIndexState first;
  v.hydrate(first);
  expect_same_index(*first.snapshot(), sequential({}, {}));
  {
    // Persisted, the pooled rebuild is the same bytes as the one-at-a-time one.
    const auto covered = *kelo_core::note_nonce::scan_on_disk_manifest_io(v.io, v.notes);
    const auto pooled = kelo_core::search::encode_snapshot_payload(covered, *first.snapshot());
    const auto one = kelo_core::search::encode_snapshot_payload(covered, sequential({}, {}));
    ASSERT_TRUE(pooled && one);
    EXPECT_TRUE(std::equal(pooled->begin(), pooled->end(), one->begin(), one->end()));
  }
  ASSERT_TRUE(v.persist(first).has_value());

  // Over the stored index: some notes edited, some new, one gone.
  SearchIndexState stored;
  v.hydrate(stored);
  const auto stored_covered = *kelo_core::note_nonce::scan_on_disk_manifest_io(v.io, v.notes);
  for (int i = 0; i < 96; i += 3) put(i, texts[static_cast<std::size_t>(i + 1) % texts.size()] + " edited" + std::to_string(i));
  for (int i = 96; i < 130; ++i) put(i, texts[static_cast<std::size_t>(i) % texts.size()] + " new" + std::to_string(i));
  ASSERT_TRUE(v.io.remove_file(v.notes / note(5).file_name()).has_value());
  SearchIndexState again;
  v.hydrate(again);
  expect_same_index(*again.snapshot(), sequential(*stored.snapshot(), stored_covered));
  EXPECT_EQ(again.query_exact("edited0").size(), 1u);
}

// On the file system a rebuild opens its notes by name in the notes
// directory it holds open: a note file that is a link (here to a good note
// file beside the vault) is not read, the first time and over a stored
// index, while the note beside it is.
TEST(SearchSync, RebuildOnDiskNeverReadsANoteThatIsALink) {
  SyncVault v;
  v.put(note(1), "# Apples\nred crisp");
  v.put(note(2), "# Pears\ngreen soft");
  testkit::TempDir dir;
  const fs::path root = dir / "vault";
  fs::create_directories(root / "notes");
  const auto copy = [&](const fs::path& from, const fs::path& to) {
    const Bytes b = *v.io.file(from);
    testkit::put_file(to, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  };
  copy(v.root / "vault.meta", root / "vault.meta");
  copy(v.notes / note(1).file_name(), root / "notes" / note(1).file_name());
  copy(v.notes / note(2).file_name(), dir / note(2).file_name());
  fs::create_symlink(dir / note(2).file_name(), root / "notes" / note(2).file_name());
  kelo_format::StdVaultIo disk(v.rt);
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "over a stored index" : "from nothing");
    SearchIndexState s;
    ASSERT_TRUE(ssc::hydrate_search_index_core(v.rt, v.host, v.state, disk, root, s, v.attachments).has_value());
    EXPECT_EQ(s.query_exact("crisp").size(), 1u);
    EXPECT_TRUE(s.query_exact("green").empty());
    ASSERT_TRUE(ssc::persist_search_index_core(v.rt, v.state, disk, root, s).has_value());
  }
}

// What a hydration reindexed reaches the dirty set with each note's title
// and whole text, for the next persist to write: after a rebuild (no note
// held by an index) and over a stored index (an edited note held, a new one
// not).
TEST(SearchSync, ReindexedNotesReachTheDirtySetWithTheirTexts) {
  SyncVault v;
  v.put(note(1), "# Apples\nred crisp");
  v.put(note(2), "# Pears\ngreen soft");
  SearchIndexState first;
  v.hydrate(first);
  const auto rebuilt = first.dirty_snapshot();
  ASSERT_TRUE(v.persist(first).has_value());
  v.put(note(2), "# Pears\nyellow ripe");
  v.put(note(3), "# Plums\npurple");
  SearchIndexState again;
  v.hydrate(again);
  const auto over_stored = again.dirty_snapshot();

  struct Row {
    const kelo_core::search::DirtySnapshot& dirty;
    const SearchIndexState& index;
    std::vector<std::tuple<int, std::string, std::string>> want;  // note, title, text
  };
  const Row rows[] = {
      {rebuilt, first, {{1, "Apples", "# Apples\nred crisp"}, {2, "Pears", "# Pears\ngreen soft"}}},
      {over_stored, again, {{2, "Pears", "# Pears\nyellow ripe"}, {3, "Plums", "# Plums\npurple"}}},
  };
  for (std::size_t r = 0; r < std::size(rows); ++r) {
    SCOPED_TRACE(r);
    const auto& d = rows[r].dirty;
    ASSERT_EQ(d.inputs.size(), rows[r].want.size());
    for (std::size_t i = 0; i < d.inputs.size(); ++i) {
      const auto& [n, title, text] = rows[r].want[i];
      EXPECT_EQ(d.inputs[i].note_id, note(n).to_string());
      ASSERT_TRUE(d.inputs[i].note.content.has_value());
      EXPECT_EQ(d.inputs[i].note.content->title, title);
      EXPECT_EQ(d.inputs[i].note.content->body, text);
      // The index holds the same title for the note's last word.
      const auto hits = rows[r].index.query_exact(text.substr(text.rfind(' ') + 1));
      ASSERT_EQ(hits.size(), 1u) << text;
      EXPECT_EQ(hits[0].title, title);
    }
  }
}

// The `reindexed` and `total` fields of the "search_index_hydrated" line.
std::pair<std::string, std::string> hydrated_counts(const kelo_core::testing::LogCapture& log) {
  const auto field = [](const std::string& line, const std::string& key) {
    const auto at = line.find(key + "=");
    if (at == std::string::npos) return std::string();
    auto from = at + key.size() + 1;
    if (from < line.size() && line[from] == '"') ++from;
    auto end = from;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
    return line.substr(from, end - from);
  };
  for (const std::string& line : *log.lines) {
    if (line.find("search_index_hydrated") != std::string::npos) return {field(line, "reindexed"), field(line, "total")};
  }
  return {};
}

// Files in the notes folder that do not open, with no stored index and over
// one: one whose header is no note's is left out of the notes on disk, one
// whose body does not open is on disk but not indexed (and tried again at
// the next unlock).
TEST(SearchSync, FilesThatDoNotOpenAtHydration) {
  SyncVault v;
  v.put(note(1), "# Apples\nred crisp");
  v.io.add_file(v.notes / note(2).file_name(), as_bytes("not a note file at all"));
  v.put(note(3), "# Pears\ngreen soft and long enough to seal");
  auto damaged = *v.io.file(v.notes / note(3).file_name());
  damaged.back() ^= 0x01;
  v.io.add_file(v.notes / note(3).file_name(), damaged);
  v.put(note(4), "# Plums\npurple");

  struct Row {
    const char* stage;
    std::string reindexed;
  };
  const Row rows[] = {{"no stored index", "2"}, {"over the stored index", "0"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.stage);
    SearchIndexState s;
    kelo_core::testing::LogCapture logged;
    v.hydrate(s);
    EXPECT_EQ(hydrated_counts(logged), (std::pair<std::string, std::string>{r.reindexed, "3"}));
    EXPECT_EQ(s.query_exact("crisp").size(), 1u);
    EXPECT_EQ(s.query_exact("purple").size(), 1u);
    EXPECT_TRUE(s.query_exact("green").empty());
    ASSERT_TRUE(v.persist(s).has_value());
  }
}

// Counts the notes it is asked about and gives each one attachment.
class CountingAttachments : public ssc::AttachmentDocs {
 public:
  mutable int calls = 0;
  std::vector<AttachmentDoc> for_note(std::string_view, std::string_view, std::string_view) const override {
    ++calls;
    return {{std::string(64, 'e'), "photo.jpg", "scanned receipt"}};
  }
};

// A drawing is indexed with its drawing text and never asked for
// attachments; a plain note gets its attachment documents.
TEST(SearchSync, DrawingsAndAttachmentsAtHydration) {
  SyncVault v;
  v.put(note(1),
        "---\nkind: drawing\n---\n# Sketch\n```excalidraw\n"
        R"({"elements":[{"type":"text","text":"whiteboard idea"},{"type":"text","text":"gone","isDeleted":true}]})"
        "\n```\n");
  v.put(note(2), "# Plain\nreceipt attached");
  CountingAttachments atts;
  SearchIndexState s;
  ASSERT_TRUE(ssc::hydrate_search_index_core(v.rt, v.host, v.state, v.io, v.root, s, atts).has_value());
  EXPECT_EQ(atts.calls, 1);
  EXPECT_EQ(s.query_exact("whiteboard").size(), 1u);
  EXPECT_TRUE(s.query_exact("gone").empty());
  EXPECT_TRUE(s.query_exact("excalidraw").empty());
  EXPECT_EQ(s.query_exact("scanned").size(), 1u);
  const auto d = s.dirty_snapshot();
  ASSERT_EQ(d.inputs.size(), 2u);
  EXPECT_EQ(d.inputs[0].note.attachments, std::vector<AttachmentDoc>{});
  EXPECT_EQ(d.inputs[1].note.attachments->size(), 1u);
}

// Gives each note one attachment named after the note it is asked about.
class NamedAttachments : public ssc::AttachmentDocs {
 public:
  std::vector<AttachmentDoc> for_note(std::string_view id, std::string_view, std::string_view) const override {
    return {{std::string(64, 'a'), "scan.pdf", "scan of " + std::string(id)}};
  }
};

// A rebuild of more notes than one run of the finish takes (and no more
// than the dirty set keeps), drawings (asked for no attachments) and a file
// that does not open among them: each note reaches the dirty set with its
// own attachment list.
TEST(SearchSync, AttachmentListsStayWithTheirNotesThroughARebuild) {
  SyncVault v;
  constexpr int kNotes = 250;
  const auto drawing = [](int i) { return i % 7 == 3; };
  for (int i = 0; i < kNotes; ++i) {
    if (drawing(i)) {
      v.put(note(i), "---\nkind: drawing\n---\n# Sketch\n```excalidraw\n"
                     R"({"elements":[{"type":"text","text":"board"}]})"
                     "\n```\n");
    } else {
      v.put(note(i), "# Note " + std::to_string(i) + "\nbody" + std::to_string(i));
    }
  }
  v.io.add_file(v.notes / note(kNotes).file_name(), as_bytes("not a note file at all"));
  NamedAttachments atts;
  SearchIndexState s;
  ASSERT_TRUE(ssc::hydrate_search_index_core(v.rt, v.host, v.state, v.io, v.root, s, atts).has_value());
  const auto d = s.dirty_snapshot();
  ASSERT_EQ(d.inputs.size(), static_cast<std::size_t>(kNotes));
  for (int i = 0; i < kNotes; ++i) {
    SCOPED_TRACE(i);
    const auto& in = d.inputs[static_cast<std::size_t>(i)];
    ASSERT_EQ(in.note_id, note(i).to_string());
    ASSERT_TRUE(in.note.content.has_value());
    if (drawing(i)) {
      EXPECT_EQ(in.note.attachments, std::vector<AttachmentDoc>{});
    } else {
      ASSERT_TRUE(in.note.attachments.has_value());
      ASSERT_EQ(in.note.attachments->size(), 1u);
      EXPECT_EQ((*in.note.attachments)[0].text, "scan of " + in.note_id);
      EXPECT_EQ(in.note.content->title, "Note " + std::to_string(i));
    }
  }
}

TEST(SearchPass, RowsAndJson) {
  SyncVault v;
  SearchIndexState s;
  const std::string hex(64, 'd');
  s.upsert("d1", "zebra", "aaa bbb ccc");
  s.upsert("d2", "", "ddd eee fff ggg");
  EXPECT_EQ(ssc::note_search(v.state, s, "zebra", std::nullopt),
            R"([{"note_id":"d1","title":"zebra","score":1.0892315,"matched_in":{"title":true,"body":false},)"
            R"("attachment_id":null,"terms":["zebra"]}])");
  s.set_note_attachments("d2", {{hex, "scan.pdf", "zebra crossing photo"}});
  const auto hits = ssc::note_search_pass_core(v.state, s, "crossing", false);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].note_id, "d2");
  EXPECT_EQ(hits[0].attachment_id, hex);
  EXPECT_EQ(hits[0].title, "scan.pdf");
  EXPECT_NE(ssc::note_search(v.state, s, "crossing", "exact").find(R"("attachment_id":")" + hex + R"(","terms":["crossing"]})"),
            std::string::npos);
  // A stemmed query reports the stem it matched, which the text's word begins with.
  s.upsert("d3", "", "the gardens behind the shed");
  EXPECT_NE(ssc::note_search(v.state, s, "gardening", std::nullopt).find(R"("terms":["garden")"), std::string::npos)
      << ssc::note_search(v.state, s, "gardening", std::nullopt);

  // Words with diacritics only: the exact pass finds nothing, the automatic
  // choice falls back to the folded pass; other spellings of "exact" are
  // the automatic choice.
  s.upsert("d3", "", "Crème brûlée");
  EXPECT_EQ(ssc::note_search(v.state, s, "creme", "exact"), "[]");
  for (const auto pass : {std::optional<std::string_view>{}, std::optional<std::string_view>{"EXACT"},
                          std::optional<std::string_view>{"folded"}}) {
    const auto rows = ssc::note_search(v.state, s, "creme", pass);
    EXPECT_NE(rows.find("\"d3\""), std::string::npos) << pass.value_or("absent");
  }
  for (int i = 0; i < 120; ++i) s.upsert("many" + std::to_string(i), "", "common word " + std::string(i % 7, 'x'));
  const auto rows = ssc::note_search_pass_core(v.state, s, "common", false);
  ASSERT_EQ(rows.size(), ssc::kMaxResults);
  const auto all = s.query_exact("common");
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].note_id, all[i].doc_id);

  (void)v.state.take(v.id);
  EXPECT_EQ(ssc::note_search(v.state, s, "zebra", std::nullopt), "[]");
}

}  // namespace

}  // namespace search_sync_test
