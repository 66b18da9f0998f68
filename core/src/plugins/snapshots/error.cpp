/*
 * Turns file system error codes into SnapshotError values, and those values into the JSON of a
 * command error. dir_error picks out one case and hands the rest to io_error.
 */
#include "kelo_core/snapshots.hpp"

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"

namespace kelo_core::plugins::snapshots::error {

std::string_view to_string(SnapshotErrorKind k) noexcept {
  return KELO_ENUM_NAMES(SnapshotErrorKind, KELO_SNAPSHOT_ERROR_KINDS).name(k, "Unknown");
}

SnapshotError io_error(const std::error_code& ec) noexcept {
  return SnapshotError::io_failure(kelo_format::from_io_error_kind(ec));
}

SnapshotError dir_error(const std::error_code& ec) noexcept {
  // Creating a directory where a plain file stands can report either code, so both mean the path
  // is taken.
  if (ec == std::errc::file_exists || ec == std::errc::not_a_directory) {
    return SnapshotError(SnapshotErrorKind::NotesDirNotADirectory);
  }
  return io_error(ec);
}

nlohmann::json to_json_value(const SnapshotError& e) {
  const std::string_view name = to_string(e.kind);
  // Io alone adds the failure kind.
  if (e.kind == SnapshotErrorKind::Io) {
    return kelo::command_error_json(name, nlohmann::json{{"io_error_kind", kelo_format::to_string(e.io)}});
  }
  return kelo::command_error_json(name);
}

void to_json(nlohmann::json& j, const SnapshotError& e) { j = to_json_value(e); }

}  // namespace kelo_core::plugins::snapshots::error
