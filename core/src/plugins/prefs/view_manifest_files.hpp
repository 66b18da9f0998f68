// The blocking halves of the view manifest commands.
#pragma once

#include <span>

#include "kelo_core/prefs.hpp"
#include "kelo_format/dest_guard.hpp"

namespace kelo_core::plugins::prefs::view_manifest_files {

// Blocking. Logs a refused destination (stage "dest_check").
kelo::Result<void, ViewManifestExportError> write_manifest_to(
    const std::filesystem::path& target, const protocol::saved_view::SavedView& view, bool overwrite,
    std::span<const kelo_format::dest_guard::ProtectedRoot> protected_roots);
// Blocking.
kelo::Result<protocol::saved_view::SavedView, ViewManifestReadError> read_manifest_from(
    const std::filesystem::path& source);

}  // namespace kelo_core::plugins::prefs::view_manifest_files
