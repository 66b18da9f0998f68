// Vault repair: what it refuses before touching the disk, what it counts and
// removes, and that a failed probe of vault.meta removes nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <latch>

#include <nlohmann/json.hpp>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/vault_repair.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/memory_keychain.hpp"
#include "kelo_core/testing/recording_hooks.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/unprivileged.hpp"

namespace vault_repair_test {

namespace {

namespace fs = std::filesystem;
namespace repair = kelo_core::plugins::vault_repair;
using repair::VaultRepairErrorKind;

const kelo_core::VaultId kVault = *kelo_core::VaultId::parse("0190f3a0-0000-7000-8000-0000000000c1");

class VaultRepair : public ::testing::Test {
 protected:
  VaultRepair() : host(tmp / "data", tmp / "config") {
    root = kelo_core::paths::vault_root_for_id_from_base(tmp / "data", kVault);
  }

  repair::RepairResult run_std() { return repair::vault_repair_with_dir({rt, state, host, io, hooks}, keychain, root); }
  static std::string json_of(const repair::RepairResult& r) {
    return r ? nlohmann::json(*r).dump() : to_json_value(r.error()).dump();
  }

  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 2}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::testing::FakeHost host;
  kelo_core::VaultRuntimeState state;
  kelo_core::testing::RecordingHooks hooks;
  kelo_core::testing::MemoryKeychain keychain;
  fs::path root;
};

// Holds every probe of vault.meta until released, so a repair can be caught
// while it holds the permit.
class HeldProbeIo : public kelo_format::testing::FaultyVaultIo {
 public:
  using FaultyVaultIo::FaultyVaultIo;
  kelo_format::IoResult<bool> exists(const fs::path& path) const override {
    entered.count_down();
    release.wait();
    return FaultyVaultIo::exists(path);
  }
  mutable std::latch entered{1};
  mutable std::latch release{1};
};

}  // namespace

TEST_F(VaultRepair, RefusalsLeaveTheDirectoryAlone) {
  // An unlocked vault is refused before the disk is asked anything.
  {
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(std::array<std::uint8_t, 32>{});
    ASSERT_TRUE(state.set_unlocked_locking_others(kVault, std::move(v), state.lock_ticket()));
    kelo_format::testing::FakeVaultIo fake;
    EXPECT_EQ(json_of(repair::vault_repair_with_dir({rt, state, host, fake, hooks}, keychain, root)),
              R"({"kind":"VaultPresent"})");
    EXPECT_EQ(fake.count(kelo_format::testing::Op::Exists), 0u);
    (void)state.take_for_lock();
  }
  EXPECT_EQ(json_of(run_std()), R"({"kind":"NothingToRepair"})");  // no root at all
  fs::create_directories(root);
  EXPECT_EQ(json_of(run_std()), R"({"kind":"NothingToRepair"})");  // an empty root
  testkit::put_file(root / "vault.meta", "meta");
  testkit::put_file(root / "notes" / "a.kln", "a");
  EXPECT_EQ(json_of(run_std()), R"({"kind":"VaultPresent"})");
  EXPECT_TRUE(fs::exists(root / "notes" / "a.kln"));

  // Another repair (or an unlock) holds the permit.
  fs::remove(root / "vault.meta");
  {
    auto held = state.auth_permit().try_acquire();
    ASSERT_TRUE(held);
    EXPECT_EQ(json_of(run_std()), R"({"kind":"VaultBusyAuth"})");
  }
  // A probe of vault.meta that fails is no licence to delete.
  kelo_format::testing::FakeVaultIo fake;
  fake.fail_on(kelo_format::testing::Op::Exists, root / "vault.meta", kelo_format::IoFailureKind::PermissionDenied);
  EXPECT_EQ(json_of(repair::vault_repair_with_dir({rt, state, host, fake, hooks}, keychain, root)),
            R"({"detail":"PermissionDenied","kind":"Io"})");
  EXPECT_TRUE(fs::exists(root / "notes" / "a.kln"));
}

TEST_F(VaultRepair, CountsAndRemovesTheResidueKeepingTheRoot) {
  testkit::put_file(root / "notes" / "a.kln", "a");
  testkit::put_file(root / "notes" / "b.kln", "b");
  EXPECT_EQ(json_of(repair::vault_residue_scan(host)), "3");
  EXPECT_EQ(json_of(run_std()), "3");
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_EQ(json_of(repair::vault_residue_scan(host)), "0");
}

// Two repairs at once: the second is refused while the first holds the
// permit, and the first still removes the residue.
TEST_F(VaultRepair, TwoConcurrentRepairsOneIsBusy) {
  testkit::put_file(root / "notes" / "a.kln", "a");
  testkit::put_file(root / "notes" / "b.kln", "b");
  HeldProbeIo held(io);
  auto first = std::async(std::launch::async, [&] {
    return json_of(repair::vault_repair_with_dir({rt, state, host, held, hooks}, keychain, root));
  });
  held.entered.wait();
  EXPECT_EQ(json_of(run_std()), R"({"kind":"VaultBusyAuth"})");
  EXPECT_TRUE(fs::exists(root / "notes" / "a.kln"));
  held.release.count_down();
  EXPECT_EQ(first.get(), "3");
  EXPECT_TRUE(fs::is_empty(root));
}

// A link to a full directory goes as a link; what it points at stays.
TEST_F(VaultRepair, ALinkIsRemovedAsALink) {
  testkit::put_file(tmp / "elsewhere" / "keep.txt", "keep");
  fs::create_directories(root);
  fs::create_directory_symlink(tmp / "elsewhere", root / "notes");
  EXPECT_EQ(json_of(run_std()), "1");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "notes")));
  EXPECT_EQ(testkit::read_text(tmp / "elsewhere" / "keep.txt"), "keep");
}

// An entry that cannot be removed is counted; the others go.
TEST_F(VaultRepair, AnEntryThatCannotGoIsReportedAsPartial) {
  testkit::put_file(root / "locked" / "x.kln", "x");
  testkit::put_file(root / "locked" / "y.kln", "y");
  testkit::put_file(root / "loose.kln", "z");
  ASSERT_EQ(::chmod((root / "locked").c_str(), 0555), 0);
  const auto answer = testkit::run_unprivileged(tmp.path(), [&] {
    kelo::runtime::Runtime child_rt{kelo::runtime::Runtime::Sizes{1, 1}};
    kelo_format::StdVaultIo child_io{child_rt};
    kelo_core::VaultRuntimeState child_state;
    return json_of(repair::vault_repair_with_dir({child_rt, child_state, host, child_io, hooks}, keychain, root));
  });
  ::chmod((root / "locked").c_str(), 0755);
  ASSERT_TRUE(answer);
  // The two files and then their directory fail; the loose file goes.
  EXPECT_EQ(*answer, R"({"detail":3,"kind":"PartialDelete"})");
  EXPECT_FALSE(fs::exists(root / "loose.kln"));
  EXPECT_TRUE(fs::exists(root / "locked" / "x.kln"));
}

}  // namespace vault_repair_test
