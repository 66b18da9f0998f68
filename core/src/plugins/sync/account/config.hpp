// The sync endpoint configuration: which sync server this installation talks
// to, kept device-wide in "sync-config.json" in the app config directory,
// the rules an endpoint URL must meet, how the invite code survives a change
// of endpoint, and SyncConfigError, the error of this file and of the
// per-vault sync state files.
//
// Nothing here contacts the server. The file is written only by
// set_endpoint; each write is an atomic replacement, so of two concurrent
// calls the last one wins and readers see the old file or the new one.
//
// Thread safety: every function may be called from any thread; the file
// operations call VaultIo inline and belong on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo_format/sync_config_record.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::sync::config {

using kelo_format::sync_config::SyncEndpointConfig;

// Declaration order is part of the contract.
// The values are the list order, from 0.
#define KELO_SYNC_CONFIG_ERROR_KINDS(X)                                   \
  X(InvalidUrl)                                                           \
  X(InsecureScheme) /* plain http to a host other than a loopback name */ \
  X(Io) /* carries the IoFailureKind; no config directory: Other */       \
  X(Parse) /* a record that cannot be read or written */                  \
  X(Unreachable) /* the endpoint command's reachability check */          \
  X(TlsFailure) /* the endpoint command's TLS handshake */
enum class SyncConfigErrorKind : std::uint8_t { KELO_SYNC_CONFIG_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(SyncConfigErrorKind kind) noexcept;

struct SyncConfigError {
  SyncConfigErrorKind kind = SyncConfigErrorKind::Parse;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;  // Io only

  static SyncConfigError of(SyncConfigErrorKind kind) noexcept { return {kind, kelo_format::IoFailureKind::Other}; }
  static SyncConfigError from_io(kelo_format::IoFailureKind io) noexcept { return {SyncConfigErrorKind::Io, io}; }
  friend bool operator==(const SyncConfigError&, const SyncConfigError&) = default;
};
std::string_view to_string(const SyncConfigError& e) noexcept;
// {"kind": <variant>}, plus "detail": <IoFailureKind name> for Io.
void to_json(nlohmann::json& j, const SyncConfigError& e);

template <class T>
using ConfigResult = kelo::Result<T, SyncConfigError>;

// The endpoint as the UI sees it; every key always present.
struct SyncEndpointView {
  std::optional<std::string> endpoint_url;
  std::optional<std::string> cert_pin_hex;
  bool platform_trust_store = false;  // "pin_source"
  std::optional<std::string> invite_code;
  static SyncEndpointView from(const SyncEndpointConfig& config);
};
// {"endpoint_url","cert_pin_hex","pin_source","invite_code"}; pin_source is
// "platform_trust_store" or null.
void to_json(nlohmann::json& j, const SyncEndpointView& view);

struct SetEndpointOutcome {
  // Never set: the TLS client trusts its built-in roots, nothing is pinned.
  std::optional<std::string> fingerprint;
  bool platform_trust_store = false;  // "pin_source"
  friend bool operator==(const SetEndpointOutcome&, const SetEndpointOutcome&) = default;
};
void to_json(nlohmann::json& j, const SetEndpointOutcome& outcome);

inline constexpr std::string_view kConfigFileName = "sync-config.json";

std::filesystem::path config_file_in(const std::filesystem::path& dir);
// The app config directory's file; Io(Other) without one. Creates nothing.
ConfigResult<std::filesystem::path> config_path_for_read(const HostCtx& host);
// As config_path_for_read, after creating the directory.
ConfigResult<std::filesystem::path> config_path_from_host(const HostCtx& host, const kelo_format::VaultIo& io);

// No file: the all-absent record. The first candidate copy that reads wins;
// none: Parse.
ConfigResult<SyncEndpointConfig> read_config(const kelo_format::VaultIo& io, const std::filesystem::path& path);
// Atomic replacement, mode 0600.
ConfigResult<void> write_config(const kelo_format::VaultIo& io, const std::filesystem::path& path,
                                const SyncEndpointConfig& record);

// "https://" to any host, "http://" only to 127.0.0.1, localhost or [::1];
// byte-exact and case-sensitive. Ports and paths are the transport's to
// check.
ConfigResult<void> validate_endpoint_url(std::string_view url);
// The URL starts with "https://".
bool pin_source_for(std::string_view url) noexcept;
// A non-empty supplied code is stored, an empty one clears; without one the
// stored code is kept only for the very same URL, so an invite code never
// follows the configuration to another server.
std::optional<std::string> resolve_invite_code(const std::optional<std::string>& supplied,
                                               const std::optional<std::string>& stored_url,
                                               std::string_view new_url,
                                               const std::optional<std::string>& stored_code);

// Stores a new endpoint (validated first; a damaged stored file is left in
// place and reported) or, with no URL, clears the configuration. The
// fingerprint argument is accepted and dropped.
ConfigResult<SetEndpointOutcome> set_endpoint(const std::optional<std::string>& endpoint_url,
                                              const std::optional<std::string>& cert_fingerprint,
                                              const std::optional<std::string>& invite_code, const HostCtx& host,
                                              const kelo_format::VaultIo& io);

}  // namespace kelo_core::plugins::sync::config
