// The vault's bearer-token store, the one-line file "sync-token" in the
// vault directory (the token bytes as lower-case hex and one line feed,
// mode 0600), and the one reader every sender takes a vault's bearer tokens
// through: a token is answered only while the configured endpoint is the
// server that issued it (the origin recorded as "token_origin" in
// sync-state.json), so no endpoint change carries a credential to another
// server.
//
// "sync-token" is a bearer credential in the clear: backup, export and
// diagnostic code must leave it out.
//
// Thread safety: stateless; the functions call VaultIo inline and belong on
// the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/sync/device_error.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::sync::token_store {

inline constexpr std::string_view kSyncTokenFileName = "sync-token";

// The bytes of one "sync-token" line; none for anything but an even,
// non-zero number of hex digits (either case) followed by exactly one line
// feed.
std::optional<kelo::SecretBytes> decode_token_line(std::span<const std::uint8_t> bytes);

// Lower-case hex straight into a wiping string.
kelo::SecretString hex_secret(std::span<const std::uint8_t> bytes);

struct FileTokenStore {
  // None when the file is absent or no copy decodes (a damaged file reads as
  // an absent one).
  static kelo_format::IoResult<std::optional<kelo::SecretBytes>> read(const kelo_format::VaultIo& io,
                                                                      const std::filesystem::path& vault_dir);
  // Atomic private replacement.
  static kelo_format::IoResult<void> store(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                                           std::span<const std::uint8_t> token);
  // An absent file counts as cleared.
  static kelo_format::IoResult<void> clear(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir);
};

// The configured endpoint URL when it is the server of `token_origin`:
// Internal without a config path, NotConfigured when the endpoint record
// cannot be read or has no URL, Transport for a URL no transport can be
// built for, NotEnrolled when no origin was recorded or it is another one.
kelo::Result<std::string, SyncDeviceError> endpoint_for_origin(const HostCtx& host, const kelo_format::VaultIo& io,
                                                               const std::optional<std::string>& token_origin);

// A vault's bearer token as the text that is sent (lower-case hex) and the
// endpoint it may be sent to.
struct BoundToken {
  kelo::SecretString token_hex;
  std::string endpoint_url;
};

enum class VaultBearer : std::uint8_t { SyncToken, OwnerMemberToken };

// Internal when the token file or sync-state.json cannot be read;
// NotEnrolled when the vault has no such token; then endpoint_for_origin
// with the vault's recorded origin.
kelo::Result<BoundToken, SyncDeviceError> read_bound_token(const HostCtx& host, const kelo_format::VaultIo& io,
                                                           const std::filesystem::path& vault_dir, VaultBearer which);

}  // namespace kelo_core::plugins::sync::token_store
