// The owner-to-group migration and its command: the new vault.meta and
// roster, the slot switching tiers, refusals that write nothing, a failed
// staging, and a crash at every step recovered by the next unlock.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "b2b_rig.hpp"
#include "crashing_io.hpp"
#include "kelo/hex.hpp"
#include "kelo_core/member_names.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/snapshots.hpp"
#include "kelo_core/testing/fake_device_key_store.hpp"
#include "kelo_core/singleton_quiesce.hpp"
#include "kelo_core/sync_groups.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/themes.hpp"
#include "kelo_core/vault_migrate.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "plugins/prefs/store.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/cycle/identity_resolver.hpp"
#include "plugins/sync/cycle/roster.hpp"
#include "plugins/themes/library.hpp"
#include "protocol/identity/group_roster.hpp"
#include "protocol/identity/membership.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "unlock_rig.hpp"
#include "vault_meta_hash.hpp"

namespace vault_migrate_b2b_test {
namespace {

namespace fs = std::filesystem;
namespace b2b = kelo_core::plugins::vault_migrate::b2b;
namespace v02 = protocol::vault_meta_v0_2;
namespace pi = protocol::person_invite;
using b2b::B2bMigrationError;
using b2b_rig::Bytes;
using kelo_core::plugins::sync::SyncDeviceError;
using kelo_format::IoFailureKind;
using kelo_format::testing::FaultyVaultIo;
using kelo_format::testing::Op;
using unlock_fixtures::vault;
using unlock_rig::kVaultA;

// The pair is derived from the password once and shared by all tests. The crash test calls this
// before it forks, so that its children inherit the finished pair.
const protocol::person_key::PersonKeyPair& owner() {
  static const auto pair = unlock_fixtures::person_pair(unlock_fixtures::kPassword);
  return pair;
}
const kelo_core::Id16 kPersonId = unlock_fixtures::filled<16>(0x31);

// One device with one vault. The rig's io is a pointer that a test can aim at a failing or
// counting wrapper, and command_env() reads it afresh on each call, so a swap takes effect from
// the next command on.
struct Vault : unlock_rig::Rig {
  kelo_core::plugins::vault_migrate::CoreVaultMetaLifecycle lifecycle;
  b2b::B2bMigrationServices services;
  // Keeps the authentication permit taken for as long as this object lives, in the one case that
  // needs it busy.
  std::optional<kelo::runtime::Permit::Guard> permit;

  kelo_core::CommandEnv command_env() { return {rt, state, host, *io, hooks}; }
  // A real password unlock, with the production migration resume.
  void unlock(const std::string& password = unlock_fixtures::kPassword) {
    // The lifecycle passed here is what finishes or rolls back an interrupted migration during the
    // unlock, so the crash and resume tests depend on it.
    const kelo_core::plugins::vault_unlock::UnlockNeighbours neighbours{lifecycle, {}, unlock_fixtures::kTestKdf};
    ASSERT_TRUE(kelo_core::plugins::vault_unlock::unlock_with_credential(
        command_env(), neighbours, root() / "vault.meta", kVaultA,
        kelo_core::plugins::vault_unlock::PasswordCredential{kelo::SecretString(password)}));
  }
  // Installs a copy of the owner's pair, as the session takes ownership and owner() is shared
  // between tests. The generation is read at the call, so the install matches the current session.
  void sign_in() {
    ASSERT_TRUE(state.install_person_session_if_generation(
        {std::nullopt, kelo_core::copy_key_pair(owner()), kPersonId, std::nullopt}, state.person_session_generation()));
  }
  // Runs the whole command, including the slot, session and permit checks. Tests that are only
  // about the files call migrate_owner_vault_to_ntv6 directly with inputs().
  kelo::Result<b2b::B2bMigrationResult, SyncDeviceError> migrate() {
    return b2b::start_b2b_migration_from_host(command_env(), services, "Ada");
  }
  Bytes meta() const { return b2b_rig::read_bytes(root() / "vault.meta"); }
};

// Uses this vault's own keys. Without a parser, a vault that still carries an old roster is
// refused, so tests of that case pass one.
b2b::MigrationInputs inputs(const b2b::LocalRosterParser* parser = nullptr) {
  return {vault().root_key, vault().items_key, owner(), kPersonId, "Ada", parser};
}

// ---- success ----------------------------------------------------------------------

TEST(B2bMigration, OwnerVaultBecomesAGroupVaultAndTheOpenSlotFollows) {
  Vault v;
  b2b_rig::put_owner_vault(v.root(), b2b_rig::all_singletons());
  v.unlock();
  v.sign_in();
  auto r = v.migrate();
  ASSERT_TRUE(r);
  // Group key epoch 1, and one count for each of the eight singleton files that were resealed.
  EXPECT_EQ(*r, (b2b::B2bMigrationResult{1, 8}));
  EXPECT_EQ(b2b::to_json_text(*r), R"({"group_key_epoch":1,"singletons_migrated":8})");

  const Bytes meta = v.meta();
  auto parsed = v02::parse_vault_meta_ntv6(meta);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->group_key_epoch, 1u);
  // The old membership field does not survive. Its members move into the sealed group roster
  // checked further down.
  EXPECT_FALSE(parsed->meta.membership);
  // Everything of the password and recovery sides is copied unchanged.
  const auto old_core = *v02::parse_vault_meta_v0_2(vault().ntv5);
  EXPECT_EQ(parsed->meta.password_wrapped_root_key, old_core.password_wrapped_root_key);
  EXPECT_EQ(parsed->meta.recovery_wrapped_root_key, old_core.recovery_wrapped_root_key);
  EXPECT_EQ(parsed->meta.items_key_id, old_core.items_key_id);
  // Follows the new chain of keys: the root key opens the group key, and the group key opens the
  // items key. The items key must be the old one, or the existing content would no longer open.
  const auto group = v02::unlock_group_key_ntv6(*parsed, vault().root_key);
  ASSERT_TRUE(group);
  EXPECT_TRUE(unlock_rig::same(*v02::unlock_items_key_ntv6(*parsed, *group), vault().items_key));

  // The slot switched tiers at once, and its digest follows the new file.
  auto tier = v.state.peek_unlocked_shared_singleton_key();
  ASSERT_TRUE(tier);
  EXPECT_EQ(tier->tier(), kelo_core::SingletonTier::Group);
  EXPECT_TRUE(std::equal(tier->key().begin(), tier->key().end(), group->span().begin()));
  // A digest left at the old file would make the open slot disagree with the vault.meta that is
  // now on disk.
  EXPECT_EQ(v.state.peek_unlocked_root_key_and_hash_clone()->meta_sha256,
            kelo_core::vault_meta_hash::vault_meta_sha256(meta));
  // Each file must open with the key the slot now holds and give the content it had before, which
  // shows that it was resealed and not just moved.
  for (const auto& s : b2b::RESEALABLE_SINGLETONS) {
    EXPECT_EQ(b2b_rig::open_as(s.name, *tier, b2b_rig::read_bytes(v.root() / s.name)), b2b_rig::expected_open(s.name))
        << s.name;
    EXPECT_EQ(testkit::file_mode(v.root() / s.name), 0600u) << s.name;
  }
  // Neither staged files nor the journal may remain after a clean run.
  EXPECT_TRUE(b2b_rig::leftovers(v.root()).empty());
  EXPECT_EQ(testkit::file_mode(v.root() / "vault.meta"), 0600u);
  EXPECT_TRUE(kelo_core::plugins::sync::state::read_sync_state(*v.io, v.root())->rekey_rebase_pending);

  // The roster: the owner alone, signed by the owner, sealed under the group key.
  auto signed_roster = pi::open_group_roster(*group, b2b_rig::hash().bytes, 1, parsed->sealed_group_roster);
  ASSERT_TRUE(signed_roster);
  auto roster = pi::verify_group_roster(owner().public_half(), {}, *signed_roster, b2b_rig::hash().bytes);
  ASSERT_TRUE(roster);
  ASSERT_EQ(roster->members.size(), 1u);
  const auto& row = roster->members[0];
  EXPECT_EQ(row.fingerprint_hex, kelo::hex::encode_lower(owner().fingerprint()));
  EXPECT_EQ(roster->owner_fingerprint_hex, row.fingerprint_hex);
  EXPECT_EQ(row.person_id_hex, kelo::hex::encode_lower(kPersonId));
  EXPECT_EQ(row.display_name, "Ada");
  EXPECT_EQ(row.role, pi::GroupRosterRole::Owner);
  // The owner needs no wrapped copy in her row, because she reaches the group key through her root
  // key.
  EXPECT_FALSE(row.wrapped_group_key_hex);

  // A second run writes nothing and reports the recorded epoch.
  FaultyVaultIo watched(v.disk);
  // No failure is set up here. The wrapper serves only to count the calls.
  v.io = &watched;
  auto again = v.migrate();
  ASSERT_TRUE(again);
  // The epoch is read back from the file, and zero says that nothing was resealed this time.
  EXPECT_EQ(*again, (b2b::B2bMigrationResult{1, 0}));
  EXPECT_EQ(watched.count(Op::Write) + watched.count(Op::RemoveFile), 0u);
  EXPECT_EQ(v.meta(), meta);

  // The migrated vault opens with its password, with the same items key.
  v.io = &v.disk;
  (void)v.state.take(kVaultA);
  // The slot was emptied first, so the keys compared below come from the migrated file and not
  // from the earlier session.
  v.unlock();
  EXPECT_EQ(v.state.peek_unlocked_shared_singleton_key()->tier(), kelo_core::SingletonTier::Group);
  EXPECT_TRUE(unlock_rig::same(v.state.peek_unlocked_attachment_material()->items_key, vault().items_key));
}

// The owner's device is bound to her in the migration, as at the creation
// of a shared vault: her edits are named by her name in the vault from the
// start, as a member's are, not by an unnamed device until the next unlock.
TEST(B2bMigration, TheOwnersDeviceIsBoundSoHerEditsCarryHerName) {
  namespace ss = kelo_core::plugins::sync::state;
  const std::string device_hex = "0123456789abcdef0123456789abcdef";
  // 32 hex digits give the 16 bytes of the device id. The final lookup asks for exactly this
  // device.
  const auto device = *kelo::hex::decode_lower<16>(device_hex);
  Vault v;
  b2b_rig::put_owner_vault(v.root(), {});
  // The device id is recorded before the migration runs, so the binding made there is for the same
  // device that is looked up at the end.
  ASSERT_TRUE(ss::update_sync_state(v.disk, v.root(), [&](ss::SyncState& s) {
    s.device_id_hex = device_hex;
    return ss::Change<bool>{true, true};
  }));
  v.unlock();
  v.sign_in();
  const kelo_core::testing::FakeDeviceKeyStore keys(kelo_core::testing::FakeDeviceKeyStore::Mode::Present);
  // claims points at keys, and services points at claims, so both locals have to live until the
  // migration has returned.
  const kelo_core::plugins::device_binding::ClaimServices claims{.key_store = &keys};
  v.services.claims = &claims;
  ASSERT_TRUE(v.migrate());
  // The migration binds the device to the person, and this call gives the person a name in the
  // vault. The lookup below needs both links to get from the device to "Ada".
  ASSERT_TRUE(kelo_core::plugins::member_names::member_names_set_mine_with_dir(v.disk, v.root(), v.state, "Ada"));
  const auto index = kelo_core::plugins::sync::identity_resolver::identity_index(v.command_env());
  EXPECT_EQ(kelo_core::plugins::snapshots::commands::resolve_revision_author(index, device),
            (kelo_core::plugins::snapshots::commands::ResolvedIdentity{
                kelo_core::plugins::snapshots::commands::ResolvedIdentity::Kind::Person, "Ada", {}}));
}

TEST(B2bMigration, AVaultWithoutSingletonsStillBecomesNtv6) {
  Vault v;
  b2b_rig::put_owner_vault(v.root(), {});
  v.unlock();
  v.sign_in();
  auto r = v.migrate();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (b2b::B2bMigrationResult{1, 0}));
  // 1 is the generation of an NTV6 file. An owner's vault that has not been migrated gives 0, as
  // the crash test shows.
  EXPECT_EQ(v02::vault_meta_generation(v.meta()), 1);
  EXPECT_TRUE(b2b_rig::leftovers(v.root()).empty());
}

// Once vault.meta is written the migration has succeeded: a journal that
// cannot be removed and a re-base flag that cannot be stored are only
// logged, and the leftover journal does not stop later unlocks even after
// a resealed file is written again.
TEST(B2bMigration, FailuresAfterPublicationAreOnlyLogged) {
  Vault v;
  b2b_rig::put_owner_vault(v.root(), {"vault.prefs", "vault.graph"});
  // Text that does not parse as a sync state makes storing the re-base flag fail.
  testkit::put_file(v.root() / "sync-state.json", "not a sync state");
  v.unlock();
  v.sign_in();
  FaultyVaultIo faulty(v.disk);
  // Tied to the journal's path, so removing the staged files still works and only the last
  // clean-up step fails.
  faulty.fail_on(Op::RemoveFile, b2b::journal_path(v.root()), IoFailureKind::PermissionDenied);
  v.io = &faulty;
  // Run from the blocking pool, so the migration logs on this thread.
  std::size_t journal_warnings = 0, rebase_warnings = 0;
  // The result is produced inside the closure and read outside it, hence the optional around it.
  std::optional<kelo::Result<b2b::B2bMigrationResult, SyncDeviceError>> r;
  ASSERT_TRUE(v.rt.run_blocking([&] {
    unlock_rig::LogCapture log;
    r = v.migrate();
    journal_warnings = log.count_event("journal_remove_failed");
    rebase_warnings = log.count("the re-base flag could not be persisted");
  }));
  ASSERT_TRUE(*r);
  // The result is that of a full success: both files were resealed, and the two later failures do
  // not show in it.
  EXPECT_EQ(**r, (b2b::B2bMigrationResult{1, 2}));
  EXPECT_EQ(journal_warnings, 1u);
  EXPECT_EQ(rebase_warnings, 1u);
  EXPECT_TRUE(fs::exists(b2b::journal_path(v.root())));

  v.io = &v.disk;
  const auto group_tier = *v.state.peek_unlocked_shared_singleton_key();
  // New content is sealed under the group key while the old journal is still there. If the next
  // unlock replayed the journal over it, the text would be lost.
  const auto rewritten = b2b_rig::seal_as("vault.graph", group_tier, "moved since");
  testkit::put_file(v.root() / "vault.graph", std::string(rewritten.begin(), rewritten.end()));
  (void)v.state.take(kVaultA);
  v.unlock();
  // Removal works again with the plain io, so the unlock clears the leftover journal.
  EXPECT_FALSE(fs::exists(b2b::journal_path(v.root())));
  EXPECT_EQ(b2b_rig::open_as("vault.graph", *v.state.peek_unlocked_shared_singleton_key(),
                             b2b_rig::read_bytes(v.root() / "vault.graph")),
            "moved since");
}

// A publication that fails once the journal is on disk leaves some files
// under the group key: the vault is closed at once, so nothing reseals them
// under the owner tier, and the next unlock finishes the migration.
TEST(B2bMigration, AFailureAfterTheJournalClosesTheVaultUntilTheUnlockResumes) {
  struct Case {
    const char* why;
    Op op;
    std::string file;
  };
  const Case cases[] = {
      {"publishing a file", Op::Write, "vault.graph"},
      {"writing vault.meta", Op::Write, "vault.meta"},
  };
  for (const auto& c : cases) {
    Vault v;
    b2b_rig::put_owner_vault(v.root(), b2b_rig::all_singletons());
    v.unlock();
    v.sign_in();
    FaultyVaultIo faulty(v.disk);
    // The failure is tied to the live name. Staged files carry another name, so staging succeeds,
    // the journal gets written and only the publication fails.
    faulty.fail_on(c.op, v.root() / c.file, IoFailureKind::NoSpace);
    v.io = &faulty;
    auto r = v.migrate();
    ASSERT_FALSE(r) << c.why;
    // The caller gets the same code for both points of failure, so what tells them apart is the
    // state on disk.
    EXPECT_EQ(r.error(), SyncDeviceError::BadRequest) << c.why;
    EXPECT_TRUE(fs::exists(b2b::journal_path(v.root()))) << c.why;
    // The slot is emptied and the person cleared, so no writer can still obtain the owner key for
    // files that may already be under the group key.
    EXPECT_EQ(v.state.slot_kind(kVaultA), kelo_core::SlotKind::Empty) << c.why;
    EXPECT_FALSE(v.state.peek_unlocked_shared_singleton_key()) << c.why;
    EXPECT_FALSE(v.state.clone_person_identity()) << c.why;

    v.io = &v.disk;
    // With a working io, an ordinary password unlock finds the journal and carries the migration
    // through.
    v.unlock();
    auto tier = v.state.peek_unlocked_shared_singleton_key();
    ASSERT_TRUE(tier) << c.why;
    EXPECT_EQ(tier->tier(), kelo_core::SingletonTier::Group) << c.why;
    EXPECT_TRUE(b2b_rig::leftovers(v.root()).empty()) << c.why;
    // Which files had been published differs between the two cases, but every one must end up
    // under the group key with its old content.
    for (const auto& s : b2b::RESEALABLE_SINGLETONS)
      EXPECT_EQ(b2b_rig::open_as(s.name, *tier, b2b_rig::read_bytes(v.root() / s.name)),
                b2b_rig::expected_open(s.name))
          << c.why << ": " << s.name;
  }
}

// Calls `before_write` ahead of every write it forwards.
class WatchedIo : public FaultyVaultIo {
 public:
  // The callback runs on the writing thread and before the write happens, so whatever it waits for
  // holds up the migration at that point.
  WatchedIo(const kelo_format::VaultIo& inner, std::function<void(const fs::path&)> before_write)
      : FaultyVaultIo(inner), before_write_(std::move(before_write)) {}
  kelo_format::IoResult<void> write(const fs::path& p, kelo_format::Bytes b,
                                    kelo_format::WriteOptions o) const override {
    before_write_(p);
    return FaultyVaultIo::write(p, std::move(b), o);
  }

 private:
  std::function<void(const fs::path&)> before_write_;
};

// A singleton writer that asks for the vault's key while the migration
// publishes gets it only once the slot has switched tiers, so what it seals
// opens under the group key.
TEST(B2bMigration, AWriterWaitingDuringTheMigrationSealsUnderTheGroupTier) {
  Vault v;
  b2b_rig::put_owner_vault(v.root(), b2b_rig::all_singletons());
  v.unlock();
  v.sign_in();
  // Started from inside the migration's first staged write, and joined only after the command has
  // returned.
  std::thread writer;
  const auto write_graph = [&v] {
    // Blocks until the migration lets go of the slot, and by then the key handed out is the group
    // key.
    auto held = v.state.hold_unlocked_shared_singleton_material();
    ASSERT_TRUE(held);
    // The quiesce guard is taken after the slot guard. The other order could deadlock with the
    // migration, which takes the slot first.
    const auto quiesce = kelo_core::singleton_quiesce::shared();
    const auto blob = b2b_rig::seal_as("vault.graph", held->key, "written meanwhile");
    testkit::put_file(v.root() / "vault.graph", std::string(blob.begin(), blob.end()));
  };
  WatchedIo watched(v.disk, [&](const fs::path& p) {
    // A joinable writer has already been started, so only the first staged write launches it and
    // the remaining ones pass straight through.
    if (writer.joinable() || !p.string().ends_with(".b2btmp")) return;
    writer = std::thread(write_graph);
    // Time for the writer to park on its request.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  v.io = &watched;
  auto r = v.migrate();
  // Proves that the callback did fire. Without it the test could pass with no writer having run at
  // all.
  ASSERT_TRUE(writer.joinable());
  writer.join();
  ASSERT_TRUE(r);
  auto tier = v.state.peek_unlocked_shared_singleton_key();
  ASSERT_EQ(tier->tier(), kelo_core::SingletonTier::Group);
  // The writer ran after the migration, so its text replaces the resealed content, and the slot's
  // key must open it.
  EXPECT_EQ(b2b_rig::open_as("vault.graph", *tier, b2b_rig::read_bytes(v.root() / "vault.graph")),
            "written meanwhile");
}

// A preference or theme write that arrives while the migration waits for the
// slot map must not take the quiesce lock before its slot read guard: the
// migration, once it holds the slot map, waits for that lock, and neither
// would ever finish. The pause is a singleton write in progress, holding
// both, while the migration and then the other write arrive.
TEST(B2bMigration, PreferenceAndThemeWritesRacingTheMigrationBothFinish) {
  using namespace std::chrono_literals;
  namespace prefs = kelo_core::plugins::prefs::commands;
  namespace themes = kelo_core::plugins::themes::commands;
  // Each row has a write that goes through the real command and a check that reads the value back
  // through the matching reader.
  struct Case {
    const char* name;
    std::function<bool(Vault&)> write;
    std::function<bool(Vault&)> written;
  };
  const Case cases[] = {
      {"preference",
       [](Vault& v) {
         return bool(prefs::update_prefs_with_dir(v.root(), *v.io, v.host, v.state, v.hooks,
                                                  [](protocol::prefs::PrefsView& r) { r.last_backup_at = 77; }));
       },
       [](Vault& v) {
         auto read = prefs::prefs_read_with_dir(v.root(), v.state, *v.io);
         return read && read->last_backup_at == 77u;
       }},
      {"theme",
       [](Vault& v) {
         return bool(themes::mutate_themes_with_dir(v.state, *v.io, v.root(), v.hooks, [](auto& map) {
           themes::apply_import(map, "Dusk", {{"--paper", "#000"}}, 5);
         }));
       },
       [](Vault& v) {
         auto read = themes::read_themes_map_with_dir(v.state, *v.io, v.root());
         return read && read->contains("Dusk");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vault v;
    b2b_rig::put_owner_vault(v.root(), {"vault.prefs"});
    v.unlock();
    v.sign_in();
    auto in_progress = v.state.hold_unlocked_shared_singleton_material();
    ASSERT_TRUE(in_progress);
    // Taken after the slot guard, in the order every singleton writer has to follow.
    std::optional<kelo_core::singleton_quiesce::SharedGuard> quiesce(kelo_core::singleton_quiesce::shared());
    // The async policy forces a thread of its own. A deferred call would start only at get() and
    // never race with anything.
    auto migrating = std::async(std::launch::async, [&v] { return v.migrate(); });
    std::this_thread::sleep_for(100ms);  // the migration waits for the slot map
    auto writing = std::async(std::launch::async, [&] { return c.write(v); });
    std::this_thread::sleep_for(100ms);  // the write arrives behind it
    // The slot guard goes first. The migration can then take the slot map while the quiesce lock
    // is still held, which is the moment when a write in the wrong order would block it.
    in_progress.reset();
    quiesce.reset();
    if (migrating.wait_for(20s) != std::future_status::ready || writing.wait_for(20s) != std::future_status::ready) {
      // The two wait on each other for good; nothing can be unwound.
      std::fputs("the migration and a singleton write deadlocked\n", stderr);
      // Leaves without running destructors, because the destructor of a future from std::async
      // waits for its thread and would hang here as well.
      std::_Exit(1);
    }
    // The migration must have succeeded and not merely returned, or the race would not have been
    // between the two operations in question.
    ASSERT_TRUE(migrating.get());
    EXPECT_TRUE(writing.get());
    ASSERT_EQ(v.state.peek_unlocked_shared_singleton_key()->tier(), kelo_core::SingletonTier::Group);
    // Read after the slot switched tiers, so the value must also have ended up under the key that
    // is now in use.
    EXPECT_TRUE(c.written(v));
  }
}

// A journal left behind must not undo what happened to vault.meta since:
// after a new password the unlock takes the new one and keeps the file.
TEST(B2bMigration, ALeftoverJournalKeepsAVaultMetaRewrittenSince) {
  Vault v;
  b2b_rig::put_owner_vault(v.root(), {"vault.prefs", "vault.graph"});
  v.unlock();
  v.sign_in();
  FaultyVaultIo faulty(v.disk);
  // Leaves the journal of a finished migration on disk, still describing the vault.meta written at
  // that time.
  faulty.fail_on(Op::RemoveFile, b2b::journal_path(v.root()), IoFailureKind::PermissionDenied);
  v.io = &faulty;
  ASSERT_TRUE(v.migrate());
  v.io = &v.disk;
  ASSERT_TRUE(fs::exists(b2b::journal_path(v.root())));

  const std::string new_password = "a new password";
  const auto migrated = *v02::parse_vault_meta_ntv6(v.meta());
  // Only the password side changes. Root key, group key and roster stay as the migration left
  // them, so the file is newer than the journal yet belongs to the same vault.
  const Bytes rewritten = *v02::rewrite_vault_meta_password_side_ntv6(
      migrated, vault().root_key, b2b_rig::sv(new_password), unlock_fixtures::filled<16>(0x44),
      unlock_fixtures::filled<24>(0x45));
  testkit::put_file(v.root() / "vault.meta", std::string(rewritten.begin(), rewritten.end()));
  const auto group_tier = *v.state.peek_unlocked_shared_singleton_key();
  const auto graph = b2b_rig::seal_as("vault.graph", group_tier, "moved since");
  testkit::put_file(v.root() / "vault.graph", std::string(graph.begin(), graph.end()));

  (void)v.state.take(kVaultA);
  // If the unlock put back the vault.meta recorded by the journal, the new password would not open
  // it.
  v.unlock(new_password);
  // Compared byte for byte: the unlock may clear the journal but must not write vault.meta again.
  EXPECT_EQ(v.meta(), rewritten);
  EXPECT_FALSE(fs::exists(b2b::journal_path(v.root())));
  EXPECT_EQ(b2b_rig::open_as("vault.graph", *v.state.peek_unlocked_shared_singleton_key(),
                             b2b_rig::read_bytes(v.root() / "vault.graph")),
            "moved since");
}

// ---- refusals ---------------------------------------------------------------------

TEST(B2bMigration, RefusalsLeaveTheVaultUntouched) {
  Bytes broken_ntv6 = vault().ntv6;
  // One byte short, the file is still recognisable as NTV6 but cannot be parsed, so it must not
  // pass for a vault that has already been migrated.
  broken_ntv6.resize(broken_ntv6.size() - 1);
  // setup brings the slot, the session and the host into the state that the row is about, after
  // the files are in place.
  struct Case {
    const char* why;
    Bytes meta;
    std::function<void(Vault&)> setup;
    SyncDeviceError want;
  };
  // The ordinary good state: the vault open as its owner and the owner signed in. Most rows start
  // from it and spoil one thing, so the expected error can be traced to that one thing.
  const auto owner_slot = [](Vault& v) {
    unlock_rig::open_slot(v.state, kVaultA);
    v.sign_in();
  };
  const Case cases[] = {
      {"KLV1", vault().klv1, owner_slot, SyncDeviceError::BadRequest},
      {"NTV7", vault().ntv7, owner_slot, SyncDeviceError::BadRequest},
      {"NTV8", vault().ntv8, owner_slot, SyncDeviceError::BadRequest},
      {"NTV6 that does not parse", broken_ntv6, owner_slot, SyncDeviceError::BadRequest},
      {"no vault open", vault().ntv5, [](Vault& v) { v.sign_in(); }, SyncDeviceError::NotEnrolled},
      {"held as a member",
       vault().ntv5,
       [](Vault& v) {
         // A member's slot has the items key and the group key but no root key, and that is what
         // makes the command answer NotOwner.
         kelo_core::UnlockedVault member;
         member.items_key = unlock_rig::key_of(1);
         member.group_key = unlock_rig::key_of(3);
         ASSERT_TRUE(v.state.set_unlocked_locking_others(kVaultA, std::move(member), v.state.lock_ticket()));
         v.sign_in();
       },
       SyncDeviceError::NotOwner},
      {"no person signed in", vault().ntv5, [](Vault& v) { unlock_rig::open_slot(v.state, kVaultA); },
       SyncDeviceError::NotEnrolled},
      {"the authentication permit is taken", vault().ntv5,
       [owner_slot](Vault& v) {
         owner_slot(v);
         // The guard is moved into the Vault. As a local it would give the permit back when this
         // lambda returns, before the migration runs.
         v.permit.emplace(std::move(*v.state.auth_permit().try_acquire()));
       },
       SyncDeviceError::Busy},
      {"no app data directory", vault().ntv5,
       [owner_slot](Vault& v) {
         owner_slot(v);
         v.host.set_app_data_dir(std::nullopt);
       },
       SyncDeviceError::Transport},
      {"vault.meta missing", vault().ntv5,
       [owner_slot](Vault& v) {
         owner_slot(v);
         fs::remove(v.root() / "vault.meta");
       },
       SyncDeviceError::Transport},
      {"vault.meta present but not readable", vault().ntv5,
       [owner_slot](Vault& v) {
         owner_slot(v);
         fs::remove(v.root() / "vault.meta");
         // A directory under that name exists but cannot be read as a file, which covers a read
         // error other than a missing file.
         fs::create_directory(v.root() / "vault.meta");
       },
       SyncDeviceError::Transport},
  };
  for (const auto& c : cases) {
    Vault v;
    b2b_rig::put_owner_vault(v.root(), {"vault.prefs"}, c.meta);
    const Bytes prefs_before = b2b_rig::read_bytes(v.root() / "vault.prefs");
    c.setup(v);
    // Wrapped after the setup, so only the calls of the migration itself are counted.
    FaultyVaultIo watched(v.disk);
    v.io = &watched;
    auto r = v.migrate();
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error(), c.want) << c.why;
    EXPECT_EQ(watched.count(Op::Write) + watched.count(Op::RemoveFile), 0u) << c.why;
    EXPECT_EQ(b2b_rig::read_bytes(v.root() / "vault.prefs"), prefs_before) << c.why;
    // The slot did not switch tiers.
    if (auto tier = v.state.peek_unlocked_shared_singleton_key()) {
      // The tier has to be the one the setup gave the slot: Group for the member's row and Owner
      // for the others. Where no vault is open there is no key, and the check is skipped.
      EXPECT_EQ(tier->tier(), c.want == SyncDeviceError::NotOwner ? kelo_core::SingletonTier::Group
                                                                  : kelo_core::SingletonTier::Owner)
          << c.why;
    }
  }
}

// Keys that are not this vault's would wrap a foreign items key into its
// new vault.meta: refused before anything is written.
TEST(B2bMigration, KeysOfAnotherVaultAreRefused) {
  // These two own the bytes that the spans in the rows point to, so they are declared before the
  // table and outlive its use.
  const auto other_root = unlock_rig::key_of(2), other_items = unlock_rig::key_of(1);
  struct Case {
    const char* why;
    kelo_core::KeySpan32 root_key;
    kelo_core::KeySpan32 items_key;
  };
  // One key is wrong at a time, so each of the two has to be checked for itself against the vault.
  const Case cases[] = {
      {"another root key", other_root.span(), vault().items_key},
      {"another items key", vault().root_key, other_items.span()},
  };
  for (const auto& c : cases) {
    Vault v;
    b2b_rig::put_owner_vault(v.root(), {});
    FaultyVaultIo watched(v.disk);
    const b2b::MigrationInputs in{c.root_key, c.items_key, owner(), kPersonId, "Ada", nullptr};
    // Called without the command around it, as no slot is needed to pass in keys that do not
    // belong to this vault.
    auto r = b2b::migrate_owner_vault_to_ntv6(watched, v.root(), in);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error(), B2bMigrationError::InvalidData) << c.why;
    EXPECT_EQ(watched.count(Op::Write) + watched.count(Op::RemoveFile), 0u) << c.why;
    EXPECT_EQ(v.meta(), vault().ntv5) << c.why;
  }
}

TEST(B2bMigration, StagingFailureOnTheThirdFileLeavesNoStagedFile) {
  Vault v;
  b2b_rig::put_owner_vault(v.root(), b2b_rig::all_singletons());
  const auto prefs_before = b2b_rig::read_bytes(v.root() / "vault.prefs");
  FaultyVaultIo faulty(v.disk);
  // The first two files are staged by then, so the clean-up has something to remove. No journal
  // exists yet, and so the vault simply stays an owner's vault.
  faulty.fail_call(Op::Write, 3, IoFailureKind::NoSpace);
  auto r = b2b::migrate_owner_vault_to_ntv6(faulty, v.root(), inputs());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), B2bMigrationError::Io);
  EXPECT_TRUE(b2b_rig::leftovers(v.root()).empty());
  EXPECT_EQ(v.meta(), vault().ntv5);
  EXPECT_EQ(b2b_rig::read_bytes(v.root() / "vault.prefs"), prefs_before);
}

// A singleton longer than its kind's format can hold is not ours: refused
// without being read whole, nothing written.
TEST(B2bMigration, ASingletonPastItsFormatsBoundIsRefused) {
  Vault v;
  b2b_rig::put_owner_vault(v.root(), {"vault.graph"});
  const std::size_t bound = b2b::max_singleton_blob_len("vault.prefs");
  // 65602 bytes in all. The file written below is one byte longer, the smallest size that must be
  // refused.
  EXPECT_EQ(bound, 34u + 65536u + 32u);
  // A name that is not one of the resealable singletons has no bound and gives zero.
  EXPECT_EQ(b2b::max_singleton_blob_len("vault.meta"), 0u);
  testkit::put_file(v.root() / "vault.prefs", std::string(bound + 1, 'p'));
  FaultyVaultIo watched(v.disk);
  auto r = b2b::migrate_owner_vault_to_ntv6(watched, v.root(), inputs());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), B2bMigrationError::InvalidData);
  EXPECT_EQ(watched.count(Op::Write) + watched.count(Op::RemoveFile), 0u);
  // The size has to be settled without reading the content, so no read of this file may appear
  // among the recorded calls.
  for (const auto& call : watched.calls_of(Op::Read)) EXPECT_NE(call.path.filename(), "vault.prefs");
  EXPECT_EQ(v.meta(), vault().ntv5);
}

// ---- the old roster ------------------------------------------------------------------

// Hands back the members it was given, recording the text it was asked to read.
struct ScriptedParser : b2b::LocalRosterParser {
  std::map<std::string, b2b::RosterMemberEntry> members;
  // Mutable because the interface's method is const, while the test still wants to see the text it
  // was given.
  mutable std::string seen;
  // The text has no influence on the answer, so a test can seal any string as the roster and
  // choose the members on its own.
  std::optional<std::map<std::string, b2b::RosterMemberEntry>> parse_roster(
      std::span<const std::uint8_t> json) const override {
    seen.assign(json.begin(), json.end());
    return members;
  }
};

// Uses seed, seed + 1 and seed + 2, so 0x41 takes 0x41 to 0x43. Callers keep their seeds at least
// three apart so that no two members share key material.
protocol::person_key::PersonKeyPair member_pair(std::uint8_t seed) {
  return protocol::person_key::PersonKeyPair::generate_raw(unlock_fixtures::filled<64>(seed),
                                                           unlock_fixtures::filled<32>(seed + 1),
                                                           unlock_fixtures::filled<32>(seed + 2));
}

// The fingerprint is not part of the entry: it is the key of the map the entry goes into. Members
// start as live, with no earlier fingerprint and no transition.
b2b::RosterMemberEntry entry_of(const protocol::person_key::PersonKeyPair& p, std::string name) {
  b2b::RosterMemberEntry e;
  e.display_name = std::move(name);
  e.member_kem_ek_hex = kelo::hex::encode_lower(p.kem_ek());
  e.member_ed_pk_hex = kelo::hex::encode_lower(p.ed_pk());
  e.member_mldsa_vk_hex = kelo::hex::encode_lower(p.mldsa_vk());
  return e;
}

// The owner NTV5 with a membership field carrying `roster_json`.
Bytes ntv5_with_roster(std::string_view roster_json) {
  auto core = vault().sealed_core(protocol::aead::AadVersion::V0_2, false);
  // The membership has to be there before its roster can be set on it. Both are sealed under the
  // root key, which is how the migration can open them again.
  core.membership = *v02::seal_membership_raw(vault().root_key, unlock_fixtures::filled<16>(0x21),
                                              b2b_rig::hash().span(), unlock_fixtures::filled<24>(0x22));
  core.membership->roster = *v02::seal_membership_roster_raw(vault().root_key, b2b_rig::sv(roster_json),
                                                             b2b_rig::hash().span(), unlock_fixtures::filled<24>(0x23));
  return v02::serialize_vault_meta_v0_2(core);
}

TEST(B2bMigration, LiveMembersOfTheOldRosterCarryOver) {
  // One member for each way an old entry can be treated: carried as it is, carried with either
  // mark of a key change, or dropped.
  const auto plain = member_pair(0x41), confirmed = member_pair(0x51), changed = member_pair(0x61),
             gone = member_pair(0x71);
  ScriptedParser parser;
  const auto fp = [](const auto& p) { return kelo::hex::encode_lower(p.fingerprint()); };
  parser.members[fp(plain)] = entry_of(plain, "Plain");
  auto c = entry_of(confirmed, "Confirmed");
  // An earlier fingerprint without a transition becomes OwnerConfirmed.
  c.previous_fingerprint_hex = std::string(64, 'a');
  parser.members[fp(confirmed)] = c;
  auto ch = entry_of(changed, "Changed");
  ch.previous_fingerprint_hex = std::string(64, 'b');
  // An earlier fingerprint together with a transition becomes Changed.
  ch.transition_hex = "abcd";
  parser.members[fp(changed)] = ch;
  auto d = entry_of(gone, "Gone");
  d.deleted = true;
  parser.members[fp(gone)] = d;
  // The owner is in the old roster too. She must come out once, with the name given to the
  // migration and not the one in this row.
  parser.members[fp(owner())] = entry_of(owner(), "Old owner row");

  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{{1, 2}};
  kelo_format::StdVaultIo io{rt};
  b2b_rig::put_owner_vault(tmp.path(), {}, ntv5_with_roster(R"({"roster":"old"})"));
  auto outcome = b2b::migrate_owner_vault_to_ntv6(io, tmp.path(), inputs(&parser));
  ASSERT_TRUE(outcome);
  // Shows that the migration unsealed the old roster and handed its exact text to the reader.
  EXPECT_EQ(parser.seen, R"({"roster":"old"})");

  const auto parsed = *v02::parse_vault_meta_ntv6(b2b_rig::read_bytes(tmp / "vault.meta"));
  EXPECT_FALSE(parsed.meta.membership);
  // The outcome returns the group key, so the roster can be opened here without going through an
  // unlock.
  const protocol::subkey::GroupKey group(outcome->group_key.span());
  auto roster = pi::verify_group_roster(
      owner().public_half(), {}, *pi::open_group_roster(group, b2b_rig::hash().bytes, 1, parsed.sealed_group_roster),
      b2b_rig::hash().bytes);
  ASSERT_TRUE(roster);
  // The stored text is canonical (sorted), so rows are found by fingerprint.
  std::map<std::string, pi::GroupRosterMember> rows;
  for (const auto& row : roster->members) rows[row.fingerprint_hex] = row;
  // The owner and three live members. The deleted one is left out.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_FALSE(rows.contains(fp(gone)));
  EXPECT_EQ(rows[fp(owner())].display_name, "Ada");
  EXPECT_EQ(rows[fp(owner())].role, pi::GroupRosterRole::Owner);
  const std::map<std::string, pi::GroupKeyContinuity> want = {{fp(plain), pi::GroupKeyContinuity::Current},
                                                              {fp(confirmed), pi::GroupKeyContinuity::OwnerConfirmed},
                                                              {fp(changed), pi::GroupKeyContinuity::Changed}};
  for (const auto& [fingerprint, continuity] : want) {
    const auto& row = rows[fingerprint];
    const auto& old = parser.members[fingerprint];
    EXPECT_EQ(row.display_name, old.display_name);
    EXPECT_EQ(row.continuity, continuity) << row.display_name;
    EXPECT_EQ(row.role, pi::GroupRosterRole::Member);
    EXPECT_EQ(row.state, pi::GroupMemberState::Live);
    // The old roster does not record a person id for a member, so none can be given here.
    EXPECT_FALSE(row.person_id_hex);
    // Unlike the owner, a member has no root key, so the row must carry the group key wrapped for
    // that member.
    EXPECT_TRUE(row.wrapped_group_key_hex && !row.wrapped_group_key_hex->empty());
    EXPECT_EQ(row.member_kem_ek_hex, old.member_kem_ek_hex);
    EXPECT_EQ(row.previous_fingerprint_hex, old.previous_fingerprint_hex);
    EXPECT_EQ(row.transition_hex, old.transition_hex);
  }

  // Without a roster reader the members could not be carried, and a member
  // whose keys do not parse cannot be given the key: both refused, nothing
  // written.
  const Bytes with_members = ntv5_with_roster("{}");
  // "zz" is not hex, so this member's signing key cannot be decoded.
  parser.members[fp(plain)].member_ed_pk_hex = "zz";
  // The casts give both elements one type, which a braced list in a range-for needs.
  for (const b2b::LocalRosterParser* reader : {static_cast<const b2b::LocalRosterParser*>(nullptr),
                                               static_cast<const b2b::LocalRosterParser*>(&parser)}) {
    // Written anew in each round, as the successful migration above has replaced vault.meta.
    b2b_rig::put_owner_vault(tmp.path(), {}, with_members);
    EXPECT_EQ(b2b::migrate_owner_vault_to_ntv6(io, tmp.path(), inputs(reader)).error(), B2bMigrationError::InvalidData);
    EXPECT_EQ(b2b_rig::read_bytes(tmp / "vault.meta"), with_members);
  }
}

// The reader group trust provides: a sealed roster of the owner, a live
// member and a deleted member becomes a signed roster of the owner and the
// live member, who can open the group key it was given.
TEST(B2bMigration, TheGroupTrustRosterReaderCarriesTheLiveMembers) {
  namespace roster = kelo_core::plugins::sync::roster;
  const auto live = member_pair(0x81), gone = member_pair(0x91);
  const auto fp = [](const auto& p) { return kelo::hex::encode_lower(p.fingerprint()); };
  // Fills the fields of an entry as group trust stores it. The wrapped items key is a mere filler:
  // what counts later is the group key that the migration wraps for the member.
  const auto row_of = [&](const auto& p, std::string name) {
    roster::RosterMemberEntry e;
    e.fingerprint_hex = fp(p);
    e.display_name = std::move(name);
    e.wrapped_items_key_hex = "00ff";
    e.member_kem_ek_hex = kelo::hex::encode_lower(p.kem_ek());
    e.member_ed_pk_hex = kelo::hex::encode_lower(p.ed_pk());
    e.member_mldsa_vk_hex = kelo::hex::encode_lower(p.mldsa_vk());
    e.joined_at = 1700000000;
    return e;
  };
  roster::LocalRoster old;
  // The role has to be set before the entry is passed in, so a lambda builds it and is called on
  // the spot.
  old = roster::upsert_owner_once(old, [&] {
    auto e = row_of(owner(), "Old owner row");
    e.role = roster::RosterRole::Owner;
    return e;
  }());
  old = roster::upsert_member(old, row_of(live, "Live"));
  auto removed = row_of(gone, "Gone");
  removed.deleted = true;
  removed.version = 2;
  // The deleted entry is put straight into the map under its own fingerprint, so it is in the
  // encoded text that the reader gets.
  old.emplace(removed.fingerprint_hex, removed);
  const auto text = roster::encode_roster(old);
  ASSERT_TRUE(text);
  // The seam hands over every entry, the deleted and the owner's own too.
  const auto handed = roster::migration_roster_parser().parse_roster(*text);
  ASSERT_TRUE(handed);
  // Leaving out the deleted member and the old owner row is up to the migration, not the reader,
  // so all three entries have to arrive.
  ASSERT_EQ(handed->size(), 3u);
  EXPECT_TRUE(handed->at(fp(gone)).deleted);
  EXPECT_FALSE(handed->at(fp(live)).deleted);
  EXPECT_EQ(handed->at(fp(owner())).display_name, "Old owner row");
  // The scripted parser accepted this same text because it ignores it. The real reader rejects
  // what is not in its format.
  EXPECT_FALSE(roster::migration_roster_parser().parse_roster(b2b_rig::sv(R"({"roster":"old"})")));
  const Bytes with_roster =
      ntv5_with_roster(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));

  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{{1, 2}};
  kelo_format::StdVaultIo io{rt};
  // Without a reader the vault is still refused, untouched.
  b2b_rig::put_owner_vault(tmp.path(), {}, with_roster);
  EXPECT_EQ(b2b::migrate_owner_vault_to_ntv6(io, tmp.path(), inputs(nullptr)).error(), B2bMigrationError::InvalidData);
  // Refusing is the only way not to lose members without a word, so the file must be the same byte
  // for byte.
  EXPECT_EQ(b2b_rig::read_bytes(tmp / "vault.meta"), with_roster);

  auto outcome = b2b::migrate_owner_vault_to_ntv6(io, tmp.path(), inputs(&roster::migration_roster_parser()));
  ASSERT_TRUE(outcome);
  const auto parsed = *v02::parse_vault_meta_ntv6(b2b_rig::read_bytes(tmp / "vault.meta"));
  const protocol::subkey::GroupKey group(outcome->group_key.span());
  auto signed_roster = pi::open_group_roster(group, b2b_rig::hash().bytes, 1, parsed.sealed_group_roster);
  ASSERT_TRUE(signed_roster);
  auto payload = pi::verify_group_roster(owner().public_half(), {}, *signed_roster, b2b_rig::hash().bytes);
  ASSERT_TRUE(payload);
  std::map<std::string, pi::GroupRosterMember> rows;
  for (const auto& row : payload->members) rows[row.fingerprint_hex] = row;
  // The owner and the live member. The deleted entry was handed over by the reader but is not
  // carried.
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_TRUE(rows.contains(fp(owner())) && rows.contains(fp(live)));
  EXPECT_EQ(rows[fp(owner())].display_name, "Ada");
  const auto& member = rows[fp(live)];
  EXPECT_EQ(member.display_name, "Live");
  EXPECT_EQ(member.role, pi::GroupRosterRole::Member);
  EXPECT_EQ(member.member_mldsa_vk_hex, old.at(fp(live)).member_mldsa_vk_hex);
  ASSERT_TRUE(member.wrapped_group_key_hex);
  auto wrapped = pi::decode_wrapped_hex(*member.wrapped_group_key_hex);
  ASSERT_TRUE(wrapped);
  // The member's own private keys open the wrapped copy, with the same hash it was wrapped for.
  // The result must be the very key that the migration returned, or the member would be shut out.
  auto opened = live.unwrap_key(*wrapped, b2b_rig::hash().bytes);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), outcome->group_key.span().begin()));
}

// ---- crashes -------------------------------------------------------------------------

using crashing_io::CrashingIo;

// Asks for the exact file name, so a staged copy, whose name ends differently, does not count as a
// live file.
bool is_live_singleton(const fs::path& p) { return b2b::find_resealable(p.filename().string()) != nullptr; }

TEST(B2bMigration, ACrashAtEveryStepEndsAsOneVaultOrTheOther) {
  // counts picks the calls that matter for a row, and the process ends just before the nth of
  // them. With nth = 3 in the staging row, two files are staged and the third is not.
  struct Case {
    const char* name;
    Op op;
    std::function<bool(const fs::path&)> counts;
    int nth;               // crash before the nth counted call
    bool journalled;       // the journal was on disk at the crash
    bool group;            // the next unlock finds a group vault
  };
  const auto staged = [](const fs::path& p) { return p.string().ends_with(".b2btmp"); };
  const auto journal = [](const fs::path& p) { return p.filename() == ".b2b-migration-journal"; };
  // The rows follow the order of the migration. Before the journal exists the unlock drops the
  // staged files and the owner's vault remains. Once it is on disk the unlock completes the
  // migration, however many live files were already published.
  const Case cases[] = {
      {"mid-staging", Op::Write, staged, 3, false, false},
      {"staged, before the journal", Op::Write, journal, 1, false, false},
      {"after the journal", Op::Write, is_live_singleton, 1, true, true},
      {"mid-publish", Op::Write, is_live_singleton, 4, true, true},
      {"a live file written, its staged file not removed", Op::RemoveFile, staged, 1, true, true},
      {"every entry published, vault.meta not written", Op::Write,
       [](const fs::path& p) { return p.filename() == "vault.meta"; }, 1, true, true},
      {"meta written, journal not removed", Op::RemoveFile, journal, 1, true, true},
  };
  (void)owner();  // derived before the fork, in a process without threads
  for (const auto& c : cases) {
    testkit::TempDir tmp;
    const fs::path root = kelo_core::paths::vault_root_for_id_from_base(tmp / "data", kVaultA);
    b2b_rig::put_owner_vault(root, b2b_rig::all_singletons());

    // A child process is ended for real at the crash point, so no destructor or error path can
    // tidy up the way it would after a failed call.
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      // Built in the child, because the threads of a runtime created before the fork would not
      // exist there.
      kelo::runtime::Runtime rt{{1, 2}};
      kelo_format::StdVaultIo disk{rt};
      int seen = 0;
      // The order of the conditions matters: the counter goes up only for calls of the right kind
      // on a path that counts.
      CrashingIo io(disk, [&](Op op, const fs::path& p) { return op == c.op && c.counts(p) && ++seen == c.nth; });
      (void)b2b::migrate_owner_vault_to_ntv6(io, root, inputs());
      ::_exit(1);  // the crash point was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that ran to its end exits with 1, so a crash point that was not reached fails here
    // and does not pass for a crash.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == crashing_io::kCrashStatus) << c.name;
    EXPECT_EQ(fs::exists(b2b::journal_path(root)), c.journalled) << c.name;

    // The next unlock repairs the vault before reading vault.meta.
    Vault v;
    fs::create_directories(v.root().parent_path());
    // The damaged vault is moved to where this rig expects its own. Only the parent directory is
    // created beforehand, so that the rename can put the vault in its place.
    fs::rename(root, v.root());
    v.unlock();
    // Whichever way the repair went, it must have cleared both the staged files and the journal.
    EXPECT_TRUE(b2b_rig::leftovers(v.root()).empty()) << c.name;
    auto tier = v.state.peek_unlocked_shared_singleton_key();
    ASSERT_TRUE(tier) << c.name;
    EXPECT_EQ(tier->tier(), c.group ? kelo_core::SingletonTier::Group : kelo_core::SingletonTier::Owner) << c.name;
    // The slot's tier and the file's generation must agree: 1 for a group vault and 0 for an
    // owner's vault.
    EXPECT_EQ(v02::vault_meta_generation(v.meta()), c.group ? 1 : 0) << c.name;
    for (const auto& s : b2b::RESEALABLE_SINGLETONS)
      EXPECT_EQ(b2b_rig::open_as(s.name, *tier, b2b_rig::read_bytes(v.root() / s.name)),
                b2b_rig::expected_open(s.name))
          << c.name << ": " << s.name;
  }
}

}  // namespace
}  // namespace vault_migrate_b2b_test
