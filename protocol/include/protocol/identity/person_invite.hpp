// Vault invites: a payload sealed to the invitee (the items key wrapped to
// them, the vault label), signed by the owner.
//
// Pure functions; safe from any thread; signing and wrapping are costly:
// call them on the blocking pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/rng.hpp"
#include "protocol/identity/membership.hpp"
#include "protocol/identity/person_key.hpp"

namespace protocol::person_invite {

inline constexpr std::size_t kInviteAadBytes = 30;

struct InvitePayload {
  std::string owner_fingerprint_hex;
  std::string member_fingerprint_hex;
  std::string wrapped_items_key_hex;
  std::string vault_label;
  std::uint64_t created_at = 0;
};

struct VaultInvite {
  std::vector<std::uint8_t> enc_payload;  // sealed payload: payload length + 32
  person_key::KemCt kem_ct{};
  person_key::EdPk ephemeral_pk{};
  person_key::Nonce nonce{};
  std::string account_number_hash_hex;
  std::string owner_kem_ek_hex;
  std::string owner_mldsa_vk_hex;
  std::string owner_ed25519_pk_hex;
  std::string owner_fingerprint_hex;
  std::string member_fingerprint_hex;
  PersonSigned signature;
};

// Compact JSON in declaration order (not sorted).
std::string encode_invite_payload(const InvitePayload& payload);
std::array<std::uint8_t, kInviteAadBytes> aad_vault_invite();
// label | kem_ct | ephemeral_pk | nonce | sealed payload.
std::vector<std::uint8_t> invite_signed_message(const VaultInvite& invite);

kelo::Result<VaultInvite, PersonKeyError> create_invite(const PersonKeyPair& owner, const PersonPublicHalf& invitee,
                                                        Key32 items_key, Id16 account_number_hash,
                                                        std::string_view vault_label, std::uint64_t created_at,
                                                        kelo_core::rng::RandomSource& rng);
// Twelve hex members with sorted keys.
std::string vault_invite_to_wire(const VaultInvite& invite);

}  // namespace protocol::person_invite
