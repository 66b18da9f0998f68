// Vault heads: the small record naming the state of a vault as the sync
// server holds it (vault, manifest hash, sequence, the heads it follows and
// a version vector of per-device counters), protected in one of three modes:
// 1 MAC'd under a subkey of a vault key, 2 signed by a person, 3 signed by a
// device bound to a person. Also the head id, its short display fingerprint,
// the author id of a signing person within a vault, the "KLH1" head-state
// record and the comparison of version vectors.
//
// Pure functions; safe from any thread. Signing and verifying expand lattice
// keys: call them on the blocking pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/rng.hpp"
#include "protocol/identity/device_key.hpp"
#include "protocol/identity/person_key.hpp"

namespace protocol::vault_head {

using HeadId = std::array<std::uint8_t, 32>;
using Id16 = std::array<std::uint8_t, 16>;

inline constexpr std::uint8_t kModeMac = 1;
inline constexpr std::uint8_t kModePerson = 2;
inline constexpr std::uint8_t kModeDevice = 3;

inline constexpr std::size_t kMinBodyBytes = 101;         // no parent, one entry
inline constexpr std::size_t kMacBytes = 32;
inline constexpr std::size_t kSignedHeaderBytes = 3389;   // signature pair + signer id
inline constexpr std::size_t kSignerIdOffset = 3373;
// A signed head's signature-format byte: kModePerson or kModeDevice.
inline constexpr std::size_t kSignatureFormatOffset = 3400;

// Codes are part of the contract.
// The values are the list order, from 0.
#define KELO_VAULT_HEAD_ERROR_KINDS(X) \
  X(TooManyParents)                    \
  X(UnsortedParents)                   \
  X(UnsortedVersionVector)             \
  X(EmptyVersionVector)                \
  X(TooShort)                          \
  X(LengthMismatch)                    \
  X(BadPrefix)                         \
  X(BadVersion)                        \
  X(ModeMismatch)                      \
  X(BadVersionVectorLength)            \
  X(MacMismatch)                       \
  X(BadSignature)                      \
  X(UnknownSigner)                     \
  X(BadMagic)                          \
  X(NoSigner)
enum class VaultHeadError : std::uint8_t { KELO_VAULT_HEAD_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(VaultHeadError e) noexcept;

struct VersionVectorEntry {
  Id16 device_id{};
  std::uint64_t counter = 0;
  bool operator==(const VersionVectorEntry&) const = default;
};

// A stored head and its id (SHA-256 of the stored bytes).
struct StoredHead {
  std::vector<std::uint8_t> bytes;
  HeadId head_id{};
};

struct VaultHead {
  std::vector<HeadId> parents;                    // 0, 1 or 2
  std::vector<VersionVectorEntry> version_vector;  // never empty
  Id16 account_number_hash{};
  HeadId manifest_hash{};
  std::uint64_t sequence = 0;
  std::uint8_t auth_mode = kModeMac;

  // The canonical body (77 + 32p + 24n bytes); parents and entries sorted.
  kelo::Result<std::vector<std::uint8_t>, VaultHeadError> encode_mac_input() const;

  // Mode-1 stored head: body || MAC. The mode byte is written as held.
  kelo::Result<StoredHead, VaultHeadError> seal(std::span<const std::uint8_t, 32> vault_key) const;

  bool operator==(const VaultHead&) const = default;
};

// HMAC-SHA256 under the vault-head MAC subkey (v0.1) of `vault_key`.
std::array<std::uint8_t, 32> compute_vault_head_mac(std::span<const std::uint8_t, 32> vault_key,
                                                    std::span<const std::uint8_t> bytes);

kelo::Result<VaultHead, VaultHeadError> open_vault_head(std::span<const std::uint8_t, 32> vault_key,
                                                        std::span<const std::uint8_t> stored);

// Parses a body; the result's auth_mode is `expected_mode`.
kelo::Result<VaultHead, VaultHeadError> parse_head_canonical(std::span<const std::uint8_t> body,
                                                             std::uint8_t expected_mode);

HeadId compute_head_id(std::span<const std::uint8_t> stored);

// First 16 bytes of SHA-256(author label || kem_ek || ed_pk || mldsa_vk || scope).
Id16 head_author_id(const person_key::PersonPublicHalf& person, std::span<const std::uint8_t, 16> scope_id);

// Label of the mode || signer id || body.
std::vector<std::uint8_t> head_signature_message(std::span<const std::uint8_t, 16> author_id,
                                                 std::span<const std::uint8_t> body);
std::vector<std::uint8_t> device_head_signature_message(std::span<const std::uint8_t, 16> device_id,
                                                        std::span<const std::uint8_t> body);

// Stored signed head: ed_sig (64) | mldsa_sig (3309) | signer id (16) | body.
kelo::Result<StoredHead, VaultHeadError> sign_vault_head(const VaultHead& head,
                                                         std::span<const std::uint8_t, 16> author_id,
                                                         const person_key::PersonKeyPair& signer,
                                                         kelo_core::rng::RandomSource& rng);
kelo::Result<StoredHead, VaultHeadError> sign_device_vault_head(const VaultHead& head,
                                                                std::span<const std::uint8_t, 16> device_id,
                                                                const device_key::DeviceKeyPair& signer,
                                                                kelo_core::rng::RandomSource& rng);

struct PersonSignedHead {
  VaultHead head;
  Id16 author_id{};
};
// The first reader whose author id (in `scope_id`) is the head's signer id
// must verify; no other reader is tried.
kelo::Result<PersonSignedHead, VaultHeadError> open_signed_vault_head(
    std::span<const std::uint8_t> stored, std::span<const person_key::PersonPublicHalf> readers,
    std::span<const std::uint8_t, 16> scope_id);

struct BoundDevice {
  device_key::DevicePublicHalf public_half;
  Id16 device_id{};
};
struct DeviceSignedHead {
  VaultHead head;
  Id16 device_id{};
};
// UnknownSigner also when the head names another vault than expected.
kelo::Result<DeviceSignedHead, VaultHeadError> open_device_signed_vault_head(
    std::span<const std::uint8_t> stored, std::span<const BoundDevice> devices,
    std::span<const std::uint8_t, 16> expected_account_number_hash);

// "XXXX-XXXX": the first 40 bits of SHA-256(label || head id) in Crockford
// base32.
std::string head_fingerprint(const HeadId& head_id);

// "KLH1" | 0x01 | state byte | stored head.
std::vector<std::uint8_t> encode_head_state(std::span<const std::uint8_t> stored, std::uint8_t state);

// A head-state record taken apart; `stored` points into the decoded bytes.
struct HeadState {
  std::uint8_t state = 0;
  std::span<const std::uint8_t> stored;
};
// The inverse of encode_head_state: TooShort under 6 bytes, BadMagic,
// BadVersion for a byte 4 other than 0x01. Any state byte reads: which ones
// suit a vault is its head authority's call, not the record's.
kelo::Result<HeadState, VaultHeadError> decode_head_state(std::span<const std::uint8_t> record);

enum class VvDominance : std::uint8_t { NotAhead = 0, Dominates = 1, Concurrent = 2, Empty = 3 };
VvDominance vv_dominance(std::span<const VersionVectorEntry> a, std::span<const VersionVectorEntry> b);

}  // namespace protocol::vault_head
