// The names key: the member-names tier of the vault's group key.
#include "kelo_core/member_names.hpp"

namespace kelo_core::plugins::member_names {

group_tier::GroupTier names_key_for_group(std::span<const std::uint8_t, 32> group_key,
                                          const std::array<std::uint8_t, 16>& vault_id, std::uint64_t epoch) {
  // The purpose must match the one resolve_names_from_group_key passes, or the two would arrive at
  // different tiers for the same group key.
  return group_tier::derive_group_tier(group_key, vault_id, epoch, protocol::subkey::GroupPurpose::MemberNamesKey);
}

kelo::Result<group_tier::GroupTier, MemberNamesError> resolve_names_from_group_key(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root,
    std::span<const std::uint8_t, 32> group_key) {
  auto resolved =
      group_tier::resolve_group_tier(io, vault_root, group_key, protocol::subkey::GroupPurpose::MemberNamesKey);
  if (resolved) return std::move(resolved->tier);
  // An I/O failure keeps its own kind, so a disk problem is not mistaken for a vault that has no
  // group. Other resolve failures all come out as NotASharedVault.
  if (resolved.error().kind == group_tier::GroupTierErrorKind::Io)
    return kelo::err(MemberNamesError::io_failure(resolved.error().io));
  return kelo::err(MemberNamesError{MemberNamesErrorKind::NotASharedVault});
}

}  // namespace kelo_core::plugins::member_names
