// The preference store: reading vault.prefs with its origin, the read entry
// points, the write pipeline, set mutations and clock shedding.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "kelo/runtime/runtime.hpp"
#include "folder_key.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/testing/recording_hooks.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/prefs/codec.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_fixtures.hpp"
#include "plugins/prefs/set_mutation.hpp"
#include "plugins/prefs/store.hpp"

namespace prefs_store_test {

namespace {

namespace fs = std::filesystem;
namespace cmd = kelo_core::plugins::prefs::commands;
namespace sm = kelo_core::plugins::prefs::set_mutation;
using kelo_core::plugins::prefs::PrefsReadErrorKind;
using kelo_core::plugins::prefs::PrefsWriteErrorKind;
using kelo_format::IoFailureKind;
using kelo_format::testing::Op;
using protocol::aead::AadVersion;
using protocol::prefs::PrefsView;
using Bytes = std::vector<std::uint8_t>;

// The static is built on the first call and shared by the tests that follow, so it is handed out
// as const and its keys are copied rather than moved.
const unlock_fixtures::Vault& vault_fixture() {
  static const unlock_fixtures::Vault v;
  return v;
}

// Sealing binds a blob to this hash as well as to the key. Blobs made by seal() read back as
// Stored through the directory entry points, so the value has to agree with the one those use for
// the fixture vaults.
const protocol::types::AccountNumberHash kHash{unlock_fixtures::filled<16>(0x40)};

// The last group holds eleven zeros before n is appended, so n has to be a single digit: 1
// completes the twelve digits, while 10 would make thirteen and leave no parsed id to dereference.
kelo_core::VaultId vault_id(int n) {
  return *kelo_core::VaultId::parse("0190f3a0-0000-7000-8000-00000000000" + std::to_string(n));
}

// The preference key the store derives for the fixture's root key.
kelo_core::Key32 prefs_key(AadVersion version, std::uint8_t root_seed = 0x11) {
  // The default seed 0x11 stands for the fixture's own root key. A different seed, such as the
  // 0x77 used below, gives a key whose blobs are well formed but fail authentication in the
  // fixture's vaults.
  const auto root = unlock_fixtures::filled<32>(root_seed);
  const kelo_core::SharedSingletonKey key(kelo_core::SingletonTier::Owner, root);
  return key.derive(version, protocol::subkey::VaultPurpose::PrefsKey);
}

// One version drives both the key derivation and the blob format. Mixing them would produce a file
// that the store cannot open, so callers choose only the pair.
Bytes seal(const PrefsView& view, AadVersion version = AadVersion::V0_2, std::uint8_t root_seed = 0x11) {
  const auto key = prefs_key(version, root_seed);
  return *protocol::prefs::codec::encode_prefs_blob_versioned(version, key.span(), kHash, view);
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each comparison adds 0 or 1, so a line that holds the needle twice still counts once.
std::size_t lines_with(const kelo_core::testing::LogCapture& log, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& l : *log.lines) n += l.find(needle) != std::string::npos;
  return n;
}

// Holds a session that starts locked, on a fresh directory with no vault in it; a test calls
// make_vault() and unlock() as it needs. Member order matters: tmp has to exist before host is
// built from its paths, and the runtime before the vault I/O that uses it. Destruction runs the
// other way round.
class PrefsStore : public ::testing::Test {
 protected:
  PrefsStore() : host(tmp / "data", tmp / "config") {
    // The clock stands still until a test advances it, which lets field clocks be compared with
    // literal values.
    host.set_now_millis(1'700'000'000'000);
    fs::create_directories(tmp / "config");
  }

  // The last path component is the vault id. A write receives no other id for its target, so the
  // directory name is what sets vault 1 apart from vault 2, whose metas and keys are identical in
  // these tests.
  fs::path root(int n = 1) const { return tmp / "data" / "vaults" / vault_id(n).to_string(); }

  // Only the meta is written. A vault.prefs left by an earlier step stays, so a loop that needs a
  // first write has to clear the directory itself.
  void make_vault(int n, const Bytes& meta) {
    fs::create_directories(root(n));
    put(root(n) / "vault.meta", meta);
  }
  static void put(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // A missing file gives nullopt and an empty one an empty vector, so a comparison of two
  // snapshots also notices a file that was created or removed.
  static std::optional<Bytes> get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  // Whatever n is, the session gets the same keys; only the id differs. A failed ASSERT leaves
  // just this helper, and the calling test carries on with the failure recorded.
  void unlock(int n) {
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(vault_fixture().items_key);
    v.root_key.emplace(vault_fixture().root_key);
    ASSERT_TRUE(state.set_unlocked_locking_others(vault_id(n), std::move(v), state.lock_ticket()));
  }

  // Here n picks the target directory, not the session: unlock(1) followed by write(change, 2) is
  // how the tests aim at a vault that is not the unlocked one.
  kelo::Result<void, kelo_core::plugins::prefs::PrefsWriteError> write(const cmd::PrefsChange& change, int n = 1) {
    return cmd::update_prefs_with_dir(root(n), io, host, state, hooks, change);
  }
  // The result is dereferenced without a check, so the vault has to be unlocked and its meta valid
  // before this is called.
  PrefsView read(int n = 1) { return std::move(*cmd::prefs_read_with_dir(root(n), state, io)); }

  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 4}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::testing::FakeHost host;
  kelo_core::VaultRuntimeState state;
  kelo_core::testing::RecordingHooks hooks;
};

// ---- reading ----------------------------------------------------------------

TEST(ReadOrDefault, OriginsAndWarnings) {
  PrefsView stored;
  stored.date_format = "YYYY";
  const Bytes good = seal(stored);
  // Length is judged before magic. Twenty bytes are too short whether they start with KLP5 or
  // ABCD, while forty bytes of ABCD are long enough for the magic to be looked at and reported.
  Bytes klp5_short = bytes_of("KLP5");
  klp5_short.resize(20, 0);
  Bytes other_long = bytes_of("ABCD");
  other_long.resize(40, 0);
  Bytes other_short = bytes_of("ABCD");
  other_short.resize(20, 0);
  // Format, length and magic are right here and only the key differs, so decoding gets as far as
  // authentication and fails there.
  const Bytes foreign = seal(stored, AadVersion::V0_2, 0x77);
  struct Case {
    const char* name;
    // An empty vector means that no file exists, which is Absent; nullopt means that the read
    // itself fails, which is Degraded.
    std::optional<std::vector<Bytes>> candidates;  // none: the read fails
    cmd::PrefsOrigin origin;
    const char* logged;  // empty: nothing
  };
  // Candidates are tried in order. A good one after a bad one still counts as Stored and logs
  // nothing, and when all fail only the first failure is reported: foreign then other_long gives
  // aead_fail, not magic_mismatch.
  const Case cases[] = {
      {"absent", std::vector<Bytes>{}, cmd::PrefsOrigin::Absent, ""},
      {"stored", std::vector<Bytes>{good}, cmd::PrefsOrigin::Stored, ""},
      {"empty file", std::vector<Bytes>{Bytes{}}, cmd::PrefsOrigin::Degraded, R"(reason="header_too_short")"},
      {"KLP5 of 20 bytes", std::vector<Bytes>{klp5_short}, cmd::PrefsOrigin::Degraded, R"(reason="header_too_short")"},
      {"other magic, 40 bytes", std::vector<Bytes>{other_long}, cmd::PrefsOrigin::Degraded, R"(reason="magic_mismatch")"},
      {"other magic, 20 bytes", std::vector<Bytes>{other_short}, cmd::PrefsOrigin::Degraded, R"(reason="header_too_short")"},
      {"another key", std::vector<Bytes>{foreign}, cmd::PrefsOrigin::Degraded, R"(reason="aead_fail")"},
      {"bad then good", std::vector<Bytes>{other_long, good}, cmd::PrefsOrigin::Stored, ""},
      {"two bad", std::vector<Bytes>{foreign, other_long}, cmd::PrefsOrigin::Degraded, R"(reason="aead_fail")"},
      {"unreadable", std::nullopt, cmd::PrefsOrigin::Degraded, R"(io_kind="PermissionDenied")"},
  };
  const fs::path path = "/v/vault.prefs";
  const auto key = prefs_key(AadVersion::V0_2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelo_format::testing::FakeVaultIo io;
    if (c.candidates && !c.candidates->empty()) io.set_candidates(path, *c.candidates);
    if (!c.candidates) {
      // A readable file is put in place first, so the Degraded result can come only from the
      // injected read failure.
      io.add_file(path, good);
      io.fail_on(Op::ReadCandidates, path, IoFailureKind::PermissionDenied);
    }
    kelo_core::testing::LogCapture log;
    const auto got = cmd::read_or_default_reporting_origin(io, path, key.span(), kHash);
    EXPECT_EQ(got.origin, c.origin);
    // A degraded read returns no date format, just as an absent file does. The origin is what lets
    // a caller tell the two apart.
    EXPECT_EQ(got.record.date_format, c.origin == cmd::PrefsOrigin::Stored ? stored.date_format : std::nullopt);
    if (std::string_view(c.logged).empty()) {
      EXPECT_TRUE(log.lines->empty()) << (log.lines->empty() ? "" : log.lines->front());
    } else {
      ASSERT_EQ(log.lines->size(), 1u);
      EXPECT_NE(log.lines->front().find(c.logged), std::string::npos) << log.lines->front();
      EXPECT_NE(log.lines->front().find("WARN"), std::string::npos) << log.lines->front();
    }
    // Reading must not repair or clear away a file it cannot decode, since the bytes may still be
    // readable under another key.
    EXPECT_EQ(io.count(Op::Write) + io.count(Op::RemoveFile) + io.count(Op::Rename), 0u);
  }
}

TEST_F(PrefsStore, ReadEntryPointErrors) {
  const auto& v = vault_fixture();
  struct Case {
    const char* name;
    bool unlocked;
    std::optional<Bytes> meta;
    PrefsReadErrorKind kind;
    // Compared only when the kind is Io; the other rows leave the default.
    IoFailureKind io = IoFailureKind::Other;
  };
  // Changing one byte keeps the length valid, so the magic is the only thing that can be rejected.
  Bytes other = v.ntv5;
  other[0] = 'X';
  const Case cases[] = {
      {"locked, meta missing", false, std::nullopt, PrefsReadErrorKind::SlotNotUnlocked},
      {"meta missing", true, std::nullopt, PrefsReadErrorKind::Io, IoFailureKind::NotFound},
      {"meta of 3 bytes", true, Bytes{'N', 'T', 'V'}, PrefsReadErrorKind::InvalidVaultMeta},
      {"meta of another magic", true, other, PrefsReadErrorKind::InvalidVaultMeta},
      {"meta cut short", true, Bytes(v.ntv6.begin(), v.ntv6.begin() + 100), PrefsReadErrorKind::InvalidVaultMeta},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A state of its own for each case keeps an unlocked session from carrying over into a locked
    // one.
    kelo_core::VaultRuntimeState s;
    if (c.unlocked) {
      kelo_core::UnlockedVault u;
      u.items_key = kelo_core::Key32(v.items_key);
      u.root_key.emplace(v.root_key);
      ASSERT_TRUE(s.set_unlocked_locking_others(vault_id(1), std::move(u), s.lock_ticket()));
    }
    kelo_format::testing::FakeVaultIo fake;
    // The preference file is valid in each case, which leaves the session or the meta as the cause
    // of the error.
    fake.add_file("/v/vault.prefs", seal(PrefsView{}));
    if (c.meta) fake.add_file("/v/vault.meta", *c.meta);
    // The path "/v" does not name the unlocked vault, yet the read goes on to the meta. The check
    // of target against session that writes make does not apply here.
    const auto got = cmd::prefs_read_with_dir("/v", s, fake);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    if (c.kind == PrefsReadErrorKind::Io) {
      EXPECT_EQ(got.error().io, c.io);
    }
    // The session is checked before the first I/O call, so a locked vault is refused without
    // touching the disk, even when its meta is missing too.
    if (!c.unlocked) {
      EXPECT_TRUE(fake.calls().empty());
    }
  }
  // The seam the unlock pipeline reads through says the same.
  cmd::CorePrefsSource source;
  // The fixture's own state was never unlocked in this test; the sessions above lived in per-case
  // states.
  kelo_format::testing::FakeVaultIo none;
  EXPECT_EQ(source.prefs_read_with_dir("/v", state, none).error(),
            kelo_core::plugins::vault_unlock::PrefsReadErrorKind::SlotNotUnlocked);
}

TEST_F(PrefsStore, ReadsUnderTheKeyOfTheMetaGeneration) {
  const auto& v = vault_fixture();
  struct Case {
    const char* name;
    const Bytes* meta;
    AadVersion version;
  };
  // Only KLV1 uses the V0_1 derivation; the four NTV generations share V0_2. Sealing with the
  // wrong one would turn the origin into Degraded.
  const Case cases[] = {{"KLV1", &v.klv1, AadVersion::V0_1},
                        {"NTV5", &v.ntv5, AadVersion::V0_2},
                        {"NTV6", &v.ntv6, AadVersion::V0_2},
                        {"NTV7", &v.ntv7, AadVersion::V0_2},
                        {"NTV8", &v.ntv8, AadVersion::V0_2}};
  unlock(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The session stays unlocked while the meta changes beneath it, so the key version has to be
    // taken from the meta at each read and not remembered from the unlock.
    make_vault(1, *c.meta);
    PrefsView stored;
    // A different value per case means that a record left over from the previous round cannot pass
    // for the new one.
    stored.timezone = std::string("Europe/") + c.name;
    put(root() / "vault.prefs", seal(stored, c.version));
    auto got = cmd::prefs_read_with_dir_reporting_origin(root(), state, io);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->origin, cmd::PrefsOrigin::Stored);
    EXPECT_EQ(got->record.timezone, stored.timezone);
  }
}

TEST_F(PrefsStore, PrefsReadFromHost) {
  kelo_core::testing::FakeHost no_dirs;
  no_dirs.set_app_data_dir(std::nullopt);
  // Unlocking first leaves the missing data directory as the cause of the failure, which surfaces
  // as an I/O error of kind Other.
  unlock(1);
  auto failed = cmd::prefs_read(no_dirs, state, io);
  ASSERT_FALSE(failed);
  EXPECT_EQ(kelo_core::plugins::prefs::to_json_value(failed.error()).dump(), R"({"detail":"Other","kind":"Io"})");

  // This vault has a meta but no vault.prefs. Absence is a normal state and yields the default
  // record, not an error.
  make_vault(1, vault_fixture().ntv5);
  auto read = cmd::prefs_read(host, state, io);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, PrefsView{});
}

// ---- writing ----------------------------------------------------------------

TEST_F(PrefsStore, FirstWriteCreatesAPrivateFileOfTheMetaGeneration) {
  const auto& v = vault_fixture();
  struct Case {
    const char* name;
    const Bytes* meta;
    const char* magic;
  };
  // The new blob takes its format from the meta: a KLV1 vault gets KLP1 and the NTV generations
  // get KLP5.
  const Case cases[] = {{"KLV1", &v.klv1, "KLP1"},
                        {"NTV5", &v.ntv5, "KLP5"},
                        {"NTV6", &v.ntv6, "KLP5"},
                        {"NTV7", &v.ntv7, "KLP5"},
                        {"NTV8", &v.ntv8, "KLP5"}};
  unlock(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the blob from the previous round would still be there and the write would no
    // longer be a first one.
    fs::remove_all(root());
    make_vault(1, *c.meta);
    ASSERT_TRUE(write([](PrefsView& r) { r.timezone = "UTC"; }));
    const auto blob = get(root() / "vault.prefs");
    ASSERT_TRUE(blob);
    EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), c.magic);
    struct stat st {};
    ASSERT_EQ(::stat((root() / "vault.prefs").c_str(), &st), 0);
    // The mask keeps the permission bits alone; 0600 means that only the owner can read or write
    // the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The temporary name must be gone after success, which shows that the data ended up under the
    // final name.
    EXPECT_FALSE(fs::exists(root() / "vault.prefs.tmp"));
    PrefsView expected;
    expected.timezone = "UTC";
    EXPECT_EQ(read(), expected);
  }
}

TEST_F(PrefsStore, ClocksAndTheLocalChangeCounter) {
  make_vault(1, vault_fixture().ntv5);
  unlock(1);
  // A device-local field is saved without a clock and without counting as a local change.
  ASSERT_TRUE(write([](PrefsView& r) { r.timezone = "UTC"; }));  // device-local
  EXPECT_TRUE(read().field_clocks.empty());
  EXPECT_EQ(hooks.count("bump_local_change"), 0u);

  ASSERT_TRUE(write([](PrefsView& r) { r.date_format = "DD.MM."; }));  // shared
  // The shared field is stamped with the host's time, which is still the value set in the
  // constructor.
  EXPECT_EQ(read().field_clocks, (std::map<std::string, std::uint64_t>{{"date_format", 1'700'000'000'000}}));
  EXPECT_EQ(hooks.count("bump_local_change"), 1u);

  // The same value again: re-sealed under a fresh nonce, nothing bumped.
  const auto before = get(root() / "vault.prefs");
  // Moving the clock makes a wrong stamp visible: if an unchanged value were stamped again, it
  // would read 1'700'000'005'000.
  host.advance_millis(5000);
  ASSERT_TRUE(write([](PrefsView& r) { r.date_format = "DD.MM."; }));
  EXPECT_NE(get(root() / "vault.prefs"), before);
  EXPECT_EQ(read().field_clocks.at("date_format"), 1'700'000'000'000u);
  EXPECT_EQ(hooks.count("bump_local_change"), 1u);
}

TEST_F(PrefsStore, RefusalsLeaveEveryFileAsItWas) {
  make_vault(1, vault_fixture().ntv5);
  make_vault(2, vault_fixture().ntv5);
  // The blob is intact but sealed under another root key. A read would fall back to defaults; a
  // write must not, because saving those defaults would destroy a record that the right key can
  // still open.
  const Bytes foreign = seal(PrefsView{}, AadVersion::V0_2, 0x77);
  put(root(1) / "vault.prefs", foreign);

  // Locked: nothing read.
  auto locked = write([](PrefsView& r) { r.timezone = "UTC"; });
  EXPECT_EQ(locked.error().kind, PrefsWriteErrorKind::SlotNotUnlocked);

  unlock(1);
  {
    kelo_core::testing::LogCapture log;
    auto unreadable = write([](PrefsView& r) { r.timezone = "UTC"; });
    EXPECT_EQ(unreadable.error().kind, PrefsWriteErrorKind::PrefsUnreadable);
    EXPECT_EQ(get(root(1) / "vault.prefs"), foreign);
    // Two separate events are expected, one for the failed decryption and one that gives the
    // reason for refusing the write.
    EXPECT_EQ(lines_with(log, R"(event="prefs_decrypt_failed")"), 1u);
    EXPECT_EQ(lines_with(log, R"(reason="prefs_unreadable")"), 1u);
  }
  {
    kelo_core::testing::LogCapture log;
    // Vault 1 is unlocked and vault 2 has no preference file, so nothing but the mismatch between
    // session and target can stop this write.
    auto elsewhere = write([](PrefsView& r) { r.timezone = "UTC"; }, 2);
    EXPECT_EQ(elsewhere.error().kind, PrefsWriteErrorKind::VaultTargetMismatch);
    EXPECT_FALSE(fs::exists(root(2) / "vault.prefs"));
    EXPECT_EQ(lines_with(log, R"(reason="vault_target_mismatch")"), 1u);
  }
  EXPECT_EQ(hooks.count("bump_local_change"), 0u);
}

TEST_F(PrefsStore, AFailedWriteKeepsTheOldFile) {
  make_vault(1, vault_fixture().ntv5);
  unlock(1);
  ASSERT_TRUE(write([](PrefsView& r) { r.date_format = "A"; }));
  const auto old = get(root() / "vault.prefs");
  // The wrapper passes calls on to the real I/O apart from the injected failure, so the checks
  // below look at actual files on disk.
  kelo_format::testing::FaultyVaultIo faulty(io);
  faulty.fail_next(Op::Write, IoFailureKind::NoSpace);
  auto full = cmd::update_prefs_with_dir(root(), faulty, host, state, hooks, [](PrefsView& r) { r.date_format = "B"; });
  ASSERT_FALSE(full);
  EXPECT_EQ(kelo_core::plugins::prefs::to_json_value(full.error()).dump(), R"({"detail":"NoSpace","kind":"Io"})");
  EXPECT_EQ(get(root() / "vault.prefs"), old);
  // A temporary file left behind by the failed write would show up here.
  EXPECT_FALSE(fs::exists(root() / "vault.prefs.tmp"));
  EXPECT_EQ(hooks.count("bump_local_change"), 1u);  // the first write only

  // Over the cap with nothing to shed: refused, the file stays.
  auto huge = write([](PrefsView& r) { r.date_format = std::string(70'000, 'x'); });
  EXPECT_EQ(huge.error().kind, PrefsWriteErrorKind::PrefsEncodeFailed);
  EXPECT_EQ(get(root() / "vault.prefs"), old);
}

TEST_F(PrefsStore, ConcurrentSettersLoseNothing) {
  // Each write reads the whole record, changes it and saves it again. If two threads started from
  // the same record, the later save would drop the earlier name, so 16 distinct keys survive only
  // when the whole cycle is serialised.
  make_vault(1, vault_fixture().ntv5);
  unlock(1);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // Failures are counted atomically and checked after the join.
    threads.emplace_back([&, i] {
      if (!write([i](PrefsView& r) { r.device_names["d" + std::to_string(i)] = "name"; })) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(read().device_names.size(), 16u);
}

// A vault unlocked while a write is on its way into another vault's directory
// must not get its key sealed there.
TEST_F(PrefsStore, TheSwitchRaceLeavesBothFilesUntouched) {
  make_vault(1, vault_fixture().ntv5);
  make_vault(2, vault_fixture().ntv5);
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    // Vault 1 flips between unlocked and locked as fast as possible, so that a switch can fall
    // between the steps of a write aimed at vault 2.
    while (!stop) {
      kelo_core::UnlockedVault v;
      v.items_key = kelo_core::Key32(vault_fixture().items_key);
      v.root_key.emplace(vault_fixture().root_key);
      (void)state.set_unlocked_locking_others(vault_id(1), std::move(v), state.lock_ticket());
      (void)state.take(vault_id(1));
    }
  });
  std::size_t mismatches = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Runs for up to two seconds and ends early once vault 2 has a file, since the rule is broken by
  // then.
  while (std::chrono::steady_clock::now() < until && !fs::exists(root(2) / "vault.prefs")) {
    auto r = write([](PrefsView& p) { p.timezone = "UTC"; }, 2);
    if (r) break;  // sealed under vault 1's key into vault 2
    // Writes that meet a locked session fail with a different kind and are not counted.
    mismatches += r.error().kind == PrefsWriteErrorKind::VaultTargetMismatch;
  }
  // The thread has to be stopped and joined before the test returns; destroying a joinable
  // std::thread ends the process.
  stop = true;
  toggler.join();
  EXPECT_FALSE(fs::exists(root(1) / "vault.prefs"));
  EXPECT_FALSE(fs::exists(root(2) / "vault.prefs"));
  // At least one write must have met vault 1 unlocked. Otherwise the run saw only locked sessions
  // and says nothing about the race.
  EXPECT_GT(mismatches, 0u);
}

TEST_F(PrefsStore, TheOptionalTextSetterAndTheBackupTime) {
  make_vault(1, vault_fixture().ntv5);
  unlock(1);
  kelo_core::testing::LogCapture log;
  // The string is the name that appears in the log and the member pointer selects what is changed.
  // They are passed separately, so a caller has to keep them in step.
  ASSERT_TRUE(cmd::set_typography_field_with_dir(root(), io, host, state, hooks, "editor_font_family", "Inter",
                                                 &PrefsView::editor_font_family));
  // The time is supplied by the caller and stored as given; the host's clock reads
  // 1'700'000'000'000 at this point.
  ASSERT_TRUE(cmd::record_last_backup_at_with_dir(root(), state, hooks, io, host, 1'700'000'123));
  const auto r = read();
  EXPECT_EQ(r.editor_font_family, "Inter");
  EXPECT_EQ(r.last_backup_at, 1'700'000'123u);
  EXPECT_EQ(lines_with(log, R"(event="prefs_written" field="editor_font_family")"), 1u);
  EXPECT_EQ(lines_with(log, R"(event="prefs_written" field="last_backup_at")"), 1u);
  // The log may name the changed field but not the value the user chose.
  EXPECT_EQ(lines_with(log, "Inter"), 0u);
  // Passing nullopt clears the field, which then reads as unset and not as empty text.
  ASSERT_TRUE(cmd::set_typography_field_with_dir(root(), io, host, state, hooks, "editor_font_family", std::nullopt,
                                                 &PrefsView::editor_font_family));
  EXPECT_EQ(read().editor_font_family, std::nullopt);
}

TEST_F(PrefsStore, TheConditionalFormWritesOnlyWhenAsked) {
  make_vault(1, vault_fixture().ntv5);
  unlock(1);
  // With no file the origin is Absent and the predicate says no. That counts as success, and
  // nothing is written although the mutation would have answered Write.
  auto declined = cmd::update_prefs_with_dir_if(
      root(), io, state, hooks, [](cmd::PrefsOrigin o) { return o != cmd::PrefsOrigin::Absent; },
      [](PrefsView&, const PrefsView&) { return cmd::Mutated::Write; });
  ASSERT_TRUE(declined);
  EXPECT_FALSE(fs::exists(root() / "vault.prefs"));
  // No predicate is given here, so it is the mutation's own answer that prevents the write.
  auto nothing = cmd::update_prefs_with_dir_if(root(), io, state, hooks, nullptr,
                                               [](PrefsView&, const PrefsView&) { return cmd::Mutated::NothingToWrite; });
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(fs::exists(root() / "vault.prefs"));
}

// Removed map keys leave clocks behind; enough of them must not make the
// record unwritable.
TEST_F(PrefsStore, AMapWithTwoThousandRemovedKeysStaysWritable) {
  make_vault(1, vault_fixture().ntv5);
  unlock(1);
  kelo_core::testing::LogCapture log;
  ASSERT_TRUE(write([](PrefsView& r) {
    // None of these keys has an entry in device_names, so all are clocks of removed elements. The
    // key texts alone come to 86,890 characters, well over the cap of 65,536 bytes. Times rise
    // with i, which makes index 0 the oldest and 1999 the newest.
    for (int i = 0; i < 2000; ++i)
      r.field_clocks["device_names/device-" + std::string(20, 'k') + std::to_string(i)] = 1'600'000'000'000 + i;
  }));
  const auto r = read();
  EXPECT_LE(protocol::prefs::codec::canonical_plaintext_len(r), 65536u);
  EXPECT_FALSE(r.field_clocks.contains("device_names/device-" + std::string(20, 'k') + "0"));  // the oldest went
  EXPECT_TRUE(r.field_clocks.contains("device_names/device-" + std::string(20, 'k') + "1999"));
  // Shedding is reported once for the write, not once for each clock dropped.
  EXPECT_EQ(lines_with(log, R"(event="retained_clocks_shed")"), 1u);
  // The shed record must still have room for another field and its clock.
  ASSERT_TRUE(write([](PrefsView& p) { p.date_format = "x"; }));
}

// ---- set mutations ----------------------------------------------------------

struct MutationCase {
  const char* name;
  const char* field;
  std::vector<std::string> before;
  // Serves as input and as expected output: applying a mutation reads the clocks to find past
  // removals but leaves them unchanged.
  std::map<std::string, std::uint64_t> clocks;
  const char* mutation;
  std::vector<std::string> after;
  // The number of additions turned away for lack of space; no row sets it, so each expects 0.
  std::uint64_t refused = 0;
};

TEST(ApplySetMutation, Table) {
  // Folder fields compare by folder key, so Projects/Work equals projects/work/, while
  // spell_languages compares exact text. Removals run before addUnlessRemoved: with no clock on
  // record, an element removed in the same mutation comes back. Entries that become equal through
  // a rename collapse into the earliest position, as with a/x, b, c/x under a to c, which gives
  // c/x, b.
  const MutationCase cases[] = {
      {"present by identity", "deliberate_folders", {"projects/work/"}, {}, R"({"add":["Projects/Work"]})",
       {"projects/work/"}},
      {"fewest slashes, then bytes", "deliberate_folders", {}, {}, R"({"add":["z","a/b","a"]})", {"a", "z", "a/b"}},
      {"added once", "deliberate_folders", {}, {}, R"({"add":["x","x"]})", {"x"}},
      {"remove by folder key", "deliberate_folders", {"Projects/Work", "Other"}, {}, R"({"remove":["PROJECTS/work/"]})",
       {"Other"}},
      {"remove by text", "spell_languages", {"en-GB"}, {}, R"({"remove":["EN-gb"]})", {"en-GB"}},
      {"empty prefixes", "deliberate_folders", {"a", "b/c"}, {}, R"({"removePrefix":["", "/"]})", {"a", "b/c"}},
      {"prefix by segment", "deliberate_folders", {"Projects", "Projects/Work", "ProjectsOld"}, {},
       R"({"removePrefix":["Projects"]})", {"ProjectsOld"}},
      {"rename keeps the case of the rest", "deliberate_folders", {"Projects/Work", "projects", "Other"}, {},
       R"({"renamePrefix":[{"from":"PROJECTS","to":"Archive/2024"}]})", {"Archive/2024/Work", "Archive/2024", "Other"}},
      {"first pair wins", "deliberate_folders", {"a/b/c"}, {},
       R"({"renamePrefix":[{"from":"a","to":"x"},{"from":"a/b","to":"y"}]})", {"x/b/c"}},
      {"renamed onto a later entry", "deliberate_folders", {"a/x", "b", "c/x"}, {},
       R"({"renamePrefix":[{"from":"a","to":"c"}]})", {"c/x", "b"}},
      {"renamed onto an earlier entry, whose text stays", "deliberate_folders", {"C/X", "b", "a//x/"}, {},
       R"({"renamePrefix":[{"from":"a","to":"c"}]})", {"C/X", "b"}},
      {"two renamed onto one", "archived_folders", {"a/Alpha", "b/alpha", "Keep"}, {},
       R"({"renamePrefix":[{"from":"a","to":"Z"},{"from":"b","to":"z/"}]})", {"Z/Alpha", "Keep"}},
      {"removed on record", "deliberate_folders", {}, {{"deliberate_folders/old/", 5}},
       R"({"addUnlessRemoved":["Old"]})", {}},
      {"not removed", "deliberate_folders", {}, {}, R"({"addUnlessRemoved":["Old"]})", {"Old"}},
      {"removed for good", "deliberate_folders", {"a"}, {{"deliberate_folders/a/", 5}},
       R"({"remove":["a"],"addUnlessRemoved":["a"]})", {}},
      {"no clocks: back again", "ai_excluded_folders", {"a"}, {},
       R"({"remove":["a"],"addUnlessRemoved":["a"]})", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrefsView r;
    // The starting list is stored as written, without sorting or merging, so a row can begin from
    // spellings that the setters would have normalised.
    sm::set_field_mut(r, c.field) = c.before;
    r.field_clocks = c.clocks;
    const auto m = sm::parse_set_mutation_text(c.mutation);
    ASSERT_TRUE(m);
    EXPECT_EQ(sm::apply_set_mutation(r, c.field, *m), c.refused);
    // Order is part of the comparison, so a row also fixes where additions and renamed entries end
    // up.
    EXPECT_EQ(sm::set_field(r, c.field), c.after);
    EXPECT_EQ(r.field_clocks, c.clocks);
  }
}

TEST(ApplySetMutation, OverTheBudgetOnlyAdditionsAreRefused) {
  PrefsView r;
  // The 61,500 characters are below the 65,536-byte cap yet already over the budget for additions.
  // Changes that add no element must still get through, or a full record could not be reduced.
  r.date_format = std::string(61'500, 'x');
  r.deliberate_folders = {"a", "b"};
  sm::SetMutation m;
  m.add = {"c", "d"};
  m.remove = {"a"};
  m.rename_prefix = {{"b", "e"}};
  // The two refusals are c and d. Removing a and renaming b to e still happen, which leaves e
  // alone.
  EXPECT_EQ(sm::apply_set_mutation(r, "deliberate_folders", m), 2u);
  EXPECT_EQ(r.deliberate_folders, (std::vector<std::string>{"e"}));
}

TEST(ParseSetMutation, ShapesAndRefusals) {
  // Besides the object form, a mutation may be an array of lists by position, in which the third
  // list is addUnlessRemoved. Trailing lists may be left out, but six are too many.
  EXPECT_EQ(sm::parse_set_mutation_text(R"([["a"],[],["b"]])")->add_unless_removed, std::vector<std::string>{"b"});
  // Unknown members are ignored, whereas a repeated known member, a null list or a rename pair
  // without its target is refused below.
  EXPECT_EQ(sm::parse_set_mutation_text(R"({"add":["a"],"other":1})")->add, std::vector<std::string>{"a"});
  const char* refused[] = {R"({"add":["a"],"add":["b"]})", R"({"add":null})", R"({"renamePrefix":[{"from":"a"}]})",
                           R"({"renamePrefix":[{"from":"a","to":"b","to":"c"}]})", R"([[],[],[],[],[],[]])",
                           R"({"remove":[1]})"};
  for (const char* text : refused) {
    sm::ParseFailure why;
    EXPECT_FALSE(sm::parse_set_mutation_text(text, &why)) << text;
    EXPECT_NE(why.reason.find("struct"), std::string::npos) << why.reason;
  }
}

TEST(RemovalOnRecord, PresentElementsAreNotRemoved) {
  PrefsView r;
  r.archived_folders = {"Work"};
  // Work is present and has a clock, so that clock records its last change. The clock for old has
  // no element beside it, and that combination is what counts as a removal.
  r.field_clocks = {{"archived_folders/work/", 9}, {"archived_folders/old/", 9}};
  EXPECT_FALSE(sm::removal_on_record(r, "archived_folders", "work"));
  // The name is folded to its folder key before the lookup, so OLD finds the clock stored under
  // old/.
  EXPECT_TRUE(sm::removal_on_record(r, "archived_folders", "OLD"));
  EXPECT_TRUE(sm::ensure_deliberate_folder(r, "x"));
  r.field_clocks["deliberate_folders/gone/"] = 3;
  // The removal on record wins: the call reports false and the folder is not added again.
  EXPECT_FALSE(sm::ensure_deliberate_folder(r, "Gone"));
  EXPECT_EQ(r.deliberate_folders, (std::vector<std::string>{"x"}));
}

// A record padded to exactly `len` canonical bytes, with removal clocks
// 1, 2, 3 (oldest first) and a clock of a live element.
PrefsView record_of_length(std::uint64_t len) {
  PrefsView r;
  r.archived_folders = {"live"};
  r.field_clocks = {{"archived_folders/live/", 1}, {"archived_folders/c/", 3}, {"archived_folders/a/", 1},
                    {"archived_folders/b/", 2}, {"date_format", 1}};
  // The field is set to empty text before measuring, so base already includes its name and quotes.
  // Each padding character then adds exactly one byte. The requested length must not be below
  // base, as the unsigned subtraction would wrap.
  r.date_format = "";
  const auto base = protocol::prefs::codec::canonical_plaintext_len(r);
  r.date_format = std::string(len - base, 'p');
  EXPECT_EQ(protocol::prefs::codec::canonical_plaintext_len(r), len);
  return r;
}

TEST(ShedRetainedClocks, AtAndOverTheCap) {
  auto at = record_of_length(65536);
  // A record of exactly 65,536 bytes still fits, so nothing is dropped.
  EXPECT_EQ(sm::shed_retained_clocks(at), 0u);
  EXPECT_EQ(at.field_clocks.size(), 5u);

  auto over = record_of_length(65537);
  // One byte too many costs one clock, because a whole entry frees more than that. The clock of a
  // goes, being the oldest of the removed elements; those of live and date_format carry the same
  // time 1 but belong to present values and are kept.
  EXPECT_EQ(sm::shed_retained_clocks(over), 1u);
  EXPECT_FALSE(over.field_clocks.contains("archived_folders/a/"));
  EXPECT_TRUE(over.field_clocks.contains("archived_folders/b/"));
  EXPECT_TRUE(over.field_clocks.contains("archived_folders/live/"));
  EXPECT_TRUE(over.field_clocks.contains("date_format"));
}

TEST(ShedRetainedClocks, SetClocksGoBeforeMapClocks) {
  auto r = record_of_length(65537);
  r.field_clocks["device_names/gone"] = 0;  // older than every set clock
  // The padding shrinks by what the extra clock costs, so the record is again one byte over the
  // cap and a single shed entry is enough.
  r.date_format->resize(r.date_format->size() - protocol::prefs::codec::canonical_clock_member_cost("device_names/gone", 1));
  ASSERT_EQ(protocol::prefs::codec::canonical_plaintext_len(r), 65537u);
  EXPECT_EQ(sm::shed_retained_clocks(r), 1u);
  // The map clock has time 0 and a has time 1, yet a is the one dropped: the kind of clock is
  // decided before its age.
  EXPECT_TRUE(r.field_clocks.contains("device_names/gone"));
  EXPECT_FALSE(r.field_clocks.contains("archived_folders/a/"));
}

TEST(FolderIsExcluded, Table) {
  // An entry covers the folder itself and what lies beneath it, regardless of case. Matching goes
  // by whole segments, so PrivateStuff is not covered by Private.
  const std::vector<std::string> ex = {"Private"};
  EXPECT_TRUE(sm::folder_is_excluded("private/notes", ex));
  EXPECT_TRUE(sm::folder_is_excluded("Private", ex));
  EXPECT_FALSE(sm::folder_is_excluded("PrivateStuff", ex));
  EXPECT_FALSE(sm::folder_is_excluded(std::nullopt, ex));
  // Blank entries match nothing. Treated as a prefix, an empty entry would exclude all folders.
  EXPECT_FALSE(sm::folder_is_excluded("a", {"", "/"}));
}

TEST(TrimmedStringSet, Table) {
  // Entries are trimmed, blanks dropped and exact duplicates merged, then sorted by bytes, which
  // puts B before a. Case is kept, so B and b are two entries.
  EXPECT_EQ(sm::trimmed_string_set({" b ", "a", "b", "   ", "B", ""}), (std::vector<std::string>{"B", "a", "b"}));
  // Trimming also covers Unicode spaces such as U+00A0 and U+3000, but only at the ends. U+200B is
  // not white space in Unicode, so it remains as an entry.
  EXPECT_EQ(sm::trimmed_string_set({"\u00A0", "\u3000", "\u200B", "\u2003x\u00A0y\u3000"}),
            (std::vector<std::string>{"x\u00A0y", "\u200B"}));
  EXPECT_TRUE(sm::trimmed_string_set({}).empty());
}

TEST(CanonicalInputFolderSet, Table) {
  // Both spellings of the folder reduce to projects/work/: trimmed, lower-cased, with doubled
  // slashes joined and one slash at the end.
  EXPECT_EQ(sm::canonical_input_folder_set({" Projects/Work ", "projects//work", "Archive"}),
            (std::vector<std::string>{"archive/", "projects/work/"}));
  // Blank input becomes an empty key that stays in the set, unlike in trimmed_string_set, which
  // drops it.
  EXPECT_EQ(sm::canonical_input_folder_set({"  "}), (std::vector<std::string>{""}));
}

// Folder keys agree with Python's NFC normalisation and lower-casing.
TEST(FolderKeys, AgreeWithPython) {
  // The names are cases where simple lower-casing goes wrong: a capital sigma at the end of a word
  // becomes the final form, U+0130 lower-cases to two code points, and U+212B composes to U+00C5
  // first. The ligature U+FB01 has to stay, since NFC leaves compatibility characters alone.
  const std::vector<std::string> names = {"Cafe\u0301",  "\u00C5ngstr\u00F6m", "\u0130stanbul", "\u039F\u0394\u039F\u03A3",
                                          "Stra\u00DFe", "\u1E9E",            "K\u0327",      "\u212B",
                                          "\uFB01le",    "\u0041\u030A\u0301"};
  nlohmann::json input = names;
  // The process id keeps test processes that run at the same time from overwriting each other's
  // input.
  const fs::path file = fs::temp_directory_path() / ("prefs_store_nfc_" + std::to_string(::getpid()) + ".json");
  // The temporary stream is closed at the end of this statement, so the data is on file before
  // Python opens it.
  std::ofstream(file) << input.dump();
  // json.dumps escapes non-ASCII characters by default, so the output comes through the pipe as
  // plain ASCII whatever the locale.
  const std::string cmd = "python3 -c \"import json,sys,unicodedata; "
                          "print(json.dumps([unicodedata.normalize('NFC', s).lower() for s in json.load(open(sys.argv[1]))]))\" '" +
                          file.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // A non-zero exit, for instance because python3 is not installed, fails the test instead of
  // skipping it.
  ASSERT_EQ(::pclose(pipe), 0);
  fs::remove(file);
  const auto expected = nlohmann::json::parse(out);
  ASSERT_EQ(expected.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The folder key is Python's result plus the closing slash that canonical_folder adds.
    EXPECT_EQ(kelo_core::folder_key::canonical_folder(names[i]), expected[i].get<std::string>() + "/") << i;
  }
}

}  // namespace

}  // namespace prefs_store_test
