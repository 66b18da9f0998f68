// The signer authority's decision ladder and the owner's device keys, over
// binding rows written with the protocol's own signers into a shared vault
// on disk, and the test key store in each of its states.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "device_rows_rig.hpp"
#include "kelo_core/testing/fake_device_key_store.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "plugins/sync/account/authority.hpp"
#include "plugins/sync/groups/roster_trust.hpp"
#include "kelo_core/plugins/vault_unlock/core_neighbours.hpp"

namespace sync_authority_test {

namespace {

using namespace member_names_rig;
namespace au = kelo_core::plugins::sync::authority;
namespace rt = kelo_core::plugins::sync::roster_trust;
namespace db = kelo_core::plugins::device_binding;
using kelo_core::testing::FakeDeviceKeyStore;
using kelo_core::testing::LogCapture;
using Mode = FakeDeviceKeyStore::Mode;
using AM = au::AuthorityMissing;
using protocol::device_key::DeviceKeyPair;
using protocol::device_key::DevicePublicHalf;

const Id kThis = id_of(0xD1), kOther = id_of(0xD2);

// Counts lines that contain the text, not occurrences, so a line with the text twice counts once.
std::size_t count(const LogCapture& log, std::string_view needle) {
  return static_cast<std::size_t>(std::count_if(log.lines->begin(), log.lines->end(), [&](const std::string& l) {
    return l.find(needle) != std::string::npos;
  }));
}

// Sets up the shared vault for the authority's tests. A test writes binding rows, then resolves
// them against a key store in a chosen state.
class Authority : public SharedVault {
 protected:
  // Derives the tier from what is on disk at the time of the call. It also yields one when the
  // binding file cannot be read, so that failure shows up later, in the code that uses the rows.
  db::GroupTier tier() { return *db::resolve_bindings_from_group_key(io, root, fixture_vault().group_key); }
  au::DeviceResolution resolve(const FakeDeviceKeyStore& store, std::optional<Id> device,
                               std::vector<protocol::person_key::PersonPublicHalf> readers, std::string_view site) {
    const auto t = tier();
    return au::resolve_device({io, root, t, readers, device}, au::load_key(store, site));
  }
  // Turns either result into one string, so a table can list "bound" beside the reasons for not
  // being bound.
  static std::string outcome(const au::DeviceResolution& r) {
    if (std::holds_alternative<std::unique_ptr<au::BoundDevice>>(r)) return "bound";
    return std::string(au::json_name(std::get<au::Unbound>(r).reason));
  }
};

// The order of the checks shows where a case fails in two ways. Without an id and with an
// unreadable key the answer is no_device_id, so the id comes first. An unreadable key is reported
// even though a matching row exists, so the key comes before the row.
TEST_F(Authority, TheLadderNamesEachReason) {
  const struct {
    const char* name;
    Mode mode;
    bool has_device_id;
    // The signer of the row decides whether it can be verified: ada() is among the readers and
    // eve() is not. For an absent key both give key_missing_while_bound, so that reason does not
    // need a verified row. A tombstoned row counts as no row.
    std::optional<bindings_blob::DeviceBindingEntry> own_row;
    bool readers;
    std::string expect;
  } cases[] = {
      {"no id, key unreadable", Mode::Unreadable, false, row_v2(ada(), kThis, store_half()), true, "no_device_id"},
      {"key unreadable", Mode::Unreadable, true, row_v2(ada(), kThis, store_half()), true, "key_unreadable"},
      {"absent, verified row with both halves", Mode::Missing, true, row_v2(ada(), kThis, store_half()), true,
       "key_missing_while_bound"},
      {"absent, unverified row with both halves", Mode::Missing, true, row_v2(eve(), kThis, store_half()), true,
       "key_missing_while_bound"},
      {"absent, no row", Mode::Missing, true, std::nullopt, true, "no_key_at_rest"},
      {"present, no row", Mode::Present, true, std::nullopt, true, "no_binding_row"},
      {"present, tombstoned row", Mode::Present, true, row_v2(ada(), kThis, store_half(), true), true,
       "no_binding_row"},
      {"present, row naming another key", Mode::DifferentKey, true, row_v2(ada(), kThis, store_half()), true,
       "row_names_different_key"},
      {"present, no readers", Mode::Present, true, row_v2(ada(), kThis, store_half()), false, "row_unverified"},
      {"present, verified matching row", Mode::Present, true, row_v2(ada(), kThis, store_half()), true, "bound"},
  };
  for (const auto& c : cases) {
    // The row for kOther is present in every case, which lets the check on the signers run
    // whatever this device's own state is.
    bindings_blob::DeviceBindingsMap map{{hex(kOther), row_v2(bob(), kOther, foreign_half())}};
    if (c.own_row) map.emplace(hex(kThis), *c.own_row);
    write_bindings(map);
    std::vector<protocol::person_key::PersonPublicHalf> readers;
    // With no readers there is nobody to verify a signature against, so even a correct own row
    // ends as row_unverified.
    if (c.readers) readers = {ada().public_half(), bob().public_half()};
    const FakeDeviceKeyStore store(c.mode);
    // The row for kThis stays in the map when no id is passed, so the case tests the missing id
    // and not a missing row.
    const auto got = resolve(store, c.has_device_id ? std::optional<Id>(kThis) : std::nullopt, readers,
                             std::string("ladder ") + c.name);
    EXPECT_EQ(outcome(got), c.expect) << c.name;
    // The other verified device is among the signers either way.
    const auto& signers = std::holds_alternative<au::Unbound>(got) ? std::get<au::Unbound>(got).signers
                                                                   : std::get<std::unique_ptr<au::BoundDevice>>(got)->signers;
    // Signers are returned with both outcomes: a device that cannot sign can still recognise
    // others. They need a reader to vouch for them, hence the comparison with c.readers.
    EXPECT_EQ(au::is_bound_signer(signers, kOther, foreign_half()), c.readers) << c.name;
    if (c.expect == "bound") {
      const auto& bound = *std::get<std::unique_ptr<au::BoundDevice>>(got);
      EXPECT_EQ(bound.device_id, kThis);
      // The bound device carries the stored pair itself, ready for signing, and not just the
      // public half from the row.
      EXPECT_TRUE(bound.key == store.key());
    }
  }
}

TEST_F(Authority, AnUnreadableBindingStoreResolvesNoSigner) {
  // Plain text where a sealed map is expected. The key and the device id are both fine, so the
  // reason below can only come from the store.
  testkit::put_file(root / "vault.device-bindings", "not a sealed map");
  LogCapture log;
  const auto got = resolve(FakeDeviceKeyStore(Mode::Present), kThis, {ada().public_half()}, "unreadable store");
  ASSERT_TRUE(std::holds_alternative<au::Unbound>(got));
  EXPECT_EQ(std::get<au::Unbound>(got).reason, AM::NoHeadContext);
  // No signer may be returned when the rows could not be read. The failure is logged once, so it
  // can be told from a vault that has no rows.
  EXPECT_TRUE(std::get<au::Unbound>(got).signers.empty());
  EXPECT_EQ(count(log, "binding_store_unreadable"), 1u);
}

TEST(PublishesKey, BothHalvesMustBeTheStoredPairs) {
  const auto pair = FakeDeviceKeyStore(Mode::Present).key();
  EXPECT_TRUE(au::publishes_key(pair.public_half(), pair));
  EXPECT_FALSE(au::publishes_key(std::nullopt, pair));
  EXPECT_FALSE(au::publishes_key(foreign_half(), pair));
  // A row naming only one half yields no public half at all.
  auto row = row_v2(ada(), kThis, pair.public_half());
  // Drops one of the two signature keys. The conversion then gives nullopt, which is refused just
  // like the missing half above.
  row.device_mldsa_vk.reset();
  EXPECT_FALSE(au::publishes_key(bindings_blob::device_public_half_from_entry(row), pair));
}

TEST_F(Authority, ClassifyingAStoreRead) {
  LogCapture log;
  using E = kelo_core::plugins::sync::device_identity::DeviceKeyError;
  // Unsupported counts as absent and stays quiet. Backend and Corrupt are unreadable and warn once
  // each, because a key may exist there that could not be loaded, and treating it as absent would
  // hide that.
  const struct {
    std::optional<E> error;
    bool has_key;
    std::string_view label;
    std::size_t warnings;
  } cases[] = {
      {std::nullopt, false, "absent", 0},     {std::nullopt, true, "present", 0},
      {E::Unsupported, false, "absent", 0},   {E::Backend, false, "unreadable", 1},
      {E::Corrupt, false, "unreadable", 1},
  };
  for (const auto& c : cases) {
    // The capture grows over the whole table, so each case is measured as a difference.
    const auto before = count(log, "device_key_unreadable");
    // Begins as a successful read that found no key, which is the first case as it stands. The
    // lines after it replace this with an error or a key; no case sets both.
    kelo::Result<std::optional<DeviceKeyPair>, E> loaded = std::optional<DeviceKeyPair>();
    if (c.error) loaded = kelo::err(*c.error);
    if (c.has_key) loaded = std::optional<DeviceKeyPair>(FakeDeviceKeyStore(Mode::Present).key());
    EXPECT_EQ(au::label(au::classify_key_load(std::move(loaded), "classify")), c.label);
    EXPECT_EQ(count(log, "device_key_unreadable") - before, c.warnings) << c.label;
  }
}

TEST_F(Authority, TheDecisionWarnsOncePerChangeWhileTheKeyCannotBeUsed) {
  LogCapture log;
  const struct {
    Mode mode;
    std::size_t warnings;
  } steps[] = {{Mode::Present, 0}, {Mode::Missing, 1}, {Mode::Missing, 0}, {Mode::Present, 0}, {Mode::Missing, 1}};
  // The steps form one sequence and cannot be reordered. The first missing key warns, the second
  // is silent, a usable key resets this, and the next missing one warns again. Each step has a new
  // store, so the memory of the last state lies outside the store.
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto before = count(log, "device_key_not_readable");
    au::load_key(FakeDeviceKeyStore(steps[i].mode), "gate sequence");
    EXPECT_EQ(count(log, "device_key_not_readable") - before, steps[i].warnings) << "step " << i;
  }
  // The proof at rest logs every read.
  au::load_proven_at_rest(FakeDeviceKeyStore(Mode::Missing), "proof");
  // The same state twice in a row gives two lines here, where load_key would have warned only for
  // the first.
  au::load_proven_at_rest(FakeDeviceKeyStore(Mode::Missing), "proof");
  EXPECT_EQ(count(log, "device_key_at_rest"), 2u);
}

// Unreadable gives false although a row exists: a key that could not be read may still be there,
// so nothing is known to be lost.
TEST_F(Authority, TheOrphanCheckSuspectsOnlyAnAbsentKeyWithABoundRow) {
  const struct {
    Mode mode;
    bool own_row;
    bool expect;
  } cases[] = {
      {Mode::Missing, true, true},     {Mode::Missing, false, false}, {Mode::Present, true, false},
      {Mode::Unreadable, true, false},
  };
  for (const auto& c : cases) {
    // An unverified row counts too: this is a suspicion, not a proof.
    bindings_blob::DeviceBindingsMap map{{hex(kOther), row_v2(bob(), kOther, foreign_half())}};
    if (c.own_row) map.emplace(hex(kThis), row_v2(eve(), kThis, store_half()));
    write_bindings(map);
    // The tier is taken after the rows are written, so each case is judged on its own map.
    EXPECT_EQ(au::bound_without_key(FakeDeviceKeyStore(c.mode), io, root, tier(), kThis), c.expect)
        << static_cast<int>(c.mode) << c.own_row;
  }
}

// The unlock code sees the key through its own three-valued type. Unreadable must not be folded
// into Missing, or a locked key store would look like a lost key.
TEST(UnlockOrphanCheck, ReadsTheKeyThroughTheAuthority) {
  namespace vu = kelo_core::plugins::vault_unlock;
  const struct {
    Mode mode;
    vu::SigningKeyPresence expect;
  } cases[] = {{Mode::Present, vu::SigningKeyPresence::Present},
               {Mode::Missing, vu::SigningKeyPresence::Missing},
               {Mode::Unreadable, vu::SigningKeyPresence::Unreadable}};
  kelo::runtime::Runtime runtime{{1, 1}};
  for (const auto& c : cases) {
    const FakeDeviceKeyStore store(c.mode);
    vu::CoreGroupTrustServices services(runtime, store);
    EXPECT_EQ(services.load_key("orphan check wiring"), c.expect) << static_cast<int>(c.mode);
  }
}

// ---- roster trust -----------------------------------------------------------

class RosterTrust : public Authority {
 protected:
  // A binding of `device` to the owner, signed by the owner.
  static pi::OwnerDeviceAttestation pin(const Id& device, const DevicePublicHalf& half) {
    return {hex(device), row_v2(owner(), device, half)};
  }
};

TEST_F(RosterTrust, TheOwnersDevicesArePinAndVerifiedOwnerRows) {
  // desk and laptop belong to valid owner rows. phone appears only in rows or pins that must be
  // rejected, so finding it in any result means that a bad one was accepted.
  const auto desk = foreign_half();
  const auto laptop = store_half();
  const auto phone = DeviceKeyPair::generate_raw(seeded<32>(0x81), seeded<32>(0x82)).public_half();
  // Two live rows signed by the owner, one live row signed by another person, and one owner row
  // that is tombstoned. Only the first two may contribute.
  write_bindings({{hex(kOther), row_v2(owner(), kOther, desk)},
                  {hex(kThis), row_v2(owner(), kThis, laptop)},
                  {hex(id_of(0xE1)), row_v2(ada(), id_of(0xE1), phone)},
                  {hex(id_of(0xE2)), row_v2(owner(), id_of(0xE2), phone, true)}});
  const auto t = tier();
  const auto owner_half = owner().public_half();
  const auto the_pin = pin(kOther, desk);
  // Names the same device as the real pin but is signed by ada(), so the signature is what must
  // give it away.
  const auto forged = pi::OwnerDeviceAttestation{hex(kOther), row_v2(ada(), kOther, phone)};
  LogCapture log;
  // The pin comes first and the rows follow in key order, where 0xD1 for the laptop sorts before
  // 0xD2 for the desk. With pin and rows together the desk is found twice but listed once. A null
  // key means that the rows are not read.
  const struct {
    const char* name;
    const db::GroupTier* key;
    const pi::OwnerDeviceAttestation* pinned;
    std::vector<DevicePublicHalf> expect;
  } cases[] = {
      {"no key, no pin", nullptr, nullptr, {}},
      {"pin alone", nullptr, &the_pin, {desk}},
      {"pin and its own row", &t, &the_pin, {desk, laptop}},
      {"rows alone, in key order", &t, nullptr, {laptop, desk}},
      {"a pin the owner did not sign", &t, &forged, {laptop, desk}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rt::device_halves_for_owner(io, root, owner_half, c.key, c.pinned), c.expect) << c.name;
  // One line for the whole table: only the forged pin is reported, not an absent one.
  EXPECT_EQ(count(log, "roster_trust_pin"), 1u);

  // The tier from before is still used, yet its rows no longer count, so they are read from disk
  // on each call. The pin does not depend on the file and still gives the desk.
  testkit::put_file(root / "vault.device-bindings", "not a sealed map");
  const auto before = count(log, "roster_trust_store");
  EXPECT_EQ(rt::device_halves_for_owner(io, root, owner_half, &t, &the_pin), std::vector{desk});
  EXPECT_EQ(count(log, "roster_trust_store") - before, 1u);
}

TEST_F(RosterTrust, TheOwnSigningPairNeedsTheOwnersRowForTheStoredKey) {
  // The call below is given no device id, so it has to come from the sync state in the vault's
  // directory.
  testkit::put_file(root / "sync-state.json", R"({"cursor":0,"device_id_hex":")" + hex(kThis) + R"("})");
  // Taken before any rows are written, which does no harm because only the vault id and the key
  // epoch are used from it.
  const auto t = tier();
  const auto own = [&](const FakeDeviceKeyStore& store) {
    return rt::own_device_signing_pair(
        {store, host, io, root, fixture_vault().group_key, owner().public_half(), t.vault_id, t.key_epoch});
  };
  write_bindings({{hex(kThis), row_v2(owner(), kThis, store_half())}});
  const auto got = own(FakeDeviceKeyStore(Mode::Present));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->pair == FakeDeviceKeyStore(Mode::Present).key());
  EXPECT_EQ(got->attestation.device_id_hex, hex(kThis));
  // The owner's signed row is returned with the pair, so whoever receives it can check the device
  // against the owner's public half alone.
  EXPECT_TRUE(got->attestation.verifies_against(owner().public_half()));
  // A locked collection, another key in the store, or a row of another person.
  EXPECT_FALSE(own(FakeDeviceKeyStore(Mode::Unreadable)));
  EXPECT_FALSE(own(FakeDeviceKeyStore(Mode::Missing)));
  EXPECT_FALSE(own(FakeDeviceKeyStore(Mode::DifferentKey)));
  // The row is validly signed and names the stored key, but by another person. Only the owner's
  // signature makes the pair usable here.
  write_bindings({{hex(kThis), row_v2(ada(), kThis, store_half())}});
  EXPECT_FALSE(own(FakeDeviceKeyStore(Mode::Present)));
}

}  // namespace

}  // namespace sync_authority_test
