// The person's server identity on this device, "person-auth.json" in the app
// config directory: which person and which device row of the person account
// this device is, the account's bearer token and the device credential.
// Beside it the identity marker "person-identity-created": its existence
// says a person identity was created or registered on this device.
//
// Both files are written whole by the private atomic write (0600, temporary
// file renamed over the target), so a reader sees the old record or the new
// one. The file holds the person token and the device credential's secret: both
// are read into wiping strings, and backup, export and diagnostic code must
// leave "person-auth.json" out.
//
// Thread safety: plain values; the functions call VaultIo inline and belong
// on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::sync::person_auth {

inline constexpr std::string_view kPersonAuthFileName = "person-auth.json";

// Field order is the key order of the file.
struct PersonAuth {
  std::string person_id_hex;
  std::string device_id_hex;  // empty when never registered from this device
  bool registered = false;
  kelo::SecretString token_hex;  // empty while there is none
  std::string kem_ek_hex;
  std::string ed_pk_hex;
  std::string mldsa_vk_hex;
  std::optional<kelo::SecretString> device_secret_hex;
  std::optional<std::string> device_salt_hex;
  std::optional<std::uint32_t> device_iterations;
  // The origin of the server that issued the token: it is presented only
  // while the configured endpoint has this origin.
  std::optional<std::string> token_origin;
  friend bool operator==(const PersonAuth&, const PersonAuth&) = default;
};

// Io carries the read's kind; Parse: no candidate copy is a record.
struct PersonAuthReadError {
  bool parse = false;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;
  friend bool operator==(const PersonAuthReadError&, const PersonAuthReadError&) = default;
};

// The app config directory's file, the directory created when missing;
// Other without a config directory, else the creation's failure.
kelo_format::IoResult<std::filesystem::path> person_auth_path(const HostCtx& host, const kelo_format::VaultIo& io);

// The same without touching the disk; none without a config directory.
std::optional<std::filesystem::path> person_auth_path_for_read(const HostCtx& host);

// None when the file is absent. The first candidate copy that parses wins.
kelo::Result<std::optional<PersonAuth>, PersonAuthReadError> read_person_auth(const kelo_format::VaultIo& io,
                                                                              const std::filesystem::path& path);

// The record of one file's bytes: the three ids and the token required,
// unknown keys ignored, a key twice or a value of the wrong type refused.
std::optional<PersonAuth> decode_person_auth(std::span<const std::uint8_t> bytes);

// The file's bytes: JSON indented by two spaces, keys in field order, the
// optional keys left out when absent, no line break at the end. None when
// they would not read back as this very record.
std::optional<kelo_format::Bytes> encode_person_auth(const PersonAuth& record);

// Replaces the whole file (keys it held that the record lacks are gone) by
// the private atomic write; on failure the old file stays. Other when the
// record cannot be encoded.
kelo_format::IoResult<void> write_person_auth(const kelo_format::VaultIo& io, const std::filesystem::path& path,
                                              const PersonAuth& record);

// The marker in the app config directory, without creating it; none
// without a config directory.
std::optional<std::filesystem::path> identity_marker_path(const HostCtx& host);
// Writes the wall-clock milliseconds as decimal digits to the marker; best
// effort, nothing without a config directory.
void mark_identity_created(const HostCtx& host, const kelo_format::VaultIo& io);

}  // namespace kelo_core::plugins::sync::person_auth
