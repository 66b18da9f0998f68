#include "plugins/sync/groups/roster_trust.hpp"

#include <algorithm>
#include <string>

#include "kelo/log/log.hpp"
#include "plugins/sync/account/authority.hpp"
#include "plugins/sync/account/device_actor.hpp"

namespace kelo_core::plugins::sync::roster_trust {

namespace {

namespace dbb = protocol::device_binding_blob;

constexpr std::string_view kTarget = "kelo_core::plugins::sync::roster_trust";

void add_unique(std::vector<DevicePublicHalf>& list, DevicePublicHalf half) {
  if (std::find(list.begin(), list.end(), half) == list.end()) list.push_back(std::move(half));
}

}  // namespace

std::vector<DevicePublicHalf> device_halves_for_owner(const kelo_format::VaultIo& io,
                                                      const std::filesystem::path& vault_root,
                                                      const PersonPublicHalf& owner,
                                                      const device_binding::GroupTier* bindings_key,
                                                      const OwnerDeviceAttestation* pinned) {
  const auto owner_hex = device_binding::fingerprint_hex(owner.fingerprint());
  std::vector<DevicePublicHalf> out;
  if (pinned != nullptr) {
    if (pinned->verifies_against(owner)) {
      if (auto half = pinned->device_public_half()) add_unique(out, std::move(*half));
    } else {
      kelo::log::warn(kTarget, "the pinned owner-device attestation does not verify; ignoring it",
                      {{"stage", "roster_trust_pin"}});
    }
  }
  if (bindings_key == nullptr) return out;
  const auto map = device_binding::read_device_bindings_in_dir(io, vault_root, *bindings_key);
  if (!map) {
    kelo::log::warn(kTarget, "device-binding store unreadable; falling back to the keys already known",
                    {{"stage", "roster_trust_store"},
                     {"error", kelo::log::Debug{std::string(device_binding::to_string(map.error().kind))}}});
    return out;
  }
  const auto parts = dbb::partition_verified_bindings(*map, dbb::fixed_signer(owner), nullptr);
  for (const auto& [key, row] : parts.verified) {
    // Verified under the owner's key is not enough: the row must also name
    // the owner, byte for byte.
    if (row.tombstone || row.person_fingerprint != owner_hex) continue;
    if (auto half = dbb::device_public_half_from_entry(row)) add_unique(out, std::move(*half));
  }
  return out;
}

std::optional<OwnSigningPair> own_device_signing_pair(const OwnPairRequest& req) {
  auto key = authority::load_key(req.key_store, "device_attestation");
  auto* present = std::get_if<authority::KeyPresent>(&key);
  if (present == nullptr) return std::nullopt;
  const auto device_id = device_actor::durable_device_id(req.host, req.io, req.vault_root);
  if (!device_id) return std::nullopt;
  const auto tier = device_binding::bindings_key_for_group(req.group_key, req.vault_account_hash, req.epoch);
  const auto map = device_binding::read_device_bindings_in_dir(req.io, req.vault_root, tier);
  if (!map) return std::nullopt;
  const auto id_hex = device_binding::device_id_hex(*device_id);
  const auto row = map->find(id_hex);
  if (row == map->end()) return std::nullopt;
  OwnerDeviceAttestation attestation{id_hex, row->second};
  if (!attestation.verifies_against(req.owner)) return std::nullopt;
  // A row naming another key than the store holds proves nothing of this
  // key; the pair is wiped with `key`.
  if (!authority::publishes_key(attestation.device_public_half(), *present->pair)) return std::nullopt;
  return OwnSigningPair{std::move(*present->pair), std::move(attestation)};
}

}  // namespace kelo_core::plugins::sync::roster_trust
