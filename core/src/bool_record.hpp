// The reader of the device-wide one-switch JSON files ("vault-names.json",
// "screen-capture.json"): an object whose one known field is a boolean
// (missing reads as false, unknown keys are skipped, the field twice is an
// error), or the one-element array form holding the boolean.
//
// Thread safety: pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelo_core {

// The field's value, or nothing when the bytes are not such a record.
std::optional<bool> read_bool_record(std::span<const std::uint8_t> bytes, std::string_view field);
// The compact form written: {"<field>":true} or {"<field>":false}.
std::string write_bool_record(std::string_view field, bool value);

}  // namespace kelo_core
