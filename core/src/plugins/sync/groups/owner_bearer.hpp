// The owner member token of the active vault together with the one server
// it may be sent to: the configured endpoint, only while it is the server
// that issued the token (the sync state's "token_origin"). A token bound
// meanwhile to another server, or an endpoint changed since, is never
// carried across.
//
// Thread safety: stateless; blocks (files inline, at most one binding
// request): for the blocking pool.
#pragma once

#include <filesystem>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo_core/plugins/sync/device_error.hpp"
#include "kelo_format/vault_io.hpp"
#include "plugins/sync/account/token_store.hpp"

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::sync::owner_bearer {

// The endpoint's error first (NotConfigured without one), then the token's
// (ensure_owner_member_token); Internal when the sync state cannot be read
// back; NotEnrolled when the endpoint is not the token's server.
kelo::Result<token_store::BoundToken, SyncDeviceError> owner_member_bearer(const HostCtx& host,
                                                                           const kelo_format::VaultIo& io,
                                                                           const VaultRuntimeState& state,
                                                                           const std::filesystem::path& root,
                                                                           std::string_view person_id_hex);

}  // namespace kelo_core::plugins::sync::owner_bearer
