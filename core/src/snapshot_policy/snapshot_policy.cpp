/*
 * Picks the snapshots to delete from a list of capture times and sizes, returning their positions
 * in ascending order. It walks the list newest first, dropping entries past the age limit and
 * those that would exceed the count or byte limit.
 */
#include "kelo_core/snapshot_policy.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

namespace kelo_core::snapshot_policy {

std::vector<std::size_t> snapshots_to_prune(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries,
                                            std::uint64_t now_ms, const SnapshotPolicy& policy,
                                            std::optional<std::size_t> keep) {
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return entries[a].first > entries[b].first; });
  const std::uint64_t cutoff = now_ms > policy.max_age_ms ? now_ms - policy.max_age_ms : 0;
  std::vector<std::size_t> pruned;
  std::size_t kept = 0;
  std::uint64_t total = 0;
  // entries.size() names no entry: nothing is kept ahead of the walk.
  const std::size_t kept_ahead = keep && *keep < entries.size() ? *keep : entries.size();
  // Counted first and spared even past the cutoff; it also uses up the exemption below, so the
  // newest other entry must fit the limits.
  if (kept_ahead < entries.size()) {
    kept = 1;
    total = entries[kept_ahead].second;
  }
  for (std::size_t i : order) {
    if (i == kept_ahead) continue;
    const auto [at, size] = entries[i];
    if (at < cutoff) {
      pruned.push_back(i);
      continue;
    }
    if (kept == 0) {
      // The newest in age stays whatever its size and whatever the count.
      kept = 1;
      total = size;
      continue;
    }
    const std::uint64_t sum =
        size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                 : total + size;
    // A dropped entry leaves the total alone and the walk goes on: with 60 of 100 bytes kept, a 50
    // goes and an older 30 still fits.
    if (kept >= policy.max_count || sum > policy.max_total_bytes) {
      pruned.push_back(i);
      continue;
    }
    ++kept;
    total = sum;
  }
  std::sort(pruned.begin(), pruned.end());
  return pruned;
}

}  // namespace kelo_core::snapshot_policy
