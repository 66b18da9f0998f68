// The writes of this device's own row in a vault's device bindings, below
// the claim with its locks.
#pragma once

#include <optional>

#include "kelo_core/device_binding.hpp"

namespace kelo_core::plugins::device_binding {

// This device's own row: AlreadyCurrent (nothing written) when the row is
// live, names the person and, when keys are given, publishes exactly them;
// otherwise the row is signed at the next version and the file rewritten.
// The caller holds write_mutex(). On success `after`, when given, receives
// the map as the file now holds it (no second read).
kelo::Result<ClaimOutcome, DeviceBindingError> claim_self_in_dir_with(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root, const GroupTier& tier,
    const PersonKeyPair& person, const DeviceId& device_id, const std::optional<DevicePublicHalf>& device_keys,
    rng::RandomSource& rng, bool force, DeviceBindingsMap* after = nullptr);

kelo::Result<ClaimResult, DeviceBindingError> write_own_binding_row(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root, const GroupTier& tier,
    const PersonKeyPair& person, const DeviceId& device_id, const MintOutcome& mint, bool force);

}  // namespace kelo_core::plugins::device_binding
