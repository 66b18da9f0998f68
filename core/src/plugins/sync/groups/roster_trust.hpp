// Which device keys count as the owner's, and this device's proof that it
// is one of them. A shared vault's roster and heads may be signed by the
// owner's person key or by one of the owner's devices; readers need the set
// of such devices, and an owner signing with the device key needs an
// attestation every member can check. Both answers only shrink on failure,
// never fail; nothing here writes a file.
//
// Thread safety: stateless; blocking (VaultIo inline, the key store read).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kelo_core/device_binding.hpp"
#include "kelo_core/host.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/identity/device_key.hpp"
#include "protocol/identity/group_package.hpp"
#include "protocol/identity/person_key.hpp"

namespace kelo_core::plugins::sync::roster_trust {

using protocol::device_key::DeviceKeyPair;
using protocol::device_key::DevicePublicHalf;
using protocol::person_invite::OwnerDeviceAttestation;
using protocol::person_key::PersonPublicHalf;

// The pinned device first (when its attestation verifies), then each live,
// verified row of the owner's own fingerprint, without duplicates. No
// bindings key: the pin alone.
std::vector<DevicePublicHalf> device_halves_for_owner(const kelo_format::VaultIo& io,
                                                      const std::filesystem::path& vault_root,
                                                      const PersonPublicHalf& owner,
                                                      const device_binding::GroupTier* bindings_key,
                                                      const OwnerDeviceAttestation* pinned);

struct OwnSigningPair {
  DeviceKeyPair pair;
  OwnerDeviceAttestation attestation;
};

struct OwnPairRequest {
  const device_binding::DeviceKeyStore& key_store;
  const HostCtx& host;
  const kelo_format::VaultIo& io;
  const std::filesystem::path& vault_root;
  std::span<const std::uint8_t, 32> group_key;
  const PersonPublicHalf& owner;
  std::array<std::uint8_t, 16> vault_account_hash{};
  std::uint64_t epoch = 0;
};
// This device's pair and its owner attestation, or none when this device
// may not sign for the owner (the caller signs with the person key).
std::optional<OwnSigningPair> own_device_signing_pair(const OwnPairRequest& req);

}  // namespace kelo_core::plugins::sync::roster_trust
