// The key material that opens a shared vault's "vault.device-bindings" for
// one group-key epoch: the device-binding subkey of the group key, bound to
// the group vault id and epoch recorded in "vault.meta".
//
// Thread safety: any thread; blocking (VaultIo inline).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/device_binding/error.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::device_binding {

struct GroupTier {
  kelo::SecretArray<32> key;
  std::array<std::uint8_t, 16> vault_id{};
  std::uint64_t epoch = 0;
};

struct TierAndMeta {
  GroupTier tier;
  protocol::vault_meta_v0_2::B2bVaultMeta meta;
};

GroupTier bindings_key_for_group(std::span<const std::uint8_t, 32> group_key,
                                 const std::array<std::uint8_t, 16>& vault_id, std::uint64_t epoch);
// Reads vault.meta (Io with its kind), parses its group part (none:
// NotASharedVault) and derives the tier from its vault id and epoch.
kelo::Result<TierAndMeta, DeviceBindingError> resolve_bindings_and_meta_from_group_key(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root,
    std::span<const std::uint8_t, 32> group_key);
kelo::Result<GroupTier, DeviceBindingError> resolve_bindings_from_group_key(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root,
    std::span<const std::uint8_t, 32> group_key);

}  // namespace kelo_core::plugins::device_binding
