// Vault invites and group packages: payload forms, signatures over the
// exact bytes, the refusal of every text but the written one, opening
// checks, the wrapped-key layout, the frame bounds and the owner-device
// attestation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "identity_records_fixtures.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/identity/device_binding_blob.hpp"

namespace group_package_test {

namespace {

using namespace identity_records;
using namespace protocol::person_invite;
using protocol::person_key::PersonKeyError;
namespace db = protocol::device_binding_blob;

// The owner signs invites and packages, the member receives them, and the stranger holds valid
// keys that must not work in either place. The laptop is the device the owner attests to.
struct World {
  PersonKeyPair owner = person(41);
  PersonKeyPair member = person(42);
  PersonKeyPair stranger = person(43);
  DeviceKeyPair laptop = device(44);
  std::array<std::uint8_t, 32> group_key = seeded<32>(45);
  std::array<std::uint8_t, 16> device_id = seeded<16>(46);
};
const World& world() {
  static const World w;
  return w;
}

// Signer and named person are separate so that a test can make a row with a genuine signature that
// names somebody else. The row is of the form that carries device keys, as an attestation needs
// them.
OwnerDeviceAttestation attestation_by(const PersonKeyPair& signer, const PersonKeyPair& named, bool tombstone = false) {
  const auto& w = world();
  identity_test::SeqRng rng(9);
  auto entry = db::sign_device_binding_v2(signer, w.device_id, named.fingerprint(), 1, tombstone,
                                          w.laptop.public_half(), rng);
  EXPECT_TRUE(entry);
  return OwnerDeviceAttestation{hex(w.device_id), *entry};
}

// Signs any text under the package label, exactly as given. The signature over a spoiled payload
// is then valid, and a refusal must come from the payload itself.
SignedGroupPackage signed_json(const PersonKeyPair& owner, const std::string& json) {
  identity_test::SeqRng rng(10);
  auto sig = owner.sign(class_message(protocol::labels::GROUP_PACKAGE_SIG, bytes(json)), rng);
  return SignedGroupPackage{bytes(json), *sig};
}

TEST(VaultInvite, PayloadJsonForm) {
  InvitePayload p{"o", "m", "w", "a \"q\" \\ \n", 0};
  EXPECT_EQ(encode_invite_payload(p),
            R"({"owner_fingerprint_hex":"o","member_fingerprint_hex":"m","wrapped_items_key_hex":"w",)"
            R"("vault_label":"a \"q\" \\ \n","created_at":0})");
  p.vault_label = "";
  // The largest 64-bit value must appear in full, without passing through a signed or
  // floating-point number. An empty label is still written as a member.
  p.created_at = 18446744073709551615ull;
  EXPECT_NE(encode_invite_payload(p).find(R"("vault_label":"","created_at":18446744073709551615})"), std::string::npos);

  // Bytes 11 and 12 hold the label length with its high byte first: 0x0011 is 17, and 13 + 17
  // gives the 30 bytes.
  const auto aad = aad_vault_invite();
  EXPECT_EQ(aad.size(), 30u);
  EXPECT_EQ(aad[10], 0x02);
  EXPECT_EQ(aad[11], 0x00);
  EXPECT_EQ(aad[12], 0x11);
  EXPECT_EQ(text(std::span(aad).subspan(13)), protocol::labels::AAD_VAULT_INVITE);
}

TEST(VaultInvite, CreateWireFormAndOpenByInvitee) {
  const auto& w = world();
  const auto items_key = seeded<32>(47);
  identity_test::SeqRng rng(11);
  const auto invite = create_invite(w.owner, w.member.public_half(), items_key, kVault, "Team \"notes\"", 1700000000, rng);
  ASSERT_TRUE(invite);

  // The invitee opens the payload and the items key inside it.
  protocol::person_key::PersonWrappedKey sealed;
  // An invite keeps the parts of the sealed box as separate fields. They are put back together
  // here so that the member's key can open it as one value, with the same associated data the
  // payload was sealed under.
  sealed.sealed.assign(invite->enc_payload.begin(), invite->enc_payload.end());
  sealed.kem_ct = invite->kem_ct;
  sealed.ephemeral_pk = invite->ephemeral_pk;
  sealed.nonce = invite->nonce;
  const auto aad = aad_vault_invite();
  const auto payload = w.member.open_sealed_with_aad(sealed, aad);
  ASSERT_TRUE(payload);
  const std::string json(payload->begin(), payload->end());
  // Sealing adds 32 bytes to the JSON. The signed message grows with the JSON as well, and the
  // rest of it takes a constant 1197 bytes.
  EXPECT_EQ(invite->enc_payload.size(), json.size() + 32);
  EXPECT_EQ(invite_signed_message(*invite).size(), json.size() + 1197);
  const auto parsed = nlohmann::json::parse(json);
  EXPECT_EQ(json.substr(0, 25), "{\"owner_fingerprint_hex\":");
  EXPECT_EQ(parsed["owner_fingerprint_hex"], hex(w.owner.fingerprint()));
  EXPECT_EQ(parsed["member_fingerprint_hex"], hex(w.member.fingerprint()));
  EXPECT_EQ(parsed["vault_label"], "Team \"notes\"");
  EXPECT_EQ(parsed["created_at"], 1700000000);
  const auto wrapped = decode_wrapped_hex(parsed["wrapped_items_key_hex"].get<std::string>());
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(parsed["wrapped_items_key_hex"].get<std::string>().size(), 2416u);
  // The items key is sealed a second time inside the payload and bound to the vault, so the
  // invitee opens two layers to reach it.
  const auto opened = w.member.unwrap_key(*wrapped, kVault);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::equal(items_key.begin(), items_key.end(), opened->span().begin()));
  EXPECT_FALSE(w.stranger.open_sealed_with_aad(sealed, aad));

  EXPECT_TRUE(w.owner.public_half().verify(invite_signed_message(*invite), invite->signature));

  const auto wire_text = vault_invite_to_wire(*invite);
  const auto wire = nlohmann::json::parse(wire_text);
  ASSERT_EQ(wire.size(), 12u);
  EXPECT_EQ(wire_text.substr(0, 27), "{\"account_number_hash_hex\":");
  // nlohmann::json keeps object keys sorted and dump() adds no whitespace, so getting the same
  // text back proves both for the wire form.
  EXPECT_EQ(wire.dump(), wire_text) << "sorted keys, no whitespace";
  EXPECT_EQ(std::prev(wire.end()).key(), "signature_mldsa_hex");
  // Hex doubles each size: 1088 bytes of ML-KEM ciphertext give 2176, and the 3309-byte ML-DSA
  // signature gives 6618. The payload is the JSON plus 32 bytes, hence twice its size plus 64.
  const std::map<std::string, std::size_t> widths = {
      {"account_number_hash_hex", 32}, {"enc_payload_hex", 2 * json.size() + 64}, {"env_ed_ephemeral_pk_hex", 64},
      {"env_ml_kem_ct_hex", 2176},     {"member_fingerprint_hex", 64},             {"nonce_hex", 48},
      {"owner_ed25519_pk_hex", 64},    {"owner_fingerprint_hex", 64},              {"owner_kem_ek_hex", 2368},
      {"owner_mldsa_vk_hex", 3904},    {"signature_ed25519_hex", 128},             {"signature_mldsa_hex", 6618}};
  for (const auto& [k, n] : widths) {
    EXPECT_EQ(wire[k].get<std::string>().size(), n) << k;
    EXPECT_TRUE(kelo::hex::is_lower_hex(wire[k].get<std::string>())) << k;
  }
  EXPECT_EQ(wire["account_number_hash_hex"], hex(kVault));
  EXPECT_EQ(wire["owner_kem_ek_hex"], hex(w.owner.kem_ek()));

  // The same inputs with another random source must change the sealed parts and the signature,
  // while the fields that identify the two people stay as they were.
  identity_test::SeqRng other_rng(12);
  const auto again = create_invite(w.owner, w.member.public_half(), items_key, kVault, "Team \"notes\"", 1700000000,
                                   other_rng);
  ASSERT_TRUE(again);
  EXPECT_NE(again->enc_payload, invite->enc_payload);
  EXPECT_NE(again->kem_ct, invite->kem_ct);
  EXPECT_NE(again->nonce, invite->nonce);
  EXPECT_NE(again->signature.to_bytes(), invite->signature.to_bytes());
  EXPECT_EQ(again->owner_mldsa_vk_hex, invite->owner_mldsa_vk_hex);
  EXPECT_EQ(again->member_fingerprint_hex, invite->member_fingerprint_hex);
}

TEST(GroupPackage, CreateVerifyOpen) {
  const auto& w = world();
  identity_test::SeqRng rng(13);
  const auto owner_half = w.owner.public_half();
  const auto att = attestation_by(w.owner, w.owner);

  const auto plain = create_group_package_with_attestation(w.owner, w.member.public_half(), w.group_key, kVault, 3,
                                                           std::nullopt, rng);
  const auto attested = create_group_package_with_attestation(w.owner, w.member.public_half(), w.group_key, kVault, 3,
                                                              att, rng);
  ASSERT_TRUE(plain && attested);
  const auto plain_text = text(plain->payload_json);
  const auto prefix = "{\"account_number_hash_hex\":\"" + hex(kVault) + "\",\"group_key_epoch\":3," +
                      "\"recipient_fingerprint_hex\":\"" + hex(w.member.fingerprint()) + "\",\"wrapped_group_key_hex\":\"";
  EXPECT_EQ(plain_text.substr(0, prefix.size()), prefix);
  // After the prefix come the 2416 characters of the wrapped key, then the closing quote and
  // brace. Without an attestation the owner_device member is left out and not written as null.
  EXPECT_EQ(plain_text.size(), prefix.size() + 2416 + 2);
  const auto att_text = text(attested->payload_json);
  std::string att_json;
  write_attestation_json(att_json, att);
  EXPECT_EQ(att_text.substr(prefix.size() + 2416), "\",\"owner_device\":" + att_json + "}");

  const auto verified = verify_group_package(owner_half, *attested);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->owner_device, att);
  EXPECT_TRUE(verified->owner_device->verifies_against(owner_half));
  EXPECT_EQ(verified->owner_device->device_public_half(), w.laptop.public_half());

  // A package opens with or without an attestation, and gives the same group key.
  for (const auto* pkg : {&*plain, &*attested}) {
    const auto key = open_group_package(owner_half, w.member, *pkg, kVault, 3);
    ASSERT_TRUE(key);
    EXPECT_TRUE(std::equal(w.group_key.begin(), w.group_key.end(), key->span().begin()));
  }
  // Vault, epoch and recipient are held against what the caller expects, and a difference is
  // Malformed although the signature is good. The wrong owner key gives BadSignature instead, so
  // the two causes can be told apart.
  EXPECT_EQ(open_group_package(owner_half, w.member, *plain, kOtherVault, 3).error(), PersonKeyError::Malformed);
  EXPECT_EQ(open_group_package(owner_half, w.member, *plain, kVault, 4).error(), PersonKeyError::Malformed);
  EXPECT_EQ(open_group_package(owner_half, w.stranger, *plain, kVault, 3).error(), PersonKeyError::Malformed);
  EXPECT_EQ(open_group_package(w.stranger.public_half(), w.member, *plain, kVault, 3).error(),
            PersonKeyError::BadSignature);

  // Epoch 0 fails before the recipient's keys are touched.
  identity_test::SeqRng counted(14);
  EXPECT_EQ(create_group_package_with_attestation(w.owner, w.member.public_half(), w.group_key, kVault, 0,
                                                  std::nullopt, counted)
                .error(),
            PersonKeyError::Malformed);
  // The source records what is drawn from it. An empty record shows that the epoch was refused
  // before anything was sealed.
  EXPECT_TRUE(counted.draws.empty());
  // An attestation its signer did not make is never packaged.
  EXPECT_EQ(create_group_package_with_attestation(w.owner, w.member.public_half(), w.group_key, kVault, 1,
                                                  attestation_by(w.stranger, w.stranger), counted)
                .error(),
            PersonKeyError::BadSignature);
}

TEST(GroupPackage, SignedButNotWrittenFormIsRefused) {
  const auto& w = world();
  identity_test::SeqRng rng(15);
  const auto owner_half = w.owner.public_half();
  const auto good = *create_group_package_with_attestation(w.owner, w.member.public_half(), w.group_key, kVault, 2,
                                                           attestation_by(w.owner, w.owner), rng);
  const std::string json = text(good.payload_json);
  ASSERT_TRUE(verify_group_package(owner_half, good));

  // The 25 skips the member name with its quotes, the colon and the opening quote of the value.
  const auto wrapped = json.substr(json.find("\"wrapped_group_key_hex\":\"") + 25, 2416);
  // Runs to the end of the text and so includes the closing brace. The sorted variant has to cut
  // that brace off, and the null variant has to put it back.
  const auto owner_device = json.substr(json.find(",\"owner_device\":"));
  auto edit = [&](std::string from, std::string to) {
    auto t = json;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  // Same members and values, but in alphabetical order, which puts owner_device third; the written
  // form has it last. A reader that ignores order accepts this, so only comparison with the
  // written form can refuse it.
  std::string sorted = "{\"account_number_hash_hex\":\"" + hex(kVault) + "\",\"group_key_epoch\":2" +
                       owner_device.substr(0, owner_device.size() - 1) + ",\"recipient_fingerprint_hex\":\"" +
                       hex(w.member.fingerprint()) + "\",\"wrapped_group_key_hex\":\"" + wrapped + "\"}";
  std::string upper_wrapped = wrapped;
  upper_wrapped[0] = 'A';
  upper_wrapped[1] = 'B';
  // Each text is signed by the owner before it is checked, so the signature holds and the expected
  // error is Malformed. Some of these would read as a valid package, such as the one with an added
  // space; the rest break a field rule.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"space after colon", edit("\"group_key_epoch\":", "\"group_key_epoch\": ")},
      {"sorted key order", sorted},
      {"extra key", edit("\"group_key_epoch\":2", "\"group_key_epoch\":2,\"x\":1")},
      {"null owner device", edit(owner_device, ",\"owner_device\":null}")},
      {"epoch 0", edit("\"group_key_epoch\":2", "\"group_key_epoch\":0")},
      {"upper-case hash", edit(hex(kVault), std::string(32, 'A'))},
      {"upper-case fingerprint", edit(hex(w.member.fingerprint()), std::string(64, 'F'))},
      {"upper-case wrapped key", edit(wrapped, upper_wrapped)},
      {"wrapped key of 2418", edit(wrapped, wrapped + "00")},
      {"unreadable", "{\"account_number_hash_hex\":"},
      {"epoch as text", edit("\"group_key_epoch\":2", "\"group_key_epoch\":\"2\"")},
  };
  for (const auto& [name, t] : refused) {
    const auto r = verify_group_package(owner_half, signed_json(w.owner, t));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), PersonKeyError::Malformed) << name;
    // A bad signature shows first, whatever the payload.
    auto forged = signed_json(w.stranger, t);
    // The same spoiled text under the stranger's signature gives the other error, so the signature
    // is checked before the payload is judged.
    EXPECT_EQ(verify_group_package(owner_half, forged).error(), PersonKeyError::BadSignature) << name;
  }

  // The reader alone takes other shapes (they are refused by the exact-form check).
  EXPECT_TRUE(read_group_package_payload(bytes(sorted)));
  EXPECT_TRUE(read_group_package_payload(bytes("[\"a\",1,\"b\",\"c\",null]")));
  // Loose reading has its limit: a payload without the recipient and the wrapped key is still
  // refused.
  EXPECT_FALSE(read_group_package_payload(bytes("{\"account_number_hash_hex\":\"a\",\"group_key_epoch\":1}")));
}

// The text holds 32 bytes of ephemeral key, 1088 of KEM ciphertext, 24 of nonce and then the
// sealed key. In hex the parts start at 0, 64, 2240 and 2288, and 64 sealed bytes end at 2416.
// Each part gets its own fill value so that a swap would show.
TEST(GroupPackage, WrappedKeyLayoutAndFrameBounds) {
  protocol::person_key::PersonWrappedKey w;
  w.ephemeral_pk.fill(1);
  w.kem_ct.fill(2);
  w.nonce.fill(3);
  w.sealed.assign(64, 4);
  const auto text_form = encode_wrapped_key(w);
  ASSERT_EQ(text_form.size(), 2416u);
  EXPECT_EQ(text_form.substr(0, 2), "01");
  EXPECT_EQ(text_form.substr(64, 2), "02");
  EXPECT_EQ(text_form.substr(2240, 2), "03");
  EXPECT_EQ(text_form.substr(2288, 2), "04");
  EXPECT_EQ(decode_wrapped_hex(text_form), w);
  // Cut to 2384 characters, 48 sealed bytes remain and the key still reads. One byte less is
  // refused, and so is an odd number of characters.
  EXPECT_TRUE(decode_wrapped_hex(text_form.substr(0, 2384)));
  EXPECT_EQ(decode_wrapped_hex(text_form.substr(0, 2384))->sealed.size(), 48u);
  EXPECT_EQ(decode_wrapped_hex(text_form.substr(0, 2382)).error(), PersonKeyError::Malformed);
  EXPECT_EQ(decode_wrapped_hex(text_form.substr(0, 2415)).error(), PersonKeyError::Malformed);
  auto upper = text_form;
  upper[2300] = 'A';
  EXPECT_EQ(decode_wrapped_hex(upper).error(), PersonKeyError::Malformed);

  SignedGroupPackage pkg;
  pkg.signature.ed_sig.fill(5);
  pkg.signature.mldsa_sig.assign(3309, 6);
  // Chosen to fill the frame exactly: 4 bytes of length, 62159 of payload, 64 of Ed25519 signature
  // and 3309 of ML-DSA signature make 65536. The length 62159 is 0xF2CF, written high byte first.
  pkg.payload_json.assign(62159, '{');
  const auto frame = encode_signed_group_package(pkg);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 65536u);
  EXPECT_EQ((*frame)[0], 0x00);
  EXPECT_EQ((*frame)[1], 0x00);
  EXPECT_EQ((*frame)[2], 0xF2);
  EXPECT_EQ((*frame)[3], 0xCF);
  const auto back = decode_signed_group_package(*frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload_json, pkg.payload_json);
  EXPECT_EQ(back->signature.to_bytes(), pkg.signature.to_bytes());

  // One more byte makes 65537 and is refused, as are an empty payload and a signature that is one
  // byte short.
  pkg.payload_json.push_back('{');
  EXPECT_FALSE(encode_signed_group_package(pkg));
  pkg.payload_json.clear();
  EXPECT_FALSE(encode_signed_group_package(pkg));
  pkg.payload_json.assign(5, '{');
  pkg.signature.mldsa_sig.pop_back();
  EXPECT_FALSE(encode_signed_group_package(pkg));

  // 3377 is the length field plus the signatures, so this frame holds an empty payload, which the
  // decoder refuses just as the encoder does.
  EXPECT_FALSE(decode_signed_group_package(std::vector<std::uint8_t>(3377, 0)));
  auto short_frame = std::vector<std::uint8_t>(3380, 0);
  short_frame[3] = 4;  // says 4, holds 3
  EXPECT_FALSE(decode_signed_group_package(short_frame));
  // With the length corrected the frame reads, although its payload is three zero bytes and not
  // JSON. Decoding checks the frame alone; signature and content are left to verify_group_package.
  short_frame[3] = 3;
  EXPECT_TRUE(decode_signed_group_package(short_frame));
  EXPECT_FALSE(decode_signed_group_package(std::vector<std::uint8_t>(65537, 0)));
}

TEST(OwnerDeviceAttestation, VerifiesOnlyALiveSelfSignedBindingWithKeys) {
  const auto& w = world();
  const auto owner_half = w.owner.public_half();
  const auto good = attestation_by(w.owner, w.owner);
  EXPECT_TRUE(good.verifies_against(owner_half));
  EXPECT_FALSE(good.verifies_against(w.stranger.public_half()));

  // The owner really signed this row, so it is refused for being a tombstone. Reading the device
  // keys does not judge the row, so a caller must ask verifies_against before relying on them.
  const auto tomb = attestation_by(w.owner, w.owner, true);
  EXPECT_FALSE(tomb.verifies_against(owner_half));
  EXPECT_EQ(tomb.device_public_half(), w.laptop.public_half()) << "keys of a tombstone are still read";

  // The owner's signature is genuine here too, but an attestation has to name its own signer.
  EXPECT_FALSE(attestation_by(w.owner, w.stranger).verifies_against(owner_half)) << "names another person";

  // The form without device keys verifies as a binding but says nothing about which keys the
  // device holds, so it cannot serve as an attestation.
  identity_test::SeqRng rng(16);
  OwnerDeviceAttestation no_keys{hex(w.device_id),
                                 *db::sign_device_binding(w.owner, w.device_id, w.owner.fingerprint(), 1, false, rng)};
  EXPECT_FALSE(no_keys.verifies_against(owner_half));
  EXPECT_FALSE(no_keys.device_public_half());

  auto upper = good;
  for (auto& c : upper.device_id_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Makes sure the id contains a letter. If it held digits only, upper would equal good and the
  // next check would mean nothing.
  ASSERT_NE(upper.device_id_hex, good.device_id_hex);
  EXPECT_FALSE(upper.verifies_against(owner_half));

  // Read back from its JSON, and from the two-element array form.
  std::string json;
  write_attestation_json(json, good);
  const auto doc = protocol::json_tree::JsonParser(json, 8, true).parse_value();
  ASSERT_TRUE(doc);
  EXPECT_EQ(read_attestation(*doc), good);
  std::string entry_json;
  db::write_entry_json(entry_json, good.entry);
  // The array form is read by position: the device id first, then the entry, which may still be an
  // object.
  const std::string array = "[\"" + good.device_id_hex + "\"," + entry_json + "]";
  const auto arr = protocol::json_tree::JsonParser(array, 8, true).parse_value();
  EXPECT_EQ(read_attestation(*arr), good);
}

}  // namespace

}  // namespace group_package_test
