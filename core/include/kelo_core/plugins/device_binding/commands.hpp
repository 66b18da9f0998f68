// This device's claim of its own row in a shared vault's device bindings, and
// the "device-binding" plugin's command device_bindings_list.
//
// The claim publishes the device's public signing keys only once the key is
// provably at rest in the device key store: a refused, missing or different
// read-back leaves the row untouched (Deferred). A key that cannot be made at
// all still records the person binding, without device keys.
//
// The device key store, the durable device id and the roster verifiers
// belong to later subsystems; they reach this module through ClaimServices.
//
// Thread safety: any thread; blocking. The claim holds the bindings write
// mutex and, inside it, the singleton quiesce lock shared, from before the
// first read of the session key to after the write. The list takes no lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/plugins/device_binding/store.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/identity/device_key.hpp"

namespace kelo_core::plugins::device_binding {

using protocol::device_key::DeviceKeyPair;

// What the device key store's read-back gave.
struct KeyAtRest {
  DeviceKeyPair pair;
};
struct KeyMissingAtRest {};
struct KeyUnreadableAtRest {};
using ProvenAtRest = std::variant<KeyAtRest, KeyMissingAtRest, KeyUnreadableAtRest>;

// The device signing key store.
class DeviceKeyStore {
 public:
  virtual ~DeviceKeyStore() = default;
  // The device key pair: from the session, else the store, else generated
  // and stored. The error is a short reason for the log.
  virtual kelo::Result<DeviceKeyPair, std::string> load_or_create() const = 0;
  // Reads the key back from the store with the proof of storage.
  virtual ProvenAtRest load_proven_at_rest(std::string_view site) const = 0;
};

// The roster's view of who signs rows and who they are.
struct AttributionVerifiers {
  protocol::device_binding_blob::SignerLookup lookup;
  std::optional<protocol::person_key::PersonPublicHalf> removal_signer;
  std::map<std::string, std::string> person_id_hex_by_fingerprint;
  std::map<std::string, std::string> verified_name_by_fingerprint;
};

struct ClaimServices {
  const DeviceKeyStore* key_store = nullptr;
  // This installation's durable device id for the vault; none when unknown.
  std::function<std::optional<DeviceId>(const HostCtx&, const kelo_format::VaultIo&, const std::filesystem::path&)>
      durable_device_id = durable_device_id_from_sync_state;
  // Opens and verifies the group roster of the vault; none when it cannot.
  std::function<std::optional<AttributionVerifiers>(const kelo_format::VaultIo&, const std::filesystem::path&,
                                                    const protocol::vault_meta_v0_2::B2bVaultMeta&)>
      load_verifiers = [](const auto&, const auto&, const auto&) { return std::optional<AttributionVerifiers>(); };

  // The device id of "sync-state.json" ("device_id_hex", 32 hex digits of
  // either case), or none.
  static std::optional<DeviceId> durable_device_id_from_sync_state(const HostCtx&, const kelo_format::VaultIo& io,
                                                                   const std::filesystem::path& vault_root);
};

// What is known about this device's signing key before the row is written.
struct MintConfirmed {
  DevicePublicHalf device;
};
struct MintUntouched {};
struct MintNoHalves {};
using MintOutcome = std::variant<MintConfirmed, MintUntouched, MintNoHalves>;

// A successful claim: the outcome and the live rows (Deferred: the map as read).
struct ClaimResult {
  ClaimOutcome outcome = ClaimOutcome::Deferred;
  DeviceBindingsMap rows;
};

kelo::Result<DeviceId, DeviceBindingError> session_device_id(const ClaimServices& services, const HostCtx& host,
                                                             const kelo_format::VaultIo& io,
                                                             const std::filesystem::path& vault_root);
MintOutcome mint_and_confirm_at_rest(const DeviceKeyStore& key_store);
kelo::Result<ClaimResult, DeviceBindingError> write_own_binding_row(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root, const GroupTier& tier,
    const PersonKeyPair& person, const DeviceId& device_id, const MintOutcome& mint, bool force);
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
// One event per claim.
void log_claim_outcome(const kelo::Result<ClaimResult, DeviceBindingError>& result, std::string_view site);

// --- device_bindings_list ----------------------------------------------------

struct DeviceAttributionRow {
  std::string device_id_hex;
  std::string person_fingerprint_hex;
  std::optional<std::string> person_id_hex;
  std::optional<std::string> member_name;
  bool is_this_device = false;
  friend bool operator==(const DeviceAttributionRow&, const DeviceAttributionRow&) = default;
};

struct DeviceAttributionView {
  std::vector<DeviceAttributionRow> rows;
  std::vector<std::string> unverified_device_ids;
  friend bool operator==(const DeviceAttributionView&, const DeviceAttributionView&) = default;

  // No rows; every device id of the map (tombstones included) unverified.
  static DeviceAttributionView all_unverified(const DeviceBindingsMap& map);
};
// Keys in declared order.
std::string to_json_text(const DeviceAttributionView& view);

// The live rows whose person signature verifies, and the ids of the rows
// whose signature does not.
std::pair<DeviceBindingsMap, std::vector<std::string>> partition_live_bindings(
    const DeviceBindingsMap& map, const AttributionVerifiers& verifiers);

kelo::Result<DeviceAttributionView, DeviceBindingError> device_bindings_list_with_dir(
    const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state,
    const ClaimServices& services);

}  // namespace kelo_core::plugins::device_binding
