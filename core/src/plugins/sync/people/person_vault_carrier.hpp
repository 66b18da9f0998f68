// The person-vault carrier: the person's key pair kept on this device
// sealed under a key only the unlocked vault yields, so unlocking that vault
// signs the person in again without the recovery phrase. One small JSON
// file per vault, only for vaults whose vault.meta has the "NTV6" magic:
//
//   <app config dir>/person-vault-carriers/<32 lower-case hex of the vault id>.json
//   {"vault_id_hex", "person_id_hex", "nonce_hex", "sealed_hex"}
//
// two-space indented, no line break at the end. The seal is the protocol's
// key-committing AEAD under the owner subkey of the carrier purpose, with the
// vault id and the person id as associated data, over the pair's 128-byte
// secret form (160 bytes sealed); every refresh draws a new nonce.
//
// Carriers are best effort both ways: no failure to write, read, parse or
// open one is reported or logged; the caller goes on as if there were none.
// A reader takes at most kMaxCarrierBytes of the file.
//
// Thread safety: stateless; the file work calls VaultIo inline (blocking).
// Writes and reads are not serialised with each other: the file is replaced
// atomically, so a reader sees the old envelope or the new one.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo_core/plugins/vault_open/answered_above.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/sync_people.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::sync::person_vault_carrier {

inline constexpr std::string_view kCarrierDirName = "person-vault-carriers";
// An envelope is four short hex fields; anything larger is not one.
inline constexpr std::size_t kMaxCarrierBytes = 4096;
inline constexpr std::size_t kCarrierNonceBytes = 24;
inline constexpr std::size_t kCarrierSealedBytes = 160;

// The file's content, decoded.
struct CarrierEnvelope {
  Id16 vault_id{};
  Id16 person_id{};
  std::array<std::uint8_t, kCarrierNonceBytes> nonce{};
  std::array<std::uint8_t, kCarrierSealedBytes> sealed{};
  friend bool operator==(const CarrierEnvelope&, const CarrierEnvelope&) = default;
};

// None without an app config directory.
std::optional<std::filesystem::path> carrier_dir(const HostCtx& host);
std::optional<std::filesystem::path> carrier_path(const HostCtx& host, const VaultId& id);

Key32 carrier_key(KeySpan32 root_key);

// `n` bytes from exactly 2n characters of 0-9, a-f, A-F; none otherwise.
std::optional<std::vector<std::uint8_t>> hex_n(std::string_view text, std::size_t n);

// All four fields in lower-case hex, in that order.
std::string encode_carrier_envelope(const CarrierEnvelope& envelope);
// One JSON object of at most kMaxCarrierBytes with the four keys as texts
// (no key twice): both ids exactly 32 lower-case hex digits, the nonce and
// the sealed pair through hex_n. Unknown keys are ignored.
std::optional<CarrierEnvelope> decode_carrier_envelope(std::span<const std::uint8_t> bytes);

// The envelope of `pair` for the vault, under a nonce from the system's
// random source; none when no nonce can be drawn or the seal fails.
std::optional<CarrierEnvelope> seal_carrier(const VaultId& id, KeySpan32 root_key, const Id16& person_id,
                                            const PersonKeyPair& pair);

// The pair of an envelope written for this very vault; none when the
// envelope names another vault or does not open.
std::optional<OpenedCarrier> open_carrier(const CarrierEnvelope& envelope, const VaultId& id, KeySpan32 root_key);

// Seals the pair and replaces the vault's carrier (private atomic write),
// creating the directory; false when any step fails.
bool write_person_vault_carrier(const HostCtx& host, const kelo_format::VaultIo& io, const VaultId& id,
                                KeySpan32 root_key, const Id16& person_id, const PersonKeyPair& pair);

// Writes the carrier of the active vault when it is unlocked with its root
// key and applies; otherwise nothing. The vault must still be the active
// one once its key is taken.
void refresh_carrier_best_effort(const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state,
                                 const Id16& person_id, const PersonKeyPair& pair);

// The owner-to-group migration's writer of the migrated vault's carrier.
class CoreCarrierRefresher final : public vault_migrate::b2b::CarrierRefresher {
 public:
  void refresh_carrier_best_effort(const HostCtx& host, const kelo_format::VaultIo& io, VaultRuntimeState& state,
                                   const Id16& person_id, const PersonKeyPair& key_pair) override;
};

}  // namespace kelo_core::plugins::sync::person_vault_carrier
