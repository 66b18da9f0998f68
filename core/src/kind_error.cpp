/*
 * Builds the JSON for a named command error, adding the I/O failure kind's text when one is given.
 */
#include "kelo_core/kind_error.hpp"

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"

namespace kelo_core {

nlohmann::json kind_error_json(std::string_view name, const kelo_format::IoFailureKind* io) {
  if (io == nullptr) return kelo::command_error_json(name);
  return kelo::command_error_json(name, nlohmann::json(kelo_format::to_string(*io)));
}

}  // namespace kelo_core
