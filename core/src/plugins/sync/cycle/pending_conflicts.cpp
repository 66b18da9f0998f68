/*
 * Turns the names of staged files back into note ids, from the directory listing alone and without
 * opening a file. The listing does not take the mutex itself; that is left to its users.
 */
#include "plugins/sync/cycle/pending_conflicts.hpp"

#include <algorithm>
#include <string_view>

namespace kelo_core::plugins::sync::pending_conflicts {

std::filesystem::path conflict_staging_dir(const std::filesystem::path& vault_root) { return vault_root / "conflicts"; }

std::mutex& conflict_staging_mutex() {
  static std::mutex mu;
  return mu;
}

std::vector<std::string> list_pending_conflicts(const kelo_format::VaultIo& io, const std::filesystem::path& vault_root) {
  constexpr std::string_view kExt = ".kln";
  std::vector<std::string> ids;
  auto entries = io.read_dir(conflict_staging_dir(vault_root));
  if (!entries) return ids;
  for (const auto& e : *entries) {
    // A file called just ".kln" is skipped, as it would give an empty id.
    if (e.is_dir || e.name.size() <= kExt.size() || !e.name.ends_with(kExt)) continue;
    ids.push_back(e.name.substr(0, e.name.size() - kExt.size()));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace kelo_core::plugins::sync::pending_conflicts
