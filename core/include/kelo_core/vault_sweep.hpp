// File-by-file removal of a vault directory tree (vault deletion and repair)
// with a count of what worked and what did not, and the size walk used to
// report what is left. Blocking; callers run it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "kelo_format/vault_io.hpp"

namespace kelo_core::vault_sweep {

struct SweepOutcome {
  // One per failed removal step, in walk order.
  std::vector<kelo_format::IoFailureKind> failures;
  std::uint64_t removed = 0;
  friend bool operator==(const SweepOutcome&, const SweepOutcome&) = default;
};

struct Footprint {
  std::uint64_t entries = 0;  // everything under the directory, recursively
  std::uint64_t bytes = 0;    // sizes of non-directories, saturating
  friend bool operator==(const Footprint&, const Footprint&) = default;
};

// Removes the tree at `path` depth first; with contents_only the directory
// itself stays. No link is ever followed, the root included however it is
// spelt ("link/" too): a root that is a link is removed as a link, and with
// contents_only refused (one failed step), since emptying it would empty its
// target. Failures never stop the walk. The parent (or, with contents_only,
// the directory) is fsynced best effort afterwards.
SweepOutcome sweep(const std::filesystem::path& path, bool contents_only);
// Absent when `dir` cannot be listed. `dir` itself may be a link; nothing
// below it is followed.
std::optional<Footprint> footprint(const std::filesystem::path& dir);
// Entries left under `dir`; 0 when it cannot be listed.
std::uint64_t count_residue(const std::filesystem::path& dir);

}  // namespace kelo_core::vault_sweep
