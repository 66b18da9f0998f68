/*
 * Works out which device keys stand for the owner and whether this device holds one of them. The
 * first function passes straight through to the device binding code. The second takes the stored
 * key pair and moves it out only once the binding row filed under this device's id passes two
 * checks, the owner's signature and a match with the pair. Every miss on the way yields an empty
 * result, with no reason given.
 */
#include "plugins/sync/groups/roster_trust.hpp"

#include <algorithm>
#include <string>

#include "kelo/log/log.hpp"
#include "kelo_core/plugins/device_binding/owner_devices.hpp"
#include "plugins/sync/account/authority.hpp"
#include "kelo_core/sync_state.hpp"

namespace kelo_core::plugins::sync::roster_trust {

std::vector<DevicePublicHalf> device_halves_for_owner(const kelo_format::VaultIo& io,
                                                      const std::filesystem::path& vault_root,
                                                      const PersonPublicHalf& owner,
                                                      const device_binding::GroupTier* bindings_key,
                                                      const OwnerDeviceAttestation* pinned) {
  return device_binding::owner_device_halves(io, vault_root, owner, bindings_key, pinned);
}

std::optional<OwnSigningPair> own_device_signing_pair(const OwnPairRequest& req) {
  auto key = authority::load_key(req.key_store, "device_attestation");
  auto* present = std::get_if<authority::KeyPresent>(&key);
  if (present == nullptr) return std::nullopt;
  // The same id serves as the lookup key in the bindings and as the id inside the attestation, so
  // the signature check covers exactly the device that was looked up.
  const auto device_id = device_actor::durable_device_id(req.host, req.io, req.vault_root);
  if (!device_id) return std::nullopt;
  const auto tier = device_binding::bindings_key_for_group(req.group_key, req.vault_account_hash, req.epoch);
  const auto map = device_binding::read_device_bindings_in_dir(req.io, req.vault_root, tier);
  if (!map) return std::nullopt;
  const auto id_hex = device_binding::device_id_hex(*device_id);
  const auto row = map->find(id_hex);
  if (row == map->end()) return std::nullopt;
  OwnerDeviceAttestation attestation{id_hex, row->second};
  // Until this passes, the row is only a claim read from the vault directory.
  if (!attestation.verifies_against(req.owner)) return std::nullopt;
  // A row naming another key than the store holds proves nothing of this
  // key; the pair is wiped with `key`.
  if (!authority::publishes_key(attestation.device_public_half(), *present->pair)) return std::nullopt;
  return OwnSigningPair{std::move(*present->pair), std::move(attestation)};
}

}  // namespace kelo_core::plugins::sync::roster_trust
