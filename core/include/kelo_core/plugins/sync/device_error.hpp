// SyncDeviceError: the error of the account-plane, person, member and join
// commands as the web UI sees it, {"kind": <variant>}; no kind carries data.
// Busy: another credential operation holds the authentication permit (the
// UI may simply try again).
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"

namespace kelo_core::plugins::sync {

// The values are the list order, from 0.
#define KELO_SYNC_DEVICE_ERROR_KINDS(X) \
  X(BadRequest)                         \
  X(Internal)                           \
  X(NotEnrolled)                        \
  X(Transport)                          \
  X(NotOwner)                           \
  X(Busy)                               \
  X(NotConfigured)                      \
  X(MigrationRequired)                  \
  X(GroupRosterInviteUnavailable)       \
  X(Unauthenticated)                    \
  X(DeviceNotFound)                     \
  X(TlsFailure)                         \
  X(AccountMismatch)                    \
  X(FingerprintMismatch)                \
  X(KdfTooLargeForHost)                 \
  X(AccountFrozen)                      \
  X(DeviceLimitReached)                 \
  X(AwaitingApproval)                   \
  X(AlreadyInstalled)                   \
  X(RemovalUnavailable)                 \
  X(PersonSessionRequired)              \
  X(PersonNotRegistered)                \
  X(PersonMismatch)                     \
  X(AlreadyHeldIdentity)                \
  X(InviteCodeRequired)                 \
  X(InviteCodeInvalid)                  \
  X(VaultAlreadyHeld)                   \
  X(SasMismatch)                        \
  X(NoPendingAdmission)
enum class SyncDeviceError : std::uint8_t { KELO_SYNC_DEVICE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(SyncDeviceError e) noexcept;
void to_json(nlohmann::json& j, SyncDeviceError e);

}  // namespace kelo_core::plugins::sync
