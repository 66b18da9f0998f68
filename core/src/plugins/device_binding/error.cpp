/*
 * Turns a device-binding error into the name of its kind, and into a JSON value that joins that
 * name with the I/O detail.
 */
#include "kelo_core/device_binding.hpp"

#include <nlohmann/json.hpp>

namespace kelo_core::plugins::device_binding {

std::string_view to_string(DeviceBindingErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(DeviceBindingErrorKind, KELO_DEVICE_BINDING_ERROR_KINDS).name(kind, "Codec");
}

nlohmann::json to_json_value(const DeviceBindingError& e) { return kind_error_json(to_string(e.kind), io_detail(e)); }

}  // namespace kelo_core::plugins::device_binding
