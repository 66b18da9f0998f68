// The sync-state file operations: reading through candidate copies, the
// read-modify-write that never overwrites a damaged file, the cycle fold
// and its retry, the hourly stamps, and the 0600 atomic write on disk.
#include "kelo_core/sync_state.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "testkit/temp_dir.hpp"

namespace sync_state_test {

namespace {

using kelo_format::testing::bytes_of;

using namespace kelo_core::plugins::sync::state;
using kelo_format::IoFailureKind;
using kelo_format::testing::FakeVaultIo;
using kelo_format::testing::Op;

const std::filesystem::path kVault = "/v";
const std::filesystem::path kFile = "/v/sync-state.json";


struct SyncStateFixture : ::testing::Test {
  FakeVaultIo io;
  void SetUp() override { io.add_dir(kVault); }
  SyncState stored() { return read_sync_state(io, kVault).value(); }
};

TEST_F(SyncStateFixture, CandidatesFirstGoodWinsNoneMeansDefault) {
  EXPECT_EQ(stored(), SyncState{});
  io.set_candidates(kFile, {bytes_of("{not json"), bytes_of("{\"cursor\":4}"), bytes_of("{\"cursor\":5}")});
  EXPECT_EQ(stored().cursor, 4u);
  io.set_candidates(kFile, {bytes_of("{"), bytes_of("[]")});
  EXPECT_EQ(read_sync_state(io, kVault).error(), SyncConfigError::of(SyncConfigErrorKind::Parse));
  io.clear_candidates(kFile);
  io.fail_next(Op::ReadCandidates, IoFailureKind::PermissionDenied);
  EXPECT_EQ(read_sync_state(io, kVault).error(), SyncConfigError::from_io(IoFailureKind::PermissionDenied));
}

TEST_F(SyncStateFixture, UpdateWritesOnlyAChangeAndNeverOverADamagedFile) {
  auto r = update_sync_state(io, kVault, [](SyncState& s) {
    s.device_id_hex = "dev";
    return Change<int>{7, true};
  });
  ASSERT_EQ(r.value(), 7);
  EXPECT_EQ(stored().device_id_hex, "dev");
  EXPECT_EQ(io.write_options(kFile), kelo_format::WriteOptions::vault_file());

  io.clear_calls();
  ASSERT_TRUE(update_sync_state(io, kVault, [](SyncState&) { return Change<int>{0, false}; }));
  EXPECT_EQ(io.count(Op::Write), 0u);

  io.add_file(kFile, "{\"cursor\":null}");
  bool called = false;
  auto damaged = update_sync_state(io, kVault, [&](SyncState&) {
    called = true;
    return Change<int>{0, true};
  });
  EXPECT_EQ(damaged.error(), SyncConfigError::of(SyncConfigErrorKind::Parse));
  EXPECT_FALSE(called);
  EXPECT_EQ(io.file_text(kFile), "{\"cursor\":null}");
  EXPECT_EQ(stamp_clock(io, kVault, &SyncState::last_success_at_ms, 1).error().kind, SyncConfigErrorKind::Parse);
  EXPECT_EQ(io.file_text(kFile), "{\"cursor\":null}");
}

TEST_F(SyncStateFixture, StampsRenewHourlyAndMendAClockFarAhead) {
  constexpr std::uint64_t now = 1'700'000'000'000;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> stored;
    bool renewed;
  };
  const Case cases[] = {
      {"never stamped", std::nullopt, true},
      {"exactly an hour ago", now - 3'600'000, true},
      {"a millisecond short of an hour", now - 3'599'999, false},
      {"just now", now, false},
      {"a minute ahead (clock turned back)", now + 60'000, false},
      {"exactly a day ahead", now + 86'400'000, false},
      {"more than a day ahead", now + 86'400'001, true},
      {"years ahead", now + 100 * 86'400'000ull, true},
  };
  for (const auto& c : cases) {
    SyncState s;
    s.last_upload_at_ms = c.stored;
    s.cursor = 9;
    ASSERT_TRUE(write_record(io, kVault, s));
    io.clear_calls();
    auto r = stamp_clock(io, kVault, &SyncState::last_upload_at_ms, now);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.renewed) << c.name;
    EXPECT_EQ(io.count(Op::Write), c.renewed ? 1u : 0u) << c.name;
    EXPECT_EQ(stored().last_upload_at_ms, c.renewed ? std::optional(now) : c.stored) << c.name;
    EXPECT_EQ(stored().cursor, 9u) << c.name;
  }
}

TEST_F(SyncStateFixture, FirstStampCreatesTheDefaultRecordWithThatField) {
  ASSERT_TRUE(stamp_clock(io, kVault, &SyncState::last_success_at_ms, 42).value());
  SyncState want;
  want.last_success_at_ms = 42;
  EXPECT_EQ(stored(), want);
}

TEST_F(SyncStateFixture, FoldKeepsCommandChangesAndRetriesAfterAFailedWrite) {
  SyncState baseline;
  baseline.blobs["a"] = {1, "n", {}};
  ASSERT_TRUE(write_record(io, kVault, baseline));
  SyncState working = baseline;
  working.cursor = 8;
  working.blobs.erase("a");
  // A command runs while the cycle works.
  ASSERT_TRUE(update_sync_state(io, kVault, [](SyncState& s) {
    s.namespace_hex = "ns";
    s.token_origin = "https://sync.example:443";  // a token written mid-cycle
    s.blobs["b"] = {1, "cmd", {}};
    return Change<bool>{true, true};
  }));

  io.fail_next(Op::Write, IoFailureKind::NoSpace);
  EXPECT_EQ(persist_cycle_state(io, kVault, baseline, working).error(),
            SyncConfigError::from_io(IoFailureKind::NoSpace));
  EXPECT_EQ(baseline.cursor, 0u);  // not advanced: the next fold repeats the changes
  EXPECT_TRUE(baseline.blobs.contains("a"));

  ASSERT_TRUE(persist_cycle_state(io, kVault, baseline, working));
  EXPECT_EQ(baseline, working);
  const SyncState disk = stored();
  EXPECT_EQ(disk.cursor, 8u);
  EXPECT_FALSE(disk.blobs.contains("a"));
  EXPECT_TRUE(disk.blobs.contains("b"));
  EXPECT_EQ(disk.namespace_hex, "ns");
  EXPECT_EQ(disk.token_origin, "https://sync.example:443");
}

// A fold with nothing new (a checkpoint after a step that changed nothing)
// neither reads nor writes the record; the next change is folded as ever.
TEST_F(SyncStateFixture, AFoldWithNothingNewTouchesNoFile) {
  SyncState baseline;
  for (int i = 0; i < 50; ++i) baseline.blobs["n" + std::to_string(i)] = {1, "nonce", {"h"}};
  ASSERT_TRUE(write_record(io, kVault, baseline));
  SyncState working = baseline;
  io.clear_calls();
  ASSERT_TRUE(persist_cycle_state(io, kVault, baseline, working));
  ASSERT_TRUE(persist_cycle_state(io, kVault, baseline, working));
  EXPECT_EQ(io.count(Op::Write), 0u);
  EXPECT_EQ(io.count(Op::Read), 0u);
  working.blobs["n7"].version = 2;
  ASSERT_TRUE(persist_cycle_state(io, kVault, baseline, working));
  EXPECT_EQ(io.count(Op::Write), 1u);
  EXPECT_EQ(stored().blobs.at("n7").version, 2u);
  EXPECT_EQ(stored(), working);
}

TEST_F(SyncStateFixture, RekeyFlagAndLocalReset) {
  EXPECT_TRUE(arm_rekey_rebase(io, kVault).value());
  io.clear_calls();
  EXPECT_FALSE(arm_rekey_rebase(io, kVault).value());
  EXPECT_EQ(io.count(Op::Write), 0u);

  io.add_file("/v/vault.head-state", "KLH1");
  ASSERT_TRUE(clear_device_local_sync(io, kVault));
  EXPECT_FALSE(io.has_file(kFile));
  EXPECT_FALSE(io.has_file("/v/vault.head-state"));
  ASSERT_TRUE(clear_device_local_sync(io, kVault));  // absent files count as removed
  io.add_file(kFile, "{}");
  io.fail_on(Op::RemoveFile, kFile, IoFailureKind::PermissionDenied);
  io.add_file("/v/vault.head-state", "KLH1");
  EXPECT_EQ(clear_device_local_sync(io, kVault).error(), SyncConfigError::from_io(IoFailureKind::PermissionDenied));
  EXPECT_TRUE(io.has_file("/v/vault.head-state"));  // stopped at the first failure
}

// ---- the journal of the cycle's folds -----------------------------------------------

const std::filesystem::path kJournal = "/v/sync-state.journal";

struct JournalFixture : SyncStateFixture {
  SyncState baseline;
  void SetUp() override {
    SyncStateFixture::SetUp();
    for (int i = 0; i < 400; ++i) baseline.blobs["n" + std::to_string(1000 + i)] = {1, std::string(48, 'a'), {"h"}};
    baseline.device_id_hex = "dev";
    ASSERT_TRUE(write_record(io, kVault, baseline));
  }
  // One fold of a cycle that changed one blob.
  void fold(SyncState& working, int blob, std::uint64_t version) {
    working.blobs["n" + std::to_string(1000 + blob)].version = version;
    ASSERT_TRUE(persist_cycle_state(io, kVault, baseline, working));
  }
};

// A fold appends what changed and leaves the file as it was; reads see both.
TEST_F(JournalFixture, FoldsAppendWhatChangedAndReadsReplayThem) {
  const std::string file = *io.file_text(kFile);
  SyncState working = baseline;
  working.corpus_complete = true;
  working.cursor = 5;
  fold(working, 3, 2);
  fold(working, 4, 3);
  working.blobs.erase("n1005");
  working.record_observation(std::array<std::uint8_t, 32>{1}, {});
  ASSERT_TRUE(persist_cycle_state(io, kVault, baseline, working));

  EXPECT_EQ(*io.file_text(kFile), file);
  ASSERT_TRUE(io.has_file(kJournal));
  EXPECT_TRUE(io.is_private(kJournal));
  EXPECT_LT(io.file(kJournal)->size(), 2000u);  // about the changes, not the 400 blobs
  EXPECT_EQ(stored(), working);

  // A whole-record write takes the journal in and removes it.
  ASSERT_TRUE(update_sync_state(io, kVault, [](SyncState& s) {
    s.namespace_hex = "ns";
    return Change<bool>{true, true};
  }));
  EXPECT_FALSE(io.has_file(kJournal));
  working.namespace_hex = "ns";
  EXPECT_EQ(stored(), working);
  const auto whole = kelo_format::sync_state::decode_sync_state(*io.file(kFile));
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, working);
}

// A journal whose file was replaced without it, or whose last entry was
// cut short, adds nothing of its own (or of the cut entry); the next fold
// writes the file whole.
TEST_F(JournalFixture, AJournalOfAnotherFileOrATornEntryIsNotReplayed) {
  const SyncState original = baseline;
  SyncState working = baseline;
  fold(working, 1, 2);
  fold(working, 2, 3);
  const auto journal = *io.file(kJournal);

  // Torn: the last entry lacks its final bytes.
  io.add_file(kJournal, kelo_format::Bytes(journal.begin(), journal.end() - 3));
  SyncState first = original;
  first.blobs["n1001"].version = 2;
  EXPECT_EQ(stored(), first);
  io.clear_calls();
  SyncState again = first;
  fold(again, 7, 9);
  EXPECT_EQ(io.calls_of(Op::Write).size(), 1u);
  EXPECT_EQ(io.calls_of(Op::Write)[0].path, kFile);
  EXPECT_FALSE(io.has_file(kJournal));
  EXPECT_EQ(stored(), again);

  // Another file: an older copy put back with the journal of the newer.
  fold(again, 8, 4);
  const auto newer_journal = *io.file(kJournal);
  io.add_file(kFile, *kelo_format::sync_state::encode_sync_state(original));
  io.add_file(kJournal, newer_journal);
  EXPECT_EQ(stored(), original);

  // A damaged entry stops the replay there: the one before it counts.
  ASSERT_TRUE(write_record(io, kVault, again));
  baseline = again;
  SyncState third = again;
  fold(third, 10, 5);
  fold(third, 11, 6);
  auto bytes = *io.file(kJournal);
  const std::string text(bytes.begin(), bytes.end());
  bytes[text.rfind("\"version\"")] = '!';
  io.add_file(kJournal, bytes);
  SyncState before_damage = again;
  before_damage.blobs["n1010"].version = 5;
  EXPECT_EQ(stored(), before_damage);
}

// The journal is folded into the file once it would outgrow the larger of
// 64 KiB and half the file.
TEST_F(JournalFixture, AJournalGrownToHalfTheFileIsFoldedIn) {
  const auto file_len = io.file(kFile)->size();
  SyncState working = baseline;
  std::size_t whole_writes = 0;
  for (int round = 0; round < 40; ++round) {
    io.clear_calls();
    for (int i = 0; i < 20; ++i)
      working.blobs["n" + std::to_string(1000 + (round * 20 + i) % 400)] = {7u + static_cast<unsigned>(round),
                                                                            std::string(48, 'b'),
                                                                            {std::string(64, 'c')}};
    ASSERT_TRUE(persist_cycle_state(io, kVault, baseline, working));
    for (const auto& c : io.calls_of(Op::Write)) whole_writes += c.path == kFile;
    if (io.has_file(kJournal)) {
      EXPECT_LE(io.file(kJournal)->size(), std::max<std::size_t>(64 * 1024, file_len / 2));
    }
  }
  EXPECT_GE(whole_writes, 1u);
  EXPECT_EQ(stored(), working);
}

TEST_F(JournalFixture, ResetRemovesTheJournalToo) {
  SyncState working = baseline;
  fold(working, 1, 2);
  ASSERT_TRUE(io.has_file(kJournal));
  ASSERT_TRUE(clear_device_local_sync(io, kVault));
  EXPECT_FALSE(io.has_file(kFile));
  EXPECT_FALSE(io.has_file(kJournal));
  EXPECT_EQ(stored(), SyncState{});
}

// On the file system a record this process stored is read back from
// memory while the files are as it left them, and from the files as soon
// as anything else replaced them.
TEST(SyncStateOnDisk, FoldsOnDiskReadBackAndAReplacedFileIsReadAnew) {
  kelo::runtime::Runtime rt({1, 2});
  kelo_format::StdVaultIo io(rt);
  // The same files through a storage that keeps nothing in memory.
  kelo_format::testing::FaultyVaultIo plain(io);
  testkit::TempDir dir;
  SyncState baseline;
  for (int i = 0; i < 100; ++i) baseline.blobs["b" + std::to_string(i)] = {1, "n", {}};
  ASSERT_TRUE(write_record(io, dir.path(), baseline));
  SyncState working = baseline;
  for (std::uint64_t v = 2; v < 6; ++v) {
    working.blobs["b7"].version = v;
    working.cursor = v;
    ASSERT_TRUE(persist_cycle_state(io, dir.path(), baseline, working));
    EXPECT_EQ(read_sync_state(io, dir.path()).value(), working);
    EXPECT_EQ(read_sync_state(plain, dir.path()).value(), working);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "sync-state.journal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another writer puts a record of the same length in place, the journal
  // left as it was.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  SyncState other = working;
  other.blobs["b7"].version = 9;
  other.cursor = 9;
  const auto text = *kelo_format::sync_state::encode_sync_state(other);
  {
    std::ofstream f(dir.path() / "sync-state.json.new", std::ios::binary);
    f << text;
  }
  std::filesystem::rename(dir.path() / "sync-state.json.new", dir.path() / "sync-state.json");
  EXPECT_EQ(read_sync_state(io, dir.path()).value(), other);
}

// The record kept in memory holds the owner member token; a lock drops it,
// and the next read is the file's. The file is replaced behind the process's
// back with one of the same length and times, which memory alone would hide.
TEST(SyncStateOnDisk, TheRecordKeptInMemoryGoesWithTheLock) {
  kelo::runtime::Runtime rt({1, 2});
  kelo_format::StdVaultIo io(rt);
  testkit::TempDir dir;
  SyncState kept;
  kept.owner_member_token_hex = std::string(64, 'a');
  ASSERT_TRUE(write_record(io, dir.path(), kept));
  const auto file = dir.path() / "sync-state.json";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  SyncState other = kept;
  other.owner_member_token_hex = std::string(64, 'b');
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f << *kelo_format::sync_state::encode_sync_state(other);
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_EQ(read_sync_state(io, dir.path()).value(), kept) << "the copy in memory is read while the stat matches";

  kelo_core::VaultRuntimeState state;
  kelo_core::NoopHooks hooks;
  hooks.teardown_on_slot_drop(state);
  EXPECT_EQ(read_sync_state(io, dir.path()).value(), other);
}

// Real files, whose record this process keeps in memory.
struct KeptRecordFixture : ::testing::Test {
  kelo::runtime::Runtime rt{{1, 2}};
  kelo_format::StdVaultIo io{rt};
  testkit::TempDir dir;
};

// A reader of the record's other fields gets them without the blobs, from
// memory or from the file, and the record kept in memory keeps its blobs.
TEST_F(KeptRecordFixture, TheFieldsAloneAreReadWithoutTheBlobs) {
  kelo_format::testing::FaultyVaultIo plain(io);
  SyncState full;
  full.cursor = 7;
  full.device_id_hex = std::string(32, 'd');
  full.namespace_hex = std::string(32, 'e');
  full.last_success_at_ms = 5;
  for (int i = 0; i < 50; ++i) full.blobs["b" + std::to_string(i)] = {2, "n", {"h"}};
  ASSERT_TRUE(write_record(io, dir.path(), full));
  SyncState fields = full;
  fields.blobs.clear();
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(read_sync_state_fields(io, dir.path()).value(), fields) << "pass " << pass;
    EXPECT_EQ(read_sync_state(io, dir.path()).value(), full) << "pass " << pass;
  }
  EXPECT_EQ(read_sync_state_fields(plain, dir.path()).value(), fields) << "from the file";
  forget_remembered_records();
  EXPECT_EQ(read_sync_state_fields(io, dir.path()).value(), fields) << "nothing in memory";
  EXPECT_EQ(read_sync_state(io, dir.path()).value(), full);
}

// A fresh stamp is answered from memory without a write; a stamp the file
// on disk holds older (the file replaced behind the process's back) is
// renewed from the file, never hidden by the memory.
TEST_F(KeptRecordFixture, AFreshStampWritesNothingAndAReplacedFileIsStampedFromDisk) {
  constexpr std::uint64_t now = 1'700'000'000'000;
  const auto file = dir.path() / "sync-state.json";
  SyncState s;
  s.cursor = 3;
  s.blobs["b"] = {1, "n", {}};
  s.last_upload_at_ms = now - 60'000;
  ASSERT_TRUE(write_record(io, dir.path(), s));
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  ASSERT_FALSE(stamp_clock(io, dir.path(), &SyncState::last_upload_at_ms, now).value());
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(read_sync_state(io, dir.path()).value(), s);

  SyncState stale = s;
  stale.last_upload_at_ms = now - 7'200'000;
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  {
    std::ofstream f(dir.path() / "sync-state.json.new", std::ios::binary);
    f << *kelo_format::sync_state::encode_sync_state(stale);
  }
  std::filesystem::rename(dir.path() / "sync-state.json.new", file);
  ASSERT_TRUE(stamp_clock(io, dir.path(), &SyncState::last_upload_at_ms, now).value());
  SyncState want = stale;
  want.last_upload_at_ms = now;
  forget_remembered_records();
  EXPECT_EQ(read_sync_state(io, dir.path()).value(), want);
}

TEST(SyncStateOnDisk, WrittenAtomicallyWithMode0600) {
  kelo::runtime::Runtime rt({1, 1});
  kelo_format::StdVaultIo io(rt);
  testkit::TempDir dir;
  SyncState s;
  s.owner_member_token_hex = "a token";
  ASSERT_TRUE(write_record(io, dir.path(), s));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "sync-state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_sync_state(io, dir.path()).value(), s);
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // no temporary file left beside it
}

}  // namespace

}  // namespace sync_state_test
