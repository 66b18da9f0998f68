// The owner's group-key rotation over a real shared vault (the landed
// migration's, with members added): what it writes and what the slot holds
// afterwards, its refusals, and a rotation killed after each of its writes,
// then opened by the unlock's recovery: exactly one key set everywhere.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <memory>
#include <set>
#include <string>

#include "b2b_rig.hpp"
#include "crashing_io.hpp"
#include "kelo/hex.hpp"
#include "kelo/rng.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/member_names.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/singleton_quiesce.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/vault_migrate.hpp"
#include "kelo_core/vault_paths.hpp"
#include "member_rotation_rig.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/groups/group_rotation.hpp"
#include "plugins/sync/people/member_removal.hpp"
#include "plugins/sync/people/rotation_outbox.hpp"
#include "kelo_core/plugins/vault_open/journal_recovery.hpp"
#include "protocol/identity/device_binding_blob.hpp"
#include "protocol/identity/member_names_blob.hpp"
#include "protocol/vault/attachment_blob.hpp"
#include "protocol/vault/blob.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "unlock_rig.hpp"
#include "vault_meta_hash.hpp"

namespace member_rotation_test {

namespace {

using namespace member_rotation_rig;
using kelo_format::testing::Op;

// A shared vault in a temporary data directory, made without leaving pool
// threads behind, so that children can be forked from this process.
struct ForkableVault {
  testkit::TempDir tmp;
  fs::path data = tmp / "data";
  fs::path root = kelo_core::paths::vault_root_for_id_from_base(data, kVaultA);
  std::array<std::uint8_t, 32> group{};

  ForkableVault() {
    kelo::runtime::Runtime rt{{1, 2}};
    kelo_format::StdVaultIo io{rt};
    group = make_shared_vault(io, root);
  }
  // One rotation in the calling (forked) process, through the I/O `wrap`
  // puts over the disk (the disk itself for none).
  using Wrap = std::function<std::unique_ptr<kelo_format::VaultIo>(const kelo_format::VaultIo&)>;
  bool rotate(const Wrap& wrap) const {
    kelo::runtime::Runtime rt{{1, 2}};
    kelo_format::StdVaultIo disk{rt};
    const auto wrapped = wrap ? wrap(disk) : nullptr;
    kelo_core::testing::FakeHost host{data, tmp / "config"};
    kelo_core::VaultRuntimeState state;
    kelo_core::testing::RecordingHooks hooks;
    open_slot(state, root, group);
    const kelo_core::CommandEnv env{rt, state, host, wrapped ? *wrapped : disk, hooks};
    return static_cast<bool>(rotate_group_from_host(env, {fp(removed()), owner(), nullptr}));
  }
};

}  // namespace

TEST(GroupRotation, RotatesEverythingAndMovesTheSlot) {
  unlock_rig::Rig rig;
  const fs::path root = rig.root();
  const auto old_group = make_shared_vault(rig.disk, root);
  open_slot(rig.state, root, old_group);
  const Bytes old_meta = read_file(root / "vault.meta");

  auto out = rotate_group_from_host(rig.env(), {fp(removed()), owner(), nullptr});
  ASSERT_TRUE(out) << to_string(out.error());
  EXPECT_EQ(out->epoch, 2u);
  EXPECT_EQ(out->retired_sync_ids, group_rotation_reclaim_sync_ids(old_group));
  ASSERT_EQ(out->deliveries.size(), 1u);
  EXPECT_EQ(out->deliveries[0].person_id_hex, kKeptId);
  EXPECT_FALSE(out->retirements.empty());

  const Bytes new_meta = read_file(root / "vault.meta");
  const MetaKeys k = keys_of(new_meta);
  EXPECT_EQ(k.epoch, 2u);
  EXPECT_NE(k.group, old_group);
  EXPECT_NE(k.items, vault().items_key);
  expect_one_key_set(rig.disk, root, "after a rotation");

  // The slot holds the new keys and the new digest.
  {
    const auto guard = rig.state.slot_read_active();
    const auto* open = guard->unlocked();
    ASSERT_TRUE(open && open->group_key);
    EXPECT_TRUE(unlock_rig::same(*open->group_key, k.group));
    EXPECT_TRUE(unlock_rig::same(open->items_key, k.items));
    EXPECT_EQ(open->meta_sha256, kelo_core::vault_meta_hash::vault_meta_sha256(new_meta));
  }

  // The kept member opens its package; the removed one opens none, and the
  // new roster carries it as a tombstone without a key.
  const auto hash = k.hash;
  auto opened = pi::open_group_package(owner().public_half(), kept(), out->deliveries[0].package, hash, 2);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::equal(opened->span().begin(), opened->span().end(), k.group.begin()));
  EXPECT_FALSE(pi::open_group_package(owner().public_half(), removed(), out->deliveries[0].package, hash, 2));
  auto tail = *v02::parse_vault_meta_ntv6(new_meta);
  auto roster = pi::open_group_roster(protocol::subkey::GroupKey(k.group), hash, 2, tail.sealed_group_roster);
  ASSERT_TRUE(roster);
  EXPECT_FALSE(pi::open_group_roster(protocol::subkey::GroupKey(old_group), hash, 2, tail.sealed_group_roster));
  auto payload = pi::verify_group_roster(owner().public_half(), {}, *roster, hash);
  ASSERT_TRUE(payload);
  for (const auto& m : payload->members)
    if (m.fingerprint_hex == fp(removed())) {
      EXPECT_EQ(m.state, pi::GroupMemberState::Tombstone);
      EXPECT_FALSE(m.wrapped_group_key_hex);
    }

  // The removed member's device row is retired by the owner.
  {
    const auto bindings_key = protocol::subkey::derive_group_subkey_v0_2(protocol::subkey::GroupKey(k.group),
                                                                        protocol::subkey::GroupPurpose::DeviceBindingKey);
    auto rows = protocol::device_binding_blob::decode_device_binding_blob(bindings_key.span(), hash, 2,
                                                                          read_file(root / "vault.device-bindings"));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_TRUE(rows->begin()->second.tombstone);
    EXPECT_EQ(rows->begin()->second.version, 2u);
  }

  // The network half is waiting in the outbox; the retired id known to the
  // sync state became an orphan tombstone; vault.meta is to be pushed.
  auto outbox = kelo_core::plugins::sync::rotation_outbox::read_rotation_outbox(rig.disk, root);
  ASSERT_TRUE(outbox && *outbox);
  EXPECT_EQ((*outbox)->replacement_epoch, 2u);
  EXPECT_EQ((*outbox)->retired_epoch, 1u);
  EXPECT_EQ((*outbox)->removed_person_id_hex, kRemovedId);
  ASSERT_EQ((*outbox)->pending.size(), 1u);
  EXPECT_EQ((*outbox)->pending[0].person_id_hex, kKeptId);
  auto s = st::read_sync_state(rig.disk, root);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->pending_orphan_tombstones.size(), 1u);
  EXPECT_EQ(s->pending_orphan_tombstones[0].base_version, 3u);
  EXPECT_TRUE(st::is_vault_meta_dirty(rig.disk, root));
  EXPECT_NE(new_meta, old_meta);

  // A second rotation starts from the new keys.
  auto again = rotate_group_from_host(rig.env(), {fp(kept()), owner(), nullptr});
  ASSERT_TRUE(again) << to_string(again.error());
  EXPECT_EQ(again->epoch, 3u);
  expect_one_key_set(rig.disk, root, "after a second rotation");
  outbox = kelo_core::plugins::sync::rotation_outbox::read_rotation_outbox(rig.disk, root);
  ASSERT_TRUE(outbox && *outbox);
  EXPECT_EQ((*outbox)->inherited_removals, std::vector<std::string>{kRemovedId});
}

TEST(GroupRotation, MissingGroupFilesAreSkippedOrCreated) {
  unlock_rig::Rig rig;
  const fs::path root = rig.root();
  const auto group = make_shared_vault(rig.disk, root);
  for (const char* gone : {"vault.graph", "vault.prefs", "vault.member-names", "vault.device-bindings"})
    fs::remove(root / gone);
  open_slot(rig.state, root, group);
  ASSERT_TRUE(rotate_group_from_host(rig.env(), {fp(removed()), owner(), nullptr}));
  EXPECT_FALSE(fs::exists(root / "vault.graph"));
  EXPECT_FALSE(fs::exists(root / "vault.prefs"));
  const MetaKeys k = keys_of(read_file(root / "vault.meta"));
  const protocol::subkey::GroupKey g(k.group);
  const auto names_key = protocol::subkey::derive_group_subkey_v0_2(g, protocol::subkey::GroupPurpose::MemberNamesKey);
  auto names = protocol::member_names_blob::decode_member_names_blob(names_key.span(), k.hash, 2,
                                                                     read_file(root / "vault.member-names"));
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  const auto bindings_key =
      protocol::subkey::derive_group_subkey_v0_2(g, protocol::subkey::GroupPurpose::DeviceBindingKey);
  auto rows = protocol::device_binding_blob::decode_device_binding_blob(bindings_key.span(), k.hash, 2,
                                                                        read_file(root / "vault.device-bindings"));
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  const auto tier = b2b_rig::group_tier(k.group);
  EXPECT_EQ(b2b_rig::open_as("vault.themes", tier, read_file(root / "vault.themes")),
            b2b_rig::expected_open("vault.themes"));
}

// The stores' writers take their own mutex and then wait for the quiesce
// lock shared; note writers hold the note-write mutex. A rotation among
// them (it takes neither store mutex) ends, and so do they.
TEST(GroupRotation, EndsBesideTheWritersOfEveryStore) {
  unlock_rig::Rig rig;
  const fs::path root = rig.root();
  const auto group = make_shared_vault(rig.disk, root);
  open_slot(rig.state, root, group);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  const auto writer = [&](std::mutex* store) {
    return std::thread([&, store] {
      while (!stop) {
        // As the landed writers: the slot, the store's mutex, then the
        // quiesce lock shared.
        const auto guard = rig.state.slot_read_active();
        std::unique_lock<std::mutex> own;
        if (store) own = std::unique_lock<std::mutex>(*store);
        const auto quiesce = kelo_core::singleton_quiesce::shared();
        rounds.fetch_add(1);
      }
    });
  };
  std::vector<std::thread> writers;
  writers.push_back(writer(&kelo_core::plugins::device_binding::write_mutex()));
  writers.push_back(writer(&kelo_core::plugins::member_names::write_mutex()));
  writers.push_back(writer(nullptr));
  writers.push_back(std::thread([&] {
    while (!stop) {
      const auto guard = rig.state.slot_read_active();
      std::lock_guard notes(kelo_core::plugins::notes::commands::notes_write_mutex());
      rounds.fetch_add(1);
    }
  }));
  auto done = std::async(std::launch::async, [&] {
    return rotate_group_from_host(rig.env(), {fp(removed()), owner(), nullptr});
  });
  const bool ended = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  stop = true;
  for (auto& t : writers) t.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(done.get());
  EXPECT_GT(rounds.load(), 0);
  expect_one_key_set(rig.disk, root, "beside the writers");
}

TEST(GroupRotation, Refusals) {
  {
    // The permit is taken (a second rotation, an unlock, ...): Busy, nothing
    // written.
    unlock_rig::Rig rig;
    const auto group = make_shared_vault(rig.disk, rig.root());
    open_slot(rig.state, rig.root(), group);
    const Bytes before = read_file(rig.root() / "vault.meta");
    auto permit = rig.state.auth_permit().try_acquire();
    ASSERT_TRUE(permit);
    EXPECT_EQ(rotate_group_from_host(rig.env(), {fp(removed()), owner(), nullptr}).error(), MemberRemovalError::Busy);
    EXPECT_EQ(read_file(rig.root() / "vault.meta"), before);
  }
  {
    // vault.meta changed since the slot was opened: Busy, nothing written.
    unlock_rig::Rig rig;
    const auto group = make_shared_vault(rig.disk, rig.root());
    open_slot(rig.state, rig.root(), group);
    const kelo_core::Digest32 opened_from = rig.state.slot_read_active()->unlocked()->meta_sha256;
    rig.state.refresh_meta_hash_if(kVaultA, opened_from, {});
    EXPECT_EQ(rotate_group_from_host(rig.env(), {fp(removed()), owner(), nullptr}).error(), MemberRemovalError::Busy);
    EXPECT_FALSE(fs::exists(rig.root() / "vault.rotation-outbox"));
  }
  {
    // A member's vault (no root key), and no vault at all.
    unlock_rig::Rig rig;
    EXPECT_EQ(rotate_group_from_host(rig.env(), {fp(removed()), owner(), nullptr}).error(),
              MemberRemovalError::NotUnlocked);
    kelo_core::UnlockedVault v;
    v.items_key = unlock_rig::key_of(1);
    v.group_key = unlock_rig::key_of(2);
    ASSERT_TRUE(rig.state.set_unlocked_locking_others(kVaultA, std::move(v), rig.state.lock_ticket()));
    EXPECT_EQ(rotate_group_from_host(rig.env(), {fp(removed()), owner(), nullptr}).error(),
              MemberRemovalError::NotUnlocked);
  }
  {
    // An owner vault that has no group key yet.
    unlock_rig::Rig rig;
    b2b_rig::put_owner_vault(rig.root(), {});
    unlock_rig::open_slot(rig.state, kVaultA);
    EXPECT_EQ(rotate_group_from_host(rig.env(), {fp(removed()), owner(), nullptr}).error(),
              MemberRemovalError::Invalid);
  }
  {
    // A stray file in conflicts/: Invalid before anything is written.
    unlock_rig::Rig rig;
    const auto group = make_shared_vault(rig.disk, rig.root());
    open_slot(rig.state, rig.root(), group);
    testkit::put_file(rig.root() / "conflicts" / "stray.txt", "x");
    EXPECT_EQ(rotate_group_from_host(rig.env(), {fp(removed()), owner(), nullptr}).error(),
              MemberRemovalError::Invalid);
    EXPECT_FALSE(fs::exists(rig.root() / "vault.rotation-outbox"));
    EXPECT_EQ(keys_of(read_file(rig.root() / "vault.meta")).epoch, 1u);
  }
  {
    // A blob under neither key: Reseal, staged copies gone, the vault open
    // with its old keys.
    unlock_rig::Rig rig;
    const auto group = make_shared_vault(rig.disk, rig.root());
    open_slot(rig.state, rig.root(), group);
    const auto wrong = *protocol::blob::encode_new_note(filled<32>(0x99), keys_of(read_file(rig.root() / "vault.meta")).items_key_id,
                                                        note_id(), Bytes{'x'});
    testkit::put_file(rig.root() / "quarantine" / (std::string(kNote) + "-9.kln"), std::string(wrong.begin(), wrong.end()));
    EXPECT_EQ(rotate_group_from_host(rig.env(), {fp(removed()), owner(), nullptr}).error(),
              MemberRemovalError::Reseal);
    for (const auto& e : fs::recursive_directory_iterator(rig.root()))
      EXPECT_FALSE(e.path().filename().string().ends_with(".rekeytmp")) << e.path();
    EXPECT_EQ(rig.state.slot_kind(kVaultA), kelo_core::SlotKind::Unlocked);
  }
}

// A rotation killed after each of its writes (every temporary write, rename
// and removal), then the unlock's recovery: the old vault or the new, whole.
TEST(GroupRotation, KilledAfterEveryWriteTheNextUnlockFindsOneVault) {
  (void)owner();
  (void)kept();
  (void)removed();
  bool finished = false;
  std::set<std::string> seen;
  for (int k = 0; !finished && k < 200; ++k) {
    const ForkableVault v;
    const fs::path& root = v.root;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int mutating = 0;
      ::_exit(v.rotate([&](const kelo_format::VaultIo& disk) -> std::unique_ptr<kelo_format::VaultIo> {
        return std::make_unique<crashing_io::CrashingIo>(disk,
                                                         [&](Op, const fs::path&) { return mutating++ == k; });
      })
                  ? 0
                  : 1);
    }
    const int exit_code = crashing_io::wait_for_child(child);
    finished = exit_code == 0;
    if (!finished) {
      ASSERT_EQ(exit_code, crashing_io::kCrashStatus) << k;
    }

    kelo::runtime::Runtime rt{{1, 2}};
    kelo_format::StdVaultIo io{rt};
    const bool journal = fs::exists(root / ".rekey-journal");
    const bool outbox = fs::exists(root / "vault.rotation-outbox");
    kelo_core::plugins::vault_unlock::recover_journals_before_install(io, root);
    const auto epoch = keys_of(read_file(root / "vault.meta")).epoch;
    expect_one_key_set(io, root, "killed before mutating call " + std::to_string(k));
    // The outbox is there from its write on; its epoch is the meta's once
    // the journal committed (an older one the drain discards otherwise).
    if (journal) {
      EXPECT_EQ(epoch, 2u) << k;
    }
    if (outbox) {
      auto r = kelo_core::plugins::sync::rotation_outbox::read_rotation_outbox(io, root);
      ASSERT_TRUE(r && *r) << k;
      EXPECT_EQ((*r)->replacement_epoch, 2u);
    } else {
      EXPECT_EQ(epoch, 1u) << k;
    }
    seen.insert(std::string(outbox ? "outbox" : "none") + "/" + std::to_string(epoch));
  }
  EXPECT_TRUE(finished);
  // Every row of the table was met: untouched, outbox without a commit,
  // committed.
  EXPECT_EQ(seen, (std::set<std::string>{"none/1", "outbox/1", "outbox/2"}));
}

// Memory does not grow with the vault: three attachments of the largest
// size the format holds rotate with one of them in memory at a time (all
// three held would be over 192 MiB).
TEST(GroupRotation, LargeAttachmentsRotateInBoundedMemory) {
  (void)owner();
  (void)kept();
  (void)removed();
  constexpr std::size_t kBig = protocol::attachment_blob::kMaxContentLen;
  const ForkableVault v;
  const fs::path& root = v.root;
  const MetaKeys k = keys_of(read_file(root / "vault.meta"));
  // The large files are made in a child of their own, so this process
  // stays small for the measured one.
  const auto run_child = [](auto&& body, rusage* usage) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body() ? 0 : 1);
    int status = 0;
    rusage ru{};
    if (::wait4(child, &status, 0, &ru) != child) return false;
    if (usage) *usage = ru;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  ASSERT_TRUE(run_child(
      [&] {
        for (std::uint8_t b : {0x61, 0x62, 0x63}) {
          const auto id = filled<32>(b);
          auto blob = protocol::attachment_blob::encode_attachment_blob_versioned(
              protocol::aead::AadVersion::V0_2, k.items, k.items_key_id, id, kType, Bytes(kBig, b));
          if (!blob) return false;
          testkit::put_file(root / "attachments" / kelo::hex::encode_lower(id), std::string(blob->begin(), blob->end()));
        }
        return true;
      },
      nullptr));
  rusage usage{};
  ASSERT_TRUE(run_child([&] { return v.rotate(nullptr); }, &usage));
  EXPECT_LT(usage.ru_maxrss, 160L * 1024) << "peak KiB";
  const MetaKeys after = keys_of(read_file(root / "vault.meta"));
  EXPECT_EQ(after.epoch, 2u);
  for (std::uint8_t b : {0x61, 0x62, 0x63}) {
    const auto id = filled<32>(b);
    const Bytes head = read_file(root / "attachments" / kelo::hex::encode_lower(id));
    EXPECT_TRUE(protocol::attachment_blob::decode_attachment_blob(head, id, kType, after.items, after.items_key_id));
  }
}

}  // namespace member_rotation_test
