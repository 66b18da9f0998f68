/*
 * Derives the key that seals the device bindings from a vault's group key. One path takes vault id
 * and epoch from the caller, the other resolves them from the vault directory and can hand back
 * the meta as well.
 */
#include "kelo_core/device_binding.hpp"

namespace kelo_core::plugins::device_binding {

namespace {
// Shared by both paths, so that they derive for the same purpose; a different one would not give
// the key the file was sealed with.
constexpr auto kPurpose = protocol::subkey::GroupPurpose::DeviceBindingKey;
}  // namespace

GroupTier bindings_key_for_group(std::span<const std::uint8_t, 32> group_key,
                                 const std::array<std::uint8_t, 16>& vault_id, std::uint64_t epoch) {
  return group_tier::derive_group_tier(group_key, vault_id, epoch, kPurpose);
}

kelo::Result<TierAndMeta, DeviceBindingError> resolve_bindings_and_meta_from_group_key(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root,
    std::span<const std::uint8_t, 32> group_key) {
  auto resolved = group_tier::resolve_group_tier(io, vault_root, group_key, kPurpose);
  if (resolved) return std::move(*resolved);
  if (resolved.error().kind == group_tier::GroupTierErrorKind::Io)
    return kelo::err(DeviceBindingError::io_failure(resolved.error().io));
  // Any failure other than I/O is folded into NotASharedVault, so callers cannot tell the finer
  // reasons apart.
  return kelo::err(DeviceBindingError{DeviceBindingErrorKind::NotASharedVault});
}

kelo::Result<GroupTier, DeviceBindingError> resolve_bindings_from_group_key(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root,
    std::span<const std::uint8_t, 32> group_key) {
  auto resolved = resolve_bindings_and_meta_from_group_key(io, vault_root, group_key);
  if (!resolved) return kelo::err(resolved.error());
  return std::move(resolved->tier);
}

}  // namespace kelo_core::plugins::device_binding
