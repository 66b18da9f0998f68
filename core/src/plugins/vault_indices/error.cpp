/*
 * Turns a vault indices error into its name and into the JSON a command returns; a calendar window
 * that is too wide also reports the allowed maximum as "max_days".
 */
#include "kelo_core/vault_indices.hpp"

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"

namespace kelo_core::plugins::vault_indices {

std::string_view to_string(VaultIndicesError e) noexcept {
  return KELO_ENUM_NAMES(VaultIndicesError, KELO_VAULT_INDICES_ERROR_KINDS).name(e, "PersistIo");
}

nlohmann::json error_json(VaultIndicesError e) {
  if (e == VaultIndicesError::CalendarWindowTooWide)
    return kelo::command_error_json(to_string(e), nlohmann::json{{"max_days", kCalendarMaxDays}});
  return kelo::command_error_json(to_string(e));
}

}  // namespace kelo_core::plugins::vault_indices
