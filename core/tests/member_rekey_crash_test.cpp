// A member's catch-up re-key killed (SIGKILL, in a forked child) before
// each of its writes, renames and removals: every note opens under the old
// or the new items key at that moment, and the next unlock finishes the
// change and opens the vault.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/fake_unlock_neighbours.hpp"
#include "kelo_core/testing/recording_hooks.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "member_unlock_rig.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/people/member_removal.hpp"
#include "plugins/sync/people/member_unlock.hpp"
#include "protocol/vault/blob.hpp"

namespace member_rekey_crash_test {

namespace {

namespace sync = kelo_core::plugins::sync;
namespace pa = sync::person_account;
namespace mus = sync::member_unlock_store;
using namespace member_unlock_rig;
using kelo_format::testing::Op;
using unlock_rig::kVaultA;

const std::array<std::uint8_t, 32> kGroup2 = filled<32>(0xD1);
const std::array<std::uint8_t, 32> kItems2 = filled<32>(0xD2);
const std::string kPassword = "the member's password";
const std::vector<std::string> kNotes = {"0190f5a0-0000-7000-8000-000000000001", "0190f5a0-0000-7000-8000-000000000002",
                                         "0190f5a0-0000-7000-8000-000000000003"};

std::array<std::uint8_t, 16> note_id(const std::string& text) { return kelo_core::VaultId::parse(text)->bytes(); }
fs::path note_path(const fs::path& root, const std::string& id) { return root / "notes" / (id + ".kln"); }
Bytes read_bytes(const fs::path& p) {
  const auto t = testkit::read_text(p);
  return Bytes(t.begin(), t.end());
}
bool opens_under(const fs::path& root, const std::string& id, const std::array<std::uint8_t, 32>& items) {
  return static_cast<bool>(
      protocol::blob::decode_note(read_bytes(note_path(root, id)), note_id(id), items, vault().binding_id));
}

// Killed by SIGKILL just before the chosen write, rename or removal.
class KillingIo final : public kelo_format::testing::FaultyVaultIo {
 public:
  KillingIo(const kelo_format::VaultIo& inner, int kill_at) : FaultyVaultIo(inner), kill_at_(kill_at) {}
  kelo_format::IoResult<void> write(const fs::path& p, kelo_format::Bytes b, kelo_format::WriteOptions o) const override {
    step();
    return FaultyVaultIo::write(p, std::move(b), o);
  }
  kelo_format::IoResult<void> rename(const fs::path& from, const fs::path& to) const override {
    step();
    return FaultyVaultIo::rename(from, to);
  }
  kelo_format::IoResult<void> remove_file(const fs::path& p) const override {
    step();
    return FaultyVaultIo::remove_file(p);
  }

 private:
  void step() const {
    if (calls_++ == kill_at_) ::raise(SIGKILL);
  }
  int kill_at_;
  mutable int calls_ = 0;
};

// A member vault on disk in a fresh directory, made with no pool thread
// left behind, so a child can be forked right after: epoch-2 vault.meta,
// notes and credential still at epoch 1.
struct CrashVault {
  testkit::TempDir tmp;
  fs::path data = tmp / "data";
  fs::path root = kelo_core::paths::vault_root_for_id_from_base(data, kVaultA);
  Bytes meta2 = rotated_meta(kGroup2, kItems2, 2);

  CrashVault() {
    kelo::runtime::Runtime rt{{1, 1}};
    kelo_format::StdVaultIo io{rt};
    fs::create_directories(root / "notes");
    fs::create_directories(tmp / "config");
    for (const auto& id : kNotes) {
      const Bytes text = {'#', ' ', 'n'};
      const auto blob = *protocol::blob::encode_new_note(vault().items_key, vault().binding_id, note_id(id), text);
      testkit::put_file(note_path(root, id), std::string(blob.begin(), blob.end()));
    }
    testkit::put_file(root / "vault.meta", std::string(meta2.begin(), meta2.end()));
    EXPECT_TRUE(sync::state::write_content_epoch(io, root, 1));
    sync::state::SyncState s;
    s.account_hash_hex = account_hex();
    s.owner_identity_code = code_of(kOwnerId, owner_pair());
    EXPECT_TRUE(sync::state::write_record(io, root, s));
    const mus::MemberSealKeys keys{kVaultA.bytes(), vault().account_hash.bytes, vault().binding_id, id16(kMemberId),
                                   vault().group_key, vault().items_key, member_pair(), 1};
    EXPECT_TRUE(mus::write_member_unlock_password(io, root, keys, unlock_fixtures::kTestKdf, kPassword));
  }

  // The re-key the unlock runs, in this (forked) process.
  bool rekey(int kill_at) const {
    kelo::runtime::Runtime rt{{1, 1}};
    kelo_format::StdVaultIo disk{rt};
    const KillingIo io(disk, kill_at);
    const sync::member_removal::MemberRekeyRequest req{vault().binding_id, vault().items_key, kItems2, 2, meta2};
    return static_cast<bool>(sync::member_removal::member_rekey_inner(io, root, req));
  }
};

// The device that unlocks afterwards, over the same directories.
struct Device {
  const testkit::TempDir& tmp;
  kelo::runtime::Runtime rt{{2, 2}};
  kelo_format::StdVaultIo disk{rt};
  kelo_core::testing::FakeHost host{tmp / "data", tmp / "config"};
  kelo_core::VaultRuntimeState state;
  kelo_core::testing::RecordingHooks hooks;
  kelo_core::testing::FakeUnlockNeighbours nb;
  explicit Device(const testkit::TempDir& t) : tmp(t) {}
};

TEST(MemberRekeyCrash, KilledBeforeEveryWriteTheNextUnlockOpensTheVault) {
  (void)owner_pair();
  (void)member_pair();
  bool finished = false;
  std::set<std::string> seen;
  for (int k = 0; !finished && k < 50; ++k) {
    SCOPED_TRACE(k);
    const CrashVault v;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(v.rekey(k) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!finished) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    // At the moment of the kill each note is whole under one key or the other.
    std::size_t moved = 0;
    for (const auto& id : kNotes) {
      const bool old_key = opens_under(v.root, id, vault().items_key);
      const bool new_key = opens_under(v.root, id, kItems2);
      EXPECT_NE(old_key, new_key) << id;
      moved += new_key;
    }
    seen.insert(moved == 0 ? "none moved" : moved == kNotes.size() ? "all moved" : "some moved");

    Device d(v.tmp);
    Server srv;
    enrol_member(d, srv);
    srv.put_package(kMemberId, member_pair(), kGroup2, 2);
    const auto services = d.nb.services();
    const kelo_core::CommandEnv env{d.rt, d.state, d.host, d.disk, d.hooks};
    ASSERT_TRUE(pa::unlock_member_vault_with_password_from_host(env, {nullptr, &services}, kelo::SecretString(kPassword),
                                                                kVaultA));
    for (const auto& id : kNotes) EXPECT_TRUE(opens_under(v.root, id, kItems2)) << id;
    for (const auto& e : fs::recursive_directory_iterator(v.root)) {
      const auto n = e.path().filename().string();
      EXPECT_FALSE(n.ends_with(".rekeytmp") || n == ".rekey-journal") << e.path();
    }
    EXPECT_EQ(*sync::state::read_content_epoch(d.disk, v.root), std::optional<std::uint64_t>(2));
    EXPECT_EQ(mus::read_envelope(d.disk, v.root)->group_key_epoch, 2u);
    EXPECT_EQ(d.state.active_vault_id(), kVaultA);
  }
  EXPECT_TRUE(finished);
  // Kills landed before the commit, in the middle of the publishing and
  // after it.
  EXPECT_EQ(seen, (std::set<std::string>{"none moved", "some moved", "all moved"}));
}

}  // namespace

}  // namespace member_rekey_crash_test
