#include "plugins/sync/head_authority.hpp"

namespace kelo_core::plugins::sync::head_authority {

namespace vh = protocol::vault_head;

kelo::Result<vh::StoredHead, vh::VaultHeadError> Unsigned::seal(const vh::VaultHead& head) const {
  // The mode travels in the sealed body: a head handed in with another mode
  // is sealed as a MAC head, never as what it claims.
  vh::VaultHead copy = head;
  copy.auth_mode = vh::kModeMac;
  return copy.seal(key_);
}

kelo::Result<vh::VaultHead, HeadOpenError> Unsigned::open_with(std::span<const std::uint8_t> record,
                                                               std::span<const vh::BoundDevice>) const {
  auto head = vh::open_vault_head(key_, record);
  if (!head) return kelo::err(HeadOpenError::Invalid);
  return std::move(*head);
}

kelo::Result<vh::VaultHead, vh::VaultHeadError> Unsigned::open(std::span<const std::uint8_t> stored_head) const {
  return vh::open_vault_head(key_, stored_head);
}

}  // namespace kelo_core::plugins::sync::head_authority
