// Unlock end to end over a data directory on disk: every vault.meta
// generation opened with its credential, the refusals and their error
// variants, the slot and permit rules, the vault switch, the staged newer
// meta, and the migration resume.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include <nlohmann/json.hpp>

#include "device_records_fixture.hpp"
#include "kelo/hex.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/vault_recover.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "live_hooks.hpp"
#include "plugins/live/live_commands.hpp"
#include "kelo_core/sync_state.hpp"
#include "vault_meta_incoming.hpp"
#include "plugins/vault_recover/phases.hpp"
#include "plugins/vault_open/meta_preparation.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "recoverable_vaults.hpp"
#include "unlock_rig.hpp"
#include "vault_meta_hash.hpp"

namespace vault_unlock_test {

namespace {

using namespace kelo_core::plugins::vault_unlock;
using kelo_core::SlotKind;
using kelo_core::VaultId;
using kelo_format::IoFailureKind;
using kelo_core::plugins::vault_migrate::adopt::incoming_meta_path;
using unlock_fixtures::Bytes;
using unlock_fixtures::kPassword;
using unlock_fixtures::kPhrase;
using unlock_fixtures::vault;
using unlock_rig::kVaultA;
using unlock_rig::kVaultB;
using unlock_rig::LogCapture;
using unlock_rig::Rig;
using unlock_rig::same;
using Mode = kelo_core::testing::FakeUnlockNeighbours::Mode;
namespace fs = std::filesystem;

std::string error_json(const VaultUnlockError& e) { return to_json_value(e).dump(); }

// Takes the bytes by value, so the shared fixture stays intact, and flips the lowest bit, which is
// sure to change the byte. The index is not checked and must lie inside the file.
Bytes flipped(Bytes b, std::size_t at) {
  b[at] ^= 0x01;
  return b;
}

// ---- every generation -------------------------------------------------------

TEST(UnlockEndToEnd, EveryGenerationOpensWithItsCredential) {
  struct Row {
    const char* name;
    const Bytes* meta;
    bool phrase;
    bool group;
  };
  // The group column expects the Group tier from NTV6 on, whichever credential is used. NTV7
  // appears twice because it opens with the password as well as with the person's phrase.
  const Row rows[] = {
      {"KLV1", &vault().klv1, false, false},          {"NTV5", &vault().ntv5, false, false},
      {"NTV6", &vault().ntv6, false, true},           {"NTV7 password", &vault().ntv7, false, true},
      {"NTV7 person phrase", &vault().ntv7, true, true}, {"NTV8", &vault().ntv8, false, true},
  };
  for (const auto& row : rows) {
    Rig rig;
    rig.nb.account = Mode::Absent;  // the stamps would change vault.meta
    rig.put_meta(*row.meta);
    LogCapture log;
    // The phrase is given with stray spaces and mixed case. It must open the vault all the same,
    // and the person id below must equal the hash of the tidy kPhrase, so the input is normalised
    // before anything is derived from it.
    auto r = row.phrase ? rig.unlock_phrase("  Abandon ability able about above absent absorb ABSTRACT ")
                        : rig.unlock_password(kPassword);
    ASSERT_TRUE(r) << row.name << ": " << to_string(r.error());

    EXPECT_EQ(rig.state.active_vault_id(), kVaultA) << row.name;
    auto root_and_hash = rig.state.peek_unlocked_root_key_and_hash_clone();
    ASSERT_TRUE(root_and_hash) << row.name;
    EXPECT_TRUE(same(root_and_hash->root_key, vault().root_key)) << row.name;
    // The session remembers the digest of vault.meta as it was put on disk. This holds only
    // because no stamps are written into the file during this unlock.
    EXPECT_EQ(root_and_hash->meta_sha256, kelo_core::vault_meta_hash::vault_meta_sha256(*row.meta)) << row.name;
    auto material = rig.state.peek_unlocked_attachment_material();
    ASSERT_TRUE(material) << row.name;
    EXPECT_TRUE(same(material->items_key, vault().items_key)) << row.name;
    EXPECT_EQ(material->binding_id, vault().binding_id) << row.name;
    // Compares two truth values, so an older vault that wrongly came out at the Group tier fails
    // just like a group vault that did not.
    EXPECT_EQ(material->key.tier() == kelo_core::SingletonTier::Group, row.group) << row.name;

    // The person who proved the phrase stays signed in; a password signs
    // nobody in.
    const auto person = rig.state.person_identity_status();
    EXPECT_EQ(person.has_value(), row.phrase) << row.name;
    if (row.phrase) {
      EXPECT_EQ(person->person_id, protocol::kdf::person_id_hash(unlock_fixtures::sv(kPhrase)));
    }

    EXPECT_TRUE(rig.state.has_full_unlock_this_session()) << row.name;
    // Taking the permit succeeds only when nobody holds it. The result is a temporary, so the
    // permit is free again at the end of the statement.
    EXPECT_TRUE(rig.state.auth_permit().try_acquire()) << row.name << ": permit released";
    EXPECT_EQ(log.count_event("vault_unlocked"), 1u) << row.name;
    // The pipeline ran.
    EXPECT_EQ(rig.hooks.count("hydrate_search_index"), 1u) << row.name;
  }
}

TEST(UnlockEndToEnd, RefusalsCarryTheirVariantAndLeaveTheSessionAlone) {
  // A valid NTV6 file with only the last character of its magic changed, so nothing but the
  // unknown generation can be the reason for the refusal.
  const Bytes ntv9 = [] {
    Bytes b = vault().ntv6;
    b[3] = '9';
    return b;
  }();
  struct Row {
    const char* name;
    std::optional<Bytes> meta;  // none: no vault.meta
    bool phrase;
    std::string credential;
    std::optional<std::uint32_t> kdf_ceiling_kib;
    const char* json;
  };
  // A damaged root key looks just like a wrong password, since in both cases the seal does not
  // open. A damaged items key is met after the root key has opened and blames the file. An unknown
  // magic or three bytes give InvalidVaultMeta here, although the password task called directly
  // answers VaultUpgradedUnsupported. A ceiling of 4096 KiB is reported as 4 MiB against the 8 MiB
  // needed.
  const Row rows[] = {
      {"wrong password", vault().ntv5, false, "wrong horse battery", {}, R"({"kind":"InvalidCredentialOrVault"})"},
      {"wrong password NTV8", vault().ntv8, false, "wrong horse battery", {}, R"({"kind":"InvalidCredentialOrVault"})"},
      {"tampered sealed root key", flipped(vault().ntv5, 100), false, kPassword, {},
       R"({"kind":"InvalidCredentialOrVault"})"},
      {"tampered sealed items key", flipped(vault().klv1, 290), false, kPassword, {},
       R"({"kind":"InvalidVaultMeta"})"},
      {"tampered version byte", flipped(vault().ntv5, 4), false, kPassword, {}, R"({"kind":"InvalidVaultMeta"})"},
      {"upgraded unsupported magic", ntv9, false, kPassword, {}, R"({"kind":"InvalidVaultMeta"})"},
      {"random bytes", Bytes(400, 0x5C), false, kPassword, {}, R"({"kind":"InvalidVaultMeta"})"},
      {"three bytes", Bytes{'K', 'L', 'V'}, false, kPassword, {}, R"({"kind":"InvalidVaultMeta"})"},
      {"no vault.meta", std::nullopt, false, kPassword, {}, R"({"kind":"VaultNotFound"})"},
      {"phrase for NTV5", vault().ntv5, true, kPhrase, {}, R"({"kind":"InvalidCredentialOrVault"})"},
      {"phrase for NTV6", vault().ntv6, true, kPhrase, {}, R"({"kind":"InvalidCredentialOrVault"})"},
      {"another person's phrase", vault().ntv7, true, "zoo zoo zoo wrong", {},
       R"({"kind":"InvalidCredentialOrVault"})"},
      {"host ceiling below the cost", vault().ntv6, false, kPassword, 4096,
       R"({"detail":{"available_mib":4,"required_mib":8},"kind":"KdfMemoryExceedsHostCapability"})"},
      {"host ceiling below the person cost", vault().ntv7, true, kPhrase, 4096,
       R"({"detail":{"available_mib":4,"required_mib":8},"kind":"KdfMemoryExceedsHostCapability"})"},
  };
  for (const auto& row : rows) {
    Rig rig;
    if (row.meta) rig.put_meta(*row.meta);
    // Needed for the row without vault.meta: the vault directory exists and just the file is
    // absent.
    fs::create_directories(rig.root());
    rig.host.set_max_kdf_memory_kib(row.kdf_ceiling_kib);
    auto r = row.phrase ? rig.unlock_phrase(row.credential) : rig.unlock_password(row.credential);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(error_json(r.error()), row.json) << row.name;
    // From here on the session must look untouched: no active vault, an empty slot, a free permit,
    // no hook called and no full unlock noted. A permit still held would make each later attempt
    // end in UnlockInProgress.
    EXPECT_FALSE(rig.state.active_vault_id()) << row.name;
    EXPECT_EQ(rig.state.slot_kind(kVaultA), SlotKind::Empty) << row.name;
    EXPECT_TRUE(rig.state.auth_permit().try_acquire()) << row.name << ": permit released";
    EXPECT_TRUE(rig.hooks.calls().empty()) << row.name << ": " << rig.hooks.joined_names();
    EXPECT_FALSE(rig.state.has_full_unlock_this_session()) << row.name;
  }
}

TEST(UnlockEndToEnd, UnreadableMetaIsIoErrorWithItsKind) {
  Rig rig;
  rig.put_meta(vault().ntv5);
  kelo_format::testing::FaultyVaultIo faulty(rig.disk);
  // The fault is tied to this path and to ReadCandidates, the operation by which the unlock reads
  // vault.meta. Its kind must reach the caller unchanged.
  faulty.fail_on(kelo_format::testing::Op::ReadCandidates, rig.root() / "vault.meta", IoFailureKind::PermissionDenied);
  // The rig writes its files through the plain disk first; from here on the unlock goes through
  // the faulty wrapper.
  rig.io = &faulty;
  auto r = rig.unlock_password(kPassword);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_json(r.error()), R"({"detail":"PermissionDenied","kind":"IoError"})");
}

TEST(UnlockEndToEnd, NoDataDirectoryIsIoErrorOther) {
  Rig rig;
  rig.host.set_app_data_dir(std::nullopt);
  auto r = rig.unlock_password(kPassword);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_json(r.error()), R"({"detail":"Other","kind":"IoError"})");
}

TEST(UnlockEndToEnd, WithoutAnIdTheOnlyVaultIsMeant) {
  Rig rig;
  rig.put_meta(vault().ntv5);
  const auto n = rig.neighbours();
  // A malformed id counts as none, so the only vault is chosen. The request holds a pointer to the
  // neighbours, which is why they are a local variable that outlives the call.
  auto r = unlock(rig.env(), {"not-a-vault-id", kelo::SecretString(kPassword), &n});
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(rig.state.active_vault_id(), kVaultA);

  // With two vaults the legacy directory is meant, and it has no vault.meta.
  Rig two;
  two.put_meta(vault().ntv5, kVaultA);
  two.put_meta(vault().ntv5, kVaultB);
  const auto n2 = two.neighbours();
  // Nothing is guessed between two vaults: even with a password that fits both, the answer is
  // VaultNotFound.
  auto none = unlock(two.env(), {std::nullopt, kelo::SecretString(kPassword), &n2});
  ASSERT_FALSE(none);
  EXPECT_EQ(error_json(none.error()), R"({"kind":"VaultNotFound"})");
}

// ---- slot and permit ----------------------------------------------------------

TEST(UnlockEndToEnd, AMetaThatIsNoRegularFileIsRefusedAtOnce) {
  Rig rig;
  const fs::path meta = rig.root() / "vault.meta";
  fs::create_directories(rig.root());
  // Opening a FIFO for reading normally blocks until some process opens it for writing, so a plain
  // open of this path would hang the unlock with the permit held.
  ASSERT_EQ(::mkfifo(meta.c_str(), 0600), 0);
  // Runs on its own thread so that a hang can be noticed. The future's destructor waits for that
  // thread, so the test could not end while the unlock was still blocked.
  auto running = std::async(std::launch::async, [&] { return rig.unlock_password(kPassword); });
  if (running.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    // Waiting on the FIFO, with the permit held: writers let it go.
    ADD_FAILURE() << "unlock waited on a FIFO";
    do {
      // With O_NONBLOCK, opening for writing fails as long as no reader is there, hence the check
      // and the loop. Once a reader waits, the open succeeds and lets it go, and the close gives
      // it end of file.
      const int writer = ::open(meta.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    } while (running.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout);
  }
  const auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(error_json(r.error()), R"({"detail":"Other","kind":"IoError"})");
  EXPECT_TRUE(rig.state.auth_permit().try_acquire());
  // The refusal leaves the FIFO in place: it is neither deleted nor replaced by a regular file.
  EXPECT_TRUE(fs::is_fifo(meta));
}

TEST(UnlockSlotRules, OccupiedSlotOrHeldPermitRefusesAtOnce) {
  using kelo_core::Key32;
  struct Row {
    const char* name;
    std::function<void(Rig&)> set_up;
    const char* json;
  };
  // Password and file are good in each row, so the state of the slot alone causes the refusal. The
  // three occupied states have an error each, which lets the UI say what is in the way.
  const Row rows[] = {
      {"already unlocked",
       [](Rig& rig) { ASSERT_TRUE(rig.unlock_password(kPassword)); },
       R"({"kind":"VaultAlreadyUnlocked"})"},
      {"recovering",
       [](Rig& rig) {
         kelo_core::RecoveringMaterial m{Key32(vault().root_key), Key32(vault().items_key), vault().binding_id, 0};
         ASSERT_TRUE(rig.state.install_recovering(kVaultA, std::move(m), rig.state.lock_ticket()));
       },
       R"({"kind":"VaultRecoveryInProgress"})"},
      {"import source",
       [](Rig& rig) {
         kelo_core::ImportSourceMaterial m{rig.root(), Key32(vault().root_key), Key32(vault().items_key),
                                           vault().binding_id, 0};
         ASSERT_TRUE(rig.state.install_import_source(kVaultA, std::move(m), rig.state.lock_ticket()));
       },
       R"({"kind":"VaultOpenAsImportSource"})"},
  };
  for (const auto& row : rows) {
    Rig rig;
    rig.put_meta(vault().ntv5);
    row.set_up(rig);
    // The first row's set-up is a real unlock that runs the whole pipeline. Clearing the record
    // leaves just the calls of the refused attempt, and there must be none.
    rig.hooks.clear();
    auto r = rig.unlock_password(kPassword);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(error_json(r.error()), row.json) << row.name;
    EXPECT_TRUE(rig.hooks.calls().empty()) << row.name;
  }

  Rig rig;
  rig.put_meta(vault().ntv5);
  // The permit is held as long as this variable lives. Without the variable it would be released
  // at once and the unlock below would go through.
  auto held = rig.state.auth_permit().try_acquire();
  auto r = rig.unlock_password(kPassword);
  ASSERT_FALSE(r);
  // A second attempt is turned away immediately and doesn't wait for the permit; waiting would
  // hang here, since the same thread holds it.
  EXPECT_EQ(error_json(r.error()), R"({"kind":"UnlockInProgress"})");
  EXPECT_EQ(rig.state.slot_kind(kVaultA), SlotKind::Empty);
}

TEST(UnlockSlotRules, ALockDuringTheDerivationWins) {
  Rig rig;
  rig.put_meta(vault().ntv5);
  // The lock lands while the migration resume runs, after the ticket was read.
  struct LockingLifecycle : kelo_core::testing::FakeUnlockNeighbours {
    kelo_core::VaultRuntimeState* state = nullptr;
    // The override takes the slots as a lock would and then reports success, so the unlock carries
    // on to derive its keys. The change of the lock state is all that is left to stop the keys
    // from being installed.
    kelo::Result<void, MigrationRecoveryFailure> recover_pending_b2b_migration(const kelo_format::VaultIo&,
                                                                              const fs::path&) override {
      (void)state->take_for_lock();
      return {};
    }
  } lifecycle;
  lifecycle.state = &rig.state;
  const UnlockNeighbours n{lifecycle, lifecycle.services(), unlock_fixtures::kTestKdf};
  // Enters below the command, with the path and the neighbours given directly, so that the
  // overriding lifecycle is the one that gets called.
  auto r = unlock_with_credential(rig.env(), n, rig.root() / "vault.meta", kVaultA,
                                  PasswordCredential{kelo::SecretString(kPassword)});
  ASSERT_FALSE(r);
  // The password was right, but keys installed now would reopen a vault that was locked in the
  // meantime. The unlock gives up with UnlockInProgress and the slot stays empty.
  EXPECT_EQ(r.error().kind(), VaultUnlockErrorKind::UnlockInProgress);
  EXPECT_EQ(rig.state.slot_kind(kVaultA), SlotKind::Empty);
}

TEST(UnlockEndToEnd, DurationIsLoggedInTensOfMilliseconds) {
  // The host's monotonic clock moves while the migration resume runs.
  struct SlowLifecycle : kelo_core::testing::FakeUnlockNeighbours {
    kelo_core::testing::FakeHost* host = nullptr;
    std::uint64_t step = 0;
    kelo::Result<void, MigrationRecoveryFailure> recover_pending_b2b_migration(const kelo_format::VaultIo&,
                                                                              const fs::path&) override {
      // The fake host's clock moves by exactly this step during the resume, so the logged duration
      // can be predicted.
      host->advance_millis(step);
      return {};
    }
  };
  // The duration is cut down to a multiple of ten and not rounded to the nearest: 1234 becomes
  // 1230, and 9 becomes 0 where rounding would give 10.
  for (const auto& [elapsed, logged] : {std::pair{1234u, "duration_ms=1230"}, std::pair{9u, "duration_ms=0"}}) {
    Rig rig;
    rig.put_meta(vault().ntv5);
    SlowLifecycle lifecycle;
    lifecycle.host = &rig.host;
    lifecycle.step = elapsed;
    const UnlockNeighbours n{lifecycle, lifecycle.services(), unlock_fixtures::kTestKdf};
    LogCapture log;
    ASSERT_TRUE(unlock_with_credential(rig.env(), n, rig.root() / "vault.meta", std::nullopt,
                                       PasswordCredential{kelo::SecretString(kPassword)}));
    EXPECT_EQ(log.count(logged), 1u) << elapsed;
    EXPECT_EQ(rig.state.active_vault_id(), kVaultA);  // the id taken from the directory
  }
}

TEST(UnlockVaultSwitch, PriorVaultIsTornDownInOrderAndImportSourcesClosed) {
  Rig rig;
  rig.put_meta(vault().ntv5, kVaultA);
  rig.put_meta(vault().ntv6, kVaultB);
  ASSERT_TRUE(rig.unlock_password(kPassword, kVaultA));
  // Unlocking with nothing active tears nothing down.
  EXPECT_EQ(rig.hooks.count("live_session_teardown_on_lock"), 0u);

  // Label and icon are cached for A so that the test can see the switch to B remove them;
  // otherwise their absence below would prove nothing.
  rig.state.set_cached_label(kVaultA, "A");
  rig.state.set_cached_icon(kVaultA, "a");
  // A third vault, open as an import source only. It is not the active one, but the switch must
  // close its slot as well.
  const auto source = *VaultId::parse("0190f5a0-0000-7000-8000-0000000000cc");
  kelo_core::ImportSourceMaterial m{rig.tmp / "elsewhere", kelo_core::Key32(vault().root_key),
                                    kelo_core::Key32(vault().items_key), vault().binding_id, 0};
  ASSERT_TRUE(rig.state.install_import_source(source, std::move(m), rig.state.lock_ticket()));
  // Drops the calls made by A's own unlock, so the order checked below is that of the switch
  // alone.
  rig.hooks.clear();

  LogCapture log;
  ASSERT_TRUE(rig.unlock_password(kPassword, kVaultB));
  EXPECT_EQ(rig.state.active_vault_id(), kVaultB);
  EXPECT_EQ(rig.state.slot_kind(kVaultA), SlotKind::Empty);
  EXPECT_EQ(rig.state.slot_kind(source), SlotKind::Empty);
  EXPECT_FALSE(rig.state.cached_label(kVaultA));
  EXPECT_FALSE(rig.state.cached_icon(kVaultA));
  EXPECT_EQ(log.count("reason=\"vault_switch\""), 1u);
  // The order carries meaning: the search index has to be persisted before it is zeroized, or
  // there would be nothing left to write. Live sessions are torn down early, and the stray
  // attachment blobs are reclaimed at the very end.
  EXPECT_TRUE(rig.hooks.called_in_order(
      {"persist_search_index", "live_session_teardown_on_lock", "zeroize_search_index", "zeroize_spell",
       "clear_staged_descriptor",
       "pdf_export_teardown_on_lock", "agent_teardown_on_lock", "detached_windows_teardown_on_lock",
       "clear_device_session_key", "zeroize_vault_indices", "zeroize_attachment_refs", "abort_active_recording",
       "reclaim_stray_attachment_blobs"}))
      << rig.hooks.joined_names();
}

using live_hooks::LiveHooks;

// An edit still only in a live session of vault A survives the opening of
// vault B, by unlock or by recovery: it is on A's disk when A opens again.
TEST(UnlockVaultSwitch, LiveEditsOfTheDisplacedVaultAreWrittenFirst) {
  namespace live = kelo_core::plugins::live::commands;
  namespace cn = kelo_core::plugins::notes::crdt_note;
  namespace vr = kelo_core::plugins::vault_recover;
  const auto note = *kelo_format::NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");
  using Open = std::function<bool(Rig&, LiveHooks&)>;
  // Two ways to make B the active vault. Both displace A, so both must save A's open edits, and
  // the same checks run for each.
  struct Road {
    const char* name;
    Open open_b;
  };
  const Road roads[] = {
      {"unlock", [](Rig& rig, LiveHooks& hooks) {
         const kelo_core::CommandEnv env{rig.rt, rig.state, rig.host, *rig.io, hooks};
         const auto n = rig.neighbours();
         return unlock(env, {kVaultB.to_string(), kelo::SecretString(kPassword), &n}).has_value();
       }},
      {"recovery", [](Rig& rig, LiveHooks& hooks) {
         const kelo_core::CommandEnv env{rig.rt, rig.state, rig.host, *rig.io, hooks};
         const std::string b = kVaultB.to_string();
         // Recovery takes two steps: the phrase first, then the completion with a new password.
         // The && skips the second step when the first one fails, and the road then counts as not
         // opened.
         return vr::recover_with_phrase_from_host(env, b, kelo::SecretString(recoverable_vaults::kRecoveryPhrase)) &&
                vr::complete_recovery(env, rig.nb.services(), nullptr, b,
                                      kelo::SecretString("a brand new password"));
       }},
  };
  for (const auto& road : roads) {
    Rig rig;
    rig.nb.account = Mode::Absent;
    rig.put_meta(vault().ntv5, kVaultA);
    // B uses a fixture that can be opened by its recovery phrase as well as by kPassword, so one
    // file serves both roads.
    rig.put_meta(recoverable_vaults::recoverable().ntv5, kVaultB);
    LiveHooks hooks;
    // These hooks keep real live sessions and need the host and the disk, because tearing a
    // session down writes its note.
    hooks.host = &rig.host;
    hooks.io = rig.io;
    const kelo_core::CommandEnv env{rig.rt, rig.state, rig.host, *rig.io, hooks};
    const auto n = rig.neighbours();
    // Used twice: once to open A for the edit, and again at the end to read back what reached the
    // disk.
    const auto open_a = [&] {
      return unlock(env, {kVaultA.to_string(), kelo::SecretString(kPassword), &n}).has_value();
    };
    ASSERT_TRUE(open_a()) << road.name;
    const auto doc = *cn::encode_note_at_millis("as saved\n", cn::device_actor(unlock_fixtures::filled<16>(7), 0), 1);
    // The saved note is sealed with A's items key and bound to A's binding id and the note's own
    // id, so only A's keys can open it.
    rig.put(rig.root(kVaultA) / "notes" / note.file_name(),
            *protocol::crdt_note_blob::encode_crdt_note_blob(vault().items_key, vault().binding_id, note.bytes(), doc));
    ASSERT_TRUE(live::live_session_open_from_host(rig.host, *rig.io, rig.state, hooks.registry, note.to_string()));
    // The edit exists only in the session registry at this point; the file still says "as saved".
    // Displacing A without a flush would lose it.
    ASSERT_TRUE(live::patch_session(hooks.registry, {.note_id = note.to_string(), .markdown = "edited, not yet flushed\n", .now_ms = 2}));

    ASSERT_TRUE(road.open_b(rig, hooks)) << road.name;
    EXPECT_EQ(rig.state.active_vault_id(), kVaultB) << road.name;
    // A's search index is written while A's keys are still in the slot.
    EXPECT_EQ(hooks.persisted_for, (std::vector<std::optional<VaultId>>{kVaultA})) << road.name;
    // The session must be gone after the switch, or a note of A would stay open while B is the
    // active vault.
    EXPECT_FALSE(hooks.registry.is_note_open(note.to_string())) << road.name;

    ASSERT_TRUE(open_a()) << road.name;
    ASSERT_TRUE(live::live_session_open_from_host(rig.host, *rig.io, rig.state, hooks.registry, note.to_string()));
    // The registry had dropped the note, so this text comes from the file. Reading "as saved" here
    // would mean that the edit was lost in the switch.
    EXPECT_EQ(live::live_session_read_from_host(hooks.registry, note.to_string())->view(),
              "edited, not yet flushed\n")
        << road.name;
  }
}

// ---- staged newer meta ----------------------------------------------------------

TEST(UnlockStagedMeta, AdoptedDiscardedOrKept) {
  const auto incoming = [](const Rig& rig) { return incoming_meta_path(rig.root()); };
  // Files sealed for the owner tier. Only whether they exist is checked, so the content "x"
  // written below is enough.
  const char* const kDropped[] = {"vault.search", "vault.prefs", "vault.dictionary", "vault.quickunlock"};
  struct Row {
    const char* name;
    Bytes local;
    Bytes staged;
    std::string password;
    bool unlocks;
    bool adopted;        // vault.meta replaced by the staged bytes
    bool staged_stays;   // vault.meta.incoming still on disk
    bool dropped;        // the owner-sealed files are gone
    std::size_t not_opened_lines;
  };
  // Going from NTV5 to NTV7 changes the tier from Owner to Group, so the owner-sealed files are
  // dropped; from NTV6 the tier was Group already and they stay. Random bytes are discarded
  // without a log line, while a file of a known generation that fails to open is discarded with
  // one. In either case the unlock succeeds with the local vault.meta.
  const Row rows[] = {
      {"NTV7 over NTV5", vault().ntv5, vault().ntv7, kPassword, true, true, false, true, 0},
      {"NTV7 over NTV6", vault().ntv6, vault().ntv7, kPassword, true, true, false, false, 0},
      // The tier does not change: the owner-sealed files stay readable.
      {"NTV5 over NTV5", vault().ntv5, vault().ntv5, kPassword, true, true, false, false, 0},
      {"random bytes", vault().ntv5, Bytes(64, 0x33), kPassword, true, false, false, false, 0},
      {"NTV7 that does not open", vault().ntv5, flipped(vault().ntv7, 100), kPassword, true, false, false, false, 1},
      {"NTV6 (the core derivation refuses its magic)", vault().ntv5, vault().ntv6, kPassword, true, false, false,
       false, 1},
      // A wrong password proves nothing about the staged file: it stays.
      {"wrong password", vault().ntv5, vault().ntv7, "wrong horse battery", false, false, true, false, 0},
  };
  for (const auto& row : rows) {
    Rig rig;
    rig.nb.account = Mode::Absent;  // the stamps would change vault.meta
    rig.put_meta(row.local);
    rig.put(incoming(rig), row.staged);
    for (const char* name : kDropped) testkit::put_file(rig.root() / name, "x");
    // Puts an empty sync record in place, the file in which the new baseline is looked up after an
    // adoption.
    ASSERT_TRUE(kelo_core::plugins::sync::state::write_record(rig.disk, rig.root(), {}));
    LogCapture log;
    auto r = rig.unlock_password(row.password);
    EXPECT_EQ(r.has_value(), row.unlocks) << row.name;
    EXPECT_EQ(rig.read(rig.root() / "vault.meta"), row.adopted ? row.staged : row.local) << row.name;
    EXPECT_EQ(fs::exists(incoming(rig)), row.staged_stays) << row.name;
    for (const char* name : kDropped) EXPECT_EQ(!fs::exists(rig.root() / name), row.dropped) << row.name << " " << name;
    EXPECT_EQ(log.count_event("not_opened"), row.not_opened_lines) << row.name;
    if (row.adopted) {
      const auto digest = kelo_core::vault_meta_hash::vault_meta_sha256(row.staged);
      // After an adoption the session must carry the digest of the staged bytes; the old file's
      // digest would no longer match the vault.meta on disk.
      EXPECT_EQ(rig.state.peek_unlocked_root_key_and_hash_clone()->meta_sha256, digest) << row.name;
      const auto state = nlohmann::json::parse(testkit::read_text(rig.root() / "sync-state.json"));
      // The sync baseline moves along with the file. With the default "" a missing key fails the
      // comparison and does not throw.
      EXPECT_EQ(state.value("meta_baseline_hex", ""), kelo::hex::encode_lower(digest)) << row.name;
    }
  }
}

TEST(UnlockStagedMeta, UnreadableStagedMetaStaysAndIsIgnored) {
  Rig rig;
  rig.nb.account = Mode::Absent;
  rig.put_meta(vault().ntv5);
  rig.put(incoming_meta_path(rig.root()), vault().ntv7);
  kelo_format::testing::FaultyVaultIo faulty(rig.disk);
  // Only reads of the staged file fail; vault.meta itself stays readable. The staged NTV7 would be
  // adopted if it could be read, as the first row of the table above shows.
  faulty.fail_on(kelo_format::testing::Op::Read, incoming_meta_path(rig.root()), IoFailureKind::PermissionDenied);
  rig.io = &faulty;
  ASSERT_TRUE(rig.unlock_password(kPassword));
  EXPECT_EQ(rig.read(rig.root() / "vault.meta"), vault().ntv5);
  EXPECT_TRUE(fs::exists(incoming_meta_path(rig.root())));
  // A file that can't be read now may be good later, so it must not be discarded like one that was
  // read and found bad.
  EXPECT_EQ(rig.nb.count("discard_incoming_meta"), 0u);
}

TEST(UnlockStagedMeta, PersonPhraseNeverLooksAtTheStagedFile) {
  Rig rig;
  rig.put_meta(vault().ntv7);
  // A password unlock would discard these random bytes. That they are still there after the phrase
  // unlock shows that this path leaves the staged file alone.
  rig.put(incoming_meta_path(rig.root()), Bytes(64, 0x33));
  ASSERT_TRUE(rig.unlock_phrase(kPhrase));
  EXPECT_TRUE(fs::exists(incoming_meta_path(rig.root())));
}

// ---- migration resume ------------------------------------------------------------

TEST(UnlockMigrationResume, FailureStopsTheUnlockWithItsVariant) {
  struct Row {
    MigrationRecoveryFailure failure;
    const char* json;
  };
  // An I/O failure during the resume has no finer kind and becomes Other; bad content is reported
  // as a damaged vault.meta.
  const Row rows[] = {
      {MigrationRecoveryFailure::Io, R"({"detail":"Other","kind":"IoError"})"},
      {MigrationRecoveryFailure::Content, R"({"kind":"InvalidVaultMeta"})"},
  };
  for (const auto& row : rows) {
    Rig rig;
    rig.put_meta(vault().ntv5);
    rig.nb.lifecycle = Mode::Failure;
    rig.nb.migration_failure = row.failure;
    // The password is right and the file is good, so the failed resume alone stops the unlock, and
    // no keys may end up in the slot.
    auto r = rig.unlock_password(kPassword);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_json(r.error()), row.json);
    EXPECT_EQ(rig.state.slot_kind(kVaultA), SlotKind::Empty);
  }
}

// Without neighbours of its own the command takes this build's: the
// preferences come from the store the environment carries (here they name
// the vault), and without managed states there is none to read.
TEST(UnlockDoor, TheEnvironmentsPreferenceStoreServesTheUnlock) {
  device_records::host_keychain().reset();  // label keys stay in memory
  for (const bool managed : {true, false}) {
    Rig rig;
    rig.put_meta(vault().ntv5);
    // Shared ownership: the states hold the store for the unlock, while the test keeps its own
    // pointer to count the reads afterwards.
    auto prefs = std::make_shared<kelo_core::testing::FakeUnlockNeighbours>();
    prefs->prefs_view.label = "Garden";
    kelo_core::CoreStates states;
    states.prefs = prefs;
    auto env = rig.env();
    // A raw pointer, so the states must outlive the call. Null is allowed and means that no
    // preference store is at hand.
    env.states = managed ? &states : nullptr;
    // The third field of the request, the neighbours, is left out here, which makes the command
    // take those of the build.
    auto r = unlock(env, {kVaultA.to_string(), kelo::SecretString(kPassword)});
    ASSERT_TRUE(r) << to_string(r.error());
    // Without managed states the unlock still succeeds; there is just no read of the preferences
    // and no cached label.
    EXPECT_EQ(prefs->count("prefs_read_with_dir"), managed ? 1u : 0u) << managed;
    EXPECT_EQ(rig.state.cached_label(kVaultA), managed ? std::optional<std::string>("Garden") : std::nullopt)
        << managed;
  }
}

}  // namespace

}  // namespace vault_unlock_test
