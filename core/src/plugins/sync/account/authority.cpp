/*
 * Decides whether this device can sign heads with its own key, and if not, why. A key store's
 * answer is first reduced to present, absent or unreadable. resolve_device then reads the binding
 * store, collects the verified signers and runs its checks in a fixed order, where the first that
 * fails names the reason. bound_without_key asks a narrower question, whether a published row
 * exists for a key the store no longer holds. Nothing is cached here between calls; load_key alone
 * touches shared state, through the change gate that limits its warning.
 */
#include "plugins/sync/account/authority.hpp"

#include <algorithm>
#include <utility>

#include "kelo/log/log.hpp"
#include "plugins/sync/account/change_gate.hpp"

namespace kelo_core::plugins::sync::authority {

namespace {

namespace dbb = protocol::device_binding_blob;
using device_identity::DeviceKeyError;

Unbound unbound(std::vector<BoundSigner> signers, AuthorityMissing reason) { return Unbound{std::move(signers), reason}; }

// Tests only that both halves are there, not that they decode or that the row verifies, so a true
// result is a hint and no proof.
bool publishes_both_halves(const device_binding::DeviceBindingEntry& row) {
  return !row.tombstone && row.device_ed_pk.has_value() && row.device_mldsa_vk.has_value();
}

}  // namespace

// The table is indexed by the enum value, so a new kind needs its name at the same position in the
// list. RowUnverified has the value 7 and reads kNames[7], "row_unverified"; a value past the end
// gets the first name.
std::string_view json_name(AuthorityMissing m) noexcept {
  static constexpr std::string_view kNames[] = {
      "no_head_context", "no_person_session",        "no_device_id",  "no_key_at_rest",         "key_unreadable",
      "no_binding_row",  "row_names_different_key", "row_unverified", "key_missing_while_bound"};
  const auto i = static_cast<std::size_t>(m);
  return i < std::size(kNames) ? kNames[i] : "no_head_context";
}

std::string_view label(const KeyAtRest& key) noexcept {
  if (std::holds_alternative<KeyPresent>(key)) return "present";
  if (std::holds_alternative<KeyAbsent>(key)) return "absent";
  return "unreadable";
}

KeyAtRest classify_key_load(kelo::Result<std::optional<DeviceKeyPair>, DeviceKeyError> loaded, std::string_view site) {
  if (loaded) {
    // A successful read that found no item, as opposed to the failures handled below.
    if (!*loaded) return KeyAbsent{};
    return KeyPresent{std::make_unique<DeviceKeyPair>(std::move(**loaded))};
  }
  // No key store on this session is a machine without one, not a fault.
  if (loaded.error() == DeviceKeyError::Unsupported) return KeyAbsent{};
  kelo::log::warn(kLogTarget,
                  "a device key exists on this platform but could not be read; this device signs with the person "
                  "key until it can",
                  {{"stage", "sync_authority"},
                   {"event", "device_key_unreadable"},
                   {"site", site},
                   {"reason", kelo::log::Debug{std::string(device_identity::to_string(loaded.error()))}}});
  return KeyUnreadable{};
}

KeyAtRest load_key(const device_binding::DeviceKeyStore& store, std::string_view site) {
  KeyAtRest key = classify_key_load(store.load(), site);
  const auto state = label(key);
  // The gate is asked before the state is tested, so a present key is recorded too, silently. With
  // the operands swapped, absent, present, absent would warn only once, because the gate would
  // never learn of the recovery in between.
  if (change_gate::first_sighting(site, change_gate::pair_hash(state, "")) &&
      !std::holds_alternative<KeyPresent>(key))
    kelo::log::warn(kLogTarget, "the device key could not be read for the authority decision",
                    {{"stage", "sync_authority"}, {"event", "device_key_not_readable"}, {"site", site}, {"result", state}});
  return key;
}

KeyAtRest load_proven_at_rest(const device_binding::DeviceKeyStore& store, std::string_view site) {
  KeyAtRest key = classify_key_load(store.load(), site);
  kelo::log::info(kLogTarget, "the device key store was read",
                  {{"stage", "sync_authority"}, {"event", "device_key_at_rest"}, {"site", site}, {"result", label(key)}});
  return key;
}

std::vector<BoundSigner> verified_signers(const device_binding::DeviceBindingsMap& map,
                                          std::span<const protocol::person_key::PersonPublicHalf> readers) {
  const auto parts = dbb::partition_verified_bindings(
      map, dbb::signer_list(std::vector<protocol::person_key::PersonPublicHalf>(readers.begin(), readers.end())),
      nullptr);
  std::vector<BoundSigner> out;
  for (const auto& [key, row] : parts.verified) {
    // A row can verify and still be a tombstone, so both are checked. A key has 32 characters
    // because the 16-byte device id is written as two hex digits a byte.
    if (row.tombstone || key.size() != 32) continue;
    const auto id = device_binding::decode_device_id_hex(key);
    if (!id) continue;
    auto half = dbb::device_public_half_from_entry(row);
    if (!half) continue;
    out.push_back(BoundSigner{std::move(*half), *id});
  }
  return out;
}

// Id and both key halves must match within one entry; an id from one row and a key from another do
// not add up to a signer.
bool is_bound_signer(std::span<const BoundSigner> signers, const Id16& device_id, const DevicePublicHalf& half) {
  return std::any_of(signers.begin(), signers.end(), [&](const BoundSigner& s) {
    return s.device_id == device_id && s.public_half.ed_pk() == half.ed_pk() &&
           s.public_half.mldsa_vk() == half.mldsa_vk();
  });
}

bool publishes_key(const std::optional<DevicePublicHalf>& row_half, const DeviceKeyPair& pair) {
  // The row_half test comes first because the comparisons dereference it; a row whose half could
  // not be built therefore counts as a different key.
  return row_half && row_half->ed_pk() == pair.ed_pk() && row_half->mldsa_vk() == pair.mldsa_vk();
}

// The order of the checks decides which reason is reported when several apply: a device with
// neither an id nor a key gets NoDeviceId. Taking `key` by value makes this call its owner, so the
// pair either moves into the result or ends here.
DeviceResolution resolve_device(const ResolveRequest& req, KeyAtRest key) {
  auto map = device_binding::read_device_bindings_in_dir(req.io, req.vault_root, req.bindings_key);
  if (!map) {
    kelo::log::warn(kLogTarget, "device-binding store unreadable; no device signer is resolvable",
                    {{"stage", "sync_authority"},
                     {"event", "binding_store_unreadable"},
                     {"error", kelo::log::Debug{std::string(device_binding::to_string(map.error().kind))}}});
    return unbound({}, AuthorityMissing::NoHeadContext);
  }
  // Collected before anything is asked about this device, so that each unbound return below can
  // still hand the list on.
  auto signers = verified_signers(*map, req.readers);
  if (!req.device_id) return unbound(std::move(signers), AuthorityMissing::NoDeviceId);
  // Only the canonical lower-case key names this device's own row.
  const auto row = map->find(device_binding::device_id_hex(*req.device_id));
  const device_binding::DeviceBindingEntry* own = row == map->end() ? nullptr : &row->second;
  // Comes before the row checks: with an unreadable store nobody can say whether the key is
  // missing or differs from the row.
  if (std::holds_alternative<KeyUnreadable>(key)) return unbound(std::move(signers), AuthorityMissing::KeyUnreadable);
  if (std::holds_alternative<KeyAbsent>(key)) {
    // `own` comes from the raw map and has not been verified at this point, so
    // KeyMissingWhileBound reports what the row claims, not that the binding is genuine.
    const bool bound = own != nullptr && publishes_both_halves(*own);
    return unbound(std::move(signers),
                   bound ? AuthorityMissing::KeyMissingWhileBound : AuthorityMissing::NoKeyAtRest);
  }
  // The pair is wiped with `key` on every unbound return below.
  auto& pair = *std::get<KeyPresent>(key).pair;
  if (own == nullptr || own->tombstone) return unbound(std::move(signers), AuthorityMissing::NoBindingRow);
  // Runs before the signature check, so a row that names another key and is also unverified
  // reports RowNamesDifferentKey.
  if (!publishes_key(dbb::device_public_half_from_entry(*own), pair))
    return unbound(std::move(signers), AuthorityMissing::RowNamesDifferentKey);
  // The row was looked up in the unfiltered map. Finding the same id and key among the verified
  // signers is what shows that it was signed by one of the readers.
  if (!is_bound_signer(signers, *req.device_id, pair.public_half()))
    return unbound(std::move(signers), AuthorityMissing::RowUnverified);
  return std::make_unique<BoundDevice>(BoundDevice{std::move(signers), *req.device_id, std::move(pair)});
}

bool bound_without_key(const device_binding::DeviceKeyStore& store, const kelo_format::VaultIo& io,
                       const std::filesystem::path& vault_root, const device_binding::GroupTier& bindings_key,
                       const Id16& device_id) {
  // The key store is asked first, so a present or unreadable key ends the call without reading the
  // binding store. The site text gives this check its own gate entry, apart from the one of the
  // signing decision.
  if (!std::holds_alternative<KeyAbsent>(load_key(store, "orphan_check"))) return false;
  const auto map = device_binding::read_device_bindings_in_dir(io, vault_root, bindings_key);
  // An unreadable binding store is no evidence of a binding, so it raises no suspicion.
  if (!map) return false;
  const auto row = map->find(device_binding::device_id_hex(device_id));
  return row != map->end() && publishes_both_halves(row->second);
}

}  // namespace kelo_core::plugins::sync::authority
