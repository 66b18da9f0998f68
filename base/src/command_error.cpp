/*
 * Builds the JSON object that reports an error: a "kind" string, plus a "detail" value in the
 * overload that takes one.
 */
#include "kelo/command_error.hpp"

#include <nlohmann/json.hpp>

namespace kelo {

nlohmann::json command_error_json(std::string_view kind) {
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = std::string(kind);
  return out;
}

nlohmann::json command_error_json(std::string_view kind, const nlohmann::json& detail) {
  nlohmann::json out = command_error_json(kind);
  out["detail"] = detail;
  return out;
}

}  // namespace kelo
