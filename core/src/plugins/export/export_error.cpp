/*
 * Turns a VaultExportError into its kind's name and into JSON text, adding the detail of the
 * failed file operation for the Io kind alone.
 */
#include "kelo_core/export.hpp"

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"

namespace kelo_core::plugins::export_ {

std::string_view to_string(VaultExportError::Kind k) noexcept {
  return KELO_ENUM_NAMES(VaultExportError::Kind, KELO_VAULT_EXPORT_ERROR_KINDS).name(k, "Io");
}

std::string_view vault_export_error_kind(const VaultExportError& e) noexcept { return to_string(e.kind); }

std::string vault_export_error_json(const VaultExportError& e) {
  // e.io is read for this kind only; the others are told by their name.
  if (e.kind == VaultExportError::Kind::Io) {
    return kelo::command_error_json(to_string(e.kind), kelo_format::to_string(e.io)).dump();
  }
  return kelo::command_error_json(to_string(e.kind)).dump();
}

}  // namespace kelo_core::plugins::export_
