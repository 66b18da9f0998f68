#include "kelo_core/device_binding.hpp"

#include <nlohmann/json.hpp>

namespace kelo_core::plugins::device_binding {

std::string_view to_string(DeviceBindingErrorKind kind) noexcept {
  switch (kind) {
    case DeviceBindingErrorKind::Io: return "Io";
    case DeviceBindingErrorKind::StoreUnreadable: return "StoreUnreadable";
    case DeviceBindingErrorKind::Codec: return "Codec";
    case DeviceBindingErrorKind::ConflictingBinding: return "ConflictingBinding";
    case DeviceBindingErrorKind::SlotNotUnlocked: return "SlotNotUnlocked";
    case DeviceBindingErrorKind::NotASharedVault: return "NotASharedVault";
    case DeviceBindingErrorKind::NoDeviceId: return "NoDeviceId";
  }
  return "Codec";
}

nlohmann::json to_json_value(const DeviceBindingError& e) { return kind_error_json(to_string(e.kind), io_detail(e)); }

}  // namespace kelo_core::plugins::device_binding
