// The account plane: which bearer token, server and device id one request
// about the server account carries, the requests on the device list and the
// account status, and the 32-hex-digit device id reader the sync feature
// shares. The commands themselves are declared in the sync door.
//
// The plane is chosen afresh for every command: the person account's when
// the open vault is held as a member or its vault.meta is person-born, else
// the vault's own. Either token is answered only for the server that issued
// it (token_store::endpoint_for_origin).
//
// Thread safety: stateless. The requests block; the *_from_host functions
// read files inline and run their request on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/net/transport.hpp"

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::sync::devices {

using DeviceId16 = std::array<std::uint8_t, 16>;
using transport::BoxedTransport;
using transport::SyncTransport;
using transport::TransportError;

struct AccountPlaneCredential {
  kelo::SecretString token;  // the bearer text as it is sent
  // This device's id as the plane knows it; none when the vault plane knows
  // no durable id (the person plane may hold an empty text).
  std::optional<std::string> device_id_hex;
  // The server the token may be sent to.
  std::string endpoint_url;
};

struct AccountPlane {
  AccountPlaneCredential credential;
  BoxedTransport transport;
};

// The open vault is unlocked and held as a member (no root key).
bool account_plane_from_host(const VaultRuntimeState& state);
// The person plane is to be used: a member-held vault, or an active root
// whose vault.meta is person-born. Failures choose the vault plane.
bool account_plane_io_from_host(const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state);
// person-auth.json's token: Internal without a config directory or for an
// unreadable record, NotEnrolled without a token.
kelo::Result<AccountPlaneCredential, SyncDeviceError> person_plane_credential_from_host(
    const HostCtx& host, const kelo_format::VaultIo& io);
// The active vault's sync-token with its durable device id.
kelo::Result<AccountPlaneCredential, SyncDeviceError> vault_plane_credential_from_host(
    const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state);
// The plane, its credential, then a fresh transport to the credential's
// server (Transport when it cannot be built).
kelo::Result<AccountPlane, SyncDeviceError> account_plane_transport_from_host(const HostCtx& host,
                                                                              const kelo_format::VaultIo& io,
                                                                              const VaultRuntimeState& state);

enum class DeviceMgmtErrorKind : std::uint8_t { Transport = 0, Unauthorized = 1, NotFound = 2, Unexpected = 3 };
struct DeviceMgmtError {
  DeviceMgmtErrorKind kind = DeviceMgmtErrorKind::Unexpected;
  TransportError transport = TransportError::Network;  // Transport only
  friend bool operator==(const DeviceMgmtError&, const DeviceMgmtError&) = default;
};
SyncDeviceError to_sync_device_error(const DeviceMgmtError& e) noexcept;

inline constexpr std::string_view kRevokePath = "/auth/devices/revoke";
inline constexpr std::string_view kApprovePath = "/auth/devices/approve";

// GET "/auth/devices", sorted by id; 404 is Unexpected like any other
// status but 200 and 401.
kelo::Result<std::vector<DeviceEntry>, DeviceMgmtError> list_devices(const SyncTransport& t, std::string_view token);
// POST {"device_id_hex":"<lower-case hex>"} to `path`.
kelo::Result<void, DeviceMgmtError> device_action(const SyncTransport& t, std::string_view path,
                                                  std::string_view token, const DeviceId16& device);
// GET "/account/status"; none for anything but a 200 with a whole view.
std::optional<AccountStatusView> request_account_status(const SyncTransport& t, std::string_view token);

// The body of a device list answer; none when it is not one.
std::optional<std::vector<DeviceEntry>> decode_devices(std::span<const std::uint8_t> body);
std::optional<AccountStatusView> decode_account_status(std::span<const std::uint8_t> body);

// The fingerprint of a head id of exactly 64 hex digits of either case.
std::optional<std::string> head_fingerprint_of_hex(std::string_view text);

}  // namespace kelo_core::plugins::sync::devices
