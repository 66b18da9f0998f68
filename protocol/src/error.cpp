/*
 * Turns protocol errors into their names and JSON form; values without a name become "Unknown",
 * and to_json is the hook nlohmann::json finds by argument-dependent lookup.
 */
#include "protocol/error.hpp"

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"

namespace protocol::error {

std::string_view to_string(ProtocolError e) noexcept {
  return KELO_ENUM_NAMES(ProtocolError, KELO_PROTOCOL_ERROR_KINDS).name(e, "Unknown");
}

nlohmann::json to_json_value(ProtocolError e) { return kelo::command_error_json(to_string(e)); }

void to_json(nlohmann::json& j, const ProtocolError& e) { j = to_json_value(e); }

}  // namespace protocol::error
