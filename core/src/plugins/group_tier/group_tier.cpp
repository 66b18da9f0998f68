/*
 * Derives a subkey for one purpose from a group key and bundles it with a vault id and a key
 * epoch. resolve_group_tier takes both from vault.meta and hands the parsed metadata back with the
 * tier, so the two describe the same read of the file.
 */
#include "kelo_core/group_tier.hpp"

#include "protocol/vault/vault_meta_ntv7.hpp"

namespace kelo_core::plugins::group_tier {

std::string_view to_string(GroupTierErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(GroupTierErrorKind, KELO_GROUP_TIER_ERROR_KINDS).name(kind, "NoGroupTail");
}

GroupTier derive_group_tier(std::span<const std::uint8_t, 32> group_key, const std::array<std::uint8_t, 16>& vault_id,
                            std::uint64_t key_epoch, protocol::subkey::GroupPurpose purpose) {
  const protocol::subkey::GroupKey copy(group_key);
  auto subkey = protocol::subkey::derive_group_subkey_v0_2(copy, purpose);
  return GroupTier{kelo::SecretArray<32>(subkey.span()), vault_id, key_epoch};
}

kelo::Result<TierAndMeta, GroupTierError> resolve_group_tier(const kelo_format::VaultIo& io,
                                                             const std::filesystem::path& vault_dir,
                                                             std::span<const std::uint8_t, 32> group_key,
                                                             protocol::subkey::GroupPurpose purpose) {
  auto bytes = io.read(vault_dir / "vault.meta");
  if (!bytes) return kelo::err(GroupTierError::io_failure(bytes.error()));
  auto meta = protocol::vault_meta_ntv7::parse_b2b_tail_any(*bytes);
  // Whatever keeps the tail from parsing is reported as NoGroupTail; a failed read carries its IO
  // kind instead.
  if (!meta) return kelo::err(GroupTierError{GroupTierErrorKind::NoGroupTail});
  // Must come before the return, which moves meta away.
  auto tier = derive_group_tier(group_key, meta->meta.account_number_hash.bytes, meta->group_key_epoch, purpose);
  return TierAndMeta{std::move(tier), std::move(*meta)};
}

}  // namespace kelo_core::plugins::group_tier
