// Deleting a vault from this device: the open vault (keys dropped, slot map
// held across the sweep), a closed vault without its password, refusals that
// leave everything in place, the partial sweep, and the per-vault clean-up
// (teardown, label key, device-local secret, carrier file).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "device_records_fixture.hpp"
#include "kelo/hex.hpp"
#include "kelo_core/quick_unlock.hpp"
#include "kelo_core/vault_delete.hpp"
#include "plugins/vault_delete/teardown.hpp"
#include "kelo_core/testing/memory_keychain.hpp"
#include "protocol/vault/vault_meta.hpp"
#include "testkit/unprivileged.hpp"
#include "unlock_rig.hpp"

namespace vault_delete_test {
namespace {

namespace fs = std::filesystem;
namespace vd = kelo_core::plugins::vault_delete;
using kelo_core::SlotKind;
using kelo_core::VaultId;
using kelo_format::IoFailureKind;
using unlock_rig::key_of;
using unlock_rig::kVaultA;
using unlock_rig::kVaultB;
using unlock_rig::LogCapture;
using vd::VaultDeleteError;

// These bytes are written into vault.meta by meta_text and hex-encoded by device_secret_entry into
// the expected keychain entry name. Both sides must read the same constant, or the checks on
// erased entries fail.
constexpr std::array<std::uint8_t, 16> kHash = {0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
                                                0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x01};

// Records every entry it is asked to delete; fails them all when told to.
class RecordingDeviceSecrets final : public kelo_core::plugins::quick_unlock::DeviceSecretKeychain {
 public:
  // The account is recorded before fail is looked at, so a refused removal still shows up in
  // removed(). The clean-up test relies on that to tell "asked and failed" from "not asked". The
  // override is const, which is why the list and its mutex are mutable.
  kelo::Result<void, kelo_core::plugins::quick_unlock::ProviderError> remove_entry(
      std::string_view account) const override {
    std::lock_guard lk(mu_);
    removed_.emplace_back(account);
    if (fail) return kelo::err(kelo_core::plugins::quick_unlock::ProviderError{});
    return {};
  }
  // Returns a copy made under the lock, so a test can compare it without holding the mutex.
  std::vector<std::string> removed() const {
    std::lock_guard lk(mu_);
    return removed_;
  }
  // Read under the mutex but set directly by the tests, so set it before the deletion starts.
  bool fail = false;

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> removed_;
};

// A vault.meta that parses, carrying kHash.
std::string meta_text() {
  // Starts from a default VaultMeta and fills in the hash and the test KDF parameters. The
  // serialised bytes are copied into a string because put_file is handed text.
  protocol::vault_meta::VaultMeta m;
  m.account_number_hash.bytes = kHash;
  m.kdf_params = unlock_fixtures::kTestKdf;
  const auto bytes = protocol::vault_meta::serialize_vault_meta(m);
  return {bytes.begin(), bytes.end()};
}

// The entry name is the account hash in lowercase hex, a colon, then the vault id in its text
// form. With kHash that gives 32 hex digits ending in "01" before the colon.
std::string device_secret_entry(const VaultId& id) { return kelo::hex::encode_lower(kHash) + ":" + id.to_string(); }

// Adds two in-memory keychains to the shared rig. Tests arrange a vault with populate, open it if
// needed, call del, and then inspect the disk, hooks, labels and secrets of the same object.
struct DeleteRig : unlock_rig::Rig {
  kelo_core::testing::MemoryKeychain labels;
  RecordingDeviceSecrets secrets;

  // The values are given by position, so their order has to follow CommandEnv.
  kelo_core::CommandEnv cenv() { return {rt, state, host, *io, hooks}; }
  // Takes the id as text, so ids that do not parse can go through the same entry point as good
  // ones. The rig's own keychains are passed in, which lets the tests count and fail removals.
  vd::DeleteResult<void> del(std::string_view id_text) {
    return vd::vault_delete_from_host(cenv(), {labels, secrets}, id_text);
  }

  // The file name is the hex of the id's bytes, without the hyphens of the text form. The file
  // sits under the config directory, apart from the vault's own tree, so a test has to check for
  // it separately after the root is gone.
  fs::path carrier(const VaultId& id) const {
    return tmp / "config" / "person-vault-carriers" / (kelo::hex::encode_lower(id.bytes()) + ".json");
  }
  // A vault directory with notes, its quick-unlock files and label, a label
  // key in the keychain and a carrier file; vault.meta unless told not to.
  void populate(const VaultId& id, std::optional<std::string> meta = meta_text()) {
    // Whatever text is given is written unchanged, including text that does not parse as a
    // vault.meta. With nullopt there is no such file, but the notes and the other files are still
    // there.
    if (meta) testkit::put_file(root(id) / "vault.meta", *meta);
    testkit::put_file(root(id) / "notes" / "a.kln", "a");
    // A second level of directories, so that deleting the root has to go deeper than its direct
    // children.
    testkit::put_file(root(id) / "notes" / "deep" / "b.kln", "b");
    testkit::put_file(root(id) / "vault.quickunlock", "q");
    testkit::put_file(root(id) / "vault.label", "l");
    testkit::put_file(carrier(id), "{}");
    // The label key is filed under the vault id's text form, the same account name the assertions
    // look up later.
    labels.add_item(id.to_string(), std::vector<std::uint8_t>(32, 7));
  }
  // A fatal assertion leaves just the function it stands in, so a failed install is reported here
  // but the calling test carries on. The same holds for open_recovering. ASSERT macros also need
  // these helpers to return void.
  void open_import_source(const VaultId& id) {
    ASSERT_TRUE(state.install_import_source(id, kelo_core::ImportSourceMaterial{root(id), key_of(3), key_of(4), {}, 0},
                                            state.lock_ticket()));
  }
  // The lock ticket is read at the moment of the call, so the install is made against the current
  // state.
  void open_recovering(const VaultId& id) {
    ASSERT_TRUE(state.install_recovering(id, kelo_core::RecoveringMaterial{key_of(3), key_of(4), {}, 0},
                                         state.lock_ticket()));
  }
};

// What vault A looks like when the deletion starts. The first three put something into its slot;
// the other three leave the slot empty and differ in what stands at vault.meta.
enum class Arrange { Open, Recovering, ImportSource, Closed, ClosedWithoutMeta, MetaIsDirectory };

// Each row fills vaults A and B, arranges A, deletes A, and then checks both vaults. Rows with an
// error must find A as it was; rows without one must find its directory, slot, label key, device
// secret and carrier gone.
TEST(VaultDelete, EachSlotKindAndWhatTheDirectoryHolds) {
  struct Case {
    const char* name;
    Arrange setup;
    // Nothing here means that the deletion must succeed.
    std::optional<VaultDeleteError> error;
    // Must match exactly one captured log line, which shows the branch the deletion took and not
    // just its result.
    const char* log_needle;
  };
  const Case cases[] = {
      {"open vault: keys dropped, slot map held across the sweep", Arrange::Open, std::nullopt, "event=\"vault_deleted\""},
      {"half-way through a recovery", Arrange::Recovering, std::nullopt, "event=\"vault_deleted\""},
      {"open as import source: no-keys path", Arrange::ImportSource, std::nullopt, "stage=\"slot_race\""},
      {"closed with a lost password: no-keys path", Arrange::Closed, std::nullopt, "slot_arm=\"empty_meta_exists\""},
      {"closed, no vault.meta (interrupted creation)", Arrange::ClosedWithoutMeta, VaultDeleteError::not_found(),
       "slot empty and vault.meta absent"},
      {"closed, vault.meta not a file", Arrange::MetaIsDirectory, VaultDeleteError::not_found(),
       "slot empty and vault.meta absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per row, so hook counts, recorded secrets and files do not carry over from the
    // row before.
    DeleteRig rig;
    // Both not-found set-ups skip the vault.meta file. For MetaIsDirectory the name has to stay
    // free, because a directory is created under it next.
    rig.populate(kVaultA, c.setup == Arrange::ClosedWithoutMeta || c.setup == Arrange::MetaIsDirectory
                              ? std::nullopt
                              : std::optional<std::string>(meta_text()));
    // The path exists but is no regular file. The row expects the same refusal as for a missing
    // vault.meta, so a plain existence test would not be enough.
    if (c.setup == Arrange::MetaIsDirectory) fs::create_directories(rig.root() / "vault.meta");
    rig.populate(kVaultB);
    if (c.setup == Arrange::Open) unlock_rig::open_slot(rig.state, kVaultA);
    if (c.setup == Arrange::Recovering) rig.open_recovering(kVaultA);
    // B takes the active slot here and A is merely installed beside it. That is why the check for
    // an empty active slot further down leaves this row out.
    if (c.setup == Arrange::ImportSource) {
      unlock_rig::open_slot(rig.state, kVaultB);
      rig.open_import_source(kVaultA);
    }
    // Read after the set-up, so a difference seen later comes from the deletion and not from
    // opening the vaults.
    const auto ticket = rig.state.lock_ticket();
    LogCapture log;

    const auto result = rig.del(kVaultA.to_string());

    EXPECT_EQ(log.count(c.log_needle), 1u) << ::testing::PrintToString(log.lines());
    // Expected in the refused rows too: the backup is preempted before the slot and vault.meta are
    // judged.
    EXPECT_EQ(rig.hooks.count("preempt_inflight_backup"), 1u);
    // The other vault is never touched.
    EXPECT_TRUE(fs::exists(rig.root(kVaultB) / "notes" / "a.kln"));
    EXPECT_TRUE(fs::exists(rig.carrier(kVaultB)));
    EXPECT_EQ(rig.labels.items(kVaultB.to_string()).size(), 1u);
    // A refusal has to come before any destructive step. Notes, carrier and label key are still
    // there, no device secret was asked for and no teardown ran.
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_TRUE(fs::exists(rig.root() / "notes" / "a.kln"));
      EXPECT_TRUE(fs::exists(rig.carrier(kVaultA)));
      EXPECT_EQ(rig.labels.items(kVaultA.to_string()).size(), 1u);
      EXPECT_TRUE(rig.secrets.removed().empty());
      EXPECT_EQ(rig.hooks.count("teardown_on_slot_drop"), 0u);
      continue;
    }
    ASSERT_TRUE(result) << vd::to_json_value(result.error()).dump();
    EXPECT_FALSE(fs::exists(rig.root()));
    // Just the vault's own directory goes; the directory that holds the vault roots stays, as B
    // lives there too.
    EXPECT_TRUE(fs::is_directory(rig.root().parent_path()));
    EXPECT_EQ(rig.state.slot_kind(kVaultA), SlotKind::Empty);
    // Keys went with the slot: a vault that held them was closed as a lock.
    EXPECT_EQ(rig.state.lock_ticket() != ticket, c.setup == Arrange::Open || c.setup == Arrange::Recovering);
    if (c.setup != Arrange::ImportSource) {
      EXPECT_EQ(rig.state.slot_kind_active(), SlotKind::Empty);
    }
    // The teardown closed the import sources.
    EXPECT_FALSE(rig.state.import_source_root(kVaultA));
    // The backup has to be stopped before the slot is torn down.
    EXPECT_TRUE(rig.hooks.called_in_order({"preempt_inflight_backup", "teardown_on_slot_drop"}))
        << rig.hooks.joined_names();
    EXPECT_TRUE(rig.labels.items(kVaultA.to_string()).empty());
    // The entry name contains the hash from vault.meta, and that file is gone by now. The hash
    // therefore has to be read before the sweep, or the name could not be built any more.
    EXPECT_EQ(rig.secrets.removed(), std::vector<std::string>{device_secret_entry(kVaultA)});
    EXPECT_FALSE(fs::exists(rig.carrier(kVaultA)));
    // Every successful row must log this event once, including those whose needle above was a
    // different line.
    EXPECT_EQ(log.count_event("vault_deleted"), 1u) << ::testing::PrintToString(log.lines());
  }
}

TEST(VaultDelete, IdsThatAreNotVaultIdsTouchNothing) {
  // The fourth text lacks the first three hyphens and so has 33 characters instead of 36.
  const char* ids[] = {
      "0190F5A0-0000-7000-8000-00000000000A",  // upper case
      "0190f5a0-0000-4000-8000-00000000000a",  // UUID version 4
      "0190f5a0-0000-6000-8000-00000000000a",  // UUID version 6
      "0190f5a0000070008000-00000000000a",
      "",
  };
  for (const char* text : ids) {
    SCOPED_TRACE(text);
    // The vault is filled in, so a deletion that went ahead in spite of the bad id would have
    // something to remove.
    DeleteRig rig;
    rig.populate(kVaultA);
    EXPECT_EQ(rig.del(text).error(), VaultDeleteError::not_found());
    EXPECT_TRUE(fs::exists(rig.root() / "vault.meta"));
    // Not even the backup is preempted, unlike the refusal for a missing vault.meta. The id is
    // parsed before the first hook is called.
    EXPECT_TRUE(rig.hooks.names().empty()) << rig.hooks.joined_names();
  }
}

TEST(VaultDelete, NoDataDirectoryIsIoOther) {
  DeleteRig rig;
  // The id is valid, so the failure comes from the absent directory. The empty hook list below
  // shows that it is noticed before the backup is preempted.
  rig.host.set_app_data_dir(std::nullopt);
  EXPECT_EQ(rig.del(kVaultA.to_string()).error(), VaultDeleteError::io_failure(IoFailureKind::Other));
  EXPECT_TRUE(rig.hooks.names().empty());
}

TEST(VaultDelete, AHeldPermitRefusesAfterTheBackupWasPreempted) {
  DeleteRig rig;
  rig.populate(kVaultA);
  unlock_rig::open_slot(rig.state, kVaultA);
  // The permit has to stay in this variable until del has returned; if it were dropped earlier,
  // the deletion could take it and go ahead.
  auto held = rig.state.auth_permit().try_acquire();
  ASSERT_TRUE(held);
  LogCapture log;

  EXPECT_EQ(rig.del(kVaultA.to_string()).error(), VaultDeleteError::busy());
  // The whole list is compared, so this also proves that no teardown followed the preempted
  // backup.
  EXPECT_EQ(rig.hooks.names(), std::vector<std::string>{"preempt_inflight_backup"});
  EXPECT_EQ(log.count("stage=\"auth_permits\" error_kind=\"VaultBusyAuth\""), 1u);
  // The keys stay in the slot. A vault that was open before a busy refusal is still usable after
  // it.
  EXPECT_EQ(rig.state.slot_kind(kVaultA), SlotKind::Unlocked);
  EXPECT_TRUE(fs::exists(rig.root() / "notes" / "a.kln"));
  EXPECT_EQ(rig.labels.items(kVaultA.to_string()).size(), 1u);
}

// The permit is released before the clean-up, and the deletion does not
// keep it afterwards.
TEST(VaultDelete, ThePermitIsFreeAfterwards) {
  DeleteRig rig;
  rig.populate(kVaultA);
  ASSERT_TRUE(rig.del(kVaultA.to_string()));
  // try_acquire does not wait, so a permit still held by the finished deletion would make this
  // fail at once.
  EXPECT_TRUE(rig.state.auth_permit().try_acquire());
}

// A sweep job that never ran (the blocking pool is gone): Io(Other), no
// clean-up, on both paths.
TEST(VaultDelete, AJobThatCouldNotRunIsIoOtherWithoutTeardown) {
  // The open and the closed vault take different code paths with different log texts. The message
  // in each row proves which path met the dead pool.
  struct Case {
    const char* name;
    bool open;
    const char* message;
  };
  const Case cases[] = {
      {"open vault", true, "vault_delete spawn_blocking join failure stage"},
      {"closed vault", false, "vault_delete spawn_blocking join failure (no-keys path)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteRig rig;
    rig.populate(kVaultA);
    if (c.open) unlock_rig::open_slot(rig.state, kVaultA);
    // Shut down after the set-up, so that the deletion's own job is the one that cannot run.
    rig.rt.shutdown();
    LogCapture log;
    EXPECT_EQ(rig.del(kVaultA.to_string()).error(), VaultDeleteError::io_failure(IoFailureKind::Other));
    EXPECT_EQ(log.count(c.message), 1u) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.count("ERROR"), 1u);
    EXPECT_EQ(rig.hooks.count("teardown_on_slot_drop"), 0u);
    // With the files still on disk the label key must stay as well, or the vault would remain
    // without it.
    EXPECT_EQ(rig.labels.items(kVaultA.to_string()).size(), 1u);
    EXPECT_TRUE(fs::exists(rig.root() / "vault.meta"));
  }
}

// The only blocking thread asks for a slot read guard once the deletion
// holds the slot map (or after a while): the sweep must not be queued
// behind it, or neither would ever finish.
TEST(VaultDelete, TheSweepRunsWhileTheOnlyBlockingThreadWaitsForTheSlotMap) {
  using namespace std::chrono_literals;
  DeleteRig rig;
  rig.populate(kVaultA);
  unlock_rig::open_slot(rig.state, kVaultA);
  // A runtime of its own, not the rig's, so that its single blocking thread can be filled on
  // purpose.
  kelo::runtime::Runtime rt{{1, 1}};
  // Started before the deletion, so the pool's one thread is already taken when the deletion wants
  // to sweep.
  auto reader = rt.spawn_blocking([&rig] {
    // The deadline bounds this loop: if the active vault stays visible, the reader goes on after
    // 300 ms instead of holding the thread for good.
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (rig.state.active_vault_id_now() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return rig.state.slot_read(kVaultA)->kind();
  });
  // std::thread has no join with a timeout. The result therefore travels through a promise, whose
  // future can be waited on for a limited time.
  std::promise<vd::DeleteResult<void>> done;
  auto finished = done.get_future();
  // Calls the inner function directly with the vault's directory. It gets no hooks or keychains,
  // so the test is about the slot and the sweep alone.
  std::thread deleting([&] { done.set_value(vd::vault_delete_with_dir(rt, rig.state, rig.root(kVaultA), kVaultA)); });
  // Ten seconds is far above the reader's 300 ms, so a slow machine is not mistaken for a
  // deadlock.
  if (finished.wait_for(10s) != std::future_status::ready) {
    // Both threads wait on each other for good; nothing can be unwound.
    std::fputs("the deletion and the blocking thread deadlocked\n", stderr);
    // Joining would hang, and destroying a joinable std::thread calls std::terminate. _Exit ends
    // the process without running destructors, right after the message was written.
    std::_Exit(1);
  }
  // Join first: the thread's lambda refers to locals of this test.
  deleting.join();
  EXPECT_TRUE(finished.get());
  // The reader still saw the keys, so its read was granted before the deletion emptied the slot.
  // The check two lines down sees the state afterwards.
  EXPECT_EQ(*reader.join(), SlotKind::Unlocked);
  EXPECT_FALSE(fs::exists(rig.root(kVaultA)));
  EXPECT_EQ(rig.state.slot_kind(kVaultA), SlotKind::Empty);
}

TEST(VaultDelete, CleanUpFailuresNeverFailTheDeletion) {
  struct Case {
    const char* name;
    std::string meta;
    bool secret_fails;
    bool label_fails;
    bool carrier_present;
    // Entries the deletion asked to remove, whether or not the removal worked. That is why the row
    // with the failing secret store still lists one.
    std::vector<std::string> want_erased;
    const char* want_warn;  // nullptr: no WARN at all
  };
  // A failed label key or a missing carrier must stay below WARN. An unreadable vault.meta still
  // counts as present, so the vault is deleted, but without a hash there is no entry name to erase
  // and one WARN reports that.
  const Case cases[] = {
      {"everything cleans up", meta_text(), false, false, true, {device_secret_entry(kVaultA)}, nullptr},
      {"device secret stays", meta_text(), true, false, true, {device_secret_entry(kVaultA)},
       "per-vault device-local secret outlived the vault it belongs to stage=\"vault_delete_device_secret\" "
       "failure=ProviderError"},
      {"vault.meta without a hash", "not a vault.meta", false, false, true, {},
       "stage=\"vault_delete_device_secret\" reason=\"account_number_hash_unavailable\""},
      {"label key stays", meta_text(), false, true, true, {device_secret_entry(kVaultA)}, nullptr},
      {"no carrier file", meta_text(), false, false, false, {device_secret_entry(kVaultA)}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteRig rig;
    rig.populate(kVaultA, c.meta);
    rig.secrets.fail = c.secret_fails;
    if (c.label_fails) rig.labels.fail_remove_of(kVaultA.to_string());
    if (!c.carrier_present) fs::remove(rig.carrier(kVaultA));
    LogCapture log;

    ASSERT_TRUE(rig.del(kVaultA.to_string()));
    EXPECT_FALSE(fs::exists(rig.root()));
    EXPECT_EQ(rig.secrets.removed(), c.want_erased);
    // Asked exactly once in each row, also when the removal fails: there is no second attempt.
    EXPECT_EQ(rig.labels.calls(kelo_core::testing::MemoryKeychain::Op::Remove), 1);
    EXPECT_FALSE(fs::exists(rig.carrier(kVaultA)));
    // Counts WARN lines of any text, so an extra warning fails the row even if the wanted one is
    // there.
    EXPECT_EQ(log.count("WARN"), c.want_warn ? 1u : 0u) << ::testing::PrintToString(log.lines());
    if (c.want_warn) {
      EXPECT_EQ(log.count(c.want_warn), 1u) << ::testing::PrintToString(log.lines());
    }
  }
}

// The command as registered: the platform keychains (on Linux the device
// secret store has nothing to delete, so it never warns).
TEST(VaultDelete, TheCommandUsesThePlatformKeychains) {
  // Taken by reference, because the command must see the item added below. populate fills the
  // rig's own label keychain as well, but vault_delete is not handed that one.
  auto& platform = device_records::host_keychain();
  DeleteRig rig;
  rig.populate(kVaultA);
  platform.add_item(kVaultA.to_string(), std::vector<std::uint8_t>(32, 9));
  LogCapture log;

  // Goes through the argument reader first, so the JSON field name is tested together with the
  // command.
  const auto id = vd::read_vault_delete_args(nlohmann::json{{"vaultId", kVaultA.to_string()}});
  ASSERT_TRUE(id);
  ASSERT_TRUE(vd::vault_delete(rig.cenv(), *id));
  EXPECT_FALSE(fs::exists(rig.root()));
  EXPECT_TRUE(platform.items(kVaultA.to_string()).empty());
  EXPECT_EQ(log.count("WARN"), 0u) << ::testing::PrintToString(log.lines());

  // A missing field, a value of the wrong type and arguments that are no object all report the
  // name of the field.
  for (const auto& args : {nlohmann::json::object(), nlohmann::json{{"vaultId", 7}}, nlohmann::json::array()})
    EXPECT_EQ(vd::read_vault_delete_args(args).error(), "vaultId") << args.dump();
}

// The deletion runs as an unprivileged user over a tree whose one directory
// is read-only, and reports back as JSON. The stuck file and each directory above it up to the vault root
// count as remaining, and the clean-up ran all the same.
TEST(VaultDelete, APartialSweepCountsWhatStayedAndStillCleansUp) {
  // Both paths must count leftovers in the same way; the message tells them apart.
  struct Case {
    const char* name;
    bool open;
    const char* message;
  };
  const Case cases[] = {
      {"open vault", true, "vault_delete completed with partial-fail event"},
      {"closed vault", false, "vault_delete completed with partial-fail (no-keys path)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir d;
    const fs::path data = d / "data";
    const fs::path config = d / "config";
    const fs::path root = kelo_core::paths::vault_root_for_id_from_base(data, kVaultA);
    testkit::put_file(root / "vault.meta", meta_text());
    testkit::put_file(root / "notes" / "a.kln", "a");
    testkit::put_file(root / "notes" / "locked" / "stuck.kln", "s");
    // Built by hand because this test has no DeleteRig; it has to give the same name as
    // DeleteRig::carrier.
    const fs::path carrier =
        config / "person-vault-carriers" / (kelo::hex::encode_lower(kVaultA.bytes()) + ".json");
    testkit::put_file(carrier, "{}");
    ::chmod((root / "notes" / "locked").c_str(), 0555);
    // Root is not stopped by permission bits, so the read-only directory would not hold the file
    // back in a run as root. Removing a file needs write permission on its directory, which mode
    // 0555 takes away.
    const auto got = testkit::run_unprivileged(d.path(), [&] {
      kelo::runtime::Runtime rt{{1, 1}};
      kelo_format::StdVaultIo disk{rt};
      kelo_core::testing::FakeHost host{data, config};
      kelo_core::VaultRuntimeState state;
      kelo_core::testing::RecordingHooks hooks;
      kelo_core::testing::MemoryKeychain labels;
      RecordingDeviceSecrets secrets;
      labels.add_item(kVaultA.to_string(), std::vector<std::uint8_t>(32, 7));
      // Put straight into the slot, since the state is created inside this lambda and no rig is
      // around.
      if (c.open) {
        kelo_core::UnlockedVault v;
        v.items_key = key_of(1);
        v.root_key = key_of(2);
        (void)state.set_unlocked_locking_others(kVaultA, std::move(v), state.lock_ticket());
      }
      LogCapture log;
      const auto result =
          vd::vault_delete_from_host({rt, state, host, disk, hooks}, {labels, secrets}, kVaultA.to_string());
      // The lambda hands back text and nothing else, so whatever the assertions need from the
      // local state, hooks and keychains is collected here.
      return nlohmann::json({{"result", result ? nlohmann::json(nullptr) : vd::to_json_value(result.error())},
                             {"slot", std::string(kelo_core::to_string(state.slot_kind(kVaultA)))},
                             {"teardowns", hooks.count("teardown_on_slot_drop")},
                             {"label_keys", labels.items(kVaultA.to_string()).size()},
                             {"erased", secrets.removed()},
                             {"carrier", fs::exists(carrier)},
                             {"partial_logs", log.count(c.message)}})
          .dump();
    });
    ::chmod((root / "notes" / "locked").c_str(), 0755);
    // Comes after the permissions are restored. A failed assertion returns at once and would
    // otherwise leave the read-only directory behind.
    ASSERT_TRUE(got);

    const auto j = nlohmann::json::parse(*got);
    // stuck.kln, locked, notes, the vault root.
    EXPECT_EQ(j["result"], nlohmann::json::parse(R"({"kind":"PartialDelete","detail":{"remaining_count":4}})"));
    // The slot is emptied although files were left over; a partial deletion does not keep the
    // vault open.
    EXPECT_EQ(j["slot"], "Empty");
    EXPECT_EQ(j["teardowns"], 1);
    EXPECT_EQ(j["label_keys"], 0);
    EXPECT_EQ(j["erased"], nlohmann::json::array({device_secret_entry(kVaultA)}));
    EXPECT_EQ(j["carrier"], false);
    EXPECT_EQ(j["partial_logs"], 1) << *got;
    // One stuck file does not end the sweep: its neighbours outside the locked directory are gone.
    EXPECT_TRUE(fs::exists(root / "notes" / "locked" / "stuck.kln"));
    EXPECT_FALSE(fs::exists(root / "notes" / "a.kln"));
    EXPECT_FALSE(fs::exists(root / "vault.meta"));
  }
}

// nlohmann::json keeps object keys sorted, so "detail" comes before "kind" in the dumped text.
// Errors without details leave that key out instead of writing null.
TEST(VaultDeleteError, JsonForm) {
  const std::pair<VaultDeleteError, const char*> rows[] = {
      {VaultDeleteError::busy(), R"({"kind":"VaultBusyAuth"})"},
      {VaultDeleteError::not_found(), R"({"kind":"VaultNotFound"})"},
      {VaultDeleteError::partial(3), R"({"detail":{"remaining_count":3},"kind":"PartialDelete"})"},
      {VaultDeleteError::io_failure(IoFailureKind::Other), R"({"detail":{"io_error_kind":"Other"},"kind":"Io"})"},
  };
  for (const auto& [e, want] : rows) EXPECT_EQ(nlohmann::json(e).dump(), want);
}

// The second number is 5 in both calls, so the list of failures decides: empty means success, and
// two entries give a remaining count of 2 whatever their kinds are.
TEST(VaultDeleteError, SweepOutcomeToResult) {
  EXPECT_TRUE(vd::sweep_outcome_to_delete_result({{}, 5}));
  EXPECT_EQ(vd::sweep_outcome_to_delete_result({{IoFailureKind::PermissionDenied, IoFailureKind::Other}, 5}).error(),
            VaultDeleteError::partial(2));
}

}  // namespace
}  // namespace vault_delete_test
