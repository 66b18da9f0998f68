// The password change over a data directory on disk: the rewrite of every
// generation (only the password side changes, every other wrap still
// opens), the forced relock when the file is not what the vault was opened
// from, locks and changes that land while the jobs run, the refusals and
// their order, the push after success, and the command's JSON.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include "kelo_core/quick_unlock.hpp"
#include "kelo_core/vault_change_password.hpp"
#include "kelo_core/vault_recover.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/cycle/cycle.hpp"
#include "plugins/vault_change_password/jobs.hpp"
#include "recoverable_vaults.hpp"
#include "unlock_rig.hpp"
#include "vault_meta_hash.hpp"

namespace change_password_test {
namespace {

namespace fs = std::filesystem;
namespace cp = kelo_core::plugins::vault_change_password;
namespace qu = kelo_core::plugins::quick_unlock;
namespace sync_state = kelo_core::plugins::sync::state;
namespace vu = kelo_core::plugins::vault_unlock;
namespace vm = protocol::vault_meta;
using kelo_core::SlotKind;
using kelo_core::VaultId;
using recoverable_vaults::HookedIo;
using recoverable_vaults::recoverable;
using unlock_fixtures::Bytes;
using unlock_fixtures::kPassword;
using unlock_fixtures::vault;
using unlock_rig::kVaultA;
using E = cp::VaultChangePasswordErrorKind;
using IoKind = kelo_format::IoFailureKind;

// Twenty characters, so it clears the minimum of twelve and the rows that use it fail for other
// reasons.
const std::string kNewPassword = "a brand new password";

// The desktop's hooks withdraw the quick-unlock credential for real.
struct Hooks : kelo_core::testing::RecordingHooks {
  // Has to be set before the first change, because invalidate_quick_unlock dereferences it;
  // ChangeRig does so in its constructor.
  const kelo_format::VaultIo* io = nullptr;
  void invalidate_quick_unlock(const fs::path& root) override {
    // The call is recorded as well as carried out, so a test can check its place among the hooks
    // and also look for the files on disk.
    RecordingHooks::invalidate_quick_unlock(root);
    qu::invalidate_credential(*io, root);
  }
};

// The immediate push as the sync engine does it: nothing without a sync
// endpoint; a push that fails leaves the meta-dirty marker.
struct Pusher : kelo_core::plugins::sync::VaultMetaPusher {
  // Like the hooks, this works on the plain disk, so a push neither counts as a read of the change
  // nor meets its injected failures.
  const kelo_format::VaultIo* io = nullptr;
  fs::path root;
  bool configured = false;
  bool fails = false;
  int attempts = 0;
  // The file as it stood at the push, read from disk at that moment; it stays empty when no push
  // went through.
  std::optional<Bytes> pushed;
  bool cycle_mutex_free = false;  // at the push: the change released it
  void push_vault_meta_now_from_host(const kelo_core::HostCtx&, kelo_core::VaultRuntimeState&) override {
    // The mutex is given back at once, and this runs before the configured check, so the flag is
    // recorded even for a push that then does nothing.
    if (kelo_core::plugins::sync::cycle::sync_cycle_mutex().try_lock()) {
      cycle_mutex_free = true;
      kelo_core::plugins::sync::cycle::sync_cycle_mutex().unlock();
    }
    if (!configured) return;
    ++attempts;
    if (fails) {
      // The failure is left on disk as the marker and not returned, as the interface gives the
      // caller no result to look at.
      ASSERT_TRUE(sync_state::mark_vault_meta_dirty(*io, root));
      return;
    }
    pushed = *io->read(root / "vault.meta");
    ASSERT_TRUE(sync_state::clear_vault_meta_dirty(*io, root));
  }
};

// Runs the change over an unlocked vault on disk. The command reads and writes through hooked,
// while the hooks, the pusher and the setup use disk directly, so injected failures and read
// counts touch the change alone.
struct ChangeRig : unlock_rig::Rig {
  HookedIo hooked{disk};
  Hooks qhooks;
  Pusher pusher;

  ChangeRig() {
    qhooks.io = &disk;
    pusher.io = &disk;
    pusher.root = root();
  }
  kelo_core::CommandEnv change_env() { return {rt, state, host, hooked, qhooks}; }
  fs::path meta() const { return root() / "vault.meta"; }

  // `bytes` as vault.meta, opened as an unlock would leave it (owner-held:
  // the root key), with a quick-unlock credential beside it.
  void open(const Bytes& bytes) {
    put_meta(bytes);
    // Tests look at whether these two files exist, not at what they hold.
    put(qu::blob_path(root()), Bytes(8, 0x51));
    put(qu::attempts_path(root()), Bytes{0xA7, 0x00});
    open_slot(vault_meta_digest(bytes));
  }
  // Fills the slot straight from the fixture's keys, without a password. The digest is a parameter
  // because it ties the slot to one exact file: a change is refused once vault.meta no longer
  // hashes to it.
  void open_slot(const kelo_core::Digest32& digest) {
    kelo_core::UnlockedVault v{.items_key = kelo_core::Key32(vault().items_key),
                               .meta_sha256 = digest,
                               .binding_id = vault().binding_id,
                               .unlocked_at_ms = 1,
                               .root_key = kelo_core::Key32(vault().root_key),
                               .group_key = std::nullopt};
    ASSERT_TRUE(state.set_unlocked_locking_others(kVaultA, std::move(v), state.lock_ticket()));
  }
  static kelo_core::Digest32 vault_meta_digest(const Bytes& bytes) {
    return kelo_core::vault_meta_hash::vault_meta_sha256(bytes);
  }
  cp::ChangePasswordResult<void> change(const std::string& current, const std::string& next) {
    return cp::change_password_from_host(change_env(), &pusher, kelo::SecretString(current),
                                         kelo::SecretString(next));
  }
  // True only while both files are there; one missing file is enough to make it false.
  bool quick_unlock_files_present() const {
    return fs::exists(qu::blob_path(root())) && fs::exists(qu::attempts_path(root()));
  }
  bool marker_present() const { return fs::exists(root() / std::string(sync_state::kMetaDirtyFileName)); }
};

// Flattens a result to text for messages and comparisons. The detail of an IO error is lost here,
// so tests that care about it compare the error itself.
std::string kind_of(const cp::ChangePasswordResult<void>& r) {
  return r ? "ok" : std::string(cp::to_string(r.error().kind));
}

// Takes a copy, so the shared fixture stays intact. Inverting every bit guarantees a different
// byte, and at() throws if the offset lies outside the file.
Bytes flipped(Bytes b, std::size_t at) {
  b.at(at) ^= 0xFF;
  return b;
}

// ---- the rewrite on each generation ------------------------------------------------

TEST(ChangePassword, EveryGenerationRewritesOnlyThePasswordSide) {
  enum class Other { RecoveryPhrase, PersonPhrase, Nothing };
  struct Row {
    const char* name;
    const Bytes* meta;
    Other other_wrap;  // the other way into the vault, which must still open
  };
  // The first three generations come from the recoverable fixtures, whose recovery phrase is known
  // to the test. NTV7 is checked through the person phrase, and NTV8 has no second way in to check
  // here.
  const Row rows[] = {
      {"KLV1", &recoverable().klv1, Other::RecoveryPhrase}, {"NTV5", &recoverable().ntv5, Other::RecoveryPhrase},
      {"NTV6", &recoverable().ntv6, Other::RecoveryPhrase}, {"NTV7", &vault().ntv7, Other::PersonPhrase},
      {"NTV8", &vault().ntv8, Other::Nothing},
  };
  for (const Row& row : rows) {
    ChangeRig rig;
    rig.open(*row.meta);
    // The capture has to exist before the change runs, or the events counted at the end of the
    // loop would be missed.
    unlock_rig::LogCapture log;
    auto r = rig.change(kPassword, kNewPassword);
    ASSERT_TRUE(r) << row.name << ": " << kind_of(r);

    const Bytes after = rig.read(rig.meta());
    const Bytes& before = *row.meta;
    // The password fields are replaced in place, so the size stays and the byte-by-byte comparison
    // below lines up.
    ASSERT_EQ(after.size(), before.size()) << row.name;
    EXPECT_EQ(protocol::vault_meta_v0_2::vault_meta_generation(after),
              protocol::vault_meta_v0_2::vault_meta_generation(before))
        << row.name;
    for (std::size_t i = 0; i < after.size(); ++i)
      if (!recoverable_vaults::in_password_side(i)) {
        ASSERT_EQ(after[i], before[i]) << row.name << " byte " << i;
      }
    const auto range = [](const Bytes& b, std::size_t from, std::size_t to) {
      return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
    };
    // Each range ends where the next field starts. Salt, nonce and wrapped key are checked apart,
    // because a reused salt or nonce would go unnoticed if the three were compared as one block.
    EXPECT_NE(range(after, vm::kOffPasswordSalt, vm::kOffRecoverySalt),
              range(before, vm::kOffPasswordSalt, vm::kOffRecoverySalt))
        << row.name << ": fresh salt";
    EXPECT_NE(range(after, vm::kOffPasswordNonce, vm::kOffPasswordWrappedRootKey),
              range(before, vm::kOffPasswordNonce, vm::kOffPasswordWrappedRootKey))
        << row.name << ": fresh nonce";
    EXPECT_NE(range(after, vm::kOffPasswordWrappedRootKey, vm::kOffRecoveryNonce),
              range(before, vm::kOffPasswordWrappedRootKey, vm::kOffRecoveryNonce))
        << row.name << ": root key sealed again";

    EXPECT_TRUE(recoverable_vaults::opens_with(after, kNewPassword)) << row.name;
    // The old password must stop working on the new bytes; the new one opening them does not prove
    // that.
    EXPECT_FALSE(recoverable_vaults::opens_with(after, kPassword)) << row.name;
    if (row.other_wrap == Other::RecoveryPhrase) {
      // The phrase is tried on the rewritten file and must yield the same root key as before: the
      // change seals the existing root key again and does not make a new one, which would cut off
      // the other wraps.
      auto keys = kelo_core::plugins::vault_recover::recover_phrase_job(
          after, kelo::SecretString(recoverable_vaults::kRecoveryPhrase));
      ASSERT_TRUE(keys) << row.name;
      EXPECT_TRUE(unlock_rig::same(keys->root_key, vault().root_key)) << row.name;
    } else if (row.other_wrap == Other::PersonPhrase) {
      auto keys = vu::derive_keys_person_phrase_task(after, kelo::SecretString(unlock_fixtures::kPhrase),
                                                     unlock_fixtures::kTestKdf);
      ASSERT_TRUE(keys) << row.name;
      EXPECT_TRUE(unlock_rig::same(keys->root_key, vault().root_key)) << row.name;
    }

    EXPECT_EQ(rig.state.active_vault_id(), kVaultA) << row.name;
    auto held = rig.state.peek_unlocked_root_key_and_hash_clone();
    ASSERT_TRUE(held) << row.name;
    // The slot has to follow the file it now belongs to. With the old digest left in place, the
    // next change would take this vault's own rewrite for an outside edit and lock it.
    EXPECT_EQ(held->meta_sha256, ChangeRig::vault_meta_digest(after)) << row.name;
    struct stat st{};
    ASSERT_EQ(::stat(rig.meta().c_str(), &st), 0);
    // The rewrite must leave the file readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << row.name;
    EXPECT_FALSE(rig.quick_unlock_files_present()) << row.name;
    // The backup is interrupted first and the quick-unlock credential is withdrawn after it. The
    // slot stays open throughout, so no teardown may follow.
    EXPECT_TRUE(rig.qhooks.called_in_order({"preempt_inflight_backup", "invalidate_quick_unlock"})) << row.name;
    EXPECT_EQ(rig.qhooks.count("teardown_on_slot_drop"), 0u) << row.name;
    EXPECT_EQ(log.count_event("vault_password_changed"), 1u) << row.name;
    EXPECT_EQ(log.count("duration_ms="), 1u) << row.name;
    // The permit taken here is a temporary and is released at the end of the statement.
    EXPECT_TRUE(rig.state.auth_permit().try_acquire()) << row.name << ": permit released";
  }
}

// ---- forced relock -----------------------------------------------------------------

// The file on disk is not what the slot was opened from, or the slot's root
// key cannot stand behind it: the vault is locked and the file left alone.
TEST(ChangePassword, ForcedRelock) {
  Bytes weak_kdf = vault().ntv5;
  // The two low bytes of the field, most significant first: 0x1000 is 4096.
  weak_kdf[vm::kOffMemory + 2] = 0x10;  // 4096 KiB, below the accepted floor
  weak_kdf[vm::kOffMemory + 3] = 0x00;
  struct Row {
    const char* name;
    Bytes on_disk;
    Bytes opened_from;
    E error;
    const char* stage;
  };
  // In the first row both files are well formed and only the digest differs. In the others the
  // slot was opened from the very bytes on disk, so the digest matches and the refusal has to come
  // from the contents.
  const Row rows[] = {
      {"changed on disk after the unlock", recoverable().ntv5, vault().ntv5, E::VaultMetaChangedExternally,
       "force_relock_on_cas_mismatch"},
      {"KDF parameters out of range", weak_kdf, weak_kdf, E::InvalidVaultMeta, "force_relock_on_invalid_vault_meta"},
      {"root key does not open the items key", flipped(vault().ntv5, vm::kOffWrappedItemsKey + 9),
       flipped(vault().ntv5, vm::kOffWrappedItemsKey + 9), E::InvalidVaultMeta, "force_relock_on_invalid_vault_meta"},
      {"root key does not open the group key", flipped(vault().ntv7, protocol::vault_meta_v0_2::kOffWrappedGroupKey),
       flipped(vault().ntv7, protocol::vault_meta_v0_2::kOffWrappedGroupKey), E::InvalidVaultMeta,
       "force_relock_on_invalid_vault_meta"},
      {"not a vault.meta", Bytes(345, 0x5C), Bytes(345, 0x5C), E::InvalidVaultMeta,
       "force_relock_on_invalid_vault_meta"},
  };
  for (const Row& row : rows) {
    ChangeRig rig;
    rig.open(row.opened_from);
    // Replaces the file behind the open slot without touching the slot's digest; in all rows but
    // the first it writes the same bytes again.
    rig.put_meta(row.on_disk);
    // Gives the relock a cached label to clear, so that its absence below means something.
    rig.state.set_cached_label(kVaultA, "work");
    unlock_rig::LogCapture log;
    auto r = rig.change(kPassword, kNewPassword);
    EXPECT_EQ(kind_of(r), cp::to_string(row.error)) << row.name;
    // A file that does not match or does not parse is left byte for byte as found, since
    // overwriting it could destroy somebody else's change.
    EXPECT_EQ(rig.read(rig.meta()), row.on_disk) << row.name;
    EXPECT_EQ(rig.state.slot_kind(kVaultA), SlotKind::Empty) << row.name;
    EXPECT_FALSE(rig.state.cached_label(kVaultA)) << row.name;
    EXPECT_EQ(rig.qhooks.count("teardown_on_slot_drop"), 1u) << row.name;
    EXPECT_EQ(log.count(row.stage), 1u) << row.name;
    // The password was not changed, so a relock leaves the quick-unlock credential in place,
    // unlike a successful change.
    EXPECT_TRUE(rig.quick_unlock_files_present()) << row.name;
    EXPECT_EQ(rig.pusher.attempts, 0) << row.name;
    EXPECT_TRUE(rig.state.auth_permit().try_acquire()) << row.name;
  }
}

// ---- what lands while the jobs run ---------------------------------------------------

TEST(ChangePassword, ChangesWhileTheJobsRun) {
  enum class Left { Unlocked, Empty };
  struct Row {
    const char* name;
    // Counts the reads that go through hooked, starting at 1 for each row.
    int on_read;  // 1: inside the rewrite job, 2: inside the write job
    // Runs inside the job, just before the chosen read goes to disk, so the job sees whatever the
    // action did.
    std::function<void(ChangeRig&)> act;
    E error;
    Left slot;
    std::size_t teardowns;
    bool file_replaced;  // the action wrote another vault.meta
  };
  // Two kinds of outcome: when the slot or the file no longer matches, the vault ends up locked;
  // when a job merely throws, nothing is known to be wrong with the vault, so it stays unlocked
  // and the file keeps its old bytes. For the row that locks the vault itself, the one teardown
  // comes from lock_from_host, so the change must not add a second.
  const Row rows[] = {
      {"vault locked during the rewrite", 1, [](ChangeRig& rig) { vu::lock_from_host(rig.state, rig.qhooks); },
       E::VaultLockedDuringChange, Left::Empty, 1, false},
      {"slot digest moved during the rewrite", 1,
       [](ChangeRig& rig) {
         // Moves the slot's digest from the opened file to another one while the disk stays as it
         // was. The rewrite job has then worked from a file the slot no longer stands for.
         rig.state.refresh_meta_hash_if(kVaultA, ChangeRig::vault_meta_digest(vault().ntv5),
                                        ChangeRig::vault_meta_digest(recoverable().ntv5));
       },
       E::VaultMetaChangedExternally, Left::Empty, 1, false},
      {"file replaced before the write", 2, [](ChangeRig& rig) { rig.put_meta(recoverable().ntv5); },
       E::VaultMetaChangedExternally, Left::Empty, 1, true},
      {"rewrite job fails to join", 1, [](ChangeRig&) { throw std::runtime_error("injected"); }, E::JoinFailure,
       Left::Unlocked, 0, false},
      {"write job fails to join", 2, [](ChangeRig&) { throw std::runtime_error("injected"); }, E::JoinFailure,
       Left::Unlocked, 0, false},
  };
  for (const Row& row : rows) {
    ChangeRig rig;
    rig.open(vault().ntv5);
    int reads = 0;
    rig.hooked.before_read = [&] {
      // Equality and not a threshold, so the action runs once and later reads pass undisturbed.
      if (++reads == row.on_read) row.act(rig);
    };
    auto r = rig.change(kPassword, kNewPassword);
    EXPECT_EQ(kind_of(r), cp::to_string(row.error)) << row.name;
    // The replaced file has to survive: the write job reads the file again and compares before it
    // writes, so another writer's version is not overwritten.
    EXPECT_EQ(rig.read(rig.meta()), row.file_replaced ? recoverable().ntv5 : vault().ntv5) << row.name;
    EXPECT_EQ(rig.state.slot_kind(kVaultA), row.slot == Left::Unlocked ? SlotKind::Unlocked : SlotKind::Empty)
        << row.name;
    EXPECT_EQ(rig.qhooks.count("teardown_on_slot_drop"), row.teardowns) << row.name;
    EXPECT_TRUE(rig.quick_unlock_files_present()) << row.name;
    EXPECT_TRUE(rig.state.auth_permit().try_acquire()) << row.name;
  }
}

// ---- refusals that leave everything as it was -------------------------------------------

TEST(ChangePassword, RefusalsLeaveTheVaultAsItWas) {
  enum class Setup { Owner, Nothing, Member, PermitHeld, NoFile, WriteFails };
  // The minimum counts characters and not bytes. These 22 bytes would pass a limit of twelve
  // bytes, but as eleven letters they are too short.
  const std::string eleven = "ééééééééééé";  // 22 bytes
  const std::string twelve = eleven + "é";
  struct Row {
    const char* name;
    Setup setup;
    std::string current, next;
    cp::VaultChangePasswordError error;
  };
  // Several rows break two rules at once, and the expected error shows which check comes first:
  // the same password is refused before its length is looked at, and both are refused before the
  // slot is examined.
  const Row rows[] = {
      {"same password, nothing unlocked", Setup::Nothing, kPassword, kPassword, E::SamePasswordRejected},
      {"same password before the length", Setup::Owner, "short", "short", E::SamePasswordRejected},
      {"eleven two-byte letters", Setup::Owner, kPassword, eleven, E::WeakNewPassword},
      {"weak before the slot check", Setup::Nothing, kPassword, eleven, E::WeakNewPassword},
      {"nothing unlocked", Setup::Nothing, kPassword, kNewPassword, E::VaultNotUnlocked},
      {"member slot without a root key", Setup::Member, kPassword, kNewPassword, E::VaultNotUnlocked},
      {"another authentication in flight", Setup::PermitHeld, kPassword, kNewPassword, E::ChangePasswordInProgress},
      {"wrong current password", Setup::Owner, "not the password", kNewPassword, E::InvalidCredentialOrVault},
      {"vault.meta missing", Setup::NoFile, kPassword, kNewPassword,
       cp::VaultChangePasswordError::io_error(IoKind::NotFound)},
      {"atomic write fails", Setup::WriteFails, kPassword, twelve,
       cp::VaultChangePasswordError::io_error(IoKind::NoSpace)},
  };
  for (const Row& row : rows) {
    ChangeRig rig;
    if (row.setup != Setup::Nothing) rig.open(vault().klv1);
    if (row.setup == Setup::Member) {
      // Takes the owner's slot out so that the vault can be opened again below as a member holds
      // it: items key and group key, but no root key. The digest is the right one, so the missing
      // root key is the one thing left to refuse.
      rig.state.take(kVaultA);
      kelo_core::UnlockedVault member{.items_key = kelo_core::Key32(vault().items_key),
                                      .meta_sha256 = ChangeRig::vault_meta_digest(vault().klv1),
                                      .binding_id = vault().binding_id,
                                      .unlocked_at_ms = 1,
                                      .root_key = std::nullopt,
                                      .group_key = kelo_core::Key32(vault().group_key)};
      ASSERT_TRUE(rig.state.set_unlocked_locking_others(kVaultA, std::move(member), rig.state.lock_ticket()));
    }
    // Removed after the unlock, so the slot is still open and the change gets as far as reading
    // the file.
    if (row.setup == Setup::NoFile) fs::remove(rig.meta());
    // The failure hits the write of vault.meta itself, so everything before it has succeeded and
    // the old file must still be there.
    if (row.setup == Setup::WriteFails) rig.hooked.fail_on(kelo_format::testing::Op::Write, rig.meta(), IoKind::NoSpace);
    // Taken after the setup, because the setups leave different slot kinds behind.
    const SlotKind slot_before = rig.state.slot_kind(kVaultA);
    // Held across the call to stand for another authentication in progress; the other rows hold
    // nothing.
    auto permit = row.setup == Setup::PermitHeld ? rig.state.auth_permit().try_acquire() : std::nullopt;

    auto r = rig.change(row.current, row.next);
    ASSERT_FALSE(r) << row.name;
    // Compares the whole error, so an IO refusal must also carry the right detail, such as
    // NotFound or NoSpace.
    EXPECT_EQ(r.error(), row.error) << row.name << ": " << kind_of(r);
    EXPECT_EQ(rig.state.slot_kind(kVaultA), slot_before) << row.name;
    if (row.setup != Setup::Nothing && row.setup != Setup::NoFile) {
      EXPECT_EQ(rig.read(rig.meta()), vault().klv1) << row.name;
      EXPECT_EQ(rig.state.peek_unlocked_attachment_material().has_value(), true) << row.name;
    }
    // The rows without an open vault never wrote these files.
    if (row.setup != Setup::Nothing) {
      EXPECT_TRUE(rig.quick_unlock_files_present()) << row.name;
    }
    if (auto held = rig.state.peek_unlocked_root_key_and_hash_clone()) {
      EXPECT_EQ(held->meta_sha256, ChangeRig::vault_meta_digest(vault().klv1)) << row.name;
    }
    EXPECT_EQ(rig.qhooks.count("teardown_on_slot_drop"), 0u) << row.name;
    // Counted once in every row, even for a password refused straight away, so the backup is
    // interrupted ahead of all the checks in this table.
    EXPECT_EQ(rig.qhooks.count("preempt_inflight_backup"), 1u) << row.name;
    // Has to be released first, or the row that holds the permit would fail the next check through
    // its own doing.
    permit.reset();
    EXPECT_TRUE(rig.state.auth_permit().try_acquire()) << row.name;
  }

  // Twelve two-byte letters are long enough.
  ChangeRig rig;
  rig.open(vault().klv1);
  ASSERT_TRUE(rig.change(kPassword, twelve));
  EXPECT_TRUE(recoverable_vaults::opens_with(rig.read(rig.meta()), twelve));

  // A host without directories cannot give a path, and that comes back as an IO error of kind
  // Other.
  kelo_core::testing::FakeHost no_dirs;
  EXPECT_EQ(cp::vault_meta_path(no_dirs, kVaultA).error(), cp::VaultChangePasswordError::io_error(IoKind::Other));
}

// ---- the push and the command's JSON -----------------------------------------------------

TEST(ChangePassword, PushAfterSuccessNeverChangesTheAnswer) {
  struct Row {
    const char* name;
    bool configured, fails;
    bool marker;
  };
  // The three outcomes of a push after a change that itself succeeded. In each the answer must be
  // the same null; a failed push shows only in the marker.
  for (const Row& row : {Row{"sync not configured", false, false, false}, Row{"push fails", true, true, true},
                         Row{"push succeeds", true, false, false}}) {
    ChangeRig rig;
    rig.pusher.configured = row.configured;
    rig.pusher.fails = row.fails;
    rig.open(vault().ntv8);
    // Leaves a marker from an earlier failure, so that its absence afterwards shows the push
    // cleared it.
    if (row.configured && !row.fails) rig.put(rig.root() / "vault.meta-dirty", {});
    auto answer = cp::change_password_command(rig.change_env(), &rig.pusher,
                                              {{"currentPassword", kPassword}, {"newPassword", kNewPassword}});
    ASSERT_TRUE(answer) << row.name;
    EXPECT_TRUE(answer->is_null()) << row.name << ": " << answer->dump();
    EXPECT_EQ(rig.marker_present(), row.marker) << row.name;
    EXPECT_EQ(rig.pusher.attempts, row.configured ? 1 : 0) << row.name;
    if (rig.pusher.pushed) {
      // The push has to come after the write; one made earlier would have read the old file.
      EXPECT_EQ(*rig.pusher.pushed, rig.read(rig.meta())) << row.name << ": the new file";
    }
  }
}

TEST(ChangePassword, WaitsForARunningCycleAndPushesOutsideIt) {
  using namespace std::chrono_literals;
  ChangeRig rig;
  rig.pusher.configured = true;
  rig.open(vault().klv1);
  // This thread holds the cycle mutex in place of a running sync cycle, so the change has to run
  // on another thread, where it can wait.
  std::unique_lock cycle(kelo_core::plugins::sync::cycle::sync_cycle_mutex());
  auto changed = std::async(std::launch::async, [&] { return rig.change(kPassword, kNewPassword); });
  // Use EXPECT and not ASSERT while the mutex is held. An early return would destroy the future
  // first, which waits for its task, while that task waits for the mutex, and the test would hang.
  EXPECT_EQ(changed.wait_for(300ms), std::future_status::timeout);
  // A waiting change must not have written anything yet.
  EXPECT_EQ(rig.read(rig.meta()), vault().klv1);
  cycle.unlock();
  EXPECT_EQ(kind_of(changed.get()), "ok");
  EXPECT_NE(rig.read(rig.meta()), vault().klv1);
  EXPECT_EQ(rig.pusher.attempts, 1);
  // The change lets go of the mutex before it pushes, so a push that needs the cycle mutex itself
  // does not block on its own caller.
  EXPECT_TRUE(rig.pusher.cycle_mutex_free);
}

TEST(ChangePassword, CommandJson) {
  ChangeRig rig;
  rig.open(vault().klv1);
  fs::remove(rig.meta());
  auto missing = cp::change_password_command(rig.change_env(), nullptr,
                                             {{"currentPassword", kPassword}, {"newPassword", kNewPassword}});
  // A change that fails is still an answer, carried as a JSON value. The command's own error is
  // kept for arguments it cannot use.
  ASSERT_TRUE(missing);
  // The keys come out in alphabetical order, as nlohmann's default object type sorts them.
  EXPECT_EQ(missing->dump(), R"({"detail":"NotFound","kind":"IoError"})");

  struct Row {
    nlohmann::json args;
    const char* refused;
  };
  // A missing argument, one of the wrong type, and arguments that are not an object at all. The
  // error names the argument at fault; for the array that is the first one looked up.
  const Row rows[] = {
      {{{"newPassword", kNewPassword}}, "currentPassword"},
      {{{"currentPassword", kPassword}, {"newPassword", 12}}, "newPassword"},
      {nlohmann::json::array(), "currentPassword"},
  };
  for (const Row& row : rows) {
    auto r = cp::change_password_command(rig.change_env(), nullptr, row.args);
    ASSERT_FALSE(r) << row.args.dump();
    EXPECT_EQ(r.error().name, row.refused) << row.args.dump();
  }
  // The one call comes from the missing-file change above, so arguments are parsed before any hook
  // runs.
  EXPECT_EQ(rig.qhooks.count("preempt_inflight_backup"), 1u) << "refused arguments run nothing";

  // Kinds without a detail serialize to the kind alone, with no detail key.
  for (auto [kind, text] : {std::pair{E::ServerAckPending, "ServerAckPending"},
                            std::pair{E::VaultLockedDuringChange, "VaultLockedDuringChange"},
                            std::pair{E::JoinFailure, "JoinFailure"}})
    EXPECT_EQ(cp::to_json_value(kind).dump(), std::string(R"({"kind":")") + text + R"("})");
}

}  // namespace
}  // namespace change_password_test
