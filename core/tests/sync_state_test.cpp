// The sync-state file operations: reading through candidate copies, the
// read-modify-write that never overwrites a damaged file, the cycle fold
// and its retry, the hourly stamps, and the 0600 atomic write on disk.
#include "plugins/sync/account/state.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "kelo/runtime/runtime.hpp"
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
