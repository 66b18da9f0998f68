/*
 * Handles the NTV8 record, which is a v0.2 core and group tail with nothing after the roster.
 * Parsing and serializing go through the shared group-generation code and also require the
 * recovery side to pass recovery_side_zero. A password change takes a detour through NTV5 bytes to
 * obtain the new core.
 */
#include "protocol/vault/vault_meta_ntv8.hpp"

#include "vault/zero_recovery_side.hpp"

namespace protocol::vault_meta_ntv8 {

namespace v02 = protocol::vault_meta_v0_2;

B2bVaultMeta PasswordOnlyVaultMeta::as_ntv6_tail() const {
  return B2bVaultMeta{sealed_group_roster, meta, group_key_nonce, wrapped_group_key, group_key_epoch};
}

kelo::Result<PasswordOnlyVaultMeta, ProtocolError> parse_vault_meta_ntv8(std::span<const std::uint8_t> bytes) {
  // A trailer length of 0 makes any byte after the roster an error.
  auto tail = v02::parse_group_generation(bytes, "NTV8", 0);
  if (!tail) return kelo::err(ProtocolError::InvalidVaultMeta);
  if (!vault_meta_detail::recovery_side_zero(tail->meta)) return kelo::err(ProtocolError::InvalidVaultMeta);
  // Initialized by position, so the order here must follow the struct's declaration.
  return PasswordOnlyVaultMeta{std::move(tail->sealed_group_roster), std::move(tail->meta), tail->group_key_nonce,
                               tail->wrapped_group_key, tail->group_key_epoch};
}

kelo::Result<std::vector<std::uint8_t>, ProtocolError> serialize_vault_meta_ntv8(const PasswordOnlyVaultMeta& m) {
  if (!vault_meta_detail::recovery_side_zero(m.meta)) return kelo::err(ProtocolError::InvalidVaultMeta);
  return v02::serialize_group_generation("NTV8", m.as_ntv6_tail());
}

kelo::Result<std::vector<std::uint8_t>, ProtocolError> rewrite_vault_meta_password_side_ntv8(
    const PasswordOnlyVaultMeta& m, std::span<const std::uint8_t, 32> root_key,
    std::span<const std::uint8_t> new_password, std::span<const std::uint8_t, 16> new_password_salt,
    std::span<const std::uint8_t, 24> new_nonce) {
  auto ntv5 = v02::rewrite_vault_meta_password_side_v0_2(m.meta, root_key, new_password, new_password_salt,
                                                          new_nonce);
  if (!ntv5) return kelo::err(ntv5.error());
  auto core = v02::parse_vault_meta_v0_2(*ntv5);
  if (!core) return kelo::err(core.error());
  // Starting from a copy keeps the group key, epoch and roster, which a new password does not
  // affect.
  PasswordOnlyVaultMeta next = m;
  next.meta = std::move(*core);
  return serialize_vault_meta_ntv8(next);
}

}  // namespace protocol::vault_meta_ntv8
