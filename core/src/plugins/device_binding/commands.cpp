/*
 * Decides when this device may write its own row in a vault's device bindings, and builds the view
 * that lists those rows. A claim runs in a fixed order: take the locks, derive the bindings key
 * from the group key, find the durable device id, prove the device key at rest, then write the
 * row. The unlock path reads group key and person from the runtime state, while the creation path
 * receives both as arguments; they join in claim_with_tier. Listing reads the same file, but
 * attributes a row to a person after its signature has been checked. Failures travel back as
 * DeviceBindingError values and log_claim_outcome turns them into log lines.
 */
#include "plugins/device_binding/own_row.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/singleton_quiesce.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/plugins/device_binding/claims.hpp"
#include "kelo_core/sync_state.hpp"

namespace kelo_core::plugins::device_binding {

namespace {

constexpr std::string_view kTarget = "kelo_core::plugins::device_binding::commands";
constexpr std::string_view kStage = "device_binding_claim";
namespace blob = protocol::device_binding_blob;

DeviceBindingError error(DeviceBindingErrorKind k) { return DeviceBindingError{k}; }

// The open vault's group key: none is SlotNotUnlocked, an owner-tier key
// (a vault without group key) NotASharedVault.
kelo::Result<Key32, DeviceBindingError> group_key_of(const std::optional<SharedSingletonKey>& key) {
  if (!key) return kelo::err(error(DeviceBindingErrorKind::SlotNotUnlocked));
  // A key can be held and still be the wrong tier, so presence alone is not enough: the bindings
  // key is derived from the group key.
  if (key->tier() != SingletonTier::Group) return kelo::err(error(DeviceBindingErrorKind::NotASharedVault));
  return Key32(key->key());
}

}  // namespace

// A thin adapter with the signature that session_device_id calls through
// services.durable_device_id, so the sync state's id can be plugged in there.
std::optional<DeviceId> ClaimServices::durable_device_id_from_sync_state(const HostCtx& host,
                                                                         const kelo_format::VaultIo& io,
                                                                         const std::filesystem::path& vault_root) {
  return sync::device_actor::durable_device_id(host, io, vault_root);
}

// Asks the lookup in `services` for the id and never makes one up. An unset lookup and a lookup
// that finds nothing both end as NoDeviceId, so callers handle one case. A claim stops on that
// error, whereas the listing carries on without marking a row as this device.
kelo::Result<DeviceId, DeviceBindingError> session_device_id(const ClaimServices& services, const HostCtx& host,
                                                             const kelo_format::VaultIo& io,
                                                             const std::filesystem::path& vault_root) {
  std::optional<DeviceId> id;
  if (services.durable_device_id) id = services.durable_device_id(host, io, vault_root);
  if (!id) return kelo::err(error(DeviceBindingErrorKind::NoDeviceId));
  return *id;
}

// Creates or loads the device key, then reads it back from the store, and publishes its public
// half only if both reads agree. The three results steer write_own_binding_row: MintConfirmed
// gives a row with key halves, MintNoHalves a row without them, and MintUntouched no write at all.
// A key that failed to be written is therefore a milder case than one that was written but cannot
// be confirmed.
MintOutcome mint_and_confirm_at_rest(const DeviceKeyStore& key_store) {
  auto loaded = key_store.load_or_create();
  if (!loaded) {
    kelo::log::warn(kTarget, "the device key could not be written; the row will publish no halves",
                    {{"stage", kStage}, {"event", "device_key_write_failed"}, {"reason", loaded.error()}});
    return MintNoHalves{};
  }
  // This second read is the proof: load_or_create succeeding says what is in memory, not what a
  // later session will find in the store.
  auto at_rest = key_store.load_proven_at_rest(kStage);
  if (auto* present = std::get_if<KeyAtRest>(&at_rest)) {
    // Both public keys must match. If the Ed25519 key agreed but the ML-DSA key differed,
    // publishing the pair would announce a half that the stored key cannot answer for.
    if (present->pair.ed_pk() == loaded->ed_pk() && present->pair.mldsa_vk() == loaded->mldsa_vk())
      return MintConfirmed{loaded->public_half()};
    kelo::log::error(kTarget,
                     "the device key store returned a DIFFERENT key than the one just written; the binding is "
                     "left untouched, because neither half can be shown to be the one at rest",
                     {{"stage", kStage}, {"event", "device_key_read_back_mismatch"}});
    return MintUntouched{};
  }
  if (std::holds_alternative<KeyMissingAtRest>(at_rest)) {
    kelo::log::error(kTarget,
                     "the device key was written and cannot be read back; the binding is left untouched. This "
                     "is the state that makes sync demand the identity phrase after every lock, and it is "
                     "reported as AuthorityMissing rather than repaired by a write here",
                     {{"stage", kStage}, {"event", "device_key_read_back_missing"}});
    return MintUntouched{};
  }
  // The remaining alternative is a store that would not answer. It is logged as a warning, not an
  // error, since it does not show that the key is gone.
  kelo::log::warn(kTarget,
                  "the device key store refused the read-back; the binding is left untouched, because a refusal "
                  "is not an absence",
                  {{"stage", kStage}, {"event", "claim_deferred"}, {"reason", "key_store_unreadable"}});
  return MintUntouched{};
}

// Turns the mint result into a write or a deliberate non-write. The caller must hold
// write_mutex(), because claim_self_in_dir_with reads the file, changes the map and writes it
// back.
kelo::Result<ClaimResult, DeviceBindingError> write_own_binding_row(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root, const GroupTier& tier,
    const PersonKeyPair& person, const DeviceId& device_id, const MintOutcome& mint, bool force) {
  // An unconfirmed key defers the claim even when `force` is set, since this test comes before
  // `force` is looked at. The map is still read, so the caller gets the current bindings with the
  // Deferred outcome, and a read failure is still reported.
  if (std::holds_alternative<MintUntouched>(mint)) {
    auto map = read_device_bindings_in_dir(io, vault_root, tier);
    if (!map) return kelo::err(map.error());
    return ClaimResult{ClaimOutcome::Deferred, std::move(*map)};
  }
  // Stays empty for MintNoHalves. Without force, a live row that already names the person then
  // counts as current, so halves published earlier are not wiped by a failed key write.
  std::optional<DevicePublicHalf> keys;
  if (const auto* confirmed = std::get_if<MintConfirmed>(&mint)) keys = confirmed->device;
  rng::OsRng os;
  DeviceBindingsMap map;
  // `map` is filled with the state after the claim, so the result needs no second read of the
  // file.
  auto outcome = claim_self_in_dir_with(io, vault_root, tier, person, device_id, keys, os, force, &map);
  if (!outcome) return kelo::err(outcome.error());
  return ClaimResult{*outcome, blob::live_device_bindings(map)};
}

namespace {

// The claim once the tier and the claiming person are known; the caller
// holds the quiesce lock and then the write mutex.
kelo::Result<ClaimResult, DeviceBindingError> claim_with_tier(const kelo_format::VaultIo& io,
                                                              const std::filesystem::path& vault_root,
                                                              const GroupTier& tier, const PersonKeyPair& person,
                                                              bool force, const HostCtx& host,
                                                              const ClaimServices& services) {
  // The id is settled before the key store is touched, so a device without a durable id does not
  // get a key created for a row that could not be written.
  auto device = session_device_id(services, host, io, vault_root);
  if (!device) return kelo::err(device.error());
  // A missing key store is treated like a failed key write: the row can still bind the device to
  // the person, only without key halves.
  MintOutcome mint = MintNoHalves{};
  if (services.key_store != nullptr) {
    mint = mint_and_confirm_at_rest(*services.key_store);
  } else {
    kelo::log::warn(kTarget, "the device key could not be written; the row will publish no halves",
                    {{"stage", kStage}, {"event", "device_key_write_failed"}, {"reason", "no_key_store"}});
  }
  return write_own_binding_row(io, vault_root, tier, person, *device, mint, force);
}

}  // namespace

// Claims the row for the vault that is open in `state`. Group key and person both come from that
// state, and the guard in `material` lives until the function returns. The locals are destroyed in
// reverse order, so the write mutex is released first, then the quiesce lock, then the slot guard.
// Keep the declarations in this order.
kelo::Result<ClaimResult, DeviceBindingError> write_own_binding_with_dir(
    const kelo_format::VaultIo& io, const VaultRuntimeState& state, const std::filesystem::path& vault_root,
    bool force, const HostCtx& host, const ClaimServices& services) {
  // The slot read guard comes first (the slot map precedes the quiesce lock
  // in the process lock order) and keeps the vault open to the write.
  auto material = state.hold_unlocked_shared_singleton_material();
  if (!material) return kelo::err(error(DeviceBindingErrorKind::SlotNotUnlocked));
  auto quiesce = singleton_quiesce::shared();
  std::lock_guard writer(write_mutex());
  // The key is cloned so that group_key_of can take it as an optional, while `material` keeps its
  // own key and its guard.
  auto group_key = group_key_of(std::optional<SharedSingletonKey>(material->key.clone()));
  if (!group_key) return kelo::err(group_key.error());
  auto tier = resolve_bindings_from_group_key(io, vault_root, group_key->span());
  if (!tier) return kelo::err(tier.error());
  auto status = state.person_identity_status();
  auto person = state.clone_person_identity();
  // Both the identity status and a copy of the identity are required. If either is absent the
  // claim ends as SlotNotUnlocked, which log_claim_outcome reports as a missing person session.
  if (!status || !person) return kelo::err(error(DeviceBindingErrorKind::SlotNotUnlocked));
  return claim_with_tier(io, vault_root, *tier, *person, force, host, services);
}

// Claims the row with a group key and person handed in by the caller, so no slot guard is taken
// here. It never forces: a row that is already current stays as it is.
kelo::Result<ClaimResult, DeviceBindingError> claim_own_binding_from_creation(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root, KeySpan32 group_key,
    const PersonKeyPair& person, const HostCtx& host, const ClaimServices& services) {
  // The claim runs inside a lambda so that its two guards are released before the outcome is
  // logged; logging does not prolong the time other writers wait.
  kelo::Result<ClaimResult, DeviceBindingError> result = [&]() -> kelo::Result<ClaimResult, DeviceBindingError> {
    auto quiesce = singleton_quiesce::shared();
    std::lock_guard writer(write_mutex());
    auto tier = resolve_bindings_from_group_key(io, vault_root, group_key);
    if (!tier) return kelo::err(tier.error());
    return claim_with_tier(io, vault_root, *tier, person, false, host, services);
  }();
  log_claim_outcome(result, "creation");
  return result;
}


// Sorts outcomes by how unusual they are. Success, and the three errors that merely mean a claim
// does not apply now, go out at info level; other kinds are warnings. `site` tells the unlock path
// from the creation path.
void log_claim_outcome(const kelo::Result<ClaimResult, DeviceBindingError>& result, std::string_view site) {
  if (result) {
    kelo::log::info(kTarget, "this device's binding claim finished",
                    {{"stage", kStage}, {"event", "claim_completed"}, {"site", site},
                     {"outcome", log_word(result->outcome)}});
    return;
  }
  auto stood_down = [&](std::string_view message, std::string_view reason) {
    kelo::log::info(kTarget, message,
                    {{"stage", kStage}, {"event", "claim_stood_down"}, {"site", site}, {"reason", reason}});
  };
  switch (result.error().kind) {
    case DeviceBindingErrorKind::SlotNotUnlocked:
      return stood_down("no person session is held, so this device cannot claim its binding", "no_person_session");
    case DeviceBindingErrorKind::NotASharedVault:
      return stood_down("this vault carries no binding store", "not_a_shared_vault");
    case DeviceBindingErrorKind::NoDeviceId:
      return stood_down("this device has no durable id, so no row can name it", "no_device_id");
    default: break;
  }
  // For I/O errors the underlying reason is put in brackets after the kind, so the log shows more
  // than that some file operation failed.
  std::string debug(to_string(result.error().kind));
  if (result.error().kind == DeviceBindingErrorKind::Io)
    debug += "(" + std::string(kelo_format::to_string(result.error().io)) + ")";
  kelo::log::warn(kTarget, "the device-binding claim did not complete; a later claim for this device retries it",
                  {{"event", "device_binding_claim_failed"}, {"site", site}, {"error", kelo::log::Debug{debug}}});
}

// Returns nothing, so a failed claim cannot fail the unlock that triggered it; the log line is the
// only trace.
void claim_own_binding_best_effort(const kelo_format::VaultIo& io, const VaultRuntimeState& state,
                                   const std::filesystem::path& vault_root, const HostCtx& host,
                                   const ClaimServices& services) {
  log_claim_outcome(write_own_binding_with_dir(io, state, vault_root, false, host, services), "unlock");
}

// --- device_bindings_list ----------------------------------------------------

DeviceAttributionView DeviceAttributionView::all_unverified(const DeviceBindingsMap& map) {
  // Puts the key of each map entry in the unverified list and leaves `rows` empty, so no device is
  // attributed to a person without a check.
  DeviceAttributionView view;
  for (const auto& [device, row] : map) view.unverified_device_ids.push_back(device);
  return view;
}

// Serialises the view with keys in insertion order. The optional person id and member name are
// written as null when unknown, so each row has the same five keys.
std::string to_json_text(const DeviceAttributionView& view) {
  nlohmann::ordered_json out;
  out["rows"] = nlohmann::ordered_json::array();
  for (const auto& r : view.rows) {
    nlohmann::ordered_json row;
    row["device_id_hex"] = r.device_id_hex;
    row["person_fingerprint_hex"] = r.person_fingerprint_hex;
    row["person_id_hex"] = r.person_id_hex ? nlohmann::ordered_json(*r.person_id_hex) : nullptr;
    row["member_name"] = r.member_name ? nlohmann::ordered_json(*r.member_name) : nullptr;
    row["is_this_device"] = r.is_this_device;
    out["rows"].push_back(std::move(row));
  }
  out["unverified_device_ids"] = view.unverified_device_ids;
  return out.dump();
}

// Checks signatures first and filters for live rows second. The live filter applies to the
// verified part alone; ids that failed verification are passed on as they came.
std::pair<DeviceBindingsMap, std::vector<std::string>> partition_live_bindings(
    const DeviceBindingsMap& map, const AttributionVerifiers& verifiers) {
  // The removal signer is optional, and a null pointer tells the partition that there is none.
  auto parts = blob::partition_verified_bindings(map, verifiers.lookup,
                                                 verifiers.removal_signer ? &*verifiers.removal_signer : nullptr);
  return {blob::live_device_bindings(parts.verified), std::move(parts.unverified)};
}

// Builds the device list for the active vault. No data directory, no active vault and no key all
// end as SlotNotUnlocked, and an owner-tier key as NotASharedVault.
kelo::Result<DeviceAttributionView, DeviceBindingError> device_bindings_list_with_dir(
    const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state,
    const ClaimServices& services) {
  auto data_dir = host.app_data_dir();
  if (!data_dir) return kelo::err(error(DeviceBindingErrorKind::SlotNotUnlocked));
  auto active = state.active_vault_id();
  if (!active) return kelo::err(error(DeviceBindingErrorKind::SlotNotUnlocked));
  const auto root = paths::vault_root_for_id_from_base(*data_dir, *active);
  auto group_key = group_key_of(state.peek_unlocked_shared_singleton_key());
  if (!group_key) return kelo::err(group_key.error());
  // The meta is wanted here along with the tier, because the verifiers are loaded from it.
  auto resolved = resolve_bindings_and_meta_from_group_key(io, root, group_key->span());
  if (!resolved) return kelo::err(resolved.error());
  auto map = read_device_bindings_in_dir(io, root, resolved->tier);
  if (!map) return kelo::err(map.error());
  std::optional<std::string> this_device;
  // A failed lookup is not an error for a listing: `this_device` stays empty and is_this_device is
  // then false in each row.
  if (auto id = session_device_id(services, host, io, root)) this_device = device_id_hex(*id);

  std::optional<AttributionVerifiers> verifiers;
  if (services.load_verifiers) verifiers = services.load_verifiers(io, root, resolved->meta);
  // With nothing to check signatures against, the devices are still listed, but as unverified
  // rather than under a person's name.
  if (!verifiers) return DeviceAttributionView::all_unverified(*map);
  return attribution_view(*map, *verifiers, this_device);
}

// Joins the verified live rows with the known person ids and names. A fingerprint without an entry
// still gets its row, with those fields empty.
DeviceAttributionView attribution_view(const DeviceBindingsMap& map, const AttributionVerifiers& verifiers,
                                       const std::optional<std::string>& this_device) {
  auto [live, unverified] = partition_live_bindings(map, verifiers);
  DeviceAttributionView view;
  view.unverified_device_ids = std::move(unverified);
  auto lookup = [](const std::map<std::string, std::string>& m, const std::string& k) -> std::optional<std::string> {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
  for (const auto& [device, row] : live) {
    std::string fingerprint = row.person_fingerprint;
    // Fingerprints are folded to lower case before the lookups, because the map keys are compared
    // as plain strings. For example \"AB12\" becomes \"ab12\"; digits and other characters stay
    // unchanged.
    for (auto& c : fingerprint)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    view.rows.push_back({device, fingerprint, lookup(verifiers.person_id_hex_by_fingerprint, fingerprint),
                         lookup(verifiers.verified_name_by_fingerprint, fingerprint),
                         this_device && *this_device == device});
  }
  return view;
}

}  // namespace kelo_core::plugins::device_binding
