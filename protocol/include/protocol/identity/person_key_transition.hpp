// The person-key transition statement: the outgoing person key's public
// halves and its successor's fingerprint, signed by the outgoing key.
//
// Pure functions; safe from any thread; signing is costly: call it on the
// blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/rng.hpp"
#include "protocol/identity/membership.hpp"
#include "protocol/identity/person_key.hpp"

namespace protocol::person_invite {

inline constexpr std::size_t kTransitionBytes = 3200;

struct PersonKeyTransition {
  person_key::KemEk outgoing_kem_ek{};
  person_key::EdPk outgoing_ed_pk{};
  person_key::MldsaVk outgoing_mldsa_vk{};
  person_key::Fingerprint successor_fingerprint{};
};

struct SignedPersonKeyTransition {
  std::vector<std::uint8_t> statement;  // 3200 bytes
  PersonSigned signature;
};

std::vector<std::uint8_t> encode_person_key_transition(const PersonKeyTransition& transition);
kelo::Result<SignedPersonKeyTransition, PersonKeyError> sign_person_key_transition(
    const PersonKeyPair& outgoing, const PersonKeyTransition& transition, kelo_core::rng::RandomSource& rng);

}  // namespace protocol::person_invite
