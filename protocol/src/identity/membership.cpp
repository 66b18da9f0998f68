// The helpers every signed membership record shares.
#include "protocol/identity/membership.hpp"

#include <algorithm>

#include "kelo/hex.hpp"

namespace protocol::person_invite {

// Puts the label straight before the body with no length or separator. Labels for different record
// kinds should therefore not be prefixes of one another.
std::vector<std::uint8_t> class_message(std::string_view label, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  out.reserve(label.size() + body.size());
  out.insert(out.end(), label.begin(), label.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::string hex_of(std::span<const std::uint8_t> bytes) { return kelo::hex::encode_lower(bytes); }

// Order: ephemeral key, KEM ciphertext, nonce, sealed bytes. The part of varying length goes last,
// so decode_wrapped_hex can split by fixed offsets.
std::string encode_wrapped_key(const PersonWrappedKey& wrapped) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kWrappedFixedBytes + wrapped.sealed.size());
  bytes.insert(bytes.end(), wrapped.ephemeral_pk.begin(), wrapped.ephemeral_pk.end());
  bytes.insert(bytes.end(), wrapped.kem_ct.begin(), wrapped.kem_ct.end());
  bytes.insert(bytes.end(), wrapped.nonce.begin(), wrapped.nonce.end());
  bytes.insert(bytes.end(), wrapped.sealed.begin(), wrapped.sealed.end());
  return hex_of(bytes);
}

kelo::Result<PersonWrappedKey, PersonKeyError> decode_wrapped_hex(std::string_view text) {
  if (text.size() % 2 != 0 || !kelo::hex::is_lower_hex(text)) return kelo::err(PersonKeyError::Malformed);
  const auto bytes = kelo::hex::decode_lower_vec(text);
  // The minimum has to be checked before the copies below, which read at fixed offsets without
  // further tests.
  if (!bytes || bytes->size() < kWrappedFixedBytes + 48) return kelo::err(PersonKeyError::Malformed);
  PersonWrappedKey w;
  auto at = bytes->begin();
  std::copy(at, at + 32, w.ephemeral_pk.begin());
  // The KEM ciphertext takes 1120 - 32 = 1088 bytes and the nonce 1144 - 1120 = 24; everything
  // from 1144 on is sealed data.
  std::copy(at + 32, at + 1120, w.kem_ct.begin());
  std::copy(at + 1120, at + 1144, w.nonce.begin());
  w.sealed.assign(at + 1144, bytes->end());
  return w;
}

}  // namespace protocol::person_invite
