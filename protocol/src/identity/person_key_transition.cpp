// The person-key transition statement and its signature.
#include "protocol/identity/person_key_transition.hpp"

#include "protocol/crypto/labels.hpp"

namespace protocol::person_invite {

// Fixed order, no lengths or tags: the three outgoing public keys, then the successor's
// fingerprint. A reader can find the parts only by this order, and the signature covers exactly
// these bytes.
std::vector<std::uint8_t> encode_person_key_transition(const PersonKeyTransition& t) {
  std::vector<std::uint8_t> out;
  out.reserve(kTransitionBytes);
  out.insert(out.end(), t.outgoing_kem_ek.begin(), t.outgoing_kem_ek.end());
  out.insert(out.end(), t.outgoing_ed_pk.begin(), t.outgoing_ed_pk.end());
  out.insert(out.end(), t.outgoing_mldsa_vk.begin(), t.outgoing_mldsa_vk.end());
  out.insert(out.end(), t.successor_fingerprint.begin(), t.successor_fingerprint.end());
  return out;
}

kelo::Result<SignedPersonKeyTransition, PersonKeyError> sign_person_key_transition(
    const PersonKeyPair& outgoing, const PersonKeyTransition& transition, kelo_core::rng::RandomSource& rng) {
  auto statement = encode_person_key_transition(transition);
  // The label goes into the signed message but not into the returned statement, so a verifier has
  // to rebuild the message with the same label.
  auto sig = outgoing.sign(class_message(labels::PERSON_KEY_TRANSITION_SIG, statement), rng);
  if (!sig) return kelo::err(sig.error());
  return SignedPersonKeyTransition{std::move(statement), std::move(*sig)};
}

}  // namespace protocol::person_invite
