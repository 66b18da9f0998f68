// The post-unlock pipeline over a vault on disk with its slot installed: the
// order of its steps across hooks and neighbours, each step skipped on its
// own failure while the rest run, the vault.meta stamps with their
// compare-and-swap, the person session restored from the vault's carrier,
// and the orphaned-binding warning.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelo_core/plugins/account/store.hpp"
#include "kelo/hex.hpp"
#include "kelo_core/account.hpp"
#include "kelo_core/testing/memory_keychain.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_core/plugins/device_binding/claims.hpp"
#include "plugins/sync/account/person_auth.hpp"
#include "plugins/sync/people/person_vault_carrier.hpp"
#include "kelo_core/plugins/vault_unlock/account_services.hpp"
#include "kelo_core/plugins/vault_open/post_unlock.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "unlock_rig.hpp"
#include "vault_meta_hash.hpp"

namespace post_unlock_pipeline_test {

namespace {

using namespace kelo_core::plugins::vault_unlock;
using kelo_core::testing::FakeUnlockNeighbours;
using unlock_fixtures::Bytes;
using unlock_fixtures::kPhrase;
using unlock_fixtures::vault;
using unlock_rig::kVaultA;
using unlock_rig::LogCapture;
using unlock_rig::Rig;
using Mode = FakeUnlockNeighbours::Mode;
namespace fs = std::filesystem;

// vault.meta on disk and its keys in the Unlocked slot.
void open_vault(Rig& rig, const Bytes& meta) {
  rig.put_meta(meta);
  // The fourth byte of the file's magic picks the way to the keys: 1 and 5, as in KLV1 and NTV5,
  // take the password task, while the others, such as NTV6 and NTV8, take the group task. A new
  // format in the fixtures needs its digit sorted in here.
  const bool core = meta[3] == '1' || meta[3] == '5';
  auto keys = core ? derive_keys_password_task(meta, kelo::SecretString(unlock_fixtures::kPassword))
                   : derive_keys_group_task(meta, kelo::SecretString(unlock_fixtures::kPassword));
  ASSERT_TRUE(keys);
  // The slot is filled from the same bytes that were written to disk, so its digest matches the
  // file. The stamps depend on this, since they replace only the file they were made from.
  ASSERT_TRUE(rig.state.set_unlocked_locking_others(kVaultA, std::move(*keys).into_unlocked(1),
                                                    rig.state.lock_ticket()));
}

void run(Rig& rig) {
  run_post_unlock_pipeline(rig.host, rig.state, rig.hooks, *rig.io, rig.nb.services());
}

const std::string kPersonHex = "00112233445566778899aabbccddeeff";

// ---- order ------------------------------------------------------------------

TEST(PostUnlockPipeline, StepsRunInOrderAcrossHooksAndNeighbours) {
  // Hooks and neighbours write to one list, because two separate lists could not show how their
  // calls interleave.
  std::vector<std::string> log;
  Rig rig;
  rig.hooks.set_sink([&](const std::string& n) { log.push_back(n); });
  // Built here and not taken from the rig, as it needs the shared sink. The rig's own neighbours
  // stay unused in this test.
  FakeUnlockNeighbours nb([&](const std::string& n) { log.push_back(n); });
  nb.person_id_hex = kPersonHex;
  open_vault(rig, vault().ntv5);
  run_post_unlock_pipeline(rig.host, rig.state, rig.hooks, rig.disk, nb.services());

  // The lists are compared whole, so an added, missing or moved call fails. Some places carry
  // meaning: the vault is listed before its membership stamp, the person's record is read before
  // the binding stamp, and the claim on the device's binding comes last.
  const std::vector<std::string> want = {
      "reclaim_stray_attachment_blobs", "prefs_read_with_dir",           "apply_screen_capture",
      "effective_auto_lock_secs",       "persist_label_from_host",       "hydrate_clipper_pairing",
      "hydrate_attachment_refs",        "hydrate_search_index",          "hydrate_spell",
      "ensure_vault_membership",        "stamp_membership_field",        "read_person_auth",
      "stamp_person_binding_field",     "drain_rotation_outbox_from_host", "adopt_person_device_identity_best_effort",
      "claim_own_binding_best_effort",
  };
  EXPECT_EQ(log, want);
  // The registry stamp came first of all.
  const auto registry = nlohmann::json::parse(testkit::read_text(rig.tmp / "data" / "vaults" / "registry.json"));
  // The registry stamp passes through no hook or neighbour and so leaves no entry in the list
  // above; it is read back from disk.
  EXPECT_EQ(registry["vaults"][0]["id"], kVaultA.to_string());
}

// ---- skip on failure --------------------------------------------------------------

TEST(PostUnlockPipeline, EachStepIsSkippedOnItsOwnFailureAndTheRestRun) {
  struct Row {
    const char* name;
    std::function<void(Rig&)> set_up;
    std::vector<std::string> absent;  // neighbour calls that must not happen
    const char* logged;               // a log fragment that must appear once, or null
  };
  // Absent takes the neighbour away, so none of its calls happen. Failure lets the call happen and
  // fail, so only what builds on it is missing: with the account failing, ensure_vault_membership
  // is still made but stamp_membership_field is not. Rows with an empty list expect no missing
  // call, only the log line.
  const Row rows[] = {
      {"preferences unreadable", [](Rig& r) { r.nb.prefs = Mode::Failure; }, {}, R"(error_kind="io_error")"},
      {"preferences absent", [](Rig& r) { r.nb.prefs = Mode::Absent; }, {"prefs_read_with_dir"}, nullptr},
      {"account absent", [](Rig& r) { r.nb.account = Mode::Absent; },
       {"persist_label_from_host", "ensure_vault_membership", "claim_own_binding_best_effort"}, nullptr},
      {"account record unwritable", [](Rig& r) { r.nb.account = Mode::Failure; }, {"stamp_membership_field"},
       nullptr},
      {"person absent", [](Rig& r) { r.nb.person = Mode::Absent; },
       {"read_person_auth", "stamp_person_binding_field", "adopt_person_device_identity_best_effort"}, nullptr},
      {"no person-auth record", [](Rig& r) { r.nb.person = Mode::Failure; }, {"stamp_person_binding_field"},
       nullptr},
      {"outbox drain fails", [](Rig& r) { r.nb.group_trust = Mode::Failure; }, {},
       "a pending rotation-package delivery did not drain at unlock"},
      {"permit held by another operation", [](Rig&) {},
       {"ensure_vault_membership", "read_person_auth"}, nullptr},
  };
  for (const auto& row : rows) {
    Rig rig;
    rig.nb.person_id_hex = kPersonHex;
    // The vault is opened before the row's change is applied, so the fault can touch the pipeline
    // but not the set-up.
    open_vault(rig, vault().ntv5);
    row.set_up(rig);
    // The permit must be held until the run is over, which a set_up function could not do with a
    // local value. The row is therefore found by the start of its name, and renaming it would
    // leave the permit free.
    const bool hold_permit = std::string_view(row.name).starts_with("permit");
    auto held = hold_permit ? rig.state.auth_permit().try_acquire() : std::nullopt;
    // Started just before the run, so lines logged while opening the vault are not counted.
    LogCapture log;
    run(rig);
    const auto calls = rig.nb.calls();
    for (const auto& name : row.absent) {
      EXPECT_EQ(std::count(calls.begin(), calls.end(), name), 0) << row.name << ": " << name;
    }
    if (row.logged) {
      EXPECT_EQ(log.count(row.logged), 1u) << row.name;
    }
    // The steps after it all ran.
    EXPECT_EQ(rig.hooks.count("hydrate_spell"), 1u) << row.name;
    // This holds for the permit row as well: the held permit costs the membership and person-auth
    // steps, not the adoption and the claim that follow them.
    if (rig.nb.person != Mode::Absent) {
      EXPECT_EQ(rig.nb.count("adopt_person_device_identity_best_effort"), 1u) << row.name;
    }
    if (rig.nb.account != Mode::Absent) {
      EXPECT_EQ(rig.nb.count("claim_own_binding_best_effort"), 1u) << row.name;
    }
  }
}

TEST(PostUnlockPipeline, PreferencesTakeEffectOrDefaultsApply) {
  Rig rig;
  open_vault(rig, vault().ntv5);
  rig.nb.prefs_view.screen_capture_protection = false;
  rig.nb.prefs_view.auto_lock_seconds = 10;  // clamped to 30
  rig.nb.prefs_view.label = "Work";
  rig.nb.prefs_view.icon = "briefcase";
  run(rig);
  EXPECT_TRUE(rig.hooks.called_in_order({"apply_screen_capture"}));
  // Index 1 because the hook list does not hold neighbour calls: the blob reclaim is at 0, and the
  // reading of the preferences between the two is not a hook.
  EXPECT_EQ(rig.hooks.calls()[1].args, (std::vector<std::string>{"false", "runtime_apply"}));
  EXPECT_EQ(rig.state.auto_lock_timeout_secs(), 30u);
  EXPECT_EQ(rig.state.cached_label(kVaultA), "Work");
  EXPECT_EQ(rig.state.cached_icon(kVaultA), "briefcase");

  // Unreadable: protection on, 300 s, and the caches cleared.
  rig.nb.prefs = Mode::Failure;
  rig.nb.prefs_error = PrefsReadErrorKind::SlotNotUnlocked;
  // Empties the recorded calls, so that index 1 means the second run's call.
  rig.hooks.clear();
  LogCapture log;
  run(rig);
  EXPECT_EQ(log.count(R"(event="prefs_post_unlock_skipped" reason="prefs_read_failed" error_kind="slot_not_unlocked")"),
            1u);
  EXPECT_EQ(rig.hooks.calls()[1].args, (std::vector<std::string>{"true", "runtime_apply"}));
  EXPECT_EQ(rig.state.auto_lock_timeout_secs(), 300u);
  EXPECT_FALSE(rig.state.cached_label(kVaultA));
  EXPECT_FALSE(rig.state.cached_icon(kVaultA));
}

TEST(PostUnlockPipeline, WithoutDataDirectoryOnlyTheHostFreeStepsRun) {
  Rig rig;
  open_vault(rig, vault().ntv5);
  // Unset only after the vault is open, since open_vault writes into that directory.
  rig.host.set_app_data_dir(std::nullopt);
  LogCapture log;
  run(rig);
  EXPECT_EQ(log.count_event("rename_recovery_skipped"), 1u);
  EXPECT_EQ(log.count(R"(reason="vault_dir_resolution_failed")"), 1u);
  // Screen capture protection does not wait for a readable directory: without preferences it is
  // switched on, the stricter of the two settings.
  EXPECT_EQ(rig.hooks.calls()[1], (kelo_core::testing::RecordingHooks::Call{"apply_screen_capture",
                                                                            {"true", "runtime_apply"}}));
  EXPECT_EQ(rig.nb.count("ensure_vault_membership"), 0u);
  EXPECT_EQ(rig.nb.count("claim_own_binding_best_effort"), 0u);  // ended at step 14
  // The outbox drain and the spelling hook still run, which shows that a missing directory skips
  // steps one by one and does not end the pipeline at the first of them.
  EXPECT_EQ(rig.nb.count("drain_rotation_outbox_from_host"), 1u);
  EXPECT_EQ(rig.hooks.count("hydrate_spell"), 1u);
}

// ---- vault.meta stamps -------------------------------------------------------------

TEST(PostUnlockStamps, WrittenOnlyOverTheBytesTheyCameFrom) {
  struct Row {
    const char* name;
    Bytes meta;
    bool race;
    bool stamped;
  };
  const Row rows[] = {
      {"NTV5", vault().ntv5, false, true},
      {"KLV1 is v0.1: no membership field", vault().klv1, false, false},
      {"another writer got there first", vault().ntv5, true, false},
  };
  for (const auto& row : rows) {
    Rig rig;
    // Without a person there is no binding stamp, so the membership stamp is the only one that can
    // change the file and the expected bytes can be worked out.
    rig.nb.person = Mode::Absent;
    open_vault(rig, row.meta);
    // One byte shorter than the file the pipeline read, so the comparison before the write must
    // notice it.
    const Bytes other(vault().ntv5.begin(), vault().ntv5.end() - 1);
    // Runs while the vault is being listed, which is after the pipeline read the file and before
    // it writes the stamp. That is the gap the compare-and-swap has to cover.
    if (row.race) rig.nb.during_membership = [&] { rig.put_meta(other); };
    const auto before_digest = rig.state.peek_unlocked_root_key_and_hash_clone()->meta_sha256;
    run(rig);

    const auto now = rig.read(rig.root() / "vault.meta");
    Bytes want = row.race ? other : row.meta;
    // The fake stamp flips the bits of one byte, so applying the same XOR to the expected copy
    // gives the stamped file.
    if (row.stamped) want[FakeUnlockNeighbours::kMarkedOffset] ^= rig.nb.membership_marker;
    EXPECT_EQ(now, want) << row.name;
    const auto digest = rig.state.peek_unlocked_root_key_and_hash_clone()->meta_sha256;
    // The slot's digest moves only together with a stamp of its own. In the race it keeps the old
    // value although the file has changed: taking the new digest would make the slot vouch for
    // bytes it never read.
    EXPECT_EQ(digest, row.stamped ? kelo_core::vault_meta_hash::vault_meta_sha256(want) : before_digest)
        << row.name;
  }
}

// ---- person session from the carrier ------------------------------------------------

struct Carrier {
  // A new Carrier is valid as it stands. The rows of the test change one field afterwards and
  // leave the seal alone, so clear fields and sealed part no longer agree.
  std::string vault_id_hex = kelo::hex::encode_lower(kVaultA.bytes());
  std::string person_id_hex = kPersonHex;
  std::string nonce_hex;
  std::string sealed_hex;

  Carrier() {
    const auto key = protocol::subkey::derive_owner_subkey_v0_2(
        vault().root_key, protocol::subkey::OwnerPurpose::PersonVaultCarrierKey);
    const auto nonce = unlock_fixtures::filled<24>(0x07);
    const auto person = *kelo::hex::decode_lower<16>(kPersonHex);
    const auto plain = unlock_fixtures::person_pair(kPhrase).to_plaintext_bytes();
    // The vault id and the person id are bound into the seal as associated data. Changing either
    // in the JSON makes the sealed part fail to open, even with the right key.
    auto sealed = protocol::aead::aead_seal_ctx(key.span(), nonce, plain.span(),
                                                protocol::aead::aad_person_vault_carrier(kVaultA.bytes(), person));
    nonce_hex = kelo::hex::encode_lower(nonce);
    sealed_hex = kelo::hex::encode_lower(*sealed);
  }
  std::string json() const {
    return nlohmann::json{{"vault_id_hex", vault_id_hex},
                          {"person_id_hex", person_id_hex},
                          {"nonce_hex", nonce_hex},
                          {"sealed_hex", sealed_hex}}
        .dump(2);
  }
};

TEST(PostUnlockCarrier, RestoresThePersonOnlyFromAValidCarrierInTheConfigDirectory) {
  // The file is named after the vault id in lower-case hex. The last check of this test compares
  // the path with the one the production code builds, so the rows cannot all fail merely because a
  // file lies in the wrong place.
  const auto in_config = [](const Rig& r) {
    return r.tmp / "config" / "person-vault-carriers" / (kelo::hex::encode_lower(kVaultA.bytes()) + ".json");
  };
  struct Row {
    const char* name;
    Bytes meta;
    std::function<void(Carrier&)> edit;
    bool in_data_dir;  // written where the carrier does not live
    bool person_locked;
    bool restored;
  };
  const auto keep = [](Carrier&) {};
  // Two rows restore the session and the others must leave it empty. In the shortened one, 318
  // digits stand for 159 bytes where the full part has 320 for 160. The locked row uses a valid
  // carrier, so only the lock can stop it.
  const Row rows[] = {
      {"valid", vault().ntv6, keep, false, false, true},
      {"nonce in upper case is accepted", vault().ntv6,
       [](Carrier& c) { std::transform(c.nonce_hex.begin(), c.nonce_hex.end(), c.nonce_hex.begin(), ::toupper); },
       false, false, true},
      {"under the app data directory", vault().ntv6, keep, true, false, false},
      {"vault id in upper case", vault().ntv6,
       [](Carrier& c) { std::transform(c.vault_id_hex.begin(), c.vault_id_hex.end(), c.vault_id_hex.begin(), ::toupper); },
       false, false, false},
      {"another person's id", vault().ntv6, [](Carrier& c) { c.person_id_hex[0] = 'f'; }, false, false, false},
      {"sealed part two digits short", vault().ntv6, [](Carrier& c) { c.sealed_hex.resize(318); }, false, false,
       false},
      {"person locked", vault().ntv6, keep, false, true, false},
      {"NTV8 vaults carry none", vault().ntv8, keep, false, false, false},
  };
  for (const auto& row : rows) {
    Rig rig;
    rig.nb.pending_transition = "pending-transition";
    open_vault(rig, row.meta);
    Carrier c;
    row.edit(c);
    const fs::path path = row.in_data_dir ? rig.tmp / "data" / "person-vault-carriers" /
                                                (kelo::hex::encode_lower(kVaultA.bytes()) + ".json")
                                          : in_config(rig);
    testkit::put_file(path, c.json());
    rig.state.set_person_locked(row.person_locked);
    // Called on its own and not through the pipeline, so a restored session can only come from the
    // carrier.
    restore_person_session_from_carrier(rig.host, rig.state, rig.disk, rig.nb.services());

    const auto status = rig.state.person_identity_status();
    EXPECT_EQ(status.has_value(), row.restored) << row.name;
    if (row.restored) {
      EXPECT_EQ(kelo::hex::encode_lower(status->person_id), kPersonHex) << row.name;
      // The id also stands in clear in the file, so it alone would prove little. The public half
      // can only match if the sealed pair was opened.
      EXPECT_EQ(status->public_half, unlock_fixtures::person_pair(kPhrase).public_half()) << row.name;
    }
  }
  Rig rig;
  EXPECT_EQ(kelo_core::plugins::sync::person_vault_carrier::carrier_path(rig.host, kVaultA), in_config(rig));
}

// ---- orphaned binding -----------------------------------------------------------------

TEST(PostUnlockOrphanCheck, WarnsOnlyForALiveKeyedRowWithoutItsKey) {
  using Presence = SigningKeyPresence;
  struct Row {
    const char* name;
    Presence key;
    // The first flag marks the row as tombstoned and the third says that it has a signing key.
    DeviceBindingRow row;
    Mode enrolment;
    bool shared;
    std::size_t events;
  };
  // The first row meets all the conditions for the warning, and each other row changes exactly one
  // of them. An unreadable key is not taken for a missing one: a keychain that fails for the
  // moment must not raise the alarm.
  const Row rows[] = {
      {"key missing while bound", Presence::Missing, {false, true, true}, Mode::Success, true, 1},
      {"key present", Presence::Present, {false, true, true}, Mode::Success, true, 0},
      {"key unreadable", Presence::Unreadable, {false, true, true}, Mode::Success, true, 0},
      {"row tombstoned", Presence::Missing, {true, true, true}, Mode::Success, true, 0},
      {"row without a signing key", Presence::Missing, {false, true, false}, Mode::Success, true, 0},
      {"no durable device id", Presence::Missing, {false, true, true}, Mode::Failure, true, 0},
      {"personal vault", Presence::Missing, {false, true, true}, Mode::Success, false, 0},
  };
  for (const auto& row : rows) {
    Rig rig;
    open_vault(rig, row.shared ? vault().ntv6 : vault().ntv5);
    rig.nb.device_id = unlock_fixtures::filled<16>(0x44);
    // Bindings are looked up by the device id in lower-case hex, so this must be the same id that
    // was set just above.
    rig.nb.bindings[kelo::hex::encode_lower(rig.nb.device_id)] = row.row;
    rig.nb.signing_key = row.key;
    rig.nb.enrolment = row.enrolment;
    LogCapture log;
    run(rig);
    // The event is counted, not just looked for, so a warning given twice in one run fails as
    // well.
    EXPECT_EQ(log.count_event("device_binding_orphan_suspected"), row.events) << row.name;
  }
}

}  // namespace

// ---- the production account neighbours ---------------------------------------------

TEST(PostUnlockCoreAccountServices, ListTheVaultInTheAccountRecordAndStampItsMeta) {
  Rig rig;
  // With no person the binding stamp is left out, so the file changes through the membership stamp
  // alone.
  rig.nb.person = Mode::Absent;
  open_vault(rig, vault().ntv5);
  kelo_core::testing::MemoryKeychain keychain;
  kelo_core::plugins::device_binding::ClaimServices claims;
  CoreAccountServices account(*rig.io, keychain, claims);
  CoreEnrolmentServices enrolment;
  // A copy of the set of neighbours in which only account and enrolment are replaced by the
  // production ones. It holds pointers, so both objects must live until the last run below.
  auto services = rig.nb.services();
  services.account = &account;
  services.enrolment = &enrolment;

  run_post_unlock_pipeline(rig.host, rig.state, rig.hooks, *rig.io, services);

  // Read back with the same keychain that the account services wrote with, and from the same data
  // and config directories.
  const auto record = kelo_core::account::load_account(*rig.io, rig.tmp / "data", rig.tmp / "config", keychain);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->size(), 1u);
  EXPECT_EQ(record->front().vaults, std::vector<kelo_core::VaultId>{kVaultA});
  const auto meta = rig.read(rig.root() / "vault.meta");
  const auto parsed = protocol::vault_meta_v0_2::parse_vault_meta_any(meta);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->membership.has_value());
  // The stamped file still opens with the password, and the slot follows it.
  EXPECT_TRUE(derive_keys_password_task(meta, kelo::SecretString(unlock_fixtures::kPassword)));
  // The digest in the slot must follow the stamped file. If it stayed behind, the next stamp would
  // take the file for another writer's and give up.
  EXPECT_EQ(rig.state.peek_unlocked_root_key_and_hash_clone()->meta_sha256,
            kelo_core::vault_meta_hash::vault_meta_sha256(meta));

  // A second run finds the vault listed and the field present: nothing moves.
  run_post_unlock_pipeline(rig.host, rig.state, rig.hooks, *rig.io, services);
  EXPECT_EQ(rig.read(rig.root() / "vault.meta"), meta);
}

// ---- the production person neighbour ------------------------------------------------

TEST(PostUnlockCorePersonServices, StampsThePersonOfPersonAuthJsonAndNothingWithoutIt) {
  // The two turns differ only in whether person-auth.json exists, so the difference in the stamp
  // can come from nothing else.
  for (const bool with_record : {true, false}) {
    Rig rig;
    open_vault(rig, vault().ntv5);
    if (with_record) {
      kelo_core::plugins::sync::person_auth::PersonAuth record;
      record.person_id_hex = kPersonHex;
      ASSERT_TRUE(kelo_core::plugins::sync::person_auth::write_person_auth(*rig.io, rig.tmp / "config" / "person-auth.json",
                                                                          record));
    }
    kelo_core::plugins::sync::person_auth::CorePersonServices person(*rig.io);
    // Only the person neighbour is the production one. The stamp is still made by the fake, which
    // counts the call and keeps the id it was given.
    auto services = rig.nb.services();
    services.person = &person;
    run_post_unlock_pipeline(rig.host, rig.state, rig.hooks, *rig.io, services);
    EXPECT_EQ(rig.nb.count("stamp_person_binding_field"), with_record ? 1u : 0u) << with_record;
    // The id must arrive decoded from the hex in the record; without a record nothing is handed
    // over, not even an empty id.
    EXPECT_EQ(rig.nb.stamped_person_id, with_record ? decode_person_id_hex(kPersonHex) : std::nullopt) << with_record;
  }
}

}  // namespace post_unlock_pipeline_test
