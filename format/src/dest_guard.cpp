/*
 * Decides whether a destination path may be used, given a set of protected roots, by comparing
 * canonical paths component by component. containment_refused asks whether the destination would
 * lie inside a root; destination_spares_roots asks the reverse, whether an existing destination is
 * a root or holds one. An unset root, or a path that fails to resolve for a reason other than
 * absence, counts against the destination, while a root that does not exist is skipped.
 */
#include "kelo_format/dest_guard.hpp"

#include <algorithm>

namespace kelo_format::dest_guard {

namespace fs = std::filesystem;

bool parent_dir_ok(const fs::path& destination) {
  const fs::path parent = destination.parent_path();
  if (parent.empty()) return false;
  std::error_code ec;
  return fs::is_directory(parent, ec);
}

ContainmentVerdict containment_refused(const fs::path& destination,
                                       std::span<const ProtectedRoot> roots) {
  if (!parent_dir_ok(destination)) return ContainmentVerdict::ParentUnusable;
  std::error_code ec;
  // The parent alone is resolved, since the destination itself need not exist yet.
  const fs::path parent = fs::canonical(destination.parent_path(), ec);
  if (ec) return ContainmentVerdict::Unverifiable;
  for (const auto& root : roots) {
    if (!root) return ContainmentVerdict::Unverifiable;
    const fs::path canonical_root = fs::canonical(*root, ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return ContainmentVerdict::Unverifiable;
    // Whole components: /data/app does not contain /data/application.
    const auto [root_end, parent_at] =
        std::mismatch(canonical_root.begin(), canonical_root.end(), parent.begin(), parent.end());
    if (root_end == canonical_root.end()) return ContainmentVerdict::Refused;
  }
  return ContainmentVerdict::Allowed;
}

bool destination_spares_roots(const fs::path& destination, std::span<const ProtectedRoot> roots) {
  std::error_code ec;
  const fs::path target = fs::canonical(destination, ec);
  if (ec == std::errc::no_such_file_or_directory) return true;  // nothing there, or a dangling link
  if (ec) return false;
  for (const auto& root : roots) {
    if (!root) return false;
    const fs::path canonical_root = fs::canonical(*root, ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return false;
    const auto [target_end, root_at] =
        std::mismatch(target.begin(), target.end(), canonical_root.begin(), canonical_root.end());
    // The whole target matched as a prefix: target /data against root /data/vault, or the root
    // itself.
    if (target_end == target.end()) return false;
  }
  return true;
}

}  // namespace kelo_format::dest_guard
