/*
 * Reads, updates and rewrites the encrypted file that maps device ids to signed rows, and collects
 * the owner's device keys from it. A claim decrypts the whole map, replaces one row with a newly
 * signed one at the next version, then seals and writes the whole map again. Since this is a
 * read-modify-write of one file, claims must run under write_mutex(). Tombstoning changes a map in
 * memory and leaves the writing to its caller.
 */
#include "plugins/device_binding/own_row.hpp"

#include <algorithm>

#include <limits>
#include <vector>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "double_buffer.hpp"
#include "kelo_core/plugins/device_binding/owner_devices.hpp"

namespace kelo_core::plugins::device_binding {

namespace {
namespace blob = protocol::device_binding_blob;
DeviceBindingError codec() { return DeviceBindingError{DeviceBindingErrorKind::Codec}; }
}  // namespace

std::string_view log_word(ClaimOutcome outcome) noexcept {
  switch (outcome) {
    case ClaimOutcome::AlreadyCurrent: return "already_current";
    case ClaimOutcome::Written: return "written";
    case ClaimOutcome::Deferred: return "deferred";
  }
  // Reached only by a value outside the three enumerators; a switch without a default lets the
  // compiler point out a newly added one.
  return "deferred";
}

// The lower-case form matters: these strings are the map keys, and claims compare fingerprints
// with plain string equality.
std::string device_id_hex(const DeviceId& id) { return kelo::hex::encode_lower(id); }
std::string fingerprint_hex(const Fingerprint& fingerprint) { return kelo::hex::encode_lower(fingerprint); }
std::optional<DeviceId> decode_device_id_hex(std::string_view text) { return kelo::hex::decode_ci<16>(text); }
std::optional<Fingerprint> decode_fingerprint_hex(std::string_view text) { return kelo::hex::decode_ci<32>(text); }

// Gives the version for the next signed row of a device: 1 when it has no row, otherwise one more
// than the stored version, so 4 leads to 5. Tombstoned rows count too, so a device that is bound
// again continues its numbering.
std::uint64_t next_version(const DeviceBindingsMap& map, std::string_view device_hex) {
  auto it = map.find(std::string(device_hex));
  if (it == map.end()) return 1;
  // At the largest 64-bit value the version stays put, as adding one would wrap to 0 and make the
  // new row look older than the rest.
  if (it->second.version == std::numeric_limits<std::uint64_t>::max()) return it->second.version;
  return it->second.version + 1;
}

// One mutex for the whole process, shared by all vaults. It is not recursive, so code that already
// holds it must not call a function that locks it.
std::mutex& write_mutex() {
  // Allocated once and never freed, so it stays usable for threads or destructors that still run
  // while the process exits.
  static auto* mu = new std::mutex;
  return *mu;
}

// Tries the stored copies in the order given and returns the first that decodes under this tier's
// key, vault id and epoch. Absent and unreadable are kept apart: no copy at all is an empty map,
// while copies that all fail to decode are an error.
kelo::Result<DeviceBindingsMap, DeviceBindingError> read_device_bindings_in_dir(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root, const GroupTier& tier) {
  const auto path = vault_root / kBindingsFileName;
  auto candidates = io.read_candidates(path);
  if (!candidates) return kelo::err(DeviceBindingError::io_failure(candidates.error()));
  if (candidates->empty()) return DeviceBindingsMap{};
  for (std::size_t i = 0; i < candidates->size(); ++i) {
    auto map = blob::decode_device_binding_blob(tier.key.span(), tier.vault_id, tier.key_epoch, (*candidates)[i]);
    if (!map) continue;
    // Leftover copies are swept only when the first one decoded. If a later copy had to serve, it
    // is itself one of the extras and must stay. The sweep's result is ignored because the map has
    // already been read.
    if (i == 0 && candidates->size() > 1) (void)double_buffer::sweep_orphans(io, path);
    return std::move(*map);
  }
  kelo::log::warn("kelo_core::plugins::device_binding::store",
                  "vault.device-bindings exists but no copy could be decrypted; refusing to treat it as empty",
                  {{"event", "device_bindings_undecryptable"}});
  // Returning an empty map here would let the next claim write a file holding just this device's
  // row, and the rows of all other devices would be lost.
  return kelo::err(DeviceBindingError{DeviceBindingErrorKind::StoreUnreadable});
}

namespace {

// The claim on the map just read; `map` ends as the file holds it.
kelo::Result<ClaimOutcome, DeviceBindingError> claim_into(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root, const GroupTier& tier,
    const PersonKeyPair& person, const DeviceId& device_id, const std::optional<DevicePublicHalf>& device_keys,
    rng::RandomSource& rng, bool force, DeviceBindingsMap& map) {
  const auto device_hex = device_id_hex(device_id);
  const auto person_hex = fingerprint_hex(person.fingerprint());
  // With `force` set the row is signed again even if nothing about it changed.
  if (auto it = map.find(device_hex); it != map.end() && !force) {
    const auto& row = it->second;
    bool current = !row.tombstone && row.person_fingerprint == person_hex;
    // Keys are compared only when the caller has some. A live row for the right person with old
    // halves is thus renewed when new keys are given, but left alone when none are.
    if (current && device_keys)
      current = row.device_ed_pk == device_keys->ed_pk_hex() && row.device_mldsa_vk == device_keys->mldsa_vk_hex();
    if (current) return ClaimOutcome::AlreadyCurrent;
  }
  const auto version = next_version(map, device_hex);
  auto row = device_keys ? blob::sign_device_binding_v2(person, device_id, person.fingerprint(), version, false,
                                                         *device_keys, rng)
                         : blob::sign_device_binding(person, device_id, person.fingerprint(), version, false, rng);
  if (!row) return kelo::err(codec());
  // The other rows stay in the map as they were read and are sealed again with the new one. After
  // a failed seal or write the map is ahead of the file, so the caller must drop it.
  map[device_hex] = std::move(*row);
  auto sealed = blob::encode_device_binding_blob(tier.key.span(), tier.vault_id, tier.key_epoch, map);
  if (!sealed) return kelo::err(codec());
  if (auto w = io.write(vault_root / kBindingsFileName, std::move(*sealed), kelo_format::WriteOptions::vault_file()); !w)
    return kelo::err(DeviceBindingError::io_failure(w.error()));
  return ClaimOutcome::Written;
}

}  // namespace

kelo::Result<ClaimOutcome, DeviceBindingError> claim_self_in_dir_with(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root, const GroupTier& tier,
    const PersonKeyPair& person, const DeviceId& device_id, const std::optional<DevicePublicHalf>& device_keys,
    rng::RandomSource& rng, bool force, DeviceBindingsMap* after) {
  auto map = read_device_bindings_in_dir(io, vault_root, tier);
  if (!map) return kelo::err(map.error());
  auto outcome = claim_into(io, vault_root, tier, person, device_id, device_keys, rng, force, *map);
  // `after` is filled only on success, for AlreadyCurrent as well as Written; on an error it keeps
  // its old content.
  if (outcome && after) *after = std::move(*map);
  return outcome;
}

// Marks each live device of one person as removed and returns the new map with the number of rows
// changed. With device A live at version 3 and device B already tombstoned, only A is signed
// again, at version 4, and the count is 1. The signer may be someone other than the person named
// in the rows. An error part-way returns no map, so a half-changed one cannot be stored.
kelo::Result<std::pair<DeviceBindingsMap, std::size_t>, DeviceBindingError> tombstone_devices_for_person(
    DeviceBindingsMap map, const PersonKeyPair& signer, std::string_view person_fingerprint_hex,
    rng::RandomSource& rng) {
  std::vector<std::string> devices;
  for (const auto& [device, row] : map)
    if (!row.tombstone && row.person_fingerprint == person_fingerprint_hex) devices.push_back(device);
  // Nothing to remove is a success with count 0, decided before the fingerprint is decoded.
  if (devices.empty()) return std::pair{std::move(map), std::size_t{0}};
  auto fingerprint = decode_fingerprint_hex(person_fingerprint_hex);
  if (!fingerprint) return kelo::err(codec());
  for (const auto& device : devices) {
    auto id = decode_device_id_hex(device);
    if (!id) return kelo::err(codec());
    auto row = blob::sign_device_binding(signer, *id, *fingerprint, next_version(map, device), true, rng);
    if (!row) return kelo::err(codec());
    map[device] = std::move(*row);
  }
  return std::pair{std::move(map), devices.size()};
}

namespace {

// A linear search that keeps the list in order of first appearance, so a device found in both the
// pin and the store is listed once.
void add_unique_owner_device(std::vector<DevicePublicHalf>& list, DevicePublicHalf half) {
  if (std::find(list.begin(), list.end(), half) == list.end()) list.push_back(std::move(half));
}

}  // namespace

// Collects the owner's device keys from two sources: first the pinned attestation, then the
// bindings file. Either source may be absent or unusable, and the result is then whatever the
// other yields, possibly an empty list. There is no error return; problems are logged.
std::vector<DevicePublicHalf> owner_device_halves(const kelo_format::VaultIo& io,
                                                  const std::filesystem::path& vault_root,
                                                  const protocol::person_key::PersonPublicHalf& owner,
                                                  const GroupTier* bindings_key,
                                                  const protocol::person_invite::OwnerDeviceAttestation* pinned) {
  constexpr std::string_view kOwnerDevicesTarget = "kelo_core::plugins::sync::roster_trust";
  const auto owner_hex = fingerprint_hex(owner.fingerprint());
  std::vector<DevicePublicHalf> out;
  if (pinned != nullptr) {
    // The pin counts only if it verifies against the owner's key. A bad one is skipped, and the
    // bindings file is still consulted.
    if (pinned->verifies_against(owner)) {
      if (auto half = pinned->device_public_half()) add_unique_owner_device(out, std::move(*half));
    } else {
      kelo::log::warn(kOwnerDevicesTarget, "the pinned owner-device attestation does not verify; ignoring it",
                      {{"stage", "roster_trust_pin"}});
    }
  }
  if (bindings_key == nullptr) return out;
  const auto map = read_device_bindings_in_dir(io, vault_root, *bindings_key);
  if (!map) {
    kelo::log::warn(kOwnerDevicesTarget, "device-binding store unreadable; falling back to the keys already known",
                    {{"stage", "roster_trust_store"},
                     {"error", kelo::log::Debug{std::string(to_string(map.error().kind))}}});
    return out;
  }
  // The owner is the only accepted signer here, and no removal signer is passed. Rows signed by
  // other members therefore do not add keys to the list.
  const auto parts = blob::partition_verified_bindings(*map, blob::fixed_signer(owner), nullptr);
  for (const auto& [key, row] : parts.verified) {
    // Verified under the owner's key is not enough: the row must also name
    // the owner, byte for byte.
    if (row.tombstone || row.person_fingerprint != owner_hex) continue;
    // A row may have been signed without key halves; it then yields nothing and is passed over.
    if (auto half = blob::device_public_half_from_entry(row)) add_unique_owner_device(out, std::move(*half));
  }
  return out;
}

}  // namespace kelo_core::plugins::device_binding
