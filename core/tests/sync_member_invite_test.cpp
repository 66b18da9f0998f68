// The owner's invite into a shared vault, over vault.meta files of every
// group generation written by the system's own writers: what the stored
// roster holds and who can verify it, the package the invitee opens, the
// refusals (each leaving vault.meta as it was), the re-issue to a live
// member, and the reference libraries' reading of the result.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelo_core/sync_groups.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "member_invite_rig.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/groups/member_invite.hpp"
#include "plugins/sync/groups/roster_trust.hpp"
#include "testkit/oracle.hpp"

namespace sync_member_invite_test {

namespace {

using namespace member_invite_rig;
namespace cmd = kelo_core::plugins::sync::commands;
namespace db = kelo_core::plugins::device_binding;
using kelo_core::plugins::sync::SyncDeviceError;
using Mode = FakeDeviceKeyStore::Mode;
using protocol::device_key::DevicePublicHalf;

const Id kThis = id_of(0xD1);

class Invite : public GroupVault {
 protected:
  kelo::Result<cmd::InviteCommandView, SyncDeviceError> invite(
      const protocol::person_key::PersonPublicHalf& who, std::optional<std::string> person_id = hex(kAdaId),
      const FakeDeviceKeyStore& store = FakeDeviceKeyStore(Mode::Missing), const kelo_format::VaultIo* via = nullptr) {
    const kelo_core::CommandEnv e{rt, state, host, via ? *via : io, hooks, nullptr};
    return cmd::invite_member_from_host(e, store, {who, std::move(person_id)});
  }

  // The package of a view, as the invitee receives it.
  static pi::SignedGroupPackage package_of(const cmd::InviteCommandView& view) {
    const auto bytes = kelo::hex::decode_lower_vec(view.payload_hex);
    EXPECT_TRUE(bytes);
    auto package = pi::decode_signed_group_package(*bytes);
    EXPECT_TRUE(package);
    return *package;
  }

  // This device bound to the owner with the key the test store holds.
  void bind_this_device(const DevicePublicHalf& half) {
    testkit::put_file(root / "sync-state.json", R"({"cursor":0,"device_id_hex":")" + hex(kThis) + R"("})");
    kelo_core::rng::OsRng rng;
    write_bindings({{hex(kThis), *bindings_blob::sign_device_binding_v2(owner(), kThis, owner().fingerprint(), 1,
                                                                        false, half, rng)}});
  }

  std::vector<DevicePublicHalf> owner_devices() {
    const auto tail = *protocol::vault_meta_ntv7::parse_b2b_tail_any(meta_bytes());
    const auto key = db::bindings_key_for_group(group_key, tail.meta.account_number_hash.bytes, tail.group_key_epoch);
    return kelo_core::plugins::sync::roster_trust::device_halves_for_owner(io, root, owner().public_half(), &key,
                                                                          nullptr);
  }
};

// The stored roster verifies under the owner, keeps owner, hash and epoch,
// and ends with the row the invite was asked for; the invitee opens the
// package; the slot follows the rewrite and the push is still owed.
TEST_F(Invite, AddsTheMemberToTheSignedRosterOfEveryGeneration) {
  for (const Gen g : {Gen::Ntv6Migrated, Gen::Ntv7, Gen::Ntv8}) {
    SCOPED_TRACE(gen_name(g));
    const auto before = group_meta(g);
    open(before);
    const auto old_tail = *protocol::vault_meta_ntv7::parse_b2b_tail_any(before.meta);
    const auto& hash = old_tail.meta.account_number_hash.bytes;
    const auto old_roster = *pi::verify_group_roster(owner().public_half(), {}, stored_roster(before.meta, group_key), hash);

    const auto view = invite(ada().public_half());
    ASSERT_TRUE(view) << kelo_core::plugins::sync::to_string(view.error());
    EXPECT_FALSE(view->reissued);
    EXPECT_EQ(view->owner_fingerprint_hex, hex(owner().fingerprint()));
    EXPECT_EQ(view->member_fingerprint_hex, hex(ada().fingerprint()));
    EXPECT_EQ(view->owner_ed25519_pk_hex, hex(owner().ed_pk()));
    EXPECT_EQ(view->owner_mldsa_vk_hex, hex(owner().mldsa_vk()));

    const auto after = meta_bytes();
    EXPECT_EQ(std::string(after.begin(), after.begin() + 4), std::string(before.meta.begin(), before.meta.begin() + 4));
    const auto tail = *protocol::vault_meta_ntv7::parse_b2b_tail_any(after);
    EXPECT_EQ(tail.meta, old_tail.meta);
    EXPECT_EQ(tail.group_key_epoch, old_tail.group_key_epoch);
    EXPECT_EQ(tail.wrapped_group_key, old_tail.wrapped_group_key);
    if (g == Gen::Ntv7) {
      EXPECT_EQ(protocol::vault_meta_ntv7::parse_vault_meta_ntv7(after)->person_wrapped_root_key,
                protocol::vault_meta_ntv7::parse_vault_meta_ntv7(before.meta)->person_wrapped_root_key);
    }

    const auto roster = pi::verify_group_roster(owner().public_half(), {}, stored_roster(after, group_key), hash);
    ASSERT_TRUE(roster);
    EXPECT_EQ(roster->owner_fingerprint_hex, old_roster.owner_fingerprint_hex);
    EXPECT_EQ(roster->account_number_hash_hex, old_roster.account_number_hash_hex);
    EXPECT_EQ(roster->group_key_epoch, old_roster.group_key_epoch);
    ASSERT_EQ(roster->members.size(), old_roster.members.size() + 1);
    const auto row = std::find_if(roster->members.begin(), roster->members.end(),
                                  [](const auto& m) { return m.fingerprint_hex == hex(ada().fingerprint()); });
    ASSERT_NE(row, roster->members.end());
    EXPECT_EQ(row->person_id_hex, hex(kAdaId));
    EXPECT_EQ(row->display_name, "");
    EXPECT_EQ(row->role, pi::GroupRosterRole::Member);
    EXPECT_EQ(row->state, pi::GroupMemberState::Live);
    EXPECT_EQ(row->continuity, pi::GroupKeyContinuity::Current);
    EXPECT_EQ(row->member_kem_ek_hex, hex(ada().kem_ek()));
    EXPECT_EQ(row->member_ed_pk_hex, hex(ada().ed_pk()));
    EXPECT_EQ(row->member_mldsa_vk_hex, hex(ada().mldsa_vk()));
    EXPECT_FALSE(row->previous_fingerprint_hex);
    EXPECT_FALSE(row->transition_hex);

    const auto package = package_of(*view);
    const auto checked = pi::verify_group_package(owner().public_half(), package);
    ASSERT_TRUE(checked);
    EXPECT_EQ(row->wrapped_group_key_hex, checked->wrapped_group_key_hex);
    EXPECT_FALSE(checked->owner_device);
    const auto opened = pi::open_group_package(owner().public_half(), ada(), package, hash, tail.group_key_epoch);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::equal(opened->span().begin(), opened->span().end(), group_key.begin()));

    EXPECT_EQ(slot_digest(), kelo_core::vault_meta_hash::vault_meta_sha256(after));
    EXPECT_TRUE(kelo_core::plugins::sync::state::is_vault_meta_dirty(io, root));
    std::filesystem::remove(root / "vault.meta-dirty");
  }
}

// Without a person id the row carries none, and the owner's missing id is
// filled in from the session.
TEST_F(Invite, FillsTheOwnersPersonIdAndLeavesAnUnknownInviteeIdOut) {
  open(group_meta(Gen::Ntv8, {roster_row(owner(), std::nullopt, true)}));
  ASSERT_TRUE(invite(bob().public_half(), std::nullopt));
  const auto tail = *protocol::vault_meta_ntv7::parse_b2b_tail_any(meta_bytes());
  const auto roster = *pi::verify_group_roster(owner().public_half(), {}, stored_roster(meta_bytes(), group_key),
                                               tail.meta.account_number_hash.bytes);
  for (const auto& m : roster.members)
    EXPECT_EQ(m.person_id_hex, m.role == pi::GroupRosterRole::Owner ? std::optional(hex(kOwnerId)) : std::nullopt);
}

// Device-signed only when the owner attested this device with the key the
// store holds; the members then verify it through the owner's bindings.
TEST_F(Invite, SignsWithTheAttestedDeviceKeyElseWithThePersonKey) {
  const auto store_half = FakeDeviceKeyStore(Mode::Present).key().public_half();
  const auto foreign = protocol::device_key::DeviceKeyPair::generate_raw(seeded<32>(0x71), seeded<32>(0x72)).public_half();
  const struct {
    const char* name;
    Mode mode;
    const DevicePublicHalf* bound;
    bool device_signed;
  } cases[] = {
      {"attested key in the store", Mode::Present, &store_half, true},
      {"key store locked", Mode::Unreadable, &store_half, false},
      {"no key in the store", Mode::Missing, &store_half, false},
      {"the row names another key", Mode::Present, &foreign, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(group_meta(Gen::Ntv8));
    bind_this_device(*c.bound);
    const auto view = invite(ada().public_half(), hex(kAdaId), FakeDeviceKeyStore(c.mode));
    ASSERT_TRUE(view);
    const auto tail = *protocol::vault_meta_ntv7::parse_b2b_tail_any(meta_bytes());
    const auto& hash = tail.meta.account_number_hash.bytes;
    const auto roster = stored_roster(meta_bytes(), group_key);
    EXPECT_EQ(!pi::verify_group_roster(owner().public_half(), {}, roster, hash), c.device_signed);
    EXPECT_TRUE(pi::verify_group_roster(owner().public_half(), owner_devices(), roster, hash));
    const auto checked = pi::verify_group_package(owner().public_half(), package_of(*view));
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->owner_device.has_value(), c.device_signed);
  }
}

// Every refusal leaves vault.meta byte for byte as it was and owes no push.
TEST_F(Invite, RefusalsWriteNothing) {
  const auto good = group_meta(Gen::Ntv8);
  const auto foreign_signed = group_meta(Gen::Ntv8, {roster_row(owner(), kOwnerId, true)}, eve());
  const auto& fixture = fixture_vault();
  std::optional<kelo::runtime::Permit::Guard> held;
  const struct {
    const char* name;
    std::function<void()> arrange;
    SyncDeviceError expect;
    const protocol::person_key::PersonKeyPair* who = &ada();
  } cases[] = {
      {"no unlocked vault", [&] { open(good); state.take(device_records::vault_id(1)); }, SyncDeviceError::NotEnrolled},
      {"member-held vault", [&] { open(good, false); }, SyncDeviceError::NotOwner},
      {"no person session", [&] { open(good, true, nullptr); }, SyncDeviceError::NotEnrolled},
      {"inviting oneself", [&] { open(good); }, SyncDeviceError::BadRequest, &owner()},
      {"permit held", [&] { open(good); held.emplace(*state.auth_permit().try_acquire()); }, SyncDeviceError::Busy},
      {"NTV5", [&] { open({fixture.ntv5, fixture.group_key}); }, SyncDeviceError::MigrationRequired},
      {"KLV1", [&] { open({fixture.klv1, fixture.group_key}); }, SyncDeviceError::MigrationRequired},
      {"no group key", [&] { open(good, true, &owner(), kOwnerId, false); }, SyncDeviceError::GroupRosterInviteUnavailable},
      {"roster signed by someone else", [&] { open(foreign_signed); }, SyncDeviceError::BadRequest},
      {"a group key the roster was not sealed with", [&] { open(with_other_key(good)); }, SyncDeviceError::BadRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    held.reset();
    c.arrange();
    const auto before = meta_bytes();
    const auto got = invite(c.who->public_half());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.expect);
    EXPECT_EQ(meta_bytes(), before);
    EXPECT_FALSE(kelo_core::plugins::sync::state::is_vault_meta_dirty(io, root));
  }
  held.reset();
  open(good);
  EXPECT_EQ(invite(ada().public_half(), "A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1").error(), SyncDeviceError::BadRequest);
  EXPECT_EQ(meta_bytes(), good.meta);
}

// A vault.meta that changed between the read and the write (the sync cycle
// adopted another copy) is left alone; a failed write is a transport
// failure. Neither changes the file or the slot.
TEST_F(Invite, TheWriteGoesOnlyOverTheBytesTheRosterWasReadFrom) {
  struct ChangingIo : kelo_format::testing::FaultyVaultIo {
    ChangingIo(const kelo_format::VaultIo& inner, std::filesystem::path meta, Bytes other)
        : FaultyVaultIo(inner), inner_io(inner), meta_path(std::move(meta)), replacement(std::move(other)) {}
    kelo_format::IoResult<kelo_format::Bytes> read(const std::filesystem::path& p) const override {
      if (p == meta_path && ++reads == 2) {
        EXPECT_TRUE(inner_io.write(p, replacement, kelo_format::WriteOptions::vault_file()));
      }
      return FaultyVaultIo::read(p);
    }
    const kelo_format::VaultIo& inner_io;
    std::filesystem::path meta_path;
    Bytes replacement;
    mutable int reads = 0;
  };
  const auto good = group_meta(Gen::Ntv7);
  const auto adopted = group_meta(Gen::Ntv7, {roster_row(owner(), kOwnerId, true), roster_row(bob(), kBobId)});
  open(good);
  const auto digest = slot_digest();
  ChangingIo changing(io, root / "vault.meta", adopted.meta);
  EXPECT_EQ(invite(ada().public_half(), hex(kAdaId), FakeDeviceKeyStore(Mode::Missing), &changing).error(),
            SyncDeviceError::Busy);
  EXPECT_EQ(meta_bytes(), adopted.meta);
  EXPECT_EQ(slot_digest(), digest);

  open(good);
  kelo_format::testing::FaultyVaultIo failing(io);
  failing.fail_on(kelo_format::testing::Op::Write, root / "vault.meta", kelo_format::IoFailureKind::Other);
  EXPECT_EQ(invite(ada().public_half(), hex(kAdaId), FakeDeviceKeyStore(Mode::Missing), &failing).error(),
            SyncDeviceError::Transport);
  EXPECT_EQ(meta_bytes(), good.meta);
  EXPECT_EQ(slot_digest(), digest);
  EXPECT_FALSE(kelo_core::plugins::sync::state::is_vault_meta_dirty(io, root));
}

// An invitation whose post failed can be made again: a live member gets a
// fresh package and the roster is not touched; a removed member comes back
// as a live member in place of the tombstone (fingerprints are unique in a
// roster).
TEST_F(Invite, ALiveMemberIsReissuedAndARemovedOneReadmitted) {
  open(group_meta(Gen::Ntv6Migrated));
  const auto first = invite(ada().public_half());
  ASSERT_TRUE(first);
  const auto written = meta_bytes();
  const auto digest = slot_digest();
  std::filesystem::remove(root / "vault.meta-dirty");
  const auto again = invite(ada().public_half());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reissued);
  EXPECT_NE(again->payload_hex, first->payload_hex);
  EXPECT_EQ(meta_bytes(), written);
  EXPECT_EQ(slot_digest(), digest);
  EXPECT_FALSE(kelo_core::plugins::sync::state::is_vault_meta_dirty(io, root));
  const auto tail = *protocol::vault_meta_ntv7::parse_b2b_tail_any(written);
  const auto opened = pi::open_group_package(owner().public_half(), ada(), package_of(*again),
                                             tail.meta.account_number_hash.bytes, tail.group_key_epoch);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::equal(opened->span().begin(), opened->span().end(), group_key.begin()));

  open(group_meta(Gen::Ntv8, {roster_row(owner(), kOwnerId, true), roster_row(ada(), kAdaId, false, true)}));
  const auto back = invite(ada().public_half());
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->reissued);
  const auto t8 = *protocol::vault_meta_ntv7::parse_b2b_tail_any(meta_bytes());
  const auto roster = *pi::verify_group_roster(owner().public_half(), {}, stored_roster(meta_bytes(), group_key),
                                               t8.meta.account_number_hash.bytes);
  ASSERT_EQ(roster.members.size(), 2u);
  const auto& ada_row = roster.members[0].role == pi::GroupRosterRole::Member ? roster.members[0] : roster.members[1];
  EXPECT_EQ(ada_row.fingerprint_hex, hex(ada().fingerprint()));
  EXPECT_EQ(ada_row.state, pi::GroupMemberState::Live);
  EXPECT_EQ(ada_row.wrapped_group_key_hex, pi::verify_group_package(owner().public_half(), package_of(*back))->wrapped_group_key_hex);
}

// A damaged identity code: the same keys under another person id, or the
// same person id with one hex digit of a signing key changed. Nothing the
// code carries tells it from the right one, so the roster decides: against
// a member who has signed in the vault (a name, a bound device) it is
// refused before anything is written; against the owner's own row always;
// against a row never used it takes that row's place, so whichever of the
// two codes came first, the newest is the one invited.
class DamagedCode : public Invite {
 protected:
  struct Damaged {
    const char* name;
    protocol::person_key::PersonPublicHalf who;
    std::string person_id;
  };
  static std::vector<Damaged> damaged_codes_of_ada() {
    const auto half = ada().public_half();
    return {{"the same keys under another person id", half, hex(kEveId)},
            {"one digit of the Ed25519 key changed", digit_changed(half, true), hex(kAdaId)},
            {"one digit of the ML-DSA key changed", digit_changed(half, false), hex(kAdaId)}};
  }

  pi::GroupRosterPayload roster_now() {
    const auto tail = *protocol::vault_meta_ntv7::parse_b2b_tail_any(meta_bytes());
    return *pi::verify_group_roster(owner().public_half(), {}, stored_roster(meta_bytes(), group_key),
                                    tail.meta.account_number_hash.bytes);
  }
  // "fingerprint person-id" of every live member row.
  std::vector<std::string> member_rows() {
    std::vector<std::string> out;
    for (const auto& m : roster_now().members)
      if (m.role == pi::GroupRosterRole::Member && m.state == pi::GroupMemberState::Live)
        out.push_back(m.fingerprint_hex + " " + m.person_id_hex.value_or("-"));
    return out;
  }
  static std::string row_of(const protocol::person_key::PersonPublicHalf& who, const std::string& person_id) {
    return hex(who.fingerprint()) + " " + person_id;
  }
  // fingerprint -> "name_state:display_name" as the owner's roster list shows it.
  std::map<std::string, std::string> names_shown() {
    const auto listed = kelo_core::plugins::sync::commands::sync_list_roster(env());
    std::map<std::string, std::string> shown;
    if (!listed) {
      ADD_FAILURE() << kelo_core::plugins::sync::to_string(listed.error());
      return shown;
    }
    const auto view = nlohmann::json::parse(*listed);
    for (const auto& r : view["members"])
      shown[r["fingerprint_hex"].get<std::string>()] =
          r["name_state"].get<std::string>() + ":" + r["display_name"].get<std::string>();
    return shown;
  }
};

TEST_F(DamagedCode, IsRefusedAgainstAMemberWhoHasSignedInTheVault) {
  const struct {
    const char* name;
    std::function<void()> arrange;
  } signed_by_ada[] = {
      {"her name", [this] { write_names({{hex(kAdaId), name_entry(ada(), kAdaId, 1, false, "Ada")}}); }},
      {"a device she bound", [this] { write_bindings({{hex(kThis), binding(ada(), kThis)}}); }},
      {"a names store that does not open",
       [this] { testkit::put_file(root / "vault.member-names", "not a sealed names map"); }},
  };
  for (const auto& d : damaged_codes_of_ada()) {
    for (const auto& s : signed_by_ada) {
      SCOPED_TRACE(std::string(d.name) + ", after " + s.name);
      open(group_meta(Gen::Ntv8));
      std::filesystem::remove(root / "vault.member-names");
      std::filesystem::remove(root / "vault.device-bindings");
      ASSERT_TRUE(invite(ada().public_half(), hex(kAdaId)));
      s.arrange();
      const auto before = meta_bytes();
      std::filesystem::remove(root / "vault.meta-dirty");
      const auto refused = invite(d.who, d.person_id);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), SyncDeviceError::FingerprintMismatch);
      EXPECT_EQ(meta_bytes(), before);
      EXPECT_FALSE(kelo_core::plugins::sync::state::is_vault_meta_dirty(io, root));
    }
  }
  // Another's name, or a binding of another's device, proves nothing of Ada:
  // Bob's signatures leave her unused row replaceable.
  open(group_meta(Gen::Ntv8));
  ASSERT_TRUE(invite(ada().public_half(), hex(kAdaId)));
  ASSERT_TRUE(invite(bob().public_half(), hex(kBobId)));
  write_names({{hex(kBobId), name_entry(bob(), kBobId, 1, false, "Bob")},
               {hex(kAdaId), name_entry(bob(), kAdaId, 1, false, "Not Ada")}});
  write_bindings({{hex(kThis), binding(bob(), kThis)}});
  const auto replaced = invite(ada().public_half(), hex(kEveId));
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->superseded);

  // The owner's own person id with other keys: never in the owner's place.
  open(group_meta(Gen::Ntv8));
  const auto before = meta_bytes();
  EXPECT_EQ(invite(digit_changed(owner().public_half(), false), hex(kOwnerId)).error(),
            SyncDeviceError::FingerprintMismatch);
  EXPECT_EQ(meta_bytes(), before);
}

// Damaged first or the right code first: the second code replaces the
// first while its person has signed nothing, the roster then names the
// person once, and the package sent last is the one that opens for her.
// Bob, invited after, and the owner keep their names; so does Ada once
// she names herself.
TEST_F(DamagedCode, TheNewestOfTwoContradictingCodesTakesTheUnusedRow) {
  for (const auto& d : damaged_codes_of_ada()) {
    for (const bool damaged_first : {true, false}) {
      SCOPED_TRACE(std::string(d.name) + (damaged_first ? ", damaged first" : ", damaged second"));
      open(group_meta(Gen::Ntv8));
      std::filesystem::remove(root / "vault.member-names");
      const auto first = damaged_first ? invite(d.who, d.person_id) : invite(ada().public_half(), hex(kAdaId));
      ASSERT_TRUE(first);
      EXPECT_FALSE(first->superseded);
      const auto second = damaged_first ? invite(ada().public_half(), hex(kAdaId)) : invite(d.who, d.person_id);
      ASSERT_TRUE(second) << kelo_core::plugins::sync::to_string(second.error());
      EXPECT_TRUE(second->superseded);
      EXPECT_FALSE(second->reissued);
      const auto newest = damaged_first ? row_of(ada().public_half(), hex(kAdaId)) : row_of(d.who, d.person_id);
      EXPECT_EQ(member_rows(), std::vector<std::string>{newest});
      if (!damaged_first) continue;

      const auto tail = *protocol::vault_meta_ntv7::parse_b2b_tail_any(meta_bytes());
      const auto opened = pi::open_group_package(owner().public_half(), ada(), package_of(*second),
                                                 tail.meta.account_number_hash.bytes, tail.group_key_epoch);
      ASSERT_TRUE(opened);
      EXPECT_TRUE(std::equal(opened->span().begin(), opened->span().end(), group_key.begin()));

      ASSERT_TRUE(invite(bob().public_half(), hex(kBobId)));
      write_names({{hex(kOwnerId), name_entry(owner(), kOwnerId, 1, false, "Olga")},
                   {hex(kAdaId), name_entry(ada(), kAdaId, 1, false, "Ada")},
                   {hex(kBobId), name_entry(bob(), kBobId, 1, false, "Bob")}});
      EXPECT_EQ(names_shown(), (std::map<std::string, std::string>{{hex(owner().fingerprint()), "verified:Olga"},
                                                                    {hex(ada().fingerprint()), "verified:Ada"},
                                                                    {hex(bob().fingerprint()), "verified:Bob"}}));

      // Now that Ada has signed, the damaged code is refused in turn.
      EXPECT_EQ(invite(d.who, d.person_id).error(), SyncDeviceError::FingerprintMismatch);
    }
  }
}

// The reference libraries open the stored roster, verify its signature and
// the package's, and unwrap the group key as the invitee.
TEST_F(Invite, ReferenceLibrariesReadTheRosterAndThePackage) {
  ASSERT_TRUE(testkit::oracles_available());
  const auto seeds = [](std::uint8_t seed) {
    const auto s = seeds_of(seed);
    return nlohmann::json{{"kem_seed", hex(s.kem)}, {"ed_seed", hex(s.ed)}, {"mldsa_seed", hex(s.mldsa)}};
  };
  for (const Gen g : {Gen::Ntv6Migrated, Gen::Ntv8}) {
    SCOPED_TRACE(gen_name(g));
    open(group_meta(g));
    const auto view = invite(ada().public_half());
    ASSERT_TRUE(view);
    const auto meta = meta_bytes();
    const auto tail = *protocol::vault_meta_ntv7::parse_b2b_tail_any(meta);
    nlohmann::json in;
    in["owner"] = seeds(41);
    in["member"] = seeds(42);
    in["vault"] = hex(tail.meta.account_number_hash.bytes);
    in["package_frame"] = view->payload_hex;
    in["package_epoch"] = tail.group_key_epoch;
    in["sealed_roster"] = {{"group_key", hex(group_key)}, {"epoch", tail.group_key_epoch}, {"sealed", hex(tail.sealed_group_roster)}};
    const auto run = testkit::run_oracle("identity_records.mjs", in.dump());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto out = nlohmann::json::parse(run.out);
    for (const char* check : {"package_frame", "package_signature", "package_fields", "sealed_roster_opens",
                              "sealed_roster_signature"})
      EXPECT_TRUE(out["checks"][check].get<bool>()) << check;
    EXPECT_EQ(out["group_key"], hex(group_key));
    const auto text = nlohmann::json::parse(out["roster_text"].get<std::string>());
    EXPECT_EQ(text["members"].size(), 2u);
  }
}

}  // namespace

}  // namespace sync_member_invite_test
