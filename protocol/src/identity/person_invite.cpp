// Vault invites.
#include "protocol/identity/person_invite.hpp"

#include <cstdio>
#include <cstdlib>

#include "kelo/hex.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/json/canonical_json.hpp"

namespace protocol::person_invite {
namespace {

// Pass first as true for the opening member only, or the object would begin with a comma. Key and
// text both go through the JSON string writer, so a vault label with quotes stays valid.
void push_member(std::string& out, std::string_view key, std::string_view text, bool first = false) {
  if (!first) out.push_back(',');
  canonical_json::push_json_string(out, key);
  out.push_back(':');
  canonical_json::push_json_string(out, text);
}

}  // namespace

// The members keep this fixed order, which is not alphabetical, unlike the wire form. created_at
// is written by hand because it is a bare number and push_member quotes its value.
std::string encode_invite_payload(const InvitePayload& payload) {
  std::string out = "{";
  push_member(out, "owner_fingerprint_hex", payload.owner_fingerprint_hex, true);
  push_member(out, "member_fingerprint_hex", payload.member_fingerprint_hex);
  push_member(out, "wrapped_items_key_hex", payload.wrapped_items_key_hex);
  push_member(out, "vault_label", payload.vault_label);
  out += ",\"created_at\":";
  canonical_json::push_json_uint64(out, payload.created_at);
  out.push_back('}');
  return out;
}

// Holds no value from the invite, so the opener can rebuild it without knowing anything about the
// invite.
std::array<std::uint8_t, kInviteAadBytes> aad_vault_invite() {
  const auto aad = aead::aad_begin(aead::AadVersion::V0_2, labels::AAD_VAULT_INVITE);
  std::array<std::uint8_t, kInviteAadBytes> out{};
  if (aad.size() != out.size()) std::abort();  // a label of the wrong width cannot be built
  std::copy(aad.begin(), aad.end(), out.begin());
  return out;
}

// Reads the four sealed parts, so it gives the right bytes only once they are all set. enc_payload
// varies in length and comes last.
std::vector<std::uint8_t> invite_signed_message(const VaultInvite& invite) {
  auto out = class_message(labels::VAULT_INVITE_SIG, invite.kem_ct);
  out.insert(out.end(), invite.ephemeral_pk.begin(), invite.ephemeral_pk.end());
  out.insert(out.end(), invite.nonce.begin(), invite.nonce.end());
  out.insert(out.end(), invite.enc_payload.begin(), invite.enc_payload.end());
  return out;
}

// Encrypts to the invitee twice: the items key is wrapped on its own, then placed as hex in a JSON
// payload that is sealed again. The owner signs the outer result. Reading it takes
// open_sealed_with_aad with the invite data, then unwrap_key with the account number hash.
kelo::Result<VaultInvite, PersonKeyError> create_invite(const PersonKeyPair& owner, const PersonPublicHalf& invitee,
                                                        Key32 items_key, Id16 account_number_hash,
                                                        std::string_view vault_label, std::uint64_t created_at,
                                                        kelo_core::rng::RandomSource& rng) {
  // The hash is the wrap's context, so unwrapping with a different hash fails even with the right
  // key pair.
  auto wrapped = invitee.wrap_key(items_key, account_number_hash, rng);
  if (!wrapped) return kelo::err(wrapped.error());

  InvitePayload payload;
  // Both fingerprints travel inside the sealed payload as well as in the outer fields, so the two
  // copies can be compared after opening.
  payload.owner_fingerprint_hex = hex_of(owner.fingerprint());
  payload.member_fingerprint_hex = hex_of(invitee.fingerprint());
  payload.wrapped_items_key_hex = encode_wrapped_key(*wrapped);
  payload.vault_label = std::string(vault_label);
  payload.created_at = created_at;
  const std::string json = encode_invite_payload(payload);

  const auto aad = aad_vault_invite();
  auto sealed = invitee.seal_to_member_with_aad(
      std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()), aad, rng);
  if (!sealed) return kelo::err(sealed.error());

  VaultInvite invite;
  invite.enc_payload.assign(sealed->sealed.begin(), sealed->sealed.end());
  invite.kem_ct = sealed->kem_ct;
  invite.ephemeral_pk = sealed->ephemeral_pk;
  invite.nonce = sealed->nonce;

  // Has to follow the four assignments above; signing earlier would cover empty or default values.
  auto sig = owner.sign(invite_signed_message(invite), rng);
  if (!sig) return kelo::err(PersonKeyError::SigningFailed);
  invite.signature = std::move(*sig);

  // Set after signing because invite_signed_message does not read these fields.
  invite.account_number_hash_hex = hex_of(account_number_hash);
  invite.owner_kem_ek_hex = hex_of(owner.kem_ek());
  invite.owner_mldsa_vk_hex = hex_of(owner.mldsa_vk());
  invite.owner_ed25519_pk_hex = hex_of(owner.ed_pk());
  invite.owner_fingerprint_hex = hex_of(owner.fingerprint());
  invite.member_fingerprint_hex = hex_of(invitee.fingerprint());
  return invite;
}

// Members are written in alphabetical order, so a new one belongs at its sorted place. Raw byte
// fields are turned into hex here, while those whose names end in _hex already hold hex text and
// must not be encoded again.
std::string vault_invite_to_wire(const VaultInvite& invite) {
  std::string out = "{";
  push_member(out, "account_number_hash_hex", invite.account_number_hash_hex, true);
  push_member(out, "enc_payload_hex", hex_of(invite.enc_payload));
  push_member(out, "env_ed_ephemeral_pk_hex", hex_of(invite.ephemeral_pk));
  push_member(out, "env_ml_kem_ct_hex", hex_of(invite.kem_ct));
  push_member(out, "member_fingerprint_hex", invite.member_fingerprint_hex);
  push_member(out, "nonce_hex", hex_of(invite.nonce));
  push_member(out, "owner_ed25519_pk_hex", invite.owner_ed25519_pk_hex);
  push_member(out, "owner_fingerprint_hex", invite.owner_fingerprint_hex);
  push_member(out, "owner_kem_ek_hex", invite.owner_kem_ek_hex);
  push_member(out, "owner_mldsa_vk_hex", invite.owner_mldsa_vk_hex);
  push_member(out, "signature_ed25519_hex", hex_of(invite.signature.ed_sig));
  push_member(out, "signature_mldsa_hex",
              hex_of(std::span(invite.signature.mldsa_sig.data(), invite.signature.mldsa_sig.size())));
  out.push_back('}');
  return out;
}

}  // namespace protocol::person_invite
