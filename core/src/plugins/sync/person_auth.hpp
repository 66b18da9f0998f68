// The person's server identity on this device, "person-auth.json" in the app
// config directory: which person and which device row of the person account
// this device is, the account's bearer token and the device credential.
// Here: the record and its reader; the writers belong to person registration
// and setup.
//
// The file holds the person token and the device credential's secret: both
// are read into wiping strings, and backup, export and diagnostic code must
// leave "person-auth.json" out.
//
// Thread safety: plain values; the functions call VaultIo inline and belong
// on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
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
};

// Io carries the read's kind; Parse: no candidate copy is a record.
struct PersonAuthReadError {
  bool parse = false;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;
  friend bool operator==(const PersonAuthReadError&, const PersonAuthReadError&) = default;
};

// The app config directory's file without touching the disk; none without
// a config directory.
std::optional<std::filesystem::path> person_auth_path_for_read(const HostCtx& host);

// None when the file is absent. The first candidate copy that parses wins.
kelo::Result<std::optional<PersonAuth>, PersonAuthReadError> read_person_auth(const kelo_format::VaultIo& io,
                                                                              const std::filesystem::path& path);

// The record of one file's bytes: the three ids and the token required,
// unknown keys ignored, a key twice or a value of the wrong type refused.
std::optional<PersonAuth> decode_person_auth(std::span<const std::uint8_t> bytes);

}  // namespace kelo_core::plugins::sync::person_auth
