// What the feature keeps to itself of its commands: called from its own
// sources and tests only.
#pragma once

#include "kelo_core/device_binding.hpp"

namespace kelo_core::plugins::device_binding {

// The whole claim with its locks.
kelo::Result<ClaimResult, DeviceBindingError> write_own_binding_with_dir(
    const kelo_format::VaultIo& io, const VaultRuntimeState& state, const std::filesystem::path& vault_root,
    bool force, const HostCtx& host, const ClaimServices& services);

// The claim in a vault just created for the signed-in person, before it was
// ever unlocked: the vault's group key and the creating person come from the
// creation itself. Logged with the site "creation"; the outcome changes
// nothing for the caller.
kelo::Result<ClaimResult, DeviceBindingError> claim_own_binding_from_creation(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root, KeySpan32 group_key,
    const PersonKeyPair& person, const HostCtx& host, const ClaimServices& services);

// Never fails its caller: the outcome reaches only the log (site "unlock").
void claim_own_binding_best_effort(const kelo_format::VaultIo& io, const VaultRuntimeState& state,
                                   const std::filesystem::path& vault_root, const HostCtx& host,
                                   const ClaimServices& services);

}  // namespace kelo_core::plugins::device_binding
