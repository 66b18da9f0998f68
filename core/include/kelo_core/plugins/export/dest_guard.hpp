// The destination guard of exports: an export destination must have an
// existing parent directory and must not lie inside a protected root (the
// application data directory, a vault), so an export never overwrites or
// nests into vault storage. Paths are resolved canonically at the moment of
// the check, so a parent reached through a symbolic link is judged by where
// the link leads.
//
// Blocking (it asks the file system); any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace kelo_core::plugins::export_::dest_guard {

enum class ContainmentVerdict : std::uint8_t { ParentUnusable, Unverifiable, Refused, Allowed };

// The path has a non-empty parent that is an existing directory.
bool parent_dir_ok(const std::filesystem::path& destination);

// An absent root gives Unverifiable; a root that does not exist is skipped.
ContainmentVerdict containment_refused(const std::filesystem::path& destination,
                                       const std::vector<std::optional<std::filesystem::path>>& roots);

}  // namespace kelo_core::plugins::export_::dest_guard
