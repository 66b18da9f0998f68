// The retention policy of note snapshots: which of a note's snapshots to
// delete, decided from their capture times and sizes alone (never their
// contents). Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kelo_core::snapshot_policy {

struct SnapshotPolicy {
  std::uint64_t max_age_ms = 0;
  std::size_t max_count = 0;
  std::uint64_t max_total_bytes = 0;
};

// The limits in use: 7 days, 200 snapshots, 256 MiB per note.
inline constexpr SnapshotPolicy kDefaultPolicy{604'800'000, 200, 268'435'456};

// A capture that is not forced is skipped while the note's newest snapshot
// is younger than this.
inline constexpr std::uint64_t kSpacingMs = 300'000;

// Entries are (captured_at_ms, size_bytes). Walked newest first (a stable
// order, so equal times keep their input order): anything older than
// now - max_age goes; the first entry in age always stays; every later one
// stays only while fewer than max_count stay and the kept sizes fit
// max_total_bytes. The indices to delete, ascending.
//
// `keep` names an entry that stays whatever its time: a capture's own new
// snapshot, which snapshots dated ahead of the clock would otherwise push
// out. It takes the first place (count and size), and the walk then
// judges every other entry by the limits.
std::vector<std::size_t> snapshots_to_prune(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries,
                                            std::uint64_t now_ms, const SnapshotPolicy& policy,
                                            std::optional<std::size_t> keep = std::nullopt);

}  // namespace kelo_core::snapshot_policy
