// SyncDeviceError: the error of the account-plane and sync commands as the
// web UI sees it, {"kind": <variant>}. Only the kinds the quarantine reader
// needs are here so far; enrolment and device management add theirs.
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
};
std::string_view to_string(SyncDeviceError e) noexcept;
void to_json(nlohmann::json& j, SyncDeviceError e);

}  // namespace kelo_core::plugins::sync
