#include "kelo_core/export.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"

namespace kelo_core::plugins::export_ {

std::string_view to_string(VaultExportError::Kind k) noexcept {
  static constexpr std::array<std::string_view, 14> kNames = {
      "VaultNotUnlocked", "AuthOperationInProgress", "VaultNotFound",   "InvalidDestination",
      "DestinationNotAllowed", "DestinationAlreadyExists", "CannotDecrypt", "InvalidPlaintextEncoding",
      "InvalidVaultMeta", "AttachmentMissing", "AttachmentCorrupt", "Cancelled", "Io", "JoinFailure"};
  return kNames[static_cast<std::size_t>(k)];
}

std::string_view vault_export_error_kind(const VaultExportError& e) noexcept { return to_string(e.kind); }

std::string vault_export_error_json(const VaultExportError& e) {
  if (e.kind == VaultExportError::Kind::Io) {
    return kelo::command_error_json(to_string(e.kind), kelo_format::to_string(e.io)).dump();
  }
  return kelo::command_error_json(to_string(e.kind)).dump();
}

}  // namespace kelo_core::plugins::export_
