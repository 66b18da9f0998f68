/*
 * Turns preference read and write errors into names and JSON: the name comes from the enum's own
 * table, and the JSON form is built from that name and the error's io detail.
 */
#include "kelo_core/prefs.hpp"

#include <nlohmann/json.hpp>

namespace kelo_core::plugins::prefs {

std::string_view to_string(PrefsReadErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(PrefsReadErrorKind, KELO_PREFS_READ_ERROR_KINDS).name(kind, "InvalidVaultMeta");
}

std::string_view to_string(PrefsWriteErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(PrefsWriteErrorKind, KELO_PREFS_WRITE_ERROR_KINDS).name(kind, "PrefsUnreadable");
}

nlohmann::json to_json_value(const PrefsReadError& e) { return kind_error_json(to_string(e.kind), io_detail(e)); }
nlohmann::json to_json_value(const PrefsWriteError& e) { return kind_error_json(to_string(e.kind), io_detail(e)); }

}  // namespace kelo_core::plugins::prefs
