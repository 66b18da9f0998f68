/*
 * Decides whether an export may go to a destination by resolving its parent folder and the
 * forbidden roots to canonical paths and comparing them, with a separate verdict for paths that
 * cannot be resolved.
 */
#include "kelo_core/plugins/export/dest_guard.hpp"

#include <system_error>

namespace kelo_core::plugins::export_::dest_guard {
namespace fs = std::filesystem;

namespace {

// Compares whole path components, so /data/vault2 is not within /data/vault, while a path is
// within itself.
bool within(const fs::path& inner, const fs::path& root) {
  auto i = inner.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++i) {
    if (i == inner.end() || *i != *r) return false;
  }
  return true;
}

}  // namespace

bool parent_dir_ok(const fs::path& destination) {
  const fs::path parent = destination.parent_path();
  if (parent.empty()) return false;
  std::error_code ec;
  return fs::is_directory(parent, ec);
}

ContainmentVerdict containment_refused(const fs::path& destination,
                                       const std::vector<std::optional<fs::path>>& roots) {
  if (!parent_dir_ok(destination)) return ContainmentVerdict::ParentUnusable;
  std::error_code ec;
  const fs::path parent = fs::canonical(destination.parent_path(), ec);
  if (ec) return ContainmentVerdict::Unverifiable;
  for (const auto& root : roots) {
    if (!root) return ContainmentVerdict::Unverifiable;
    const fs::path canon = fs::canonical(*root, ec);
    // A root that does not exist cannot contain the parent, which does exist.
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return ContainmentVerdict::Unverifiable;
    if (within(parent, canon)) return ContainmentVerdict::Refused;
  }
  return ContainmentVerdict::Allowed;
}

}  // namespace kelo_core::plugins::export_::dest_guard
