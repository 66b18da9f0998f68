// Roster rotation: removing a member, the packages for those who stay, the
// two retirements, the refusals (including an owner pair or device that
// the roster would not accept), and the person-key transition statement.
#include <gtest/gtest.h>

#include <limits>

#include "identity_records_fixtures.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/identity/device_binding_blob.hpp"

namespace roster_rotation_test {

namespace {

using namespace identity_records;
using namespace protocol::person_invite;
using protocol::device_key::DevicePublicHalf;
using protocol::person_key::PersonKeyError;

// Keys shared by the rotation tests, each built from its own number so that no two coincide. The
// owner signs, a, b and c fill the roster rows, and other_desk is the device that no attestation
// here covers.
struct World {
  PersonKeyPair owner = person(51);
  PersonKeyPair a = person(52);
  PersonKeyPair b = person(53);
  PersonKeyPair c = person(54);
  DeviceKeyPair desk = device(55);
  DeviceKeyPair other_desk = device(56);
  std::array<std::uint8_t, 32> new_key = seeded<32>(57);
  std::array<std::uint8_t, 16> items_key_id = seeded<16>(58);
};
// Built once, on the first call, and then shared by the helpers and tests. They have to use the
// same instance, since rows are looked up by the fingerprints of these very pairs.
const World& world() {
  static const World w;
  return w;
}

// Linear search by fingerprint text. The reference points into r.members, so it holds only while
// the roster lives and its rows are not moved. An unknown person throws, which fails the test
// instead of editing some other row.
GroupRosterMember& row_of(GroupRosterPayload& r, const PersonKeyPair& p) {
  for (auto& m : r.members)
    if (m.fingerprint_hex == hex(p.fingerprint())) return m;
  throw std::logic_error("no such row");
}
// The cast only reaches the overload above, which does not write, and the result is const again.
const GroupRosterMember& row_of(const GroupRosterPayload& r, const PersonKeyPair& p) {
  return row_of(const_cast<GroupRosterPayload&>(r), p);
}

// Has the owner sign a binding for the device and pairs it with the hex form of the binding id. It
// draws from its own random source, so the draws a test counts on its own source stay unaffected.
OwnerDeviceAttestation attest(const DeviceKeyPair& dev) {
  const auto& w = world();
  identity_test::SeqRng rng(20);
  const auto id = seeded<16>(59);
  return OwnerDeviceAttestation{
      hex(id), *protocol::device_binding_blob::sign_device_binding_v2(w.owner, id, w.owner.fingerprint(), 1, false,
                                                                      dev.public_half(), rng)};
}

// Calls the rotation with the shared new key, vault and items key id. Without a device and
// attestation the owner's person key signs the roster. Passing another owner pair changes the
// signer but not the roster, which is how the mismatch case in Refusals is made.
kelo::Result<RotatedGroupRoster, PersonKeyError> rotate(const GroupRosterPayload& r, const PersonKeyPair& removed,
                                                        kelo_core::rng::RandomSource& rng,
                                                        const DeviceKeyPair* dev = nullptr,
                                                        const OwnerDeviceAttestation* att = nullptr,
                                                        const PersonKeyPair* owner = nullptr) {
  const auto& w = world();
  return rotate_group_roster_signed_by(owner ? *owner : w.owner, dev, att, r, hex(removed.fingerprint()), w.new_key,
                                       kVault, w.items_key_id, rng);
}

// Starts at epoch 5 with A and B live and C already removed, then removes A. The result is epoch 6
// with B as the one person who still needs the key.
TEST(RosterRotation, RemovesAMemberAndRekeysTheRest) {
  const auto& w = world();
  auto current = roster_of(w.owner, {&w.a, &w.b, &w.c}, 5);
  // A removed row has the Tombstone state and no wrapped key. The rotation is expected to leave
  // A's row in the same form.
  row_of(current, w.c).state = GroupMemberState::Tombstone;
  row_of(current, w.c).wrapped_group_key_hex.reset();
  // Optional members are filled in on the row that stays, so the comparison below also shows that
  // they are carried over.
  row_of(current, w.b).person_id_hex = std::string(32, '5');
  row_of(current, w.b).transition_hex = "abc";
  // Checks the hand-edited roster first, so that a later failure cannot come from the setup.
  ASSERT_TRUE(validate_group_roster(current));

  identity_test::SeqRng rng(21);
  const auto out = rotate(current, w.a, rng);
  ASSERT_TRUE(out) << static_cast<int>(out.error());
  EXPECT_EQ(out->new_epoch, 6u);

  // With no devices listed, the roster has to verify under the owner's person key itself.
  const std::vector<DevicePublicHalf> none;
  const auto roster = verify_group_roster(w.owner.public_half(), none, out->signed_roster, kVault);
  ASSERT_TRUE(roster);
  EXPECT_EQ(roster->group_key_epoch, 6u);
  auto expected = current;
  expected.group_key_epoch = 6;
  row_of(expected, w.a).state = GroupMemberState::Tombstone;
  row_of(expected, w.a).wrapped_group_key_hex.reset();
  // The new wrapping cannot be predicted here, so it is copied from the result. The checks after
  // the comparison show that it differs from the old one, and opening B's package shows that it
  // yields the new key.
  row_of(expected, w.b).wrapped_group_key_hex = row_of(*roster, w.b).wrapped_group_key_hex;
  EXPECT_EQ(*roster, expected) << "only A's state and B's wrapped key change";
  EXPECT_NE(row_of(*roster, w.b).wrapped_group_key_hex, row_of(current, w.b).wrapped_group_key_hex);

  // Of three members, A is now removed and C was before, which leaves one package. The owner's row
  // gets none.
  ASSERT_EQ(out->packages.size(), 1u);
  const auto payload = verify_group_package(w.owner.public_half(), out->packages[0]);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->recipient_fingerprint_hex, hex(w.b.fingerprint()));
  EXPECT_EQ(payload->wrapped_group_key_hex, row_of(*roster, w.b).wrapped_group_key_hex);
  EXPECT_FALSE(payload->owner_device);
  // Opens the package with B's own pair for this vault and epoch 6, which shows that the wrapped
  // bytes really contain the new key.
  const auto key = open_group_package(w.owner.public_half(), w.b, out->packages[0], kVault, 6);
  ASSERT_TRUE(key);
  EXPECT_TRUE(std::equal(w.new_key.begin(), w.new_key.end(), key->span().begin()));

  ASSERT_EQ(out->retirements.size(), 2u);
  // The old and new epoch as two 8-byte big-endian numbers: 5 ends at byte 7 and 6 ends at byte
  // 15.
  const std::vector<std::uint8_t> head = {0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 6};
  // Kind 1 comes first and names the vault, kind 2 comes second and names the items key. The kind
  // is byte 16 and the id starts at byte 17, right after the two epochs.
  for (std::uint8_t kind = 1; kind <= 2; ++kind) {
    const auto& r = out->retirements[kind - 1];
    EXPECT_TRUE(std::equal(head.begin(), head.end(), r.statement.begin()));
    EXPECT_EQ(r.statement[16], kind);
    const auto& id = kind == 1 ? kVault : w.items_key_id;
    EXPECT_TRUE(std::equal(id.begin(), id.end(), r.statement.begin() + 17));
    // The signature covers the statement combined with its label, not the bare statement.
    EXPECT_TRUE(w.owner.public_half().verify(class_message(protocol::labels::GROUP_RETIREMENT_SIG, r.statement),
                                             r.signature));
  }
}

// Removes one of four members with a device as signer, so three packages remain, and their order
// can be compared with the roster rows.
TEST(RosterRotation, PackagesFollowRowOrderAndDeviceSigning) {
  const auto& w = world();
  const auto fourth = person(60);
  const auto current = roster_of(w.owner, {&w.a, &w.b, &w.c, &fourth}, 2);
  const auto att = attest(w.desk);
  identity_test::SeqRng rng(22);
  const auto out = rotate(current, fourth, rng, &w.desk, &att);
  ASSERT_TRUE(out);
  // The roster verifies with the device listed and fails with an empty list. Together the two show
  // that the device signed it, not the person key.
  const std::vector<DevicePublicHalf> devices = {w.desk.public_half()};
  const std::vector<DevicePublicHalf> none;
  const auto roster = verify_group_roster(w.owner.public_half(), devices, out->signed_roster, kVault);
  ASSERT_TRUE(roster) << "signed by the device";
  EXPECT_FALSE(verify_group_roster(w.owner.public_half(), none, out->signed_roster, kVault));

  // Taken from the rows of the returned roster, so the check does not depend on how roster_of
  // arranges the people it is given.
  std::vector<std::string> expected_order;
  for (const auto& m : roster->members)
    if (m.role == GroupRosterRole::Member && m.state == GroupMemberState::Live) expected_order.push_back(m.fingerprint_hex);
  ASSERT_EQ(out->packages.size(), 3u);
  ASSERT_EQ(expected_order.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto payload = verify_group_package(w.owner.public_half(), out->packages[i]);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->recipient_fingerprint_hex, expected_order[i]);
    // Every package carries the attestation, while the package itself still verifies under the
    // owner's person key.
    EXPECT_EQ(payload->owner_device, att);
    // The row and the package have to hold the same wrapped bytes; a second wrapping for the
    // package would fail here.
    for (const auto& m : roster->members) {
      if (m.fingerprint_hex == expected_order[i]) {
        EXPECT_EQ(m.wrapped_group_key_hex, payload->wrapped_group_key_hex);
      }
    }
  }
  // Retirements are the person's, even when the device signs the roster.
  EXPECT_TRUE(w.owner.public_half().verify(
      class_message(protocol::labels::GROUP_RETIREMENT_SIG, out->retirements[0].statement),
      out->retirements[0].signature));
}

// An empty roster is still a rotation: the epoch goes from 1 to 2 and both old keys are retired,
// though nobody is left to receive the new one.
TEST(RosterRotation, OnlyMemberRemovedLeavesNoPackages) {
  const auto& w = world();
  identity_test::SeqRng rng(23);
  const auto out = rotate(roster_of(w.owner, {&w.a}, 1), w.a, rng);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->packages.empty());
  EXPECT_EQ(out->retirements.size(), 2u);
  EXPECT_EQ(out->new_epoch, 2u);
}

// The table holds requests that have to fail before any randomness is drawn. The two cases after
// it check the error alone.
TEST(RosterRotation, Refusals) {
  const auto& w = world();
  // In this roster A is live, B is a tombstone and C has no row, which gives the table its three
  // kinds of target.
  auto current = roster_of(w.owner, {&w.a, &w.b}, 3);
  row_of(current, w.b).state = GroupMemberState::Tombstone;
  row_of(current, w.b).wrapped_group_key_hex.reset();
  const auto att = attest(w.desk);
  const auto upper_fp = [&] {
    auto s = hex(w.a.fingerprint());
    // The detour through unsigned char is needed because toupper is undefined for negative char
    // values.
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }();

  auto at_max = current;
  // The next epoch would be 2^64, which wraps to 0.
  at_max.group_key_epoch = std::numeric_limits<std::uint64_t>::max();
  auto bad_key = roster_of(w.owner, {&w.a, &w.c}, 3);
  // G is not a hex digit, so C's key cannot be decoded. C stays in the roster when A is removed,
  // so the rotation has to use that key.
  row_of(bad_key, w.c).member_kem_ek_hex[0] = 'G';

  // Each case holds its own call, as the cases differ in which arguments they vary. The lambdas
  // refer to the rosters above, which outlive the table.
  struct Case {
    const char* name;
    std::function<kelo::Result<RotatedGroupRoster, PersonKeyError>(kelo_core::rng::RandomSource&)> run;
    PersonKeyError error;
  };
  const std::vector<Case> cases = {
      {"device without attestation", [&](auto& rng) { return rotate(current, w.a, rng, &w.desk, nullptr); },
       PersonKeyError::BadSignature},
      {"attestation without device", [&](auto& rng) { return rotate(current, w.a, rng, nullptr, &att); },
       PersonKeyError::BadSignature},
      {"already a tombstone", [&](auto& rng) { return rotate(current, w.b, rng); }, PersonKeyError::BadSignature},
      {"not in the roster", [&](auto& rng) { return rotate(current, w.c, rng); }, PersonKeyError::BadSignature},
      {"the owner", [&](auto& rng) { return rotate(current, w.owner, rng); }, PersonKeyError::BadSignature},
      {"fingerprint in upper case",
       [&](auto& rng) {
         // Calls the rotation directly, because the helper derives the fingerprint from a key pair
         // and cannot pass on altered text.
         return rotate_group_roster_signed_by(w.owner, nullptr, nullptr, current, upper_fp, w.new_key, kVault,
                                              w.items_key_id, rng);
       },
       PersonKeyError::BadSignature},
      {"largest epoch", [&](auto& rng) { return rotate(at_max, w.a, rng); }, PersonKeyError::Malformed},
      // Refused up front rather than signed into a roster every reader rejects.
      {"owner pair not the roster's owner", [&](auto& rng) { return rotate(current, w.a, rng, nullptr, nullptr, &w.c); },
       PersonKeyError::BadSignature},
      {"attestation of another device", [&](auto& rng) { return rotate(current, w.a, rng, &w.other_desk, &att); },
       PersonKeyError::BadSignature},
  };
  for (const auto& c : cases) {
    // A fresh source for each case, so the list of draws belongs to that case alone. An empty list
    // proves that the refusal came first.
    identity_test::SeqRng rng(24);
    const auto r = c.run(rng);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_TRUE(rng.draws.empty()) << c.name << ": nothing wrapped or signed";
  }

  identity_test::SeqRng rng(25);
  EXPECT_EQ(rotate(bad_key, w.a, rng).error(), PersonKeyError::MalformedKey);

  // Going from epoch 0 to 1 would need a retirement whose old epoch is 0, which
  // encode_group_retirement refuses in the next test.
  auto at_zero = current;
  at_zero.group_key_epoch = 0;
  EXPECT_EQ(rotate(at_zero, w.a, rng).error(), PersonKeyError::BadSignature) << "its retirement cannot be written";
}

TEST(RetirementAndTransition, StatementLayouts) {
  GroupRetirement r{5, 6, seeded<16>(1), 2};
  const auto s = encode_group_retirement(r);
  ASSERT_TRUE(s);
  // The low bytes of the two big-endian epochs, followed by the kind.
  EXPECT_EQ((*s)[7], 5);
  EXPECT_EQ((*s)[15], 6);
  EXPECT_EQ((*s)[16], 2);
  EXPECT_TRUE(std::equal(r.namespace_id.begin(), r.namespace_id.end(), s->begin() + 17));
  // The old epoch has to be at least 1 and the new one exactly one higher: 0 to 1, 5 to 7 and 5 to
  // 5 are all refused.
  EXPECT_FALSE(encode_group_retirement({0, 1, {}, 1}));
  EXPECT_FALSE(encode_group_retirement({5, 7, {}, 1}));
  EXPECT_FALSE(encode_group_retirement({5, 5, {}, 1}));

  const auto& w = world();
  // Three public keys of A followed by the fingerprint of B, with no lengths between them. The
  // offsets below give 1184 bytes, then 32, then 1952, then 32, which add up to 3200. Changing the
  // size or order of a part shifts those after it.
  const PersonKeyTransition t{w.a.kem_ek(), w.a.ed_pk(), w.a.mldsa_vk(), w.b.fingerprint()};
  const auto statement = encode_person_key_transition(t);
  ASSERT_EQ(statement.size(), 3200u);
  EXPECT_TRUE(std::equal(w.a.kem_ek().begin(), w.a.kem_ek().end(), statement.begin()));
  EXPECT_TRUE(std::equal(w.a.ed_pk().begin(), w.a.ed_pk().end(), statement.begin() + 1184));
  EXPECT_TRUE(std::equal(w.a.mldsa_vk().begin(), w.a.mldsa_vk().end(), statement.begin() + 1216));
  EXPECT_TRUE(std::equal(w.b.fingerprint().begin(), w.b.fingerprint().end(), statement.begin() + 3168));

  identity_test::SeqRng rng(26);
  // Signed by A, the person whose keys the statement carries, and not by B.
  const auto signed_t = sign_person_key_transition(w.a, t, rng);
  ASSERT_TRUE(signed_t);
  EXPECT_EQ(signed_t->statement, statement);
  EXPECT_TRUE(w.a.public_half().verify(class_message(protocol::labels::PERSON_KEY_TRANSITION_SIG, statement),
                                       signed_t->signature));
  // The package framing is reused for the transition. Of the 6577 bytes, 3200 are the statement
  // and the other 3377 are the signature and framing.
  const auto frame = encode_signed_group_package({signed_t->statement, signed_t->signature});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 6577u);
}

}  // namespace

}  // namespace roster_rotation_test
