// View manifest files: one saved view written to a file the user chose, or
// read back from one, so a view definition can move between vaults. Neither
// direction touches a vault or needs one unlocked.
//
// The export writes the view's canonical JSON (at most 64 KiB) atomically,
// never inside the application's own directories (data, config, logs) and
// never over an existing file unless asked. The import opens regular files
// only and reads at most one byte past the cap, leaving the verdict to the
// manifest parser.
//
// Thread safety: no shared state; the file work runs on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo_format/dest_guard.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/prefs/saved_view.hpp"
#include "protocol/prefs/view_manifest.hpp"

namespace kelo::runtime {
class Runtime;
}
namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::prefs::view_manifest_files {

inline constexpr std::string_view kLogTarget = "kelo_core::plugins::prefs::view_manifest_files";

// Codes are part of the contract; keep the order.
enum class ViewManifestExportErrorKind : std::uint8_t {
  InvalidDestination = 0,
  TargetAlreadyExists = 1,
  TooLarge = 2,
  Io = 3,
  JoinFailure = 4,
};

struct ViewManifestExportError {
  ViewManifestExportErrorKind kind = ViewManifestExportErrorKind::InvalidDestination;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;  // for Io only
  friend bool operator==(const ViewManifestExportError&, const ViewManifestExportError&) = default;
};

enum class ViewManifestReadErrorKind : std::uint8_t { Unreadable = 0, Invalid = 1, JoinFailure = 2 };

struct ViewManifestReadError {
  ViewManifestReadErrorKind kind = ViewManifestReadErrorKind::Unreadable;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;  // for Unreadable only
  protocol::view_manifest::ViewManifestError invalid;                 // for Invalid only
  friend bool operator==(const ViewManifestReadError&, const ViewManifestReadError&) = default;
};

std::string_view to_string(ViewManifestExportErrorKind kind) noexcept;
std::string_view to_string(ViewManifestReadErrorKind kind) noexcept;
// {"kind": name}; "detail" the IoFailureKind name for Io and Unreadable,
// the parser's own error object for Invalid.
nlohmann::json to_json_value(const ViewManifestExportError& e);
nlohmann::json to_json_value(const ViewManifestReadError& e);

// Blocking. Logs a refused destination (stage "dest_check").
kelo::Result<void, ViewManifestExportError> write_manifest_to(
    const std::filesystem::path& target, const protocol::saved_view::SavedView& view, bool overwrite,
    std::span<const kelo_format::dest_guard::ProtectedRoot> protected_roots);
// Blocking.
kelo::Result<protocol::saved_view::SavedView, ViewManifestReadError> read_manifest_from(
    const std::filesystem::path& source);

// The "export_view_manifest" command: guards the host's data, config and
// log directories; logs every failure but a JoinFailure.
kelo::Result<void, ViewManifestExportError> export_view_manifest(kelo::runtime::Runtime& runtime,
                                                                 const HostCtx& host,
                                                                 const protocol::saved_view::SavedView& view,
                                                                 const std::filesystem::path& target, bool overwrite);
// The "read_view_manifest" command: logs every failure but a JoinFailure.
kelo::Result<protocol::saved_view::SavedView, ViewManifestReadError> read_view_manifest(
    kelo::runtime::Runtime& runtime, const std::filesystem::path& source);

}  // namespace kelo_core::plugins::prefs::view_manifest_files
