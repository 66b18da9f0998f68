// Device bindings: messages, signatures, partition, the merge (with rows
// that do not verify never beating rows that do), the exact JSON form and
// the sealed "KLU5" blob.
#include <gtest/gtest.h>

#include <random>

#include "identity_records_fixtures.hpp"
#include "protocol/crypto/blob_envelope.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/identity/device_binding_blob.hpp"

namespace device_binding_blob_test {

namespace {

using namespace identity_records;
using namespace protocol::device_binding_blob;

// The people and devices the tests share. Alice and Bob are ordinary members who bind devices,
// while the owner mostly appears as the signer of removals. One phone key pair serves for both
// device ids, because a binding joins an id to keys and the tests vary the two separately.
struct World {
  PersonKeyPair alice = person(11);
  PersonKeyPair bob = person(12);
  PersonKeyPair owner = person(13);
  DeviceKeyPair phone = device(21);
  DeviceId dev1 = seeded<16>(1);
  DeviceId dev2 = seeded<16>(2);
};
// Built on the first call and then kept as a const static, so the tests can hold references into
// it. A test that needs a changed row must edit its own copy.
const World& world() {
  static const World w;
  return w;
}

std::string key_of(const DeviceId& id) { return hex(id); }

// A row whose signature is well-formed but verifies for nobody.
DeviceBindingEntry unsigned_row(const PersonKeyPair& p, std::uint64_t version, bool tombstone = false, char sig = 'a') {
  // Both device keys are absent and the signature is one character repeated to full length. Two
  // rows that differ only in sig therefore differ only in their signature text, which the merge
  // test uses to reach its last tie-break.
  return DeviceBindingEntry{hex(p.fingerprint()), version, tombstone, std::nullopt, std::nullopt,
                            std::string(kSignatureHexChars, sig)};
}

// The lookup knows Alice and Bob, and the owner is passed separately as the removal signer. An
// owner's tombstone can then verify although the owner is not in the list.
BindingSigners signers_of_people() {
  const auto& w = world();
  return BindingSigners{signer_list({w.alice.public_half(), w.bob.public_half()}), w.owner.public_half()};
}

// The first message form is a 23-byte label, the 16-byte device id, the 32-byte fingerprint, an
// 8-byte version and one tombstone byte, 80 in total. These offsets are part of what gets signed,
// so moving a field makes existing signatures fail.
TEST(DeviceBindingMessages, LayoutOfBothVersions) {
  const auto& w = world();
  const auto m1 = device_binding_signed_bytes(w.dev1, w.alice.fingerprint(), 0x0102, true);
  EXPECT_EQ(m1.size(), 80u);
  EXPECT_EQ(text(std::span(m1).first(23)), protocol::labels::DEVICE_BINDING_SIG_V1);
  EXPECT_TRUE(std::equal(w.dev1.begin(), w.dev1.end(), m1.begin() + 23));
  EXPECT_TRUE(std::equal(w.alice.fingerprint().begin(), w.alice.fingerprint().end(), m1.begin() + 39));
  // The version fills bytes 71 to 78 with its high byte first, so 0x0102 ends in 01 and 02 and the
  // tombstone flag follows at 79.
  EXPECT_EQ(m1[77], 0x01);
  EXPECT_EQ(m1[78], 0x02);
  EXPECT_EQ(m1[79], 0x01);
  EXPECT_EQ(device_binding_signed_bytes(w.dev1, w.alice.fingerprint(), 1, false)[79], 0x00);

  // The second form keeps the 80-byte layout under its own label and appends the device keys: 32
  // bytes of Ed25519 key at 80, then 1952 bytes of ML-DSA key at 112, which gives 2064.
  const auto m2 = device_binding_signed_bytes_v2(w.dev1, w.alice.fingerprint(), 3, false, w.phone.ed_pk(),
                                                 w.phone.mldsa_vk());
  EXPECT_EQ(m2.size(), 2064u);
  EXPECT_EQ(text(std::span(m2).first(23)), protocol::labels::DEVICE_BINDING_SIG_V2);
  EXPECT_TRUE(std::equal(w.phone.ed_pk().begin(), w.phone.ed_pk().end(), m2.begin() + 80));
  EXPECT_TRUE(std::equal(w.phone.mldsa_vk().begin(), w.phone.mldsa_vk().end(), m2.begin() + 112));

  // A row carries both device keys or neither, because that choice selects the message form. With
  // one key it fits neither form, so there are no bytes to sign or check.
  auto half_keys = unsigned_row(w.alice, 1);
  half_keys.device_ed_pk = hex(w.phone.ed_pk());
  EXPECT_FALSE(valid_entry(half_keys));
  EXPECT_FALSE(binding_message_for_entry(w.dev1, w.alice.fingerprint(), half_keys));
}

TEST(DeviceBindingSignatures, SignVerifyAndRemoval) {
  const auto& w = world();
  identity_test::SeqRng rng(1);
  const auto v1 = sign_device_binding(w.alice, w.dev1, w.alice.fingerprint(), 1, false, rng);
  const auto v2 = sign_device_binding_v2(w.alice, w.dev2, w.alice.fingerprint(), 2, false, w.phone.public_half(), rng);
  ASSERT_TRUE(v1 && v2);
  EXPECT_TRUE(valid_entry(*v1) && valid_entry(*v2));
  EXPECT_FALSE(v1->device_ed_pk);
  EXPECT_EQ(v2->device_ed_pk, hex(w.phone.ed_pk()));
  EXPECT_EQ(v2->device_mldsa_vk, hex(w.phone.mldsa_vk()));
  EXPECT_EQ(device_public_half_from_entry(*v2), w.phone.public_half());
  EXPECT_FALSE(device_public_half_from_entry(*v1));

  EXPECT_TRUE(verify_device_binding(w.alice.public_half(), w.dev1, *v1));
  EXPECT_TRUE(verify_device_binding(w.alice.public_half(), w.dev2, *v2));
  // The entry does not hold its device id; the caller supplies it, normally from the map key.
  // Checking the dev1 row under dev2 builds a different message, so a row cannot be moved to
  // another key.
  EXPECT_FALSE(verify_device_binding(w.alice.public_half(), w.dev2, *v1)) << "other device";
  EXPECT_FALSE(verify_device_binding(w.bob.public_half(), w.dev1, *v1)) << "other signer";

  struct Edit {
    const char* name;
    std::function<void(DeviceBindingEntry&)> edit;
  };
  // Each edit spoils one thing in a row that verifies. Version and tombstone are signed fields.
  // The upper-case fingerprint still decodes to the same bytes, so it is refused for its spelling
  // alone, and dropping one device key leaves a row without a message form.
  const std::vector<Edit> broken = {
      {"version", [](auto& e) { e.version++; }},
      {"tombstone", [](auto& e) { e.tombstone = true; }},
      {"upper-case fingerprint",
       [](auto& e) {
         // The cast to unsigned char is needed because std::toupper is undefined for negative char
         // values.
         for (auto& c : e.person_fingerprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
      {"upper-case signature", [](auto& e) { e.signature_hex[0] = 'A'; }},
      {"device key dropped", [](auto& e) { e.device_mldsa_vk.reset(); }},
  };
  for (const auto& b : broken) {
    // A fresh copy for each edit, so that one change cannot hide the effect of the next.
    auto e = *v2;
    b.edit(e);
    EXPECT_FALSE(verify_device_binding(w.alice.public_half(), w.dev2, e)) << b.name;
  }

  // The owner removes Alice's device: the message carries Alice's fingerprint.
  const auto removal = sign_device_binding(w.owner, w.dev1, w.alice.fingerprint(), 2, true, rng);
  ASSERT_TRUE(removal);
  // The row names the person who loses the device, not the owner who signs. The ordinary check
  // wants the named person as signer and refuses it, so a removal has to go through its own check
  // with the owner's key.
  EXPECT_EQ(removal->person_fingerprint, hex(w.alice.fingerprint()));
  EXPECT_FALSE(verify_device_binding(w.owner.public_half(), w.dev1, *removal));
  EXPECT_TRUE(verify_device_binding_removal(w.owner.public_half(), w.dev1, *removal));
  EXPECT_FALSE(verify_device_binding_removal(w.owner.public_half(), w.dev1, *v1)) << "live row";
  // This signature is genuine, so the refusal comes from the missing tombstone. The owner's key
  // can retire another person's device but cannot bind one for them.
  const auto live_by_owner = sign_device_binding(w.owner, w.dev1, w.alice.fingerprint(), 2, false, rng);
  EXPECT_FALSE(verify_device_binding_removal(w.owner.public_half(), w.dev1, *live_by_owner));
}

TEST(DeviceBindingPartition, LookupsAndRemovalSigner) {
  const auto& w = world();
  identity_test::SeqRng rng(2);
  DeviceBindingsMap map;
  // Two rows can verify: Alice's own binding, and the owner's tombstone over a device of Bob's,
  // which needs the removal signer.
  map[key_of(w.dev1)] = *sign_device_binding(w.alice, w.dev1, w.alice.fingerprint(), 1, false, rng);
  map[key_of(w.dev2)] = *sign_device_binding(w.owner, w.dev2, w.bob.fingerprint(), 4, true, rng);
  // The row itself is Alice's valid one, so its key is the reason it must land in the unverified
  // list.
  map["not-a-device-id"] = map[key_of(w.dev1)];
  DeviceId dev3 = seeded<16>(3);
  map[key_of(dev3)] = unsigned_row(w.bob, 1);

  const auto owner_half = w.owner.public_half();
  auto upper_table = std::map<std::string, protocol::person_key::PersonPublicHalf>{
      {hex(w.alice.fingerprint()), w.alice.public_half()}, {hex(w.bob.fingerprint()), w.bob.public_half()}};

  const auto by_list = partition_verified_bindings(map, signer_list({w.alice.public_half(), w.bob.public_half()}),
                                                   &owner_half);
  EXPECT_EQ(by_list.verified.size(), 2u);
  EXPECT_TRUE(by_list.verified.contains(key_of(w.dev1)));
  EXPECT_TRUE(by_list.verified.contains(key_of(w.dev2)));
  // The order of this list is part of the check: dev3's key starts with a hex digit, which sorts
  // before the letter n.
  EXPECT_EQ(by_list.unverified, (std::vector<std::string>{key_of(dev3), "not-a-device-id"}));

  // Without a removal signer the tombstone for dev2 has nobody to verify it, since Bob did not
  // sign it. That leaves Alice's row as the one verified.
  const auto no_remover = partition_verified_bindings(map, signer_table(upper_table), nullptr);
  EXPECT_EQ(no_remover.verified.size(), 1u);
  // A fixed signer answers with Bob for any row. That matches the name in dev3's row, but its
  // filler signature still fails.
  const auto fixed = partition_verified_bindings(map, fixed_signer(w.bob.public_half()), &owner_half);
  EXPECT_EQ(fixed.verified.size(), 1u) << "only the owner's removal; Alice's row names another person";
  EXPECT_TRUE(fixed.verified.contains(key_of(w.dev2)));

  // This counts rows without a tombstone and checks neither signature nor key: dev1, its copy
  // under the malformed key, and dev3 make three.
  EXPECT_EQ(live_device_bindings(map).size(), 3u);
}

// None of these rows verifies, so neither side gains rank from its signature and the plain rules
// show alone: the higher version wins, then at equal version and person a tombstone, then the
// greater signature text.
TEST(DeviceBindingMerge, RulesAreOrderIndependent) {
  const auto& w = world();
  const auto signers = signers_of_people();
  const std::string k = key_of(w.dev1);
  struct Case {
    const char* name;
    DeviceBindingEntry a, b;
    int winner;  // 0 = a, 1 = b, -1 = conflict
  };
  // In the third case both rows are live at version 3 for Alice, so the text made of c beats the
  // text made of b. In the fourth the versions tie between two persons, and no rule may choose
  // whose device it is, so the merge reports a conflict. One version higher, as in the last case,
  // settles it for Bob.
  const std::vector<Case> cases = {
      {"higher version", unsigned_row(w.alice, 1), unsigned_row(w.alice, 2), 1},
      {"tombstone at equal version", unsigned_row(w.alice, 3, true), unsigned_row(w.alice, 3, false), 0},
      {"greater signature text", unsigned_row(w.alice, 3, false, 'b'), unsigned_row(w.alice, 3, false, 'c'), 1},
      {"two persons at one version", unsigned_row(w.alice, 3), unsigned_row(w.bob, 3), -1},
      {"two persons, different versions", unsigned_row(w.alice, 3), unsigned_row(w.bob, 4), 1},
  };
  for (const auto& c : cases) {
    // Each pair is merged with its sides swapped as well. Two devices that merge each other's maps
    // must end with the same row, so the result may not depend on which one is called local.
    for (int order = 0; order < 2; ++order) {
      DeviceBindingsMap local{{k, order == 0 ? c.a : c.b}};
      DeviceBindingsMap incoming{{k, order == 0 ? c.b : c.a}};
      // This row exists on the incoming side only and must be carried over, which makes the merged
      // size 2.
      incoming[key_of(w.dev2)] = unsigned_row(w.bob, 9);
      const auto merged = merge_device_bindings(local, incoming, signers);
      const auto conflicts = conflicting_device_ids(local, incoming, signers);
      // One disputed device fails the whole merge, although the row for dev2 is not in dispute.
      // The list of conflicts names only the disputed key, so a caller can tell which device
      // caused the error.
      if (c.winner < 0) {
        ASSERT_FALSE(merged) << c.name;
        EXPECT_EQ(merged.error(), DeviceBindingBlobError::ConflictingBinding);
        EXPECT_EQ(conflicts, std::vector<std::string>{k}) << c.name;
        continue;
      }
      ASSERT_TRUE(merged) << c.name;
      EXPECT_TRUE(conflicts.empty()) << c.name;
      EXPECT_EQ(merged->at(k), c.winner == 0 ? c.a : c.b) << c.name << " order " << order;
      EXPECT_EQ(merged->size(), 2u);
    }
  }
}

// Verification ranks before version, tombstone and signature text. Otherwise a member could
// displace a signed binding simply by writing a larger number.
TEST(DeviceBindingMerge, UnverifiedRowNeverBeatsVerifiedRow) {
  const auto& w = world();
  identity_test::SeqRng rng(3);
  const auto signers = signers_of_people();
  const std::string k = key_of(w.dev1);
  const auto real = *sign_device_binding_v2(w.alice, w.dev1, w.alice.fingerprint(), 5, false, w.phone.public_half(), rng);

  // Bob (any group-key holder) forges rows over Alice's device: a retirement
  // at a higher version, a rebinding to himself, a same-version dispute, and
  // a row he really signed binding Alice's device to himself.
  auto forged_tomb = real;
  // The copy still carries Alice's signature, but version and tombstone are in the signed bytes,
  // so it no longer verifies. Both keys are removed together to keep the row well-formed; it has
  // to lose on its signature and not on its shape.
  forged_tomb.version = 6;
  forged_tomb.tombstone = true;
  forged_tomb.device_ed_pk.reset();
  forged_tomb.device_mldsa_vk.reset();
  // By the plain rules version 99 would beat version 5.
  const auto forged_rebind = unsigned_row(w.bob, 99);
  // By the plain rules another person at the same version 5 would be a conflict. Here the merge
  // must succeed, or a filler row could block merging for the whole map.
  const auto dispute = unsigned_row(w.bob, 5);
  // The row names Alice and is a tombstone. Bob's signature is real, but he is neither the person
  // named nor the removal signer, so it counts as unverified.
  const auto bob_signed_tomb = *sign_device_binding(w.bob, w.dev1, w.alice.fingerprint(), 7, true, rng);

  for (const auto& attack : {forged_tomb, forged_rebind, dispute, bob_signed_tomb}) {
    for (int order = 0; order < 2; ++order) {
      DeviceBindingsMap mine{{k, real}}, theirs{{k, attack}};
      const auto merged = order == 0 ? merge_device_bindings(mine, theirs, signers)
                                     : merge_device_bindings(theirs, mine, signers);
      ASSERT_TRUE(merged) << "version " << attack.version << " order " << order;
      EXPECT_EQ(merged->at(k), real);
      // The conflict list has to apply the same ranking as the merge, or it would report a dispute
      // that the merge has already settled.
      EXPECT_TRUE(conflicting_device_ids(mine, theirs, signers).empty());
    }
  }

  // A real removal by the owner, or a newer row Alice signed, still wins.
  const auto removal = *sign_device_binding(w.owner, w.dev1, w.alice.fingerprint(), 6, true, rng);
  const auto newer = *sign_device_binding(w.alice, w.dev1, w.alice.fingerprint(), 8, false, rng);
  // Both rows verify, the removal through the owner and the newer one through the lookup, so
  // version decides again: 6 and 8 beat 5. The winner replaces the row whole; the newer one has no
  // device keys, and the old keys are not kept.
  for (const auto& later : {removal, newer}) {
    const auto merged = merge_device_bindings({{k, real}}, {{k, later}}, signers);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->at(k), later);
  }
}

// Every merge has to be set up with the removal signer: a lookup alone, or
// nothing at all, must not build a signer set.
template <class Signers>
concept BuildsWithoutRemovalSigner =
    requires(SignerLookup lookup) { Signers{lookup}; } || requires { Signers{}; };

TEST(DeviceBindingMerge, OwnerRemovalBeatsSelfSignedRowWithEveryLookup) {
  // The concept is settled at compile time. Giving BindingSigners a default for the removal signer
  // would turn it true and fail here.
  EXPECT_FALSE(BuildsWithoutRemovalSigner<BindingSigners>);

  const auto& w = world();
  identity_test::SeqRng rng(4);
  const std::string k = key_of(w.dev1);
  const auto self_signed =
      *sign_device_binding_v2(w.alice, w.dev1, w.alice.fingerprint(), 5, false, w.phone.public_half(), rng);
  const auto removal = *sign_device_binding(w.owner, w.dev1, w.alice.fingerprint(), 6, true, rng);
  const auto alice = w.alice.public_half(), bob = w.bob.public_half(), owner = w.owner.public_half();
  struct Case {
    const char* name;
    SignerLookup lookup;
  };
  // The lookup decides whether Alice's own row verifies, while the removal is checked against the
  // owner in each case. With no lookup, her row is unverified and loses on rank. With the bound
  // person found, both rows verify and version 6 beats 5. A null lookup must behave like one that
  // finds nobody.
  const std::vector<Case> cases = {
      {"no lookup", nullptr},
      {"a lookup that finds nobody", [](std::string_view) { return std::optional<PersonPublicHalf>{}; }},
      {"fixed: the bound person", fixed_signer(alice)},
      {"fixed: the owner", fixed_signer(owner)},
      {"fixed: another member", fixed_signer(bob)},
      {"table of the members", signer_table({{hex(alice.fingerprint()), alice}, {hex(bob.fingerprint()), bob}})},
      {"table with the owner", signer_table({{hex(alice.fingerprint()), alice}, {hex(owner.fingerprint()), owner}})},
      {"list of the members", signer_list({alice, bob})},
      {"empty list", signer_list({})},
  };
  for (const auto& c : cases) {
    // The owner is given as removal signer in each round, even where the lookup finds nobody or
    // also returns the owner.
    const BindingSigners signers{c.lookup, owner};
    for (int order = 0; order < 2; ++order) {
      const DeviceBindingsMap mine{{k, self_signed}}, theirs{{k, removal}};
      const auto merged = order == 0 ? merge_device_bindings(mine, theirs, signers)
                                     : merge_device_bindings(theirs, mine, signers);
      ASSERT_TRUE(merged) << c.name;
      EXPECT_EQ(merged->at(k), removal) << c.name << " order " << order;
      EXPECT_TRUE(conflicting_device_ids(mine, theirs, signers).empty()) << c.name;
    }
  }
}

TEST(DeviceBindingMap, ExactJsonForm) {
  const auto& w = world();
  DeviceBindingsMap map;
  auto row = unsigned_row(w.alice, 12);
  row.device_ed_pk = hex(w.phone.ed_pk());
  row.device_mldsa_vk = hex(w.phone.mldsa_vk());
  // dev2 is inserted first but dev1 must be written first, so the text does not depend on the
  // order of insertion.
  map[key_of(w.dev2)] = row;
  map[key_of(w.dev1)] = unsigned_row(w.bob, 1, true);
  const auto text = encode_device_bindings_map(map);
  ASSERT_TRUE(text);
  // A row without device keys leaves both members out: signature_hex follows tombstone directly,
  // with no null between them.
  const std::string first = "{\"" + key_of(w.dev1) + "\":{\"person_fingerprint\":\"" + hex(w.bob.fingerprint()) +
                            "\",\"version\":1,\"tombstone\":true,\"signature_hex\":\"";
  EXPECT_EQ(text->substr(0, first.size()), first);
  EXPECT_NE(text->find("\"tombstone\":false,\"device_ed_pk\":\"" + hex(w.phone.ed_pk()) + "\",\"device_mldsa_vk\":\""),
            std::string::npos);
  EXPECT_EQ(parse_device_bindings_map(bytes(*text)), map);
  EXPECT_EQ(parse_device_bindings_map(bytes("{}"))->size(), 0u);

  // Edits the first match in a copy of the text. The dev1 row comes first, so the pattern for
  // version 1 hits it and not the version 12 of dev2, which starts with the same characters. A
  // pattern that is not found makes std::string::replace throw.
  auto replace_first = [&](std::string from, std::string to) {
    auto t = *text;
    return t.replace(t.find(from), from.size(), to);
  };
  const std::string sig(kSignatureHexChars, 'a');
  struct Case {
    const char* name;
    std::string input;
    DeviceBindingBlobError error;
  };
  // Two kinds of refusal. NotCanonical is for text that reads as a valid map but differs from what
  // the encoder would write, such as an added space, an explicit null or an entry in array form.
  // InvalidMap is for text that does not read, or whose keys and fields break the rules for an
  // entry.
  const std::vector<Case> cases = {
      {"space after colon", replace_first("\"version\":1", "\"version\": 1"), DeviceBindingBlobError::NotCanonical},
      {"null device key", replace_first("\"tombstone\":true,", "\"tombstone\":true,\"device_ed_pk\":null,"),
       DeviceBindingBlobError::NotCanonical},
      {"extra key", replace_first("\"version\":1", "\"x\":0,\"version\":1"), DeviceBindingBlobError::NotCanonical},
      {"entry as array",
       "{\"" + key_of(w.dev1) + "\":[\"" + hex(w.bob.fingerprint()) + "\",1,true,null,null,\"" + sig + "\"]}",
       DeviceBindingBlobError::NotCanonical},
      {"no tombstone", replace_first("\"tombstone\":true,", ""), DeviceBindingBlobError::InvalidMap},
      {"upper-case key", replace_first(key_of(w.dev1), std::string(32, 'A')), DeviceBindingBlobError::InvalidMap},
      {"short key", replace_first(key_of(w.dev1), std::string(30, 'a')), DeviceBindingBlobError::InvalidMap},
      {"upper-case fingerprint", replace_first(hex(w.bob.fingerprint()), std::string(64, 'F')),
       DeviceBindingBlobError::InvalidMap},
      {"one device key only", replace_first(",\"device_mldsa_vk\":\"" + hex(w.phone.mldsa_vk()) + "\"", ""),
       DeviceBindingBlobError::InvalidMap},
      {"negative version", replace_first("\"version\":1", "\"version\":-1"), DeviceBindingBlobError::InvalidMap},
      {"not JSON", "{", DeviceBindingBlobError::InvalidMap},
      {"not an object", "[]", DeviceBindingBlobError::InvalidMap},
  };
  for (const auto& c : cases) {
    const auto r = parse_device_bindings_map(bytes(c.input));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // The encoder applies the field rules too, so a bad row in memory is stopped before it becomes
  // text that no reader would take.
  map[key_of(w.dev1)].person_fingerprint[0] = 'G';
  EXPECT_EQ(encode_device_bindings_map(map).error(), DeviceBindingBlobError::InvalidMap);
}

// Random rows, well-formed or bent in one field: whatever the encoder
// accepts reads back equal, as a map and sealed; what it refuses is refused
// when sealing too.
TEST(DeviceBindingMap, WhatEncodesReadsBackEqual) {
  // The fixed seed repeats the same 300 rounds on each run, so a failing round can be reproduced.
  std::mt19937_64 gen(0x6b1d);
  identity_test::SeqRng rng(8);
  const auto key = seeded<32>(42);
  int accepted = 0, refused = 0;
  for (int round = 0; round < 300; ++round) {
    DeviceBindingsMap map;
    // Zero to three rows, so the empty map is covered as well.
    const auto rows = gen() % 4;
    for (std::size_t r = 0; r < rows; ++r) {
      DeviceBindingEntry e;
      e.person_fingerprint = maybe_bent(gen, random_lower_hex(gen, 64));
      e.version = random_version(gen);
      e.tombstone = gen() % 2 == 0;
      // Of the eight values, 0 to 3 give both keys, 4 and 5 give none, 6 gives the ML-DSA key
      // alone and 7 the Ed25519 key alone. The last two make a row that must be refused.
      const auto keys = gen() % 8;  // mostly both device keys or none; now and then one
      if (keys < 4 || keys == 7) e.device_ed_pk = maybe_bent(gen, random_lower_hex(gen, 64));
      if (keys < 4 || keys == 6) e.device_mldsa_vk = maybe_bent(gen, random_lower_hex(gen, 3904));
      e.signature_hex = maybe_bent(gen, random_lower_hex(gen, kSignatureHexChars));
      map[maybe_bent(gen, random_lower_hex(gen, 32))] = std::move(e);
    }
    const bool ok = round_trips(
        map, encode_device_bindings_map, parse_device_bindings_map,
        [&](const auto& m) { return encode_device_binding_blob(rng, key, kVault, 1, m); },
        [&](const auto& b) { return decode_device_binding_blob(key, kVault, 1, b); }, round);
    ++(ok ? accepted : refused);
  }
  // Both sides of the encoder's rules were exercised.
  EXPECT_GT(accepted, 30);
  // Without these floors the test would still pass if the generator drifted to maps of one kind,
  // and one half of the promise would go unchecked.
  EXPECT_GT(refused, 30);
}

// 200,000 keys, where a quadratic duplicate check took a minute.
TEST(DeviceBindingBlob, WideMapsAreRefusedQuickly) {
  const auto key = seeded<32>(43);
  expect_wide_maps_refused_quickly(
      kPlaintextCap,
      [&](const auto& plain) {
        // Seals raw plaintext directly, because the map type cannot hold a duplicate key. Magic,
        // epoch and associated data must match what the decoder uses; otherwise opening would fail
        // earlier and the map reader would never run.
        return protocol::blob_envelope::encode_blob_envelope(key, protocol::blob_envelope::make_magic("KLU5"), 1,
                                                             aad_device_bindings_blob(kVault, 1), kPlaintextCap, plain);
      },
      [&](const auto& blob) { return decode_device_binding_blob(key, kVault, 1, blob); },
      DeviceBindingBlobError::InvalidMap);
}

// A random source that fails on each call and leaves the buffer untouched, used to reach the
// Csprng error when sealing.
class FailingRng final : public kelo_core::rng::RandomSource {
 public:
  kelo::Result<void, kelo_core::rng::OsRngError> try_fill_bytes(std::span<std::uint8_t>) override {
    return kelo::err(kelo_core::rng::OsRngError{});
  }
};

TEST(DeviceBindingBlob, SealOpenAndRefusals) {
  const auto& w = world();
  const auto key = seeded<32>(40);
  const DeviceBindingsMap empty;
  DeviceBindingsMap with_keys;
  auto row = unsigned_row(w.alice, 1);
  row.device_ed_pk = hex(w.phone.ed_pk());
  row.device_mldsa_vk = hex(w.phone.mldsa_vk());
  with_keys[key_of(w.dev1)] = row;

  const auto blob1 = encode_device_binding_blob(key, kVault, 3, empty);
  const auto blob2 = encode_device_binding_blob(key, kVault, 3, with_keys);
  ASSERT_TRUE(blob1 && blob2);
  EXPECT_EQ(text(std::span(*blob1).first(4)), "KLU5");
  EXPECT_EQ((*blob1)[4], 0x01);
  EXPECT_EQ((*blob1)[5], 1);
  // Byte 5 follows the content: 1 for a map without device keys, 2 once a row carries them.
  EXPECT_EQ((*blob2)[5], 2);
  EXPECT_EQ(decode_device_binding_blob(key, kVault, 3, *blob2), with_keys);
  EXPECT_EQ(decode_device_binding_blob(key, kVault, 3, *blob1)->size(), 0u);

  // Damages a copy of the sealed blob, so each case starts from one that opens.
  auto with = [&](std::function<void(std::vector<std::uint8_t>&)> edit) {
    auto b = *blob2;
    edit(b);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
    std::uint64_t epoch;
    DeviceBindingBlobError error;
  };
  // The inputs also fix the order of the checks. Epoch 0 is refused before the blob is looked at.
  // Format is read before the magic and before the full header is required, so ten bytes with
  // format 7 give UnsupportedFormat, while ten bytes with format 1 give Truncated. The declared
  // size is held against the cap before it is compared with the bytes present, and decryption
  // comes last.
  const std::vector<Case> cases = {
      {"epoch 0 before anything", bytes("garbage"), 0, DeviceBindingBlobError::ZeroEpoch},
      {"five bytes", bytes("KLU5\x01"), 3, DeviceBindingBlobError::Truncated},
      {"format checked before magic", {0, 0, 0, 0, 0, 7, 0, 0, 0, 0}, 3, DeviceBindingBlobError::UnsupportedFormat},
      {"short header", {'K', 'L', 'U', '5', 1, 1, 0, 0, 0, 0}, 3, DeviceBindingBlobError::Truncated},
      {"magic", with([](auto& b) { b[3] = '1'; }), 3, DeviceBindingBlobError::BadMagic},
      {"version", with([](auto& b) { b[4] = 2; }), 3, DeviceBindingBlobError::UnsupportedVersion},
      {"declared length too large", with([](auto& b) { b[30] = 0x01; }), 3, DeviceBindingBlobError::TooLarge},
      {"cut short", with([](auto& b) { b.pop_back(); }), 3, DeviceBindingBlobError::LengthMismatch},
      {"one byte appended", with([](auto& b) { b.push_back(0); }), 3, DeviceBindingBlobError::LengthMismatch},
      {"other epoch", *blob2, 4, DeviceBindingBlobError::AeadFailure},
      {"flipped byte", with([](auto& b) { b[40] ^= 1; }), 3, DeviceBindingBlobError::AeadFailure},
  };
  for (const auto& c : cases) {
    const auto r = decode_device_binding_blob(key, kVault, c.epoch, c.blob);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // Vault and epoch are not compared as fields; they enter the associated data, so a blob opened
  // under the wrong one fails authentication like a flipped byte.
  EXPECT_EQ(decode_device_binding_blob(key, kOtherVault, 3, *blob2).error(), DeviceBindingBlobError::AeadFailure);
  // The format byte is a hint, not bound to the content.
  EXPECT_EQ(decode_device_binding_blob(key, kVault, 3, with([](auto& b) { b[5] = 1; })), with_keys);

  EXPECT_EQ(encode_device_binding_blob(key, kVault, 0, empty).error(), DeviceBindingBlobError::ZeroEpoch);
  FailingRng failing;
  EXPECT_EQ(encode_device_binding_blob(failing, key, kVault, 1, empty).error(), DeviceBindingBlobError::Csprng);
  auto bad = with_keys;
  // Leaves an Ed25519 key without its ML-DSA partner, which sealing must refuse just as the plain
  // map encoder does.
  bad.begin()->second.device_mldsa_vk.reset();
  EXPECT_EQ(encode_device_binding_blob(key, kVault, 1, bad).error(), DeviceBindingBlobError::InvalidMap);

  // Byte 12 gives the label length, 19, so the label fills 13 to 31 and the 16-byte vault value 32
  // to 47. The epoch takes 48 to 55 with its high byte first, which puts 0x0A and 0x0B in the last
  // two.
  const auto aad = aad_device_bindings_blob(kVault, 0x0A0B);
  EXPECT_EQ(aad[12], 19);
  EXPECT_EQ(text(std::span(aad).subspan(13, 19)), protocol::labels::AAD_DEVICE_BINDINGS);
  EXPECT_TRUE(std::equal(kVault.begin(), kVault.end(), aad.begin() + 32));
  EXPECT_EQ(aad[54], 0x0A);
  EXPECT_EQ(aad[55], 0x0B);
}

}  // namespace

}  // namespace device_binding_blob_test
