// Device bindings of a shared vault: signed rows binding a device (its
// 16-byte durable id) to a person (fingerprint), optionally publishing the
// device's own signing keys, and the sealed singleton "KLU5" that carries the
// whole map (`vault.device-bindings`), bound to the vault id and group-key
// epoch.
//
// Rows are never deleted: a removal is a tombstone at a higher version. A
// merge never lets a row that does not verify replace, or dispute, a row
// that does: otherwise any holder of the group key could rewrite or retire
// another person's device.
//
// Pure functions; safe from any thread. Verification costs one hybrid
// signature check per row: run partitions and merges on the blocking pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/rng.hpp"
#include "protocol/identity/device_key.hpp"
#include "protocol/identity/person_key.hpp"
#include "protocol/json/json_tree.hpp"

namespace protocol::device_binding_blob {

using person_key::PersonKeyPair;
using person_key::PersonPublicHalf;
using person_key::PersonSigned;

inline constexpr std::size_t kDeviceIdBytes = 16;
inline constexpr std::size_t kMessageV1Bytes = 80;
inline constexpr std::size_t kMessageV2Bytes = 2064;
inline constexpr std::size_t kBlobAadBytes = 56;
inline constexpr std::size_t kPlaintextCap = 4u * 1024 * 1024;
inline constexpr std::size_t kSignatureHexChars = 2 * person_key::kSignaturePairBytes;  // 6746

using DeviceId = std::array<std::uint8_t, kDeviceIdBytes>;
using DeviceIdSpan = std::span<const std::uint8_t, kDeviceIdBytes>;
using FingerprintSpan = std::span<const std::uint8_t, person_key::kFingerprintBytes>;

struct DeviceBindingEntry {
  std::string person_fingerprint;  // 64 lower-case hex
  std::uint64_t version = 0;
  bool tombstone = false;
  std::optional<std::string> device_ed_pk;     // 64 lower-case hex
  std::optional<std::string> device_mldsa_vk;  // 3904 lower-case hex
  std::string signature_hex;                   // 6746 lower-case hex: Ed25519 then ML-DSA-65
  bool operator==(const DeviceBindingEntry&) const = default;
};

// Keyed by the device id as 32 lower-case hex characters (byte order).
using DeviceBindingsMap = std::map<std::string, DeviceBindingEntry>;

#define KELO_DEVICE_BINDING_BLOB_ERROR_KINDS(X) \
  X(Truncated)                                  \
  X(BadMagic)                                   \
  X(UnsupportedVersion)                         \
  X(UnsupportedFormat)                          \
  X(TooLarge)                                   \
  X(LengthMismatch)                             \
  X(AeadFailure)                                \
  X(Csprng)                                     \
  X(InvalidMap)                                 \
  X(NotCanonical)                               \
  X(ZeroEpoch)                                  \
  X(SigningFailed)                              \
  X(ConflictingBinding)
enum class DeviceBindingBlobError : std::uint8_t { KELO_DEVICE_BINDING_BLOB_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(DeviceBindingBlobError e) noexcept;

// --- Hex helpers (nothing on any deviation) ---

// The n bytes of exactly 2n lower-case hex characters.
std::optional<std::vector<std::uint8_t>> hex_bytes(std::string_view text, std::size_t n);
std::optional<DeviceId> device_id_from_hex(std::string_view text);
// 6746 lower-case hex characters: 64 Ed25519 bytes, then 3309 ML-DSA-65 bytes.
std::optional<PersonSigned> signature_from_hex(std::string_view text);

bool valid_entry(const DeviceBindingEntry& entry);

// --- Messages ---

std::array<std::uint8_t, kMessageV1Bytes> device_binding_signed_bytes(DeviceIdSpan device_id,
                                                                      FingerprintSpan fingerprint,
                                                                      std::uint64_t version, bool tombstone);
std::vector<std::uint8_t> device_binding_signed_bytes_v2(DeviceIdSpan device_id, FingerprintSpan fingerprint,
                                                         std::uint64_t version, bool tombstone,
                                                         std::span<const std::uint8_t, 32> device_ed_pk,
                                                         std::span<const std::uint8_t, 1952> device_mldsa_vk);
// v1 without device keys, v2 with both, nothing with one or an undecodable key.
std::optional<std::vector<std::uint8_t>> binding_message_for_entry(DeviceIdSpan device_id,
                                                                   FingerprintSpan fingerprint,
                                                                   const DeviceBindingEntry& entry);

// --- Signing and verifying ---

kelo::Result<DeviceBindingEntry, DeviceBindingBlobError> sign_device_binding(
    const PersonKeyPair& signer, DeviceIdSpan device_id, FingerprintSpan fingerprint, std::uint64_t version,
    bool tombstone, kelo_core::rng::RandomSource& rng);
kelo::Result<DeviceBindingEntry, DeviceBindingBlobError> sign_device_binding_v2(
    const PersonKeyPair& signer, DeviceIdSpan device_id, FingerprintSpan fingerprint, std::uint64_t version,
    bool tombstone, const device_key::DevicePublicHalf& device, kelo_core::rng::RandomSource& rng);

// The entry names `signer` and its signature pair holds over its message.
bool verify_device_binding(const PersonPublicHalf& signer, DeviceIdSpan device_id, const DeviceBindingEntry& entry);
// A tombstone signed by someone else (the vault owner removing a member):
// the message still carries the bound person's fingerprint from the entry.
bool verify_device_binding_removal(const PersonPublicHalf& removal_signer, DeviceIdSpan device_id,
                                   const DeviceBindingEntry& entry);

// Given an entry's `person_fingerprint` text, the public half to check it
// with, or nothing.
using SignerLookup = std::function<std::optional<PersonPublicHalf>(std::string_view person_fingerprint)>;

// The three lookups callers use: one fixed signer for every row; a table
// keyed by fingerprint text (looked up in ASCII lower case); a list searched
// for the first half whose fingerprint hex equals the text byte for byte.
SignerLookup fixed_signer(PersonPublicHalf signer);
SignerLookup signer_table(std::map<std::string, PersonPublicHalf> by_fingerprint_hex);
SignerLookup signer_list(std::vector<PersonPublicHalf> signers);

// Who may vouch for a row in a merge: the bound person (through the lookup)
// and, for tombstones, the removal signer (the vault owner). The removal
// signer is a plain member, not optional, so no merge can be built without
// it: a merge that did not know the owner would count the owner's removal as
// unverified and let the device's older self-signed row undo it.
struct BindingSigners {
  SignerLookup lookup;
  PersonPublicHalf removal_signer;
};

// The row verifies under its key as partition_verified_bindings decides.
bool binding_verifies(const BindingSigners& signers, std::string_view key, const DeviceBindingEntry& entry);

struct PartitionedBindings {
  DeviceBindingsMap verified;
  std::vector<std::string> unverified;  // input key order
};
PartitionedBindings partition_verified_bindings(const DeviceBindingsMap& map, const SignerLookup& lookup,
                                                const PersonPublicHalf* removal_signer);

DeviceBindingsMap live_device_bindings(const DeviceBindingsMap& map);

// Keys of `second` that `first` holds at the same version bound to another
// person, both rows verifying or both not: exactly the keys that make
// merge_device_bindings(first, second) fail.
std::vector<std::string> conflicting_device_ids(const DeviceBindingsMap& first, const DeviceBindingsMap& second,
                                                const BindingSigners& signers);

// A row that verifies beats one that does not, whichever side it is on and
// whatever its version. Between rows alike in that: the higher version wins;
// at equal versions a tombstone wins, then the greater signature text; one
// device bound to two persons at one version fails the whole merge with
// ConflictingBinding (nothing is returned).
kelo::Result<DeviceBindingsMap, DeviceBindingBlobError> merge_device_bindings(const DeviceBindingsMap& local,
                                                                              const DeviceBindingsMap& incoming,
                                                                              const BindingSigners& signers);

// --- JSON form and blob ---

// The compact JSON form of one entry (declaration order, absent device keys
// left out), appended to `out`.
void write_entry_json(std::string& out, const DeviceBindingEntry& entry);
// An entry from a JSON object (any key order, unknown keys skipped, no key
// twice, null device keys absent) or a six-element array in field order.
// Shapes only: the validity rules are valid_entry's.
std::optional<DeviceBindingEntry> read_entry(const json_tree::JsonValue& value);

kelo::Result<DeviceBindingsMap, DeviceBindingBlobError> parse_device_bindings_map(std::span<const std::uint8_t> bytes);
kelo::Result<std::string, DeviceBindingBlobError> encode_device_bindings_map(const DeviceBindingsMap& map);

// v0.2 singleton associated data over the purpose label and vault id, then
// the epoch (56 bytes).
std::array<std::uint8_t, kBlobAadBytes> aad_device_bindings_blob(std::span<const std::uint8_t, 16> vault_id,
                                                                 std::uint64_t epoch);

// `key` is the device-binding group subkey. The nonce comes from the system
// random source, or from `rng`.
kelo::Result<std::vector<std::uint8_t>, DeviceBindingBlobError> encode_device_binding_blob(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> vault_id, std::uint64_t epoch,
    const DeviceBindingsMap& map);
kelo::Result<std::vector<std::uint8_t>, DeviceBindingBlobError> encode_device_binding_blob(
    kelo_core::rng::RandomSource& rng, std::span<const std::uint8_t, 32> key,
    std::span<const std::uint8_t, 16> vault_id, std::uint64_t epoch, const DeviceBindingsMap& map);
kelo::Result<DeviceBindingsMap, DeviceBindingBlobError> decode_device_binding_blob(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> vault_id, std::uint64_t epoch,
    std::span<const std::uint8_t> blob);

std::optional<device_key::DevicePublicHalf> device_public_half_from_entry(const DeviceBindingEntry& entry);

}  // namespace protocol::device_binding_blob
