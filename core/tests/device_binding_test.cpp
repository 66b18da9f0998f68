/*
 * Runs the device binding code against a real vault directory on disk, whose binding file is
 * "vault.device-bindings". Some tests call the claim, tombstone and row-writing functions
 * directly, with a group tier resolved in the fixture's constructor. The others go through the
 * session state and the claim services, as after an unlock, and judge the result by log lines,
 * JSON text and the file itself. Helpers that sign rows and seal whole maps plant file contents
 * without going through a claim. File and session state last for a whole test, so the steps inside
 * one build on each other.
 */
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "device_records_fixture.hpp"
#include "kelo_core/device_binding.hpp"
#include "plugins/device_binding/own_row.hpp"
#include "kelo_core/testing/fake_device_key_store.hpp"
#include "unlock_fixtures.hpp"
#include "kelo_core/plugins/device_binding/claims.hpp"

namespace device_binding_test {

namespace {

namespace db = kelo_core::plugins::device_binding;
using device_records::DeviceRecords;
using device_records::LogCapture;
using device_records::vault_id;
using kelo_core::testing::FakeDeviceKeyStore;
using Mode = FakeDeviceKeyStore::Mode;
using Bytes = std::vector<std::uint8_t>;
namespace blob = protocol::device_binding_blob;

// Filled in a lambda that is called at once, because fill() is a statement and the constant needs
// a single initializer.
const db::DeviceId kDevice = [] {
  db::DeviceId d{};
  d.fill(0xD1);
  return d;
}();
const std::string kDeviceHex(32, 'd');  // not kDevice: another device
// The key under which kDevice's row stands in the map. Rows are looked up by this exact text, so
// it must stay in lower case.
const std::string kThisDeviceHex = "d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1";

// Built on the first call and then shared by the whole program, so the vault.meta bytes, the items
// key, the root key and the group key used in a test all come from the same vault.
const unlock_fixtures::Vault& fixture_vault() {
  static const unlock_fixtures::Vault v;
  return v;
}
const protocol::person_key::PersonKeyPair& person() {
  static const auto p = unlock_fixtures::person_pair(unlock_fixtures::kPhrase);
  return p;
}
// Another phrase gives another key pair and fingerprint, which the tests need for rows that belong
// to someone else.
const protocol::person_key::PersonKeyPair& other_person() {
  static const auto p = unlock_fixtures::person_pair("a second person with a phrase of their own");
  return p;
}

class DeviceBinding : public DeviceRecords {
 protected:
  DeviceBinding() {
    root = make_vault(vault_id(1));
    // Replaces the placeholder text that make_vault puts into vault.meta. This has to happen
    // before the tier is resolved from the same directory with the fixture vault's group key.
    testkit::put_file(root / "vault.meta", std::string(fixture_vault().ntv6.begin(), fixture_vault().ntv6.end()));
    tier = std::make_unique<db::GroupTier>(*db::resolve_bindings_from_group_key(io, root, fixture_vault().group_key));
    services.key_store = &store;
    // Captures the fixture, not the value, so a test that changes `device` changes what the next
    // claim or listing sees without setting the service again.
    services.durable_device_id = [this](const auto&, const auto&, const auto&) { return device; };
  }

  // Unlocks vault 1 in the session state: as a shared vault, or as an owner
  // vault (no group key); with or without a person identity.
  void unlock(bool shared, bool with_person) {
    // The lock ticket and the session generation are read in the very calls that use them, so no
    // state change can come between. A failed ASSERT leaves only this helper, not the test that
    // called it.
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(fixture_vault().items_key);
    v.root_key.emplace(fixture_vault().root_key);
    if (shared) v.group_key.emplace(fixture_vault().group_key);
    ASSERT_TRUE(state.set_unlocked_locking_others(vault_id(1), std::move(v), state.lock_ticket()));
    if (!with_person) return;
    kelo_core::PersonSessionInstall install;
    // The install owns its key pair, while person() hands out a shared constant, hence the clone.
    install.key_pair = std::make_unique<protocol::person_key::PersonKeyPair>(person().clone());
    install.person_id = kelo_core::Id16{};
    ASSERT_TRUE(state.install_person_session_if_generation(std::move(install), state.person_session_generation()));
  }

  // Decodes the file anew on each call, so a test checks what reached the disk and not what a
  // claim returned. A missing file gives an empty map.
  db::DeviceBindingsMap read() { return *db::read_device_bindings_in_dir(io, root, *tier); }
  std::string file_text() { return testkit::read_text(root / "vault.device-bindings"); }
  // Seals the map with the tier's own key, vault id and epoch, so that the code under test can
  // open it. No claim rule applies here, which lets a test plant tombstones, rows of another
  // person or a chosen version.
  void write_map(const db::DeviceBindingsMap& map) {
    ASSERT_TRUE(io.write(root / "vault.device-bindings",
                         *blob::encode_device_binding_blob(tier->key.span(), tier->vault_id, tier->key_epoch, map),
                         kelo_format::WriteOptions::vault_file()));
  }
  // Signs a row in the name of `p`. With `keys` it is a v2 row that publishes the fake store's
  // public half; without, a row with no device keys. Stores made with the same arguments must hold
  // the same key, as a row made here is later compared with the key of a separate store.
  blob::DeviceBindingEntry row(const protocol::person_key::PersonKeyPair& p, const db::DeviceId& id,
                               std::uint64_t version, bool tombstone, std::optional<Mode> keys = std::nullopt) {
    kelo_core::rng::OsRng rng;
    if (keys) {
      return *blob::sign_device_binding_v2(p, id, p.fingerprint(), version, tombstone,
                                           FakeDeviceKeyStore(*keys).key().public_half(), rng);
    }
    return *blob::sign_device_binding(p, id, p.fingerprint(), version, tombstone, rng);
  }
  // Person and device are fixed, so the outcome depends only on the file, the keys offered and
  // `force`.
  kelo::Result<db::ClaimOutcome, db::DeviceBindingError> claim(std::optional<db::DevicePublicHalf> keys, bool force) {
    kelo_core::rng::OsRng rng;
    return db::claim_self_in_dir_with(io, root, *tier, person(), kDevice, keys, rng, force);
  }

  std::filesystem::path root;
  std::unique_ptr<db::GroupTier> tier;
  kelo_core::VaultRuntimeState state;
  FakeDeviceKeyStore store{Mode::Present};
  std::optional<db::DeviceId> device = kDevice;
  db::ClaimServices services;
};

TEST(DeviceBindingCodecs, HexAndVersions) {
  // Upper case is accepted on input but output is lower case, so one device cannot end up under
  // two map keys.
  EXPECT_EQ(db::decode_device_id_hex("D1D1D1D1D1D1D1D1D1D1D1D1D1D1D1D1"), kDevice);
  EXPECT_EQ(db::device_id_hex(kDevice), kThisDeviceHex);
  // One digit short (31), one too many (33), and the right length with a letter that is not hex.
  for (const auto* bad : {"d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d", "d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d", "d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1dg"})
    EXPECT_FALSE(db::decode_device_id_hex(bad)) << bad;
  EXPECT_TRUE(db::decode_fingerprint_hex(std::string(64, 'F')));
  EXPECT_FALSE(db::decode_fingerprint_hex(std::string(63, 'f')));

  db::DeviceBindingsMap map;
  // A device with no row starts at 1 and a known one moves on by one, 5 to 6. At the largest value
  // the version stays put, because wrapping round to 0 would put the new row below the one it
  // replaces.
  EXPECT_EQ(db::next_version(map, kDeviceHex), 1u);
  map[kDeviceHex].version = 5;
  EXPECT_EQ(db::next_version(map, kDeviceHex), 6u);
  map[kDeviceHex].version = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(db::next_version(map, kDeviceHex), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(DeviceBinding, OwnRowClaimRules) {
  EXPECT_TRUE(read().empty());
  // No file: exactly the own row at version 1.
  ASSERT_EQ(*claim(std::nullopt, false), db::ClaimOutcome::Written);
  auto map = read();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(kThisDeviceHex).version, 1u);
  EXPECT_FALSE(map.at(kThisDeviceHex).device_ed_pk);

  // Current: nothing written, the bytes stay.
  const auto bytes = file_text();
  // Compares the sealed bytes and not the decoded rows, so even a rewrite that changed only the
  // encoding would show.
  EXPECT_EQ(*claim(std::nullopt, false), db::ClaimOutcome::AlreadyCurrent);
  EXPECT_EQ(file_text(), bytes);
  // force rewrites it.
  EXPECT_EQ(*claim(std::nullopt, true), db::ClaimOutcome::Written);
  EXPECT_EQ(read().at(kThisDeviceHex).version, 2u);

  // Device keys given: a row without keys is rewritten with them; a claim
  // without keys then leaves the row that publishes them.
  const auto keys = store.key().public_half();
  EXPECT_EQ(*claim(keys, false), db::ClaimOutcome::Written);
  EXPECT_EQ(read().at(kThisDeviceHex).device_ed_pk, keys.ed_pk_hex());
  EXPECT_EQ(*claim(std::nullopt, false), db::ClaimOutcome::AlreadyCurrent);
  EXPECT_EQ(*claim(keys, false), db::ClaimOutcome::AlreadyCurrent);
  // Other keys are a change.
  EXPECT_EQ(*claim(FakeDeviceKeyStore(Mode::Present, 0x07).key().public_half(), false), db::ClaimOutcome::Written);
  // Only claims that write raise the version: 1 for the first, 2 for the forced one, 3 when the
  // keys were added, 4 for the other keys. The three that were already current left it alone.
  EXPECT_EQ(read().at(kThisDeviceHex).version, 4u);

  // A tombstone, or a row naming another person, is claimed back live.
  write_map({{kThisDeviceHex, row(person(), kDevice, 9, true)}});
  EXPECT_EQ(*claim(std::nullopt, false), db::ClaimOutcome::Written);
  // The new row goes on from the tombstone's 9 instead of starting again at 1, so it ranks above
  // the row it replaces.
  EXPECT_EQ(read().at(kThisDeviceHex).version, 10u);
  EXPECT_FALSE(read().at(kThisDeviceHex).tombstone);
  write_map({{kThisDeviceHex, row(other_person(), kDevice, 3, false)}});
  EXPECT_EQ(*claim(std::nullopt, false), db::ClaimOutcome::Written);
  EXPECT_EQ(read().at(kThisDeviceHex).person_fingerprint, db::fingerprint_hex(person().fingerprint()));
}

// Key and vault id are right here and only the epoch is one too high. The claim has to tell a file
// it cannot open from a missing one: taken as empty, the file would be replaced by a map holding
// just the own row, and the rows of other devices would be lost.
TEST_F(DeviceBinding, AnUndecryptableFileIsNeverOverwritten) {
  // Sealed for another epoch.
  ASSERT_TRUE(io.write(root / "vault.device-bindings",
                       *blob::encode_device_binding_blob(tier->key.span(), tier->vault_id, tier->key_epoch + 1, {}),
                       kelo_format::WriteOptions::vault_file()));
  const auto bytes = file_text();
  LogCapture log;
  auto got = claim(std::nullopt, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(db::to_json_value(got.error()).dump(), R"({"kind":"StoreUnreadable"})");
  EXPECT_EQ(file_text(), bytes);
  EXPECT_EQ(log.count(R"(event="device_bindings_undecryptable")"), 1u);
}

TEST_F(DeviceBinding, TombstonesForARemovedPerson) {
  db::DeviceId a{}, b{}, c{}, d{};
  a.fill(1), b.fill(2), c.fill(3), d.fill(4);
  db::DeviceBindingsMap map = {{db::device_id_hex(a), row(other_person(), a, 4, false)},
                               {db::device_id_hex(b), row(other_person(), b, 7, false)},
                               {db::device_id_hex(c), row(other_person(), c, 2, true)},
                               {db::device_id_hex(d), row(person(), d, 1, false)}};
  kelo_core::rng::OsRng rng;
  const auto removed = db::fingerprint_hex(other_person().fingerprint());
  auto done = db::tombstone_devices_for_person(map, person(), removed, rng);
  ASSERT_TRUE(done);
  // Only the removed person's live rows count: a goes from version 4 to 5 and b from 7 to 8. The
  // row of c is a tombstone already and d belongs to someone else, so both must come back
  // unchanged.
  EXPECT_EQ(done->second, 2u);
  EXPECT_EQ(done->first.at(db::device_id_hex(a)).version, 5u);
  EXPECT_EQ(done->first.at(db::device_id_hex(b)).version, 8u);
  EXPECT_TRUE(done->first.at(db::device_id_hex(a)).tombstone && done->first.at(db::device_id_hex(b)).tombstone);
  // The retired row still names the removed person although the owner signs it, so it has to be
  // checked as a removal, against the owner's key.
  EXPECT_EQ(done->first.at(db::device_id_hex(a)).person_fingerprint, removed);
  EXPECT_EQ(done->first.at(db::device_id_hex(c)), map.at(db::device_id_hex(c)));
  EXPECT_EQ(done->first.at(db::device_id_hex(d)), map.at(db::device_id_hex(d)));
  // The owner's signature over the removed person's row.
  EXPECT_TRUE(blob::verify_device_binding_removal(person().public_half(), a, done->first.at(db::device_id_hex(a))));

  // A well-formed fingerprint that no row names is a success with nothing done, not an error.
  auto none = db::tombstone_devices_for_person(map, person(), std::string(64, '0'), rng);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->second, 0u);
  EXPECT_EQ(none->first, map);
  // A row naming a fingerprint that is not hex cannot be retired.
  map[db::device_id_hex(a)].person_fingerprint = std::string(64, 'z');
  // The row and the argument carry the same bad text on purpose: with a different argument no row
  // would match, and the call would end with a count of zero before it reached the decoding.
  EXPECT_EQ(db::tombstone_devices_for_person(map, person(), std::string(64, 'z'), rng).error().kind,
            db::DeviceBindingErrorKind::Codec);
}

// What the key store says about the device key, against the row already in
// the file.
TEST_F(DeviceBinding, MintOutcomeAgainstTheExistingRow) {
  enum class Existing { None, WithKeys, WithoutKeys };
  // A confirmed key is published unless the row already has it. A store that cannot be read, or
  // that reads back nothing or another key, puts the claim off even where there is no row. A store
  // that cannot create a key falls back to a claim without keys: it writes a plain row if there is
  // none and leaves an existing row of either kind.
  const struct {
    Mode mode;
    Existing existing;
    db::ClaimOutcome outcome;
    // An empty text skips the log check; otherwise exactly one line must contain it.
    const char* logged;
  } cases[] = {
      {Mode::Present, Existing::None, db::ClaimOutcome::Written, ""},
      {Mode::Present, Existing::WithKeys, db::ClaimOutcome::AlreadyCurrent, ""},
      {Mode::Present, Existing::WithoutKeys, db::ClaimOutcome::Written, ""},
      {Mode::Missing, Existing::None, db::ClaimOutcome::Deferred, "device_key_read_back_missing"},
      {Mode::Missing, Existing::WithoutKeys, db::ClaimOutcome::Deferred, "device_key_read_back_missing"},
      {Mode::Unreadable, Existing::None, db::ClaimOutcome::Deferred, R"(event="claim_deferred" reason="key_store_unreadable")"},
      {Mode::Unreadable, Existing::WithKeys, db::ClaimOutcome::Deferred, "claim_deferred"},
      {Mode::DifferentKey, Existing::None, db::ClaimOutcome::Deferred, "device_key_read_back_mismatch"},
      {Mode::DifferentKey, Existing::WithoutKeys, db::ClaimOutcome::Deferred, "device_key_read_back_mismatch"},
      {Mode::CannotCreate, Existing::None, db::ClaimOutcome::Written, "device_key_write_failed"},
      {Mode::CannotCreate, Existing::WithKeys, db::ClaimOutcome::AlreadyCurrent, "device_key_write_failed"},
      {Mode::CannotCreate, Existing::WithoutKeys, db::ClaimOutcome::AlreadyCurrent, "device_key_write_failed"},
  };
  for (const auto& c : cases) {
    // A case that wrote leaves its file behind, so each one starts by removing it.
    std::filesystem::remove(root / "vault.device-bindings");
    if (c.existing == Existing::WithKeys) write_map({{kThisDeviceHex, row(person(), kDevice, 3, false, Mode::Present)}});
    if (c.existing == Existing::WithoutKeys) write_map({{kThisDeviceHex, row(person(), kDevice, 3, false)}});
    // An absent file counts as empty text here and in the later comparison, which therefore also
    // catches a file created by a claim that should have written nothing.
    const auto before = std::filesystem::exists(root / "vault.device-bindings") ? file_text() : "";
    LogCapture log;
    const FakeDeviceKeyStore key_store(c.mode);
    // The key is confirmed in the store first, and the row writer then decides from that result
    // and the row on file. The log capture is opened before both, so it holds the lines of either
    // step.
    const auto mint = db::mint_and_confirm_at_rest(key_store);
    auto got = db::write_own_binding_row(io, root, *tier, person(), kDevice, mint, false);
    const std::string name = std::to_string(static_cast<int>(c.mode)) + "/" + std::to_string(static_cast<int>(c.existing));
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->outcome, c.outcome) << name;
    if (*c.logged) {
      EXPECT_EQ(log.count(c.logged), 1u) << name;
    }
    if (c.outcome != db::ClaimOutcome::Written) {
      EXPECT_EQ(std::filesystem::exists(root / "vault.device-bindings") ? file_text() : "", before) << name;
      continue;
    }
    const auto written = read().at(kThisDeviceHex);
    // A row written after CannotCreate must carry no keys, since there is no stored key behind
    // them.
    EXPECT_EQ(written.device_ed_pk.has_value(), c.mode == Mode::Present) << name;
    EXPECT_EQ(got->rows.count(kThisDeviceHex), 1u) << name;
  }
}

TEST_F(DeviceBinding, TheClaimAfterUnlockStandsDownOrCompletes) {
  // The first four cases each lack something the claim needs, and the last has it all. The locked
  // case has neither a group key nor a person, and the missing person session is the reason it
  // must report.
  const struct {
    const char* name;
    bool unlocked, shared, with_person, with_device;
    const char* logged;
  } cases[] = {
      {"locked", false, false, false, true, R"(event="claim_stood_down" site="unlock" reason="no_person_session")"},
      {"owner vault", true, false, true, true, R"(reason="not_a_shared_vault")"},
      {"no person", true, true, false, true, R"(reason="no_person_session")"},
      {"no device id", true, true, true, false, R"(reason="no_device_id")"},
      {"claimed", true, true, true, true, R"(event="claim_completed" site="unlock" outcome="written")"},
  };
  for (const auto& c : cases) {
    // Takes the vault out of the state so that no case inherits the one before: "no person" only
    // works if the session installed for "owner vault" is gone.
    state.take(vault_id(1));
    if (c.unlocked) unlock(c.shared, c.with_person);
    device = c.with_device ? std::optional(kDevice) : std::nullopt;
    LogCapture log;
    db::claim_own_binding_best_effort(io, state, root, host, services);
    EXPECT_EQ(log.count(c.logged), 1u) << c.name << "\n" << (log.lines->empty() ? "" : log.lines->back());
    // The file is not removed between cases, so the one that writes it has to stay last in the
    // table.
    EXPECT_EQ(std::filesystem::exists(root / "vault.device-bindings"), std::string(c.name) == "claimed") << c.name;
  }
  LogCapture log;
  // State and device are still those of the "claimed" case, so a second claim finds its own row
  // with the same keys and writes nothing.
  db::claim_own_binding_best_effort(io, state, root, host, services);
  EXPECT_EQ(log.count(R"(outcome="already_current")"), 1u);
  EXPECT_EQ(read().at(kThisDeviceHex).device_ed_pk, store.key().public_half().ed_pk_hex());

  // A failure that is not a missing precondition is a WARN with the error.
  testkit::put_file(root / "vault.device-bindings", "garbage");
  db::claim_own_binding_best_effort(io, state, root, host, services);
  EXPECT_EQ(log.count(R"(event="device_binding_claim_failed" site="unlock" error=StoreUnreadable)"), 1u);
}

TEST_F(DeviceBinding, TheDeviceIdComesFromSyncState) {
  // Without a sync-state.json there is no id, and the call must not make one up.
  EXPECT_FALSE(db::ClaimServices::durable_device_id_from_sync_state(host, io, root));
  testkit::put_file(root / "sync-state.json", R"({"cursor":0,"device_id_hex":"D1D1D1D1D1D1D1D1D1D1D1D1D1D1D1D1"})");
  EXPECT_EQ(db::ClaimServices::durable_device_id_from_sync_state(host, io, root), kDevice);
}

TEST_F(DeviceBinding, ListingTheBoundDevices) {
  // Each call reads state, file and services afresh, so the test can change one of them and list
  // again. The errors come in the order of the steps: vault not unlocked, no group key, file that
  // cannot be opened.
  auto list = [&] { return db::device_bindings_list_with_dir(host, io, state, services); };
  EXPECT_EQ(db::to_json_value(list().error()).dump(), R"({"kind":"SlotNotUnlocked"})");
  unlock(false, true);
  EXPECT_EQ(db::to_json_value(list().error()).dump(), R"({"kind":"NotASharedVault"})");
  unlock(true, true);
  testkit::put_file(root / "vault.device-bindings", "garbage");
  EXPECT_EQ(db::to_json_value(list().error()).dump(), R"({"kind":"StoreUnreadable"})");

  db::DeviceId other{};
  other.fill(0x0A);
  db::DeviceId forged{};
  forged.fill(0x0B);
  db::DeviceId retired{};
  retired.fill(0x0C);
  // The row names the right person and is well formed, but its signature covers another device's
  // id, so it must fail the check for this one.
  auto bad = row(person(), forged, 1, false);
  bad.signature_hex = row(person(), other, 1, false).signature_hex;  // signed for another device
  write_map({{kThisDeviceHex, row(person(), kDevice, 1, false)},
             {db::device_id_hex(other), row(other_person(), other, 2, false)},
             {db::device_id_hex(forged), bad},
             {db::device_id_hex(retired), row(person(), retired, 3, true)}});

  // Without verifiers: no rows, every device of the file unverified.
  EXPECT_EQ(db::to_json_text(*list()),
            R"({"rows":[],"unverified_device_ids":[")" + db::device_id_hex(other) + R"(",")" +
                db::device_id_hex(forged) + R"(",")" + db::device_id_hex(retired) + R"(",")" + kThisDeviceHex + R"("]})");

  // Both people can be verified, but only the first gets an id and a name, so the other's row must
  // be listed with null for both. The first person is also the signer accepted for removals.
  services.load_verifiers = [](const auto&, const auto&, const auto&) {
    db::AttributionVerifiers v;
    v.lookup = blob::signer_list({person().public_half(), other_person().public_half()});
    v.removal_signer = person().public_half();
    v.person_id_hex_by_fingerprint[db::fingerprint_hex(person().fingerprint())] = std::string(32, 'a');
    v.verified_name_by_fingerprint[db::fingerprint_hex(person().fingerprint())] = "Ada";
    return std::optional(v);
  };
  const std::string me = db::fingerprint_hex(person().fingerprint());
  const std::string them = db::fingerprint_hex(other_person().fingerprint());
  // The retired row appears in neither list, since its tombstone verifies; the forged one stays
  // unverified. Rows are expected in the order of their hex ids, 0a before d1, and not in the
  // order they were planted.
  EXPECT_EQ(db::to_json_text(*list()),
            R"({"rows":[{"device_id_hex":")" + db::device_id_hex(other) + R"(","person_fingerprint_hex":")" + them +
                R"(","person_id_hex":null,"member_name":null,"is_this_device":false},{"device_id_hex":")" +
                kThisDeviceHex + R"(","person_fingerprint_hex":")" + me + R"(","person_id_hex":")" +
                std::string(32, 'a') + R"(","member_name":"Ada","is_this_device":true}],"unverified_device_ids":[")" +
                db::device_id_hex(forged) + R"("]})");
}

}  // namespace

}  // namespace device_binding_test
