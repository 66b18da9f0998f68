// The front door of the core's "device_binding" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/rng.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/group_tier.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/kind_error.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/identity/device_binding_blob.hpp"
#include "protocol/identity/device_key.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

// The error of the device-binding store and of this device's claim.
//
// Thread safety: plain values.

namespace kelo_core::plugins::device_binding {

// Declaration order is part of the contract.
// The values are the list order, from 0.
#define KELO_DEVICE_BINDING_ERROR_KINDS(X)                                      \
  X(Io)                                                                         \
  X(StoreUnreadable) /* the file exists but no copy opens */                    \
  X(Codec) /* signing, sealing, or a hex id or fingerprint */                   \
  X(ConflictingBinding) /* raised by nothing here */                            \
  X(SlotNotUnlocked) /* no unlocked vault, data directory or person identity */ \
  X(NotASharedVault)                                                            \
  X(NoDeviceId)
enum class DeviceBindingErrorKind : std::uint8_t { KELO_DEVICE_BINDING_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(DeviceBindingErrorKind kind) noexcept;
using DeviceBindingError = KindError<DeviceBindingErrorKind>;
nlohmann::json to_json_value(const DeviceBindingError& e);

}  // namespace kelo_core::plugins::device_binding

// The key material that opens a shared vault's "vault.device-bindings" for
// one group-key epoch: the group tier of the device-binding purpose.
//
// Thread safety: any thread; blocking (VaultIo inline).

namespace kelo_core::plugins::device_binding {

using group_tier::GroupTier;
using group_tier::TierAndMeta;

GroupTier bindings_key_for_group(std::span<const std::uint8_t, 32> group_key,
                                 const std::array<std::uint8_t, 16>& vault_id, std::uint64_t epoch);
// Reads vault.meta (Io with its kind), parses its group part (none:
// NotASharedVault) and derives the tier from its vault id and epoch.
kelo::Result<TierAndMeta, DeviceBindingError> resolve_bindings_and_meta_from_group_key(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root,
    std::span<const std::uint8_t, 32> group_key);
kelo::Result<GroupTier, DeviceBindingError> resolve_bindings_from_group_key(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root,
    std::span<const std::uint8_t, 32> group_key);

}  // namespace kelo_core::plugins::device_binding

// The local store of a shared vault's "vault.device-bindings": one signed row
// per device naming its person (by fingerprint) and, when known, the
// device's public signing keys; sealed "KLU5" for the current group epoch.
// Rows are never deleted, only tombstoned, and always rewritten at a higher
// version.
//
// An undecryptable file is never read as an empty map (StoreUnreadable), so
// no writer can replace it with a map that lacks the other devices' rows.
//
// Thread safety: any thread; blocking (VaultIo inline). Every
// read-modify-write of the file holds write_mutex() from its read to its
// write.

namespace kelo_core::plugins::device_binding {

using protocol::device_binding_blob::DeviceBindingEntry;
using protocol::device_binding_blob::DeviceBindingsMap;
using protocol::device_key::DevicePublicHalf;
using protocol::person_key::PersonKeyPair;
using DeviceId = std::array<std::uint8_t, 16>;
using Fingerprint = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kBindingsFileName = "vault.device-bindings";

enum class ClaimOutcome : std::uint8_t { AlreadyCurrent = 0, Written = 1, Deferred = 2 };
// "already_current", "written", "deferred".
std::string_view log_word(ClaimOutcome outcome) noexcept;

// Lowercase out; the decoders take either case and give nothing for any
// other length or a non-hex character.
std::string device_id_hex(const DeviceId& id);
std::string fingerprint_hex(const Fingerprint& fingerprint);
std::optional<DeviceId> decode_device_id_hex(std::string_view text);
std::optional<Fingerprint> decode_fingerprint_hex(std::string_view text);

// 1 without a row for the device, else the row's version + 1, saturating.
std::uint64_t next_version(const DeviceBindingsMap& map, std::string_view device_hex);

// The process-wide writer lock of the file. Lock order: before the
// singleton quiesce lock, which the own-row claims take shared inside it.
std::mutex& write_mutex();

kelo::Result<DeviceBindingsMap, DeviceBindingError> read_device_bindings_in_dir(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root, const GroupTier& tier);

// Retires every live row of a person, each at its own next version, signed
// by `signer`. The changed map and the count, or Codec (the map is dropped).
kelo::Result<std::pair<DeviceBindingsMap, std::size_t>, DeviceBindingError> tombstone_devices_for_person(
    DeviceBindingsMap map, const PersonKeyPair& signer, std::string_view person_fingerprint_hex,
    rng::RandomSource& rng);

}  // namespace kelo_core::plugins::device_binding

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

namespace kelo_core::plugins::sync::device_identity {

// Why a device key store operation failed. Declaration order is part of the
// contract.
#define KELO_DEVICE_KEY_STORE_ERROR_KINDS(X)                                      \
  X(Unsupported) /* no Secret Service on this session bus: no OS key store */ \
  X(Backend)     /* a Secret Service call failed, or the only item is locked */ \
  X(Corrupt)     /* the stored secret is not 96 bytes or does not match its seed */ \
  X(Csprng)      /* the system random source failed while generating */
enum class DeviceKeyError : std::uint8_t { KELO_DEVICE_KEY_STORE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(DeviceKeyError e) noexcept;

}  // namespace kelo_core::plugins::sync::device_identity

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
  // The stored pair, or none; never creates one.
  virtual kelo::Result<std::optional<DeviceKeyPair>, sync::device_identity::DeviceKeyError> load() const = 0;
  // Deletes every stored copy; the outcome is only logged.
  virtual void destroy() const = 0;
};

// This user's device key in the desktop keyring (the Secret Service); one
// process-wide object.
const DeviceKeyStore& secret_service_device_key_store();

// The roster's view of who signs rows and who they are; the two maps are
// keyed by lower-case fingerprint.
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

  // The durable device id: "sync-state.json"'s ("device_id_hex", 32 hex
  // digits of either case), else "person-auth.json"'s when the sync state
  // records none; or none.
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

// One row per live verified binding, its fingerprint in lower case and the
// member's person id and name looked up under it; `this_device` is the
// installation's id as 32 lower-case hex digits.
DeviceAttributionView attribution_view(const DeviceBindingsMap& map, const AttributionVerifiers& verifiers,
                                       const std::optional<std::string>& this_device);

kelo::Result<DeviceAttributionView, DeviceBindingError> device_bindings_list_with_dir(
    const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state,
    const ClaimServices& services);

}  // namespace kelo_core::plugins::device_binding

