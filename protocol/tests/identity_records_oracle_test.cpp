// The shared-vault identity records against an independent model built on
// the public reference libraries (tests/oracles/identity_records.mjs): it
// derives the keys from the seeds, rebuilds every signed message from the
// record's fields, verifies both signatures and opens what we sealed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "identity_records_fixtures.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/identity/device_binding_blob.hpp"
#include "protocol/identity/member_names_blob.hpp"
#include "testkit/oracle.hpp"

namespace identity_records_oracle_test {

namespace {

using namespace identity_records;
using namespace protocol::person_invite;
namespace db = protocol::device_binding_blob;
namespace mn = protocol::member_names_blob;

// The offsets 100 and 200 must match those in person(), or the oracle derives other keys and its
// checks fail. The sums wrap to a byte when passed to seeded: for seed 71, 71 + 200 = 271 becomes
// 15, and person() wraps the same way.
nlohmann::json seeds_of(std::uint8_t seed) {
  return {{"kem_seed", hex(seeded<64>(seed))}, {"ed_seed", hex(seeded<32>(seed + 100))},
          {"mldsa_seed", hex(seeded<32>(seed + 200))}};
}

std::string sig_hex(const protocol::person_key::PersonSigned& s) { return hex(s.to_bytes()); }

// Works in three stages: build each kind of record with our code while collecting seeds, fields
// and signatures in `in`, run the oracle once on that JSON, then compare its answers with the
// values kept here. A new record kind needs an entry in `in` and a matching change to the expected
// check count.
TEST(IdentityRecordsOracle, ReferenceLibrariesVerifyAndOpenOurRecords) {
  // Missing oracles fail the test instead of skipping it, so a machine without them cannot report
  // a pass.
  ASSERT_TRUE(testkit::oracles_available());
  const auto owner = person(71);
  const auto member = person(72);
  const auto desk = device(73);
  // The raw keys stay at hand because the end of the test compares them with what the oracle
  // recovers from the invite and the package.
  const auto items_key = seeded<32>(74);
  const auto group_key = seeded<32>(75);
  const auto device_id = seeded<16>(76);
  const auto second_ns = seeded<16>(77);
  // One source serves the calls below in turn and its counter moves on with each draw, so
  // reordering the calls changes the bytes of later records that draw from it.
  identity_test::SeqRng rng(30);

  nlohmann::json in;
  in["owner"] = seeds_of(71);
  in["member"] = seeds_of(72);
  // Offsets 50 and 150 mirror device() in the fixtures and have to change together with it.
  in["device"] = {{"ed_seed", hex(seeded<32>(73 + 50))}, {"mldsa_seed", hex(seeded<32>(73 + 150))}};
  in["vault"] = hex(kVault);
  in["second_namespace"] = hex(second_ns);

  // The label mixes non-ASCII letters, quotes and a newline, so both sides must agree on JSON
  // escaping and not just on plain text.
  const auto invite = create_invite(owner, member.public_half(), items_key, kVault, "Ünïcode \"label\"\n", 42, rng);
  ASSERT_TRUE(invite);
  in["invite_wire"] = vault_invite_to_wire(*invite);

  // This row is used twice: as the attestation inside the group package and again in the bindings
  // map further down.
  const auto owner_row = db::sign_device_binding_v2(owner, device_id, owner.fingerprint(), 3, false, desk.public_half(), rng);
  ASSERT_TRUE(owner_row);
  const OwnerDeviceAttestation att{hex(device_id), *owner_row};
  const auto package = create_group_package_with_attestation(owner, member.public_half(), group_key, kVault, 4, att, rng);
  ASSERT_TRUE(package);
  in["package_frame"] = hex(*encode_signed_group_package(*package));
  in["package_epoch"] = 4;

  // Epoch 4 runs through the package, the roster and the sealed blobs, and the oracle is told the
  // same number. Renaming the member afterwards keeps the row order valid, since rows are sorted
  // by fingerprint.
  auto roster = roster_of(owner, {&member}, 4);
  for (auto& m : roster.members)
    if (m.role == GroupRosterRole::Member) m.display_name = "Mémber \x01\t";
  const auto by_person = sign_group_roster(owner, roster, rng);
  const auto by_device = sign_group_roster_with_device(desk, roster, rng);
  ASSERT_TRUE(by_person && by_device);
  in["roster_person"] = {{"text", text(by_person->roster_text)}, {"signature", sig_hex(by_person->signature)}};
  in["roster_device"] = {{"text", text(by_device->roster_text)}, {"signature", sig_hex(by_device->signature)}};
  const auto sealed = seal_group_roster(protocol::subkey::GroupKey(group_key), kVault, 4, seeded<24>(78), *by_person);
  ASSERT_TRUE(sealed);
  in["sealed_roster"] = {{"group_key", hex(group_key)}, {"epoch", 4}, {"sealed", hex(*sealed)}};

  // Rotation starts from the epoch 4 roster, hence the 4 reported as retired for each signature.
  // Only signatures are sent, not the messages they cover.
  const auto rotated = rotate_group_roster_signed_by(owner, nullptr, nullptr, roster, hex(member.fingerprint()),
                                                     group_key, kVault, second_ns, rng);
  ASSERT_TRUE(rotated);
  in["retirements"] = nlohmann::json::array();
  for (const auto& r : rotated->retirements) in["retirements"].push_back({{"retired", 4}, {"signature", sig_hex(r.signature)}});
  const auto transition = sign_person_key_transition(
      owner, PersonKeyTransition{owner.kem_ek(), owner.ed_pk(), owner.mldsa_vk(), member.fingerprint()}, rng);
  ASSERT_TRUE(transition);
  in["transition"] = {{"signature", sig_hex(transition->signature)}};

  const auto bindings_key = seeded<32>(79);
  db::DeviceBindingsMap bindings{{hex(device_id), *owner_row}};
  // The map key and the signed device id must come from the same seed, 80. This row also differs
  // from the first in signer, number and flag, so the map holds two unlike entries.
  bindings[hex(seeded<16>(80))] = *db::sign_device_binding(member, seeded<16>(80), member.fingerprint(), 9, true, rng);
  const auto bindings_blob = db::encode_device_binding_blob(bindings_key, kVault, 4, bindings);
  ASSERT_TRUE(bindings_blob);
  in["bindings"] = {{"key", hex(bindings_key)}, {"epoch", 4}, {"blob", hex(*bindings_blob)}};

  const auto names_key = seeded<32>(81);
  const auto person_id = seeded<16>(82);
  const mn::MemberNamesMap names{{hex(person_id), *mn::sign_member_name(member, person_id, 2, false, "Zoë \"Z\"", rng)}};
  const auto names_blob = mn::encode_member_names_blob(names_key, kVault, 4, names);
  ASSERT_TRUE(names_blob);
  in["names"] = {{"key", hex(names_key)}, {"epoch", 4}, {"blob", hex(*names_blob)}};

  const auto run = testkit::run_oracle("identity_records.mjs", in.dump());
  // Checked before parsing, so a crashed oracle shows its error output instead of a JSON
  // exception.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto out = nlohmann::json::parse(run.out);

  for (const auto& [name, ok] : out["checks"].items()) EXPECT_TRUE(ok.get<bool>()) << name;
  // The loop above passes on an empty or shortened set, so the count is what catches a check that
  // the oracle did not run.
  EXPECT_EQ(out["checks"].size(), 18u) << out["checks"].dump();
  EXPECT_EQ(out["items_key"], hex(items_key));
  EXPECT_EQ(out["group_key"], hex(group_key));
  InvitePayload expected_payload{hex(owner.fingerprint()), hex(member.fingerprint()), "", "Ünïcode \"label\"\n", 42};
  const auto payload = nlohmann::json::parse(out["invite_payload"].get<std::string>());
  // The wrapped key cannot be predicted here, so it is copied from the oracle's payload and the
  // comparison below covers the remaining fields and the exact encoding. The wrapped key itself is
  // covered by the items_key comparison above.
  expected_payload.wrapped_items_key_hex = payload["wrapped_items_key_hex"];
  EXPECT_EQ(out["invite_payload"], encode_invite_payload(expected_payload));
  EXPECT_EQ(out["roster_text"], text(by_person->roster_text));
  EXPECT_EQ(out["bindings_plain"], *db::encode_device_bindings_map(bindings));
  EXPECT_EQ(out["names_plain"], *mn::encode_member_names_map(names));
}

}  // namespace

}  // namespace identity_records_oracle_test
