/*
 * Turns a vault deletion's error into the JSON a command returns: the kind's name, plus the count
 * left behind for a partial deletion or the I/O kind for an I/O failure.
 */
#include "kelo_core/vault_delete.hpp"

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"

namespace kelo_core::plugins::vault_delete {

std::string_view to_string(VaultDeleteErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(VaultDeleteErrorKind, KELO_VAULT_DELETE_ERROR_KINDS).name(kind, "Io");
}

nlohmann::json to_json_value(const VaultDeleteError& e) {
  switch (e.kind) {
    case VaultDeleteErrorKind::PartialDelete:
      return kelo::command_error_json(to_string(e.kind), {{"remaining_count", e.remaining_count}});
    case VaultDeleteErrorKind::Io:
      return kelo::command_error_json(to_string(e.kind), {{"io_error_kind", e.io}});
    // Kinds without a detail field pass their name alone.
    default: return kelo::command_error_json(to_string(e.kind));
  }
}

void to_json(nlohmann::json& j, const VaultDeleteError& e) { j = to_json_value(e); }

}  // namespace kelo_core::plugins::vault_delete
