// The devices a vault's owner signs with, as every verifier of what the
// owner signs (the group roster, a vault head) must accept them: the device
// pinned by the owner's attestation, then each live row of the device
// bindings that verifies under the owner's person key and names the owner.
//
// Thread safety: reads files inline; call it on the blocking pool.
#pragma once

#include <filesystem>
#include <vector>

#include "kelo_core/device_binding.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/identity/group_package.hpp"

namespace kelo_core::plugins::device_binding {

// The pinned device first (when its attestation verifies), then each live,
// verified row of the owner's own fingerprint, without duplicates. No
// bindings key: the pin alone.
std::vector<DevicePublicHalf> owner_device_halves(const kelo_format::VaultIo& io,
                                                  const std::filesystem::path& vault_root,
                                                  const protocol::person_key::PersonPublicHalf& owner,
                                                  const GroupTier* bindings_key,
                                                  const protocol::person_invite::OwnerDeviceAttestation* pinned);

}  // namespace kelo_core::plugins::device_binding
