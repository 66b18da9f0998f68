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

namespace kelo_core::plugins::sync {

enum class SyncDeviceError : std::uint8_t {
  BadRequest = 0,
  Internal = 1,
  NotEnrolled = 2,
  Transport = 3,
  NotOwner = 4,
  Busy = 5,
};
std::string_view to_string(SyncDeviceError e) noexcept;
void to_json(nlohmann::json& j, SyncDeviceError e);

}  // namespace kelo_core::plugins::sync
