/*
 * Writes a person's id and public keys as one line of text and reads such a line back. Decoding
 * narrows step by step: total length and prefix, then the colons, then the hex of each field. Each
 * refusal returns the same InvalidIdentityCode, so a caller cannot tell which check failed.
 */
#include "plugins/sync/account/invite.hpp"

#include "kelo/hex.hpp"

namespace kelo_core::plugins::sync::invite {

std::string encode_person_identity_code(std::span<const std::uint8_t, 16> person_id,
                                        const protocol::person_key::PersonPublicHalf& half) {
  std::string out;
  // The prefix takes 14 characters, the id 32, the three keys 2368, 64 and 3904, and the colons
  // between them 3, which makes 6385.
  out.reserve(kIdentityCodeLen);
  out.append(kIdentityCodePrefix);
  out.append(kelo::hex::encode_lower(person_id));
  out.push_back(':');
  out.append(kelo::hex::encode_lower(half.kem_ek()));
  out.push_back(':');
  out.append(kelo::hex::encode_lower(half.ed_pk()));
  out.push_back(':');
  out.append(kelo::hex::encode_lower(half.mldsa_vk()));
  return out;
}

kelo::Result<DecodedIdentityCode, InvalidIdentityCode> decode_person_identity_code(std::string_view code) {
  // Every field has a fixed width, so any other length is refused before
  // the text is looked at.
  if (code.size() != kIdentityCodeLen || !code.starts_with(kIdentityCodePrefix)) return kelo::err(InvalidIdentityCode{});
  std::string_view rest = code.substr(kIdentityCodePrefix.size());
  std::array<std::string_view, 4> fields;
  // The first three fields must end at a colon and the last must hold none, so exactly three
  // colons follow the prefix.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto colon = rest.find(':');
    if (i + 1 < fields.size()) {
      if (colon == std::string_view::npos) return kelo::err(InvalidIdentityCode{});
      fields[i] = rest.substr(0, colon);
      rest.remove_prefix(colon + 1);
    } else {
      if (colon != std::string_view::npos) return kelo::err(InvalidIdentityCode{});
      fields[i] = rest;
    }
  }
  const auto person_id = kelo::hex::decode_ci<16>(fields[0]);
  if (!person_id) return kelo::err(InvalidIdentityCode{});
  auto half = protocol::person_key::PersonPublicHalf::from_parts_hex(fields[1], fields[2], fields[3]);
  if (!half) return kelo::err(InvalidIdentityCode{});
  return DecodedIdentityCode{std::move(*half), *person_id};
}

}  // namespace kelo_core::plugins::sync::invite
