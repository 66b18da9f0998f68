// The destination guard: a file the program writes at a path the user chose
// (an export, a diagnostic report) must have an existing parent directory
// and must not land inside one of the application's own directories, so it
// can never overwrite or nest into vault storage, logs or settings. Paths
// are compared canonically (links resolved) and component by component.
//
// Blocking (it reads the file system); callers run it on the blocking pool.
// Thread safety: free of shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace kelo_format::dest_guard {

enum class ContainmentVerdict : std::uint8_t {
  ParentUnusable,  // no parent, or the parent is not an existing directory
  Unverifiable,    // a path could not be resolved
  Refused,         // the parent lies inside a protected root
  Allowed,
};

// A protected root the caller could not resolve is passed as nothing.
using ProtectedRoot = std::optional<std::filesystem::path>;

// True when `destination` has a non-empty parent that is an existing
// directory.
bool parent_dir_ok(const std::filesystem::path& destination);

// Only Allowed lets the caller write. Roots that do not exist are skipped.
ContainmentVerdict containment_refused(const std::filesystem::path& destination,
                                       std::span<const ProtectedRoot> roots);

// A write that replaces whatever entry the destination names (a link
// included) must not take the place of a protected root or of a directory
// above one: that would cut the application off from it. True when the
// destination, resolved, is neither; false also when that cannot be ruled
// out (a root passed as nothing, a path that cannot be resolved).
bool destination_spares_roots(const std::filesystem::path& destination, std::span<const ProtectedRoot> roots);

}  // namespace kelo_format::dest_guard
