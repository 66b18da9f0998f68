// SyncDeviceError: the error of the account-plane and sync commands as the
// web UI sees it, {"kind": <variant>}. Only the kinds the quarantine reader
// and the owner-to-group migration need are here so far; enrolment and
// device management add theirs. Busy: another credential operation holds
// the authentication permit (the UI may simply try again).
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
  X(Busy)
enum class SyncDeviceError : std::uint8_t { KELO_SYNC_DEVICE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(SyncDeviceError e) noexcept;
void to_json(nlohmann::json& j, SyncDeviceError e);

}  // namespace kelo_core::plugins::sync
