// A member vault's local credential, "vault.member-unlock": the keys a
// member needs to read a shared vault (group key, items key, binding id,
// epoch, person id and the person's whole key pair) sealed under a wrap key
// the caller derived from the member's PIN or password. The JSON envelope
// carries the salt, the nonce and the sealed payload; the KDF parameters are
// always the vault.meta's, never stored here.
//
// Writers replace the whole file atomically (0600), so a reader sees the old
// or the new credential, never a part. Readers never fail loudly: a missing
// file, an I/O error, bad JSON, another version, a mismatched id, bad hex
// or a failed authentication all read as none.
//
// The store holds no lock and no state, and logs nothing.
//
// Thread safety: free functions calling VaultIo inline; the password
// derivation runs Argon2id with the vault's cost on the calling thread, so
// callers put the writers on the blocking pool.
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

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"
#include "plugins/sync/people/person_vault_carrier.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/identity/person_key.hpp"

namespace kelo_core::plugins::sync::member_unlock_store {

inline constexpr std::string_view kCredentialFile = "vault.member-unlock";
inline constexpr std::string_view kAttemptsFile = "vault.member-unlock.attempts";
inline constexpr std::string_view kMethodPin = "pin";
inline constexpr std::string_view kMethodPassword = "password";
inline constexpr std::string_view kMethodBiometric = "biometric";
inline constexpr std::size_t kPayloadBytes = 232;
inline constexpr std::size_t kSealedBytes = kPayloadBytes + 32;
inline constexpr std::size_t kNonceBytes = 24;
// A credential is under 1 KiB; anything past this is not one and is not read.
inline constexpr std::size_t kMaxEnvelopeBytes = 16 * 1024;

std::filesystem::path credential_path(const std::filesystem::path& dir);
std::filesystem::path attempts_path(const std::filesystem::path& dir);

// The file's fields in their written order.
struct MemberUnlockEnvelope {
  std::uint64_t version = 1;
  std::string vault_id_hex;
  std::string account_hash_hex;
  std::string method;
  std::optional<std::uint64_t> group_key_epoch;
  std::string salt_hex;
  std::string nonce_hex;
  std::string sealed_hex;
  friend bool operator==(const MemberUnlockEnvelope&, const MemberUnlockEnvelope&) = default;
};

// Two-space pretty JSON, the eight keys in order, no trailing newline.
std::string encode_envelope(const MemberUnlockEnvelope& e);
// Any key order and white space, unknown keys skipped; a missing, repeated
// or mistyped field is none. Any version is accepted here.
std::optional<MemberUnlockEnvelope> decode_envelope(std::span<const std::uint8_t> bytes);

// What is sealed, borrowed from the caller.
struct MemberSealKeys {
  Id16 vault_id{};
  Id16 account_hash{};
  Id16 binding_id{};
  Id16 person_id{};
  KeySpan32 group_key;
  KeySpan32 items_key;
  const protocol::person_key::PersonKeyPair& person_keypair;
  std::uint64_t epoch = 0;
};

// The one failure of every writer: no randomness, a failed seal or
// derivation, a failed write. The previous file stays when the write fails.
struct StoreFailure {
  friend bool operator==(const StoreFailure&, const StoreFailure&) = default;
};

kelo::Result<void, StoreFailure> write_sealed(const kelo_format::VaultIo& io, const std::filesystem::path& dir,
                                              const MemberSealKeys& keys, std::string_view method,
                                              const std::array<std::uint8_t, 16>& salt, KeySpan32 wrap_key);
// A provider's salt and key (the PIN method): write_sealed unchanged.
kelo::Result<void, StoreFailure> write_member_unlock_provider(const kelo_format::VaultIo& io,
                                                              const std::filesystem::path& dir,
                                                              const MemberSealKeys& keys, std::string_view method,
                                                              const std::array<std::uint8_t, 16>& salt,
                                                              KeySpan32 wrap_key);
// Method "password": a fresh salt, the member-unlock key of the password
// under the vault's KDF parameters; the derived key comes back.
kelo::Result<kelo::SecretArray<32>, StoreFailure> write_member_unlock_password(
    const kelo_format::VaultIo& io, const std::filesystem::path& dir, const MemberSealKeys& keys,
    const protocol::types::KdfParams& params, std::string_view password);
kelo::Result<kelo::SecretArray<32>, StoreFailure> write_member_unlock_password_with_salt(
    const kelo_format::VaultIo& io, const std::filesystem::path& dir, const MemberSealKeys& keys,
    const protocol::types::KdfParams& params, std::string_view password, const std::array<std::uint8_t, 16>& salt);

// The parsed file, of any version; none on any read or parse problem.
std::optional<MemberUnlockEnvelope> read_envelope(const kelo_format::VaultIo& io, const std::filesystem::path& dir);
// The method of a version-1 envelope whose method is one of the three.
std::optional<std::string> member_unlock_method(const kelo_format::VaultIo& io, const std::filesystem::path& dir);

struct OpenedMemberUnlock {
  std::unique_ptr<protocol::person_key::PersonKeyPair> person_keypair;  // never null
  Key32 group_key;
  Key32 items_key;
  Key32 profile_key;  // the person vault profile key, gated by the wrap key
  Id16 binding_id{};
  Id16 account_hash{};
  Id16 person_id{};
  Id16 profile_id{};
  std::uint64_t epoch = 0;  // the payload's, not the envelope's
};

// Opens the credential for `vault_id` under `wrap_key`; the method is not
// looked at (the unlocks check it before deriving).
std::optional<OpenedMemberUnlock> read_member_unlock_with_wrap_key(const kelo_format::VaultIo& io,
                                                                   const std::filesystem::path& dir,
                                                                   const Id16& vault_id, KeySpan32 wrap_key);

// Exactly 2n characters of 0-9, a-f, A-F; else none.
using person_vault_carrier::hex_n;
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace kelo_core::plugins::sync::member_unlock_store
