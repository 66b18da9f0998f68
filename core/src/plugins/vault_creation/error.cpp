/*
 * Turns vault-creation failures into AppError values and their JSON form for the command caller.
 * The two factories set a kind together with its matching payload field, and to_json_value later
 * picks the payload by that kind.
 */
#include "kelo_core/vault_creation.hpp"

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"

namespace kelo_core::plugins::vault_creation {

std::string_view to_string(AppErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(AppErrorKind, KELO_APP_ERROR_KINDS).name(kind, "JoinFailure");
}

AppError AppError::from_protocol(protocol::ProtocolError e) noexcept {
  AppError out(AppErrorKind::Protocol);
  out.protocol = e;
  return out;
}

AppError AppError::io_failure(kelo_format::IoFailureKind k) noexcept {
  AppError out(AppErrorKind::Io);
  out.io = k;
  return out;
}

// Only the payload that belongs to the kind is read. The other kinds serialize as their name
// alone, so a new kind with a payload needs its own case here.
nlohmann::json to_json_value(const AppError& e) {
  switch (e.kind) {
    case AppErrorKind::Protocol:
      return kelo::command_error_json(to_string(e.kind), protocol::error::to_json_value(e.protocol));
    case AppErrorKind::Io:
      return kelo::command_error_json(to_string(e.kind), nlohmann::json(e.io));
    default:
      return kelo::command_error_json(to_string(e.kind));
  }
}

void to_json(nlohmann::json& j, const AppError& e) { j = to_json_value(e); }

}  // namespace kelo_core::plugins::vault_creation
