// The person's server identity on this device: the record of
// "person-auth.json" (on the sync_state door) and beside it the identity
// marker "person-identity-created", whose existence says a person identity
// was created or registered on this device, written whole by the private
// atomic write.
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
#include "kelo_core/sync_state.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::sync::person_auth {

// The marker in the app config directory, without creating it; none
// without a config directory.
std::optional<std::filesystem::path> identity_marker_path(const HostCtx& host);
// Writes the wall-clock milliseconds as decimal digits to the marker; best
// effort, nothing without a config directory.
void mark_identity_created(const HostCtx& host, const kelo_format::VaultIo& io);

}  // namespace kelo_core::plugins::sync::person_auth
