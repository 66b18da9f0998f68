// The front door of the core's "group_tier" feature: the key of one
// group-tier file kind of a shared vault (the member names, the device
// bindings), derived from the vault's current group key and bound to the
// vault id and epoch that "vault.meta" records, which the file's associated
// data names.
//
// The epoch is the metadata's, never the key's: a caller holding a key of
// another epoch gets a tier whose files do not open, rather than files
// sealed under a key the metadata does not name.
//
// Thread safety: any thread; resolve_group_tier calls VaultIo inline and
// belongs on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/kind_error.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::group_tier {

struct GroupTier {
  kelo::SecretArray<32> key;
  std::array<std::uint8_t, 16> vault_id{};
  std::uint64_t key_epoch = 0;
};

// Io carries the failure of the metadata read; NoGroupTail: the metadata
// carries no group tail or does not parse.
#define KELO_GROUP_TIER_ERROR_KINDS(X) \
  X(Io)                                \
  X(NoGroupTail)
enum class GroupTierErrorKind : std::uint8_t { KELO_GROUP_TIER_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(GroupTierErrorKind kind) noexcept;
using GroupTierError = KindError<GroupTierErrorKind>;

struct TierAndMeta {
  GroupTier tier;
  protocol::vault_meta_v0_2::B2bVaultMeta meta;
};

// The purpose's subkey of `group_key` (the working copy is wiped) with the
// given vault id and epoch.
GroupTier derive_group_tier(std::span<const std::uint8_t, 32> group_key, const std::array<std::uint8_t, 16>& vault_id,
                            std::uint64_t key_epoch, protocol::subkey::GroupPurpose purpose);

// Reads "vault.meta" of `vault_dir`, parses its group tail and derives the
// tier from the metadata's vault id and epoch.
kelo::Result<TierAndMeta, GroupTierError> resolve_group_tier(const kelo_format::VaultIo& io,
                                                             const std::filesystem::path& vault_dir,
                                                             std::span<const std::uint8_t, 32> group_key,
                                                             protocol::subkey::GroupPurpose purpose);

}  // namespace kelo_core::plugins::group_tier
