// The error of the device-binding store and of this device's claim.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo_core/kind_error.hpp"

namespace kelo_core::plugins::device_binding {

// Declaration order is part of the contract.
enum class DeviceBindingErrorKind : std::uint8_t {
  Io = 0,
  StoreUnreadable = 1,     // the file exists but no copy opens
  Codec = 2,               // signing, sealing, or a hex id or fingerprint
  ConflictingBinding = 3,  // raised by nothing here
  SlotNotUnlocked = 4,     // no unlocked vault, data directory or person identity
  NotASharedVault = 5,
  NoDeviceId = 6,
};
std::string_view to_string(DeviceBindingErrorKind kind) noexcept;
using DeviceBindingError = KindError<DeviceBindingErrorKind>;
nlohmann::json to_json_value(const DeviceBindingError& e);

}  // namespace kelo_core::plugins::device_binding
