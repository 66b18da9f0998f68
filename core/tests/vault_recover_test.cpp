// Recovery with the phrase over a data directory on disk: both phases on
// KLV1, NTV5 and NTV6 files whose recovery side is sealed for real, the
// refusals of each phase, a lock that wins over a recovery in flight, the
// vault switch when another vault is open, a file that changed since phase
// one, and the selection of a vault by its account number.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>

#include "b2b_rig.hpp"
#include "kelo_core/vault_migrate.hpp"
#include "kelo_core/vault_recover.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "plugins/sync/cycle/cycle.hpp"
#include "plugins/vault_recover/phases.hpp"
#include "kelo_core/plugins/vault_open/journal_recovery.hpp"
#include "protocol/account/account_number.hpp"
#include "protocol/account/phrase.hpp"
#include "recoverable_vaults.hpp"
#include "unlock_rig.hpp"
#include "vault_meta_hash.hpp"

namespace vault_recover_test {
namespace {

namespace fs = std::filesystem;
namespace vr = kelo_core::plugins::vault_recover;
namespace vu = kelo_core::plugins::vault_unlock;
using kelo_core::SlotKind;
using kelo_core::VaultId;
using recoverable_vaults::HookedIo;
using recoverable_vaults::in_password_side;
using recoverable_vaults::opens_with;
using recoverable_vaults::kRecoveryPhrase;
using recoverable_vaults::recoverable;
using unlock_fixtures::Bytes;
using unlock_fixtures::vault;
using unlock_rig::kVaultA;
using unlock_rig::kVaultB;
using unlock_rig::Rig;
using E = vr::VaultRecoveryErrorKind;
using Mode = kelo_core::testing::FakeUnlockNeighbours::Mode;

// The same words as typed by a hurried user.
const std::string kTypedPhrase =
    "  Legal WINNER thank year\twave sausage worth useful legal winner thank   yellow ";
// Long enough to be accepted, unlike the 11 characters of "elevenchars" used in the refusals
// below.
const std::string kNewPassword = "a brand new password";

// Stands in for the sync push that follows a completed recovery. It counts the calls and tries the
// cycle mutex during the push, since that is the moment at which the recovery must no longer hold
// it.
struct Pusher : vr::VaultMetaPusher {
  int pushes = 0;
  bool cycle_mutex_free = false;  // at the push: the recovery released it
  void push_vault_meta_now_from_host(const kelo_core::HostCtx&, kelo_core::VaultRuntimeState&) override {
    ++pushes;
    // Only tries the lock, so a mutex still held shows up as a false flag and not as a hang. If
    // the attempt succeeds the mutex is released at once.
    if (kelo_core::plugins::sync::cycle::sync_cycle_mutex().try_lock()) {
      cycle_mutex_free = true;
      kelo_core::plugins::sync::cycle::sync_cycle_mutex().unlock();
    }
  }
};

// Adds the two recovery phases to the unlock rig. Both run over the hooked file layer, so a test
// can fail one operation or act just before a read, while the set-up and later checks can use the
// plain disk beneath it.
struct RecoverRig : Rig {
  Pusher pusher;
  // Wraps the disk of the base class, which is constructed before this member.
  HookedIo hooked{disk};
  RecoverRig() { nb.account = Mode::Absent; }  // the pipeline's stamps would rewrite vault.meta

  kelo_core::CommandEnv recovery_env() { return {rt, state, host, hooked, hooks}; }
  vr::RecoveryResult<void> phrase(const std::string& text, const VaultId& id = kVaultA) {
    return vr::recover_with_phrase_from_host(recovery_env(), id.to_string(), kelo::SecretString(text));
  }
  // Phase two. Without an id the recovery has to find the vault itself.
  vr::RecoveryResult<void> complete(const std::string& password, std::optional<VaultId> id = kVaultA) {
    // The view passed on points into this string, so the string has to stay alive until the call
    // returns.
    std::optional<std::string> text;
    if (id) text = id->to_string();
    std::optional<std::string_view> view;
    if (text) view = *text;
    return vr::complete_recovery(recovery_env(), nb.services(), &pusher, view, kelo::SecretString(password));
  }
};

// A filler session whose keys open none of the fixtures. It serves to occupy a slot as an unlocked
// vault, and no test reads files with it.
kelo_core::UnlockedVault some_unlocked_vault() {
  return kelo_core::UnlockedVault{.items_key = kelo_core::Key32(unlock_fixtures::filled<32>(1)),
                                  .meta_sha256 = {},
                                  .binding_id = {},
                                  .unlocked_at_ms = 1,
                                  .root_key = kelo_core::Key32(unlock_fixtures::filled<32>(2)),
                                  .group_key = std::nullopt};
}

// The note that the interrupted rotation stages. Its staged copy has the same name with the rekey
// suffix appended.
const std::string kNoteFile = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b.kln";

// Takes the bytes by value, so the shared fixture stays as it is. An offset past the end throws.
Bytes flipped(Bytes b, std::size_t at) {
  b.at(at) ^= 0x01;
  return b;
}

// ---- both phases on each generation ------------------------------------------------

TEST(VaultRecovery, EveryGenerationEndToEnd) {
  // Keeps a pointer to the fixture and not a copy, because the tier check below recognises the
  // NTV6 row by its address.
  struct Row {
    const char* name;
    const Bytes* meta;
  };
  for (const Row& row : {Row{"KLV1", &recoverable().klv1}, Row{"NTV5", &recoverable().ntv5},
                         Row{"NTV6", &recoverable().ntv6}}) {
    RecoverRig rig;
    rig.put_meta(*row.meta);
    // Confirms that the old password opens the file before the recovery. Without this the later
    // check that it no longer does would prove nothing.
    ASSERT_TRUE(opens_with(*row.meta, unlock_fixtures::kPassword)) << row.name;
    unlock_rig::LogCapture log;

    // Uses the phrase with odd capitals, tabs and double spaces, so the recovery has to normalise
    // it before deriving anything.
    auto first = rig.phrase(kTypedPhrase);
    ASSERT_TRUE(first) << row.name << ": " << vr::to_string(first.error().kind);
    // Phase one leaves the vault in the Recovering state. It is not open yet, and phase two needs
    // this slot to continue.
    EXPECT_EQ(rig.state.slot_kind(kVaultA), SlotKind::Recovering) << row.name;
    EXPECT_EQ(rig.read(rig.root() / "vault.meta"), *row.meta) << row.name << ": phase one writes nothing";

    auto second = rig.complete(kNewPassword);
    ASSERT_TRUE(second) << row.name << ": " << vr::to_string(second.error().kind);
    const Bytes after = rig.read(rig.root() / "vault.meta");
    ASSERT_EQ(after.size(), row.meta->size()) << row.name;
    // Compares byte by byte outside the password side, so the recovery side and the remaining
    // fields must come through unchanged. A file serialized anew with some other difference would
    // fail here.
    for (std::size_t i = 0; i < after.size(); ++i)
      if (!in_password_side(i)) {
        ASSERT_EQ(after[i], (*row.meta)[i]) << row.name << " byte " << i;
      }
    // Bytes 33 to 48 have to differ. The loop above tolerates changes only within the password
    // side, so they belong to it, and a new password must not reuse them.
    EXPECT_NE(Bytes(after.begin() + 33, after.begin() + 49), Bytes(row.meta->begin() + 33, row.meta->begin() + 49));

    EXPECT_TRUE(opens_with(after, kNewPassword)) << row.name;
    EXPECT_FALSE(opens_with(after, unlock_fixtures::kPassword)) << row.name;
    // Runs the recovery job on the new file with the plainly written phrase. The phrase must stay
    // good for another recovery and lead to the same root key.
    auto again = vr::recover_phrase_job(after, kelo::SecretString(kRecoveryPhrase));
    ASSERT_TRUE(again) << row.name << ": the same phrase still recovers";
    EXPECT_TRUE(unlock_rig::same(again->root_key, vault().root_key)) << row.name;

    EXPECT_EQ(rig.state.active_vault_id(), kVaultA) << row.name;
    auto held = rig.state.peek_unlocked_root_key_and_hash_clone();
    ASSERT_TRUE(held) << row.name;
    // The open session remembers the hash of the file just written, not of the one phase one read.
    // With the old hash it would no longer match its own vault.meta.
    EXPECT_EQ(held->meta_sha256, kelo_core::vault_meta_hash::vault_meta_sha256(after)) << row.name;
    auto material = rig.state.peek_unlocked_attachment_material();
    ASSERT_TRUE(material);
    EXPECT_TRUE(unlock_rig::same(material->items_key, vault().items_key)) << row.name;
    // Of the three generations only NTV6 works with a group key, so the session must be on the
    // Group tier in that row and not in the other two.
    EXPECT_EQ(material->key.tier() == kelo_core::SingletonTier::Group, row.meta == &recoverable().ntv6) << row.name;

    struct stat st{};
    ASSERT_EQ(::stat((rig.root() / "vault.meta").c_str(), &st), 0);
    // The rewritten file must be readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << row.name;
    // A quick unlock set up under the old password has to be dropped, once per recovery.
    EXPECT_EQ(rig.hooks.count("invalidate_quick_unlock"), 1u) << row.name;
    EXPECT_EQ(rig.hooks.count("hydrate_search_index"), 1u) << row.name << ": the pipeline ran";
    EXPECT_EQ(rig.pusher.pushes, 1) << row.name;
    EXPECT_TRUE(rig.pusher.cycle_mutex_free) << row.name;
    // The permit taken for the recovery must have been given back, or no later unlock or recovery
    // could start.
    EXPECT_TRUE(rig.state.auth_permit().try_acquire()) << row.name;
    EXPECT_EQ(log.count_event("vault_recovered_with_phrase"), 1u) << row.name;
    EXPECT_EQ(log.count_event("vault_recovery_completed"), 1u) << row.name;
  }
}

TEST(VaultRecovery, TheNewPasswordWaitsForARunningCycle) {
  using namespace std::chrono_literals;
  RecoverRig rig;
  rig.put_meta(recoverable().klv1);
  ASSERT_TRUE(rig.phrase(kTypedPhrase));
  // The test plays the running sync cycle by holding its mutex.
  std::unique_lock cycle(kelo_core::plugins::sync::cycle::sync_cycle_mutex());
  // Runs on a thread of its own, because the call is expected to block until the mutex is free.
  auto completed = std::async(std::launch::async, [&] { return rig.complete(kNewPassword); });
  // Not finished after 300 ms. The checks up to the unlock don't end the test on failure, and that
  // matters: returning early would destroy the future first, whose destructor waits for a task
  // that is itself waiting for the mutex held here.
  EXPECT_EQ(completed.wait_for(300ms), std::future_status::timeout);
  // The waiting happens before the write, so the cycle still sees the old file.
  EXPECT_EQ(rig.read(rig.root() / "vault.meta"), recoverable().klv1);
  // Has to come before get, which would otherwise wait forever.
  cycle.unlock();
  const auto done = completed.get();
  EXPECT_TRUE(done);
  EXPECT_NE(rig.read(rig.root() / "vault.meta"), recoverable().klv1);
  EXPECT_EQ(rig.pusher.pushes, 1);
}

// ---- interrupted multi-file writes ---------------------------------------------------

// A migration or key rotation interrupted with its journal on disk is
// finished before phase one reads vault.meta, so the new password is the one
// that opens the vault, at the next unlock as well: a journal left behind
// would publish its vault.meta, sealed for the old password, over it.
TEST(VaultRecovery, PendingJournalsAreFinishedBeforePhaseOne) {
  namespace b2b = kelo_core::plugins::vault_migrate::b2b;
  using kelo_format::testing::Op;
  // A migration whose write of `file` fails: after its first publish, before
  // its vault.meta write.
  const auto migration_stopped_at = [](std::string file) {
    // Captures the file name by value, since the returned function runs long after the outer call
    // has ended.
    return [file](RecoverRig& rig) {
      b2b_rig::put_owner_vault(rig.root(), b2b_rig::all_singletons(), recoverable().ntv5);
      // The failing layer belongs to this one migration. Phase one later works on the rig's own
      // layer, where the same write succeeds.
      kelo_format::testing::FaultyVaultIo faulty(rig.disk);
      faulty.fail_on(Op::Write, rig.root() / file, kelo_format::IoFailureKind::NoSpace);
      // Created once and shared by both migration cases, as they use the same password.
      static const auto owner = unlock_fixtures::person_pair(unlock_fixtures::kPassword);
      const b2b::MigrationInputs inputs{vault().root_key, vault().items_key, owner, unlock_fixtures::filled<16>(0x31),
                                        "Ada", nullptr};
      // A failed ASSERT in here leaves only this function and not the test, so the loop checks for
      // fatal failures after calling it.
      ASSERT_FALSE(b2b::migrate_owner_vault_to_ntv6(faulty, rig.root(), inputs));
      // The migration must have got as far as its journal and not as far as its vault.meta.
      // Otherwise phase one would have nothing to finish and the case would pass without testing
      // it.
      ASSERT_TRUE(fs::exists(b2b::journal_path(rig.root())));
      ASSERT_EQ(rig.read(rig.root() / "vault.meta"), recoverable().ntv5);
    };
  };
  // Runs after the final unlock, because it takes the shared key from the open session. It then
  // opens every resealed singleton with that key, which fails if one of them was left on the owner
  // tier.
  const auto migrated = [](RecoverRig& rig) {
    const auto tier = rig.state.peek_unlocked_shared_singleton_key();
    ASSERT_TRUE(tier);
    EXPECT_EQ(tier->tier(), kelo_core::SingletonTier::Group);
    EXPECT_TRUE(b2b_rig::leftovers(rig.root()).empty());
    for (const auto& s : b2b::RESEALABLE_SINGLETONS)
      EXPECT_EQ(b2b_rig::open_as(s.name, *tier, b2b_rig::read_bytes(rig.root() / s.name)),
                b2b_rig::expected_open(s.name))
          << s.name;
  };
  // A rotation committed (journal written) but not yet published: the
  // journal holds the rotated vault.meta, still under the old password.
  const auto rotation_committed = [](RecoverRig& rig) {
    rig.put_meta(recoverable().ntv6);
    const auto parsed = *protocol::vault_meta_v0_2::parse_vault_meta_ntv6(recoverable().ntv6);
    // Rewrites the password side with the same password but other fixed 16- and 24-byte values.
    // The result differs from the live file and still opens with the old password, so publishing
    // it after the recovery would undo the new one.
    const Bytes rotated = *protocol::vault_meta_v0_2::rewrite_vault_meta_password_side_ntv6(
        parsed, vault().root_key, b2b_rig::sv(unlock_fixtures::kPassword), unlock_fixtures::filled<16>(0x44),
        unlock_fixtures::filled<24>(0x45));
    // The rotation's journal is simply the new vault.meta. The staged notes are found by their
    // suffix and not through a list in the journal.
    rig.put(rig.root() / vu::kRekeyJournal, rotated);
    // Plain text is enough for the notes, as finishing the rotation moves their bytes and doesn't
    // need to open them.
    testkit::put_file(rig.root() / "notes" / kNoteFile, "before the rotation");
    testkit::put_file(rig.root() / "notes" / (kNoteFile + vu::kRekeyTmpSuffix), "after the rotation");
  };
  // The live note must have the staged content and the staged copy must be gone, so the rotation
  // was completed and not discarded.
  const auto rotated = [](RecoverRig& rig) {
    EXPECT_EQ(testkit::read_text(rig.root() / "notes" / kNoteFile), "after the rotation");
    EXPECT_FALSE(fs::exists(rig.root() / "notes" / (kNoteFile + vu::kRekeyTmpSuffix)));
  };
  // Each case says how the vault was interrupted and what must hold once the work has been
  // finished.
  struct Case {
    const char* name;
    std::function<void(RecoverRig&)> interrupt;
    std::function<void(RecoverRig&)> finished;
  };
  const Case cases[] = {
      {"migration stopped after its first publish", migration_stopped_at("vault.search"), migrated},
      {"migration stopped before its vault.meta write", migration_stopped_at("vault.meta"), migrated},
      {"rotation committed, not published", rotation_committed, rotated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoverRig rig;
    c.interrupt(rig);
    // The set-up function can fail without ending the test by itself, and the steps below make no
    // sense on a half-prepared vault.
    if (::testing::Test::HasFatalFailure()) return;

    ASSERT_TRUE(rig.phrase(kRecoveryPhrase));
    // Checked between the phases: a journal that survived until phase two could still replace the
    // file written with the new password.
    EXPECT_FALSE(fs::exists(b2b::journal_path(rig.root())));
    EXPECT_FALSE(fs::exists(rig.root() / vu::kRekeyJournal));
    ASSERT_TRUE(rig.complete(kNewPassword));
    // Kept to compare with the file after the next unlock.
    const Bytes recovered = rig.read(rig.root() / "vault.meta");
    EXPECT_TRUE(opens_with(recovered, kNewPassword));
    EXPECT_FALSE(opens_with(recovered, unlock_fixtures::kPassword));

    // The next unlock, with the real migration resume, keeps that file.
    vu::lock_from_host(rig.state, rig.hooks);
    kelo_core::plugins::vault_migrate::CoreVaultMetaLifecycle lifecycle;
    // Uses the plain disk, without the hooks of the recovery layer.
    const kelo_core::CommandEnv env{rig.rt, rig.state, rig.host, rig.disk, rig.hooks};
    const vu::UnlockNeighbours neighbours{lifecycle, {}, unlock_fixtures::kTestKdf};
    auto again = vu::unlock_with_credential(env, neighbours, rig.root() / "vault.meta", kVaultA,
                                            vu::PasswordCredential{kelo::SecretString(kNewPassword)});
    // The error is read only if the check fails, since the streamed message isn't evaluated
    // otherwise.
    EXPECT_TRUE(again) << vu::to_string(again.error());
    // The last checks need an open vault, so a failed unlock moves on to the next case.
    if (!again) continue;
    EXPECT_EQ(rig.read(rig.root() / "vault.meta"), recovered);
    c.finished(rig);
  }
}

// A journal that cannot be finished refuses the recovery and stays.
TEST(VaultRecovery, AJournalThatCannotBeFinishedRefusesPhaseOne) {
  namespace b2b = kelo_core::plugins::vault_migrate::b2b;
  struct Case {
    const char* name;
    std::function<void(RecoverRig&)> set_up;
    // Gives the path from the root, because the rig and its directory don't exist until the loop
    // runs.
    fs::path (*journal)(const fs::path&);
    const char* json;
  };
  // The two journals fail in different ways. One has bytes that don't decode, which is reported as
  // an invalid vault.meta. The other is readable but needs a staged note that can't be read, and
  // there the PermissionDenied underneath appears as Other.
  const Case cases[] = {
      {"migration journal that does not decode",
       [](RecoverRig& rig) { testkit::put_file(b2b::journal_path(rig.root()), "B2BJ garbage"); },
       [](const fs::path& root) { return b2b::journal_path(root); }, R"({"kind":"InvalidVaultMeta"})"},
      {"rotation whose staged file cannot be read",
       [](RecoverRig& rig) {
         rig.put(rig.root() / vu::kRekeyJournal, recoverable().ntv5);
         const fs::path staged = rig.root() / "notes" / (kNoteFile + vu::kRekeyTmpSuffix);
         testkit::put_file(staged, "after the rotation");
         rig.hooked.fail_on(kelo_format::testing::Op::Read, staged, kelo_format::IoFailureKind::PermissionDenied);
       },
       [](const fs::path& root) { return root / vu::kRekeyJournal; }, R"({"detail":"Other","kind":"IoError"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoverRig rig;
    rig.put_meta(recoverable().ntv5);
    c.set_up(rig);
    auto r = rig.phrase(kRecoveryPhrase);
    ASSERT_FALSE(r);
    EXPECT_EQ(vr::to_json_value(r.error()).dump(), c.json);
    // No Recovering slot may be left, or phase two could be called on a vault whose pending work
    // was never finished.
    EXPECT_EQ(rig.state.slot_kind(kVaultA), SlotKind::Empty);
    // The journal is the only record of the pending work, so it has to be there for another
    // attempt.
    EXPECT_TRUE(fs::exists(c.journal(rig.root())));
    EXPECT_TRUE(rig.state.auth_permit().try_acquire());
  }
}

// ---- refusals -----------------------------------------------------------------------

TEST(VaultRecovery, PhaseOneRefusals) {
  // The states in which phase one can find the vault. They are set up directly in the runtime
  // state, without a real unlock or import.
  enum class Setup { None, Unlocked, Recovering, ImportSource, PermitHeld };
  struct Row {
    const char* name;
    std::optional<Bytes> meta;
    std::string phrase;
    Setup setup;
    E error;
  };
  // Two of the errors are easily confused. RecoveryAlreadyInProgress means that the vault's slot
  // is already Recovering, while RecoveryInProgress means that the authentication permit is taken,
  // whatever the slot holds. A generation without a recovery side gives the same error as a wrong
  // phrase.
  const Row rows[] = {
      {"wrong phrase", recoverable().ntv5, "legal winner thank year", Setup::None, E::InvalidCredentialOrVault},
      {"NTV7 has no recovery side", vault().ntv7, kRecoveryPhrase, Setup::None, E::InvalidCredentialOrVault},
      {"NTV8 has no recovery side", vault().ntv8, kRecoveryPhrase, Setup::None, E::InvalidCredentialOrVault},
      {"no vault.meta", std::nullopt, kRecoveryPhrase, Setup::None, E::VaultNotFound},
      {"not a vault.meta", Bytes(345, 0x5C), kRecoveryPhrase, Setup::None, E::InvalidVaultMeta},
      {"unlocked", recoverable().ntv5, kRecoveryPhrase, Setup::Unlocked, E::VaultAlreadyUnlocked},
      {"already recovering", recoverable().ntv5, kRecoveryPhrase, Setup::Recovering, E::RecoveryAlreadyInProgress},
      {"import source", recoverable().ntv5, kRecoveryPhrase, Setup::ImportSource, E::VaultOpenAsImportSource},
      {"permit held", recoverable().ntv5, kRecoveryPhrase, Setup::PermitHeld, E::RecoveryInProgress},
  };
  for (const Row& row : rows) {
    RecoverRig rig;
    if (row.meta) rig.put_meta(*row.meta);
    const auto ticket = rig.state.lock_ticket();
    if (row.setup == Setup::Unlocked) {
      ASSERT_TRUE(rig.state.set_unlocked_locking_others(kVaultA, some_unlocked_vault(), ticket));
    } else if (row.setup == Setup::Recovering) {
      ASSERT_TRUE(rig.state.install_recovering(kVaultA, kelo_core::RecoveringMaterial{}, ticket));
    } else if (row.setup == Setup::ImportSource) {
      ASSERT_TRUE(rig.state.install_import_source(kVaultA, kelo_core::ImportSourceMaterial{}, ticket));
    }
    // Remembers the state after the set-up. A refusal must leave an unlocked, recovering or
    // import-source slot just as it was.
    const SlotKind before = rig.state.slot_kind(kVaultA);
    // Held by the test during the call, as by another authentication under way. In the other rows
    // it stays empty.
    auto permit = row.setup == Setup::PermitHeld ? rig.state.auth_permit().try_acquire() : std::nullopt;
    auto r = rig.phrase(row.phrase);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().kind, row.error) << row.name;
    EXPECT_EQ(rig.state.slot_kind(kVaultA), before) << row.name;
    // Gives back the test's own permit first. The next check is meant to show that the recovery
    // kept none, and would fail on this one.
    permit.reset();
    EXPECT_TRUE(rig.state.auth_permit().try_acquire()) << row.name << ": permit free again";
  }
}

TEST(VaultRecovery, PhaseTwoRefusalsLeaveTheRecoveryOpen) {
  RecoverRig rig;
  rig.put_meta(recoverable().ntv5);
  // Without phase one; the length check comes first.
  EXPECT_EQ(rig.complete(kNewPassword).error().kind, E::VaultRecoveryRequiresActiveSession);
  // Reported as a weak password even though there is no recovery to complete.
  EXPECT_EQ(rig.complete("elevenchars").error().kind, E::WeakNewPassword);

  ASSERT_TRUE(rig.phrase(kRecoveryPhrase));
  // The refusal leaves the Recovering slot in place, so the user can enter a better password
  // without typing the phrase again.
  EXPECT_EQ(rig.complete("elevenchars").error().kind, E::WeakNewPassword);
  {
    // Taken in a block of its own, so the permit is released before the following attempts.
    auto held = rig.state.auth_permit().try_acquire();
    EXPECT_EQ(rig.complete(kNewPassword).error().kind, E::RecoveryInProgress);
  }
  // A file that no longer holds the recovered root key's items key (changed
  // since phase one) is never rewritten.
  rig.put_meta(flipped(recoverable().ntv5, 290));
  auto changed = rig.complete(kNewPassword);
  ASSERT_FALSE(changed);
  // The changed file is reported as invalid, not as a wrong credential. The flipped byte at offset
  // 290 must still be there afterwards, which shows that nothing was written over it.
  EXPECT_EQ(changed.error().kind, E::InvalidVaultMeta);
  EXPECT_EQ(rig.read(rig.root() / "vault.meta"), flipped(recoverable().ntv5, 290));
  EXPECT_EQ(rig.state.slot_kind(kVaultA), SlotKind::Recovering);
  EXPECT_EQ(rig.pusher.pushes, 0);
  // The refused attempts changed no password, so a quick unlock set up earlier has to stay usable.
  EXPECT_EQ(rig.hooks.count("invalidate_quick_unlock"), 0u);

  // With the earlier file back in place the same recovery completes. None of the four refusals
  // since phase one has used it up.
  rig.put_meta(recoverable().ntv5);
  ASSERT_TRUE(rig.complete(kNewPassword));
}

TEST(VaultRecovery, AFailedWriteLeavesTheOldFileAndNoSlot) {
  RecoverRig rig;
  rig.put_meta(recoverable().klv1);
  ASSERT_TRUE(rig.phrase(kRecoveryPhrase));
  // Planned after phase one and for vault.meta alone, so the failure hits the write of the new
  // password.
  rig.hooked.fail_on(kelo_format::testing::Op::Write, rig.root() / "vault.meta", kelo_format::IoFailureKind::NoSpace);
  auto r = rig.complete(kNewPassword);
  ASSERT_FALSE(r);
  // Here the kind of the I/O failure is passed on, so the user can learn that the disk is full.
  EXPECT_EQ(r.error(), vr::VaultRecoveryError::io_error(kelo_format::IoFailureKind::NoSpace));
  EXPECT_EQ(rig.read(rig.root() / "vault.meta"), recoverable().klv1);
  // Unlike the refusals before the write, a failed write ends the recovery. The next attempt has
  // to start with the phrase again.
  EXPECT_EQ(rig.state.slot_kind(kVaultA), SlotKind::Empty);
  EXPECT_EQ(rig.pusher.pushes, 0);
}

// The lock lands after phase two has read vault.meta, while its Argon2id
// job would run: the user's lock wins and nothing is written.
TEST(VaultRecovery, RecoveryAbortedByLock) {
  // Each row says what the lock finds and which state it must leave in the recovering vault's
  // slot.
  struct Row {
    const char* name;
    bool other_vault_open;  // the lock then takes that vault, not the recovery
    SlotKind left;
  };
  for (const Row& row : {Row{"recovering vault locked", false, SlotKind::Empty},
                         Row{"another vault locked meanwhile", true, SlotKind::Recovering}}) {
    RecoverRig rig;
    rig.put_meta(recoverable().ntv6);
    if (row.other_vault_open) {
      // With vault B open, the lock closes B and leaves the recovering vault alone. The completion
      // must still give up, as otherwise it would open a vault right after the user asked for a
      // lock.
      ASSERT_TRUE(rig.state.set_unlocked_locking_others(kVaultB, some_unlocked_vault(), rig.state.lock_ticket()));
    }
    ASSERT_TRUE(rig.phrase(kRecoveryPhrase)) << row.name;
    // Installed after phase one, so it fires during a read of phase two. The lock thus lands
    // inside the call without a second thread.
    rig.hooked.before_read = [&] { vu::lock_from_host(rig.state, rig.hooks); };
    auto r = rig.complete(kNewPassword);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().kind, E::RecoveryAbortedByLock) << row.name;
    EXPECT_EQ(rig.read(rig.root() / "vault.meta"), recoverable().ntv6) << row.name;
    EXPECT_EQ(rig.state.slot_kind(kVaultA), row.left) << row.name;
    // In the first row nothing was opened, and in the second the lock closed vault B, so no vault
    // may be active in either.
    EXPECT_FALSE(rig.state.active_vault_id()) << row.name;
    EXPECT_EQ(rig.pusher.pushes, 0) << row.name;
  }
}

// ---- several vaults --------------------------------------------------------------------

// Completing a recovery opens the vault as an unlock does: the other open
// vault is locked and torn down, import sources are closed.
TEST(VaultRecovery, CompletingWhileAnotherVaultIsOpenSwitchesVaults) {
  RecoverRig rig;
  rig.put_meta(recoverable().ntv5, kVaultB);
  // A third id for the import source, distinct from both the open and the recovering vault.
  const VaultId source = *VaultId::parse("0190f5a0-0000-7000-8000-00000000000c");
  ASSERT_TRUE(rig.state.set_unlocked_locking_others(kVaultA, some_unlocked_vault(), rig.state.lock_ticket()));
  ASSERT_TRUE(rig.state.install_import_source(source, kelo_core::ImportSourceMaterial{}, rig.state.lock_ticket()));
  // The cached label serves as a trace of the open vault that its teardown has to remove.
  rig.state.set_cached_label(kVaultA, "work");

  ASSERT_TRUE(rig.phrase(kRecoveryPhrase, kVaultB));
  EXPECT_EQ(rig.state.active_vault_id(), kVaultA);  // phase one opens nothing
  // No id is given although another vault is active, so the choice goes by the Recovering state
  // and not by the active vault.
  ASSERT_TRUE(rig.complete(kNewPassword, std::nullopt));  // the only Recovering vault
  EXPECT_EQ(rig.state.active_vault_id(), kVaultB);
  EXPECT_EQ(rig.state.slot_kind(kVaultA), SlotKind::Empty);
  EXPECT_EQ(rig.state.slot_kind(source), SlotKind::Empty);
  EXPECT_FALSE(rig.state.cached_label(kVaultA));
  // Exactly once: the open vault had an index to wipe, and closing the import source doesn't add a
  // second call.
  EXPECT_EQ(rig.hooks.count("zeroize_search_index"), 1u);
  // The old index is wiped before the new one is filled. In the reverse order the wipe would take
  // the new vault's index with it.
  EXPECT_TRUE(rig.hooks.called_in_order({"zeroize_search_index", "hydrate_search_index"}));
}

TEST(VaultRecovery, WithoutAnIdTheSmallestRecoveringVaultCompletes) {
  RecoverRig rig;
  rig.put_meta(recoverable().ntv5, kVaultA);
  rig.put_meta(recoverable().klv1, kVaultB);
  // Vault B is started first on purpose. Choosing A afterwards then shows that the id decides and
  // not the order in which the recoveries began.
  ASSERT_TRUE(rig.phrase(kRecoveryPhrase, kVaultB));
  ASSERT_TRUE(rig.phrase(kRecoveryPhrase, kVaultA));
  ASSERT_TRUE(rig.complete(kNewPassword, std::nullopt));
  EXPECT_EQ(rig.state.active_vault_id(), kVaultA);
  // The other recovery stays open and its file untouched, so it can still be completed later.
  EXPECT_EQ(rig.state.slot_kind(kVaultB), SlotKind::Recovering);
  EXPECT_EQ(rig.read(rig.root(kVaultB) / "vault.meta"), recoverable().klv1);
}

// ---- selection by account number ----------------------------------------------------------

TEST(VaultRecovery, SelectionByAccountNumber) {
  testkit::TempDir tmp;
  // Two numbers from fixed entropy, so their text forms and hashes are the same in each run.
  const auto number = protocol::account_number::from_entropy_95(0x1234567, 0x89abcdef01234567ULL);
  const auto other = protocol::account_number::from_entropy_95(7, 7);
  // Builds filler with the number's hash at offset 6. These are no valid vault.meta files, so the
  // selection has to work from the hash without parsing the rest.
  auto header = [](const protocol::account_number::AccountNumber& n, std::size_t len) {
    std::string bytes(len, 'x');
    std::copy(n.hash.bytes.begin(), n.hash.bytes.end(), bytes.begin() + 6);
    return bytes;
  };
  const fs::path vaults = tmp / "vaults";
  const auto dir = [&](const char* id) { return vaults / id; };
  // In id order: a short file, a missing one, another number, then two
  // vaults of the number (the second a copy), and the legacy vault.
  testkit::put_file(dir("0190f5a0-0000-7000-8000-000000000001") / "vault.meta", header(number, 21));
  // A directory without a vault.meta is passed over. It must not end the search, since the matches
  // come later in id order.
  fs::create_directories(dir("0190f5a0-0000-7000-8000-000000000002"));
  testkit::put_file(dir("0190f5a0-0000-7000-8000-000000000003") / "vault.meta", header(other, 345));
  // A file of 22 bytes is enough to be selected. This vault has the smallest id of the two with
  // the number, so it is the one to be found.
  testkit::put_file(dir("0190f5a0-0000-7000-8000-000000000004") / "vault.meta", header(number, 22));
  testkit::put_file(dir("0190f5a0-0000-7000-8000-000000000005") / "vault.meta", header(number, 345));
  testkit::put_file(tmp / "vault" / "vault.meta", header(other, 345));

  std::string lower = number.display;
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string spaced = number.canonical.substr(0, 10) + " " + number.canonical.substr(10);
  // Changes the last character to one it certainly wasn't: a 0 becomes 1, anything else becomes 0.
  // The text keeps its shape and fails on the check alone.
  std::string wrong_check = number.canonical;
  wrong_check.back() = wrong_check.back() == '0' ? '1' : '0';
  struct Row {
    std::string text;
    std::optional<std::string> vault;
  };
  // Capitals, separators and spaces in the typed number make no difference. Text that isn't a
  // valid number finds nothing and isn't compared with the files.
  const Row rows[] = {
      {number.display, "0190f5a0-0000-7000-8000-000000000004"},
      {lower, "0190f5a0-0000-7000-8000-000000000004"},
      {spaced, "0190f5a0-0000-7000-8000-000000000004"},
      {wrong_check, std::nullopt},
      {other.display, "0190f5a0-0000-7000-8000-000000000003"},  // never the legacy vault
      {"KL-not-a-number", std::nullopt},
  };
  for (const Row& row : rows) {
    const auto found = vr::resolve_vault_by_account_number(tmp.path(), row.text);
    EXPECT_EQ(found ? std::optional<std::string>(found->to_string()) : std::nullopt, row.vault) << row.text;
  }
  // Now the other number is left only in the legacy vault, which the selection doesn't consider,
  // so nothing is found.
  fs::remove_all(dir("0190f5a0-0000-7000-8000-000000000003"));
  EXPECT_FALSE(vr::resolve_vault_by_account_number(tmp.path(), other.display));

  kelo_core::testing::FakeHost no_dir;
  // Without a data directory the answer is an I/O error. Reporting no match would suggest that the
  // vaults had been searched.
  EXPECT_EQ(vr::resolve_vault_by_account_number_from_host(no_dir, number.display).error(),
            vr::VaultRecoveryError::io_error(kelo_format::IoFailureKind::Other));
  kelo_core::testing::FakeHost host(tmp.path());
  EXPECT_EQ(*vr::resolve_vault_by_account_number_from_host(host, number.display),
            VaultId::parse("0190f5a0-0000-7000-8000-000000000004").value());
}

// A sheet is checked as recovery would use it: the number selects this
// vault, the phrase has a generated phrase's words and opens the file.
TEST(VaultRecovery, ARecoverySheetIsCheckedBeforeItIsWritten) {
  using F = vr::RecoverySheetFaultKind;
  const auto number = protocol::account_number::from_entropy_95(0x1234567, 0x89abcdef01234567ULL);
  const auto other = protocol::account_number::from_entropy_95(7, 7);
  // The phrase of 32 zero bytes; its last word carries the checksum.
  std::string phrase;
  // Makes 24 words in all, 23 times "abandon" and "art" at the end.
  for (int i = 0; i < 23; ++i) phrase += "abandon ";
  phrase += "art";
  // Starts from the KLV1 fixture and gives it this number's hash and a recovery side sealed for
  // this phrase, so that a correct sheet has a file it fits.
  auto meta = *protocol::vault_meta::parse_vault_meta(vault().klv1);
  meta.account_number_hash = number.hash;
  recoverable_vaults::seal_recovery_side(meta, protocol::aead::AadVersion::V0_1, phrase);
  const auto serialized = protocol::vault_meta::serialize_vault_meta(meta);
  const Bytes bytes(serialized.begin(), serialized.end());

  std::string lower = number.display;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string shouted = phrase;
  std::transform(shouted.begin(), shouted.end(), shouted.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string misspelt = phrase;
  // Each "abandon " takes 8 characters, so the search from offset 4 * 8 = 32 finds the fifth word.
  // The misspelling has the same length, which leaves the word count and the other words as they
  // were.
  misspelt.replace(misspelt.find("abandon", 4 * 8), 7, "abandno");  // the fifth word
  // The right number of words, and all of them on the list, so the refusal has to come from trying
  // the phrase on the file.
  std::string other_words;
  for (int i = 0; i < 24; ++i) other_words += "zoo ";
  struct Row {
    const char* name;
    std::string number;
    std::string phrase;
    // Empty when the sheet is in order.
    std::optional<vr::RecoverySheetFault> fault;
  };
  // The number in a fault depends on its kind. For PhraseWordCount it is how many words were
  // found: 3, 23 with the last word cut off, or 12. For PhraseUnknownWord it is the position of
  // the word counted from one, here 5. The twelve words recover other fixtures, but a sheet has to
  // carry a phrase of 24.
  const Row rows[] = {
      {"as shown", number.display, phrase, std::nullopt},
      {"as typed", " " + lower + " ", "\t" + shouted + "  ", std::nullopt},
      {"not an account number", "123", phrase, vr::RecoverySheetFault{F::AccountNumberInvalid}},
      {"another vault's number", other.display, phrase, vr::RecoverySheetFault{F::AccountNumberOfAnotherVault}},
      {"a few words", number.display, "not my phrase", vr::RecoverySheetFault{F::PhraseWordCount, 3}},
      {"a word short", number.display, phrase.substr(0, phrase.rfind(' ')), vr::RecoverySheetFault{F::PhraseWordCount, 23}},
      {"twelve words", number.display, kRecoveryPhrase, vr::RecoverySheetFault{F::PhraseWordCount, 12}},
      {"a word off the list", number.display, misspelt, vr::RecoverySheetFault{F::PhraseUnknownWord, 5}},
      {"another phrase", number.display, other_words, vr::RecoverySheetFault{F::PhraseDoesNotOpen}},
  };
  for (const Row& row : rows) {
    RecoverRig rig;
    rig.put_meta(bytes);
    auto checked = vr::check_recovery_sheet(rig.recovery_env(), kVaultA.to_string(), row.number,
                                            kelo::SecretString(row.phrase));
    // A faulty sheet is still a successful check, with the fault as its value. An error would mean
    // that the check itself could not be carried out.
    ASSERT_TRUE(checked) << row.name << ": " << vr::to_string(checked.error().kind);
    EXPECT_EQ(*checked, row.fault) << row.name;
    // A check opens nothing and writes nothing.
    EXPECT_EQ(rig.state.slot_kind(kVaultA), SlotKind::Empty) << row.name;
    EXPECT_EQ(rig.read(rig.root() / "vault.meta"), bytes) << row.name;
  }
  // The words key is written only for faults that carry a number, so the second form below has
  // just the fault's name.
  EXPECT_EQ(vr::to_json_value(vr::RecoverySheetFault{F::PhraseUnknownWord, 5}),
            (nlohmann::json{{"fault", "PhraseUnknownWord"}, {"words", 5}}));
  EXPECT_EQ(vr::to_json_value(vr::RecoverySheetFault{F::PhraseDoesNotOpen}), (nlohmann::json{{"fault", "PhraseDoesNotOpen"}}));
}

TEST(VaultRecovery, ErrorJson) {
  // The keys come out in alphabetical order, as nlohmann::json sorts object keys by default, which
  // is why detail stands before kind.
  EXPECT_EQ(vr::to_json_value(vr::VaultRecoveryError::io_error(kelo_format::IoFailureKind::Other)).dump(),
            R"({"detail":"Other","kind":"IoError"})");
  // An error without an I/O kind has no detail key at all, not an empty or null one.
  EXPECT_EQ(vr::to_json_value(E::RecoveryAbortedByLock).dump(), R"({"kind":"RecoveryAbortedByLock"})");
}

}  // namespace
}  // namespace vault_recover_test
