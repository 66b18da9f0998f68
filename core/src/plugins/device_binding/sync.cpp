#include "kelo_core/device_binding.hpp"

#include "protocol/crypto/subkey.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"

namespace kelo_core::plugins::device_binding {

GroupTier bindings_key_for_group(std::span<const std::uint8_t, 32> group_key,
                                 const std::array<std::uint8_t, 16>& vault_id, std::uint64_t epoch) {
  const protocol::subkey::GroupKey key(group_key);
  auto subkey = protocol::subkey::derive_group_subkey_v0_2(key, protocol::subkey::GroupPurpose::DeviceBindingKey);
  return GroupTier{kelo::SecretArray<32>(subkey.span()), vault_id, epoch};
}

kelo::Result<TierAndMeta, DeviceBindingError> resolve_bindings_and_meta_from_group_key(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root,
    std::span<const std::uint8_t, 32> group_key) {
  auto bytes = io.read(vault_root / "vault.meta");
  if (!bytes) return kelo::err(DeviceBindingError::io_failure(bytes.error()));
  auto meta = protocol::vault_meta_ntv7::parse_b2b_tail_any(*bytes);
  if (!meta) return kelo::err(DeviceBindingError{DeviceBindingErrorKind::NotASharedVault});
  auto tier = bindings_key_for_group(group_key, meta->meta.account_number_hash.bytes, meta->group_key_epoch);
  return TierAndMeta{std::move(tier), std::move(*meta)};
}

kelo::Result<GroupTier, DeviceBindingError> resolve_bindings_from_group_key(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root,
    std::span<const std::uint8_t, 32> group_key) {
  auto resolved = resolve_bindings_and_meta_from_group_key(io, vault_root, group_key);
  if (!resolved) return kelo::err(resolved.error());
  return std::move(resolved->tier);
}

}  // namespace kelo_core::plugins::device_binding
