// The destination check of the secret export, below its command
// (kelo_core/secret_export.hpp).
#pragma once

#include <filesystem>
#include <span>

#include "kelo_core/secret_export.hpp"
#include "kelo_format/dest_guard.hpp"

namespace kelo_core::plugins::secret_export {

// Accepted only when the containment test of the destination guard allows
// it against every root given: a path holding a NUL byte, a bare file name,
// a parent that is not an existing directory, a path that cannot be
// resolved, a parent at or below a root, and a destination that is or
// resolves to a root or a directory above one are InvalidDestination. A root
// that does not exist is skipped. Blocking.
SecretExportResult<void> validate_secret_destination(const std::filesystem::path& destination,
                                                     std::span<const kelo_format::dest_guard::ProtectedRoot> roots);

}  // namespace kelo_core::plugins::secret_export
