/*
 * Finds and reads the stored flag for hiding vault names, and holds the mutex shared by the code
 * that acts on it. Reading separates three outcomes: no copy, a readable copy, and copies that
 * exist but cannot be parsed.
 */
#include "kelo_core/vault_label.hpp"

#include <nlohmann/json.hpp>

#include "bool_record.hpp"

namespace kelo_core::vault_label {

std::string_view to_string(HideVaultNamesErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(HideVaultNamesErrorKind, KELO_HIDE_VAULT_NAMES_ERROR_KINDS).name(kind, "Io");
}

nlohmann::json to_json_value(const HideVaultNamesError& e) { return kind_error_json(to_string(e.kind), io_detail(e)); }

std::mutex& names_switch_mutex() {
  // Allocated and never freed, so the mutex stays usable while other static objects are being
  // destroyed at exit.
  static auto* mu = new std::mutex;
  return *mu;
}

kelo::Result<std::filesystem::path, kelo_format::IoFailureKind> hide_flag_path_from_host(
    const HostCtx& host, const kelo_format::VaultIo& io) {
  auto dir = host.app_config_dir();
  if (!dir) return kelo::err(kelo_format::IoFailureKind::Other);
  if (auto made = io.create_dir_all(*dir); !made) return kelo::err(made.error());
  return *dir / kHideFlagFileName;
}

kelo::Result<bool, HideVaultNamesError> read_hide_vault_names(const kelo_format::VaultIo& io,
                                                              const std::filesystem::path& path) {
  auto candidates = io.read_candidates(path);
  if (!candidates) return kelo::err(HideVaultNamesError::io_failure(candidates.error()));
  // No stored copy means the switch was never set, which counts as names shown.
  if (candidates->empty()) return false;
  // Copies are tried in the order given and the first that parses wins, so one damaged copy is
  // survivable; Parse is returned only when none can be read.
  for (const auto& copy : *candidates)
    if (auto hidden = read_bool_record(copy, "hidden")) return *hidden;
  return kelo::err(HideVaultNamesError{HideVaultNamesErrorKind::Parse});
}

}  // namespace kelo_core::vault_label
