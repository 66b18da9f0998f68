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
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kelo/result.hpp"
#include "kelo/rng.hpp"
#include "kelo_core/plugins/device_binding/error.hpp"
#include "kelo_core/plugins/device_binding/sync.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/identity/device_binding_blob.hpp"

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

// This device's own row: AlreadyCurrent (nothing written) when the row is
// live, names the person and, when keys are given, publishes exactly them;
// otherwise the row is signed at the next version and the file rewritten.
// The caller holds write_mutex(). On success `after`, when given, receives
// the map as the file now holds it (no second read).
kelo::Result<ClaimOutcome, DeviceBindingError> claim_self_in_dir_with(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root, const GroupTier& tier,
    const PersonKeyPair& person, const DeviceId& device_id, const std::optional<DevicePublicHalf>& device_keys,
    rng::RandomSource& rng, bool force, DeviceBindingsMap* after = nullptr);

// Retires every live row of a person, each at its own next version, signed
// by `signer`. The changed map and the count, or Codec (the map is dropped).
kelo::Result<std::pair<DeviceBindingsMap, std::size_t>, DeviceBindingError> tombstone_devices_for_person(
    DeviceBindingsMap map, const PersonKeyPair& signer, std::string_view person_fingerprint_hex,
    rng::RandomSource& rng);

}  // namespace kelo_core::plugins::device_binding
