/*
 * Deletes a directory tree or only its contents, and measures what a directory holds. A sweep
 * works relative to open directory descriptors, gathers the errors met on the way, logs removal
 * errors, syncs the directory whose entries changed and returns the errors as failure kinds.
 * Measuring is best effort and skips what it cannot read.
 */
#include "kelo_core/vault_sweep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include "kelo/log/log.hpp"
#include "kelo_format/fs_walk.hpp"

namespace fs = std::filesystem;
namespace fs_walk = kelo_format::fs_walk;
using kelo_format::IoFailureKind;

namespace kelo_core::vault_sweep {

namespace {

using fs_walk::Fd;

constexpr const char* kTarget = "kelo_core::vault_sweep";

kelo::log::Debug kind_field(int errno_value) {
  return {std::string(kelo_format::to_string(kelo_format::from_errno(errno_value)))};
}

// Makes the removals durable; a failure is only logged.
void sync_dir(int fd) {
  if (::fsync(fd) != 0) {
    kelo::log::warn(kTarget, "vault sweep dir sync_all failed (best-effort, not propagated)",
                    {{"event", "parent_dir_sync"}, {"io_failure_kind", kind_field(errno)}});
  } else {
    kelo::log::debug(kTarget, "vault sweep dir journal-commit succeeded", {{"event", "parent_dir_sync"}});
  }
}

void walk_footprint(int dirfd, Footprint& fp) {
  std::vector<std::string> names;
  int entry_error = 0;
  // A directory that cannot be listed adds nothing, so the totals are a lower bound.
  if (fs_walk::list_names(dirfd, names, entry_error) != 0) return;
  for (const auto& n : names) {
    struct stat st{};
    // Links are measured as themselves and not followed. An entry that vanished after the listing
    // is skipped.
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++fp.entries;
    if (S_ISDIR(st.st_mode)) {
      Fd sub(fs_walk::open_dir_at(dirfd, n));
      if (sub.get() >= 0) walk_footprint(sub.get(), fp);
    } else {
      auto size = static_cast<std::uint64_t>(st.st_size);
      // The sum stops at the maximum instead of wrapping: with 10 bytes of room left, a file of 20
      // sets the total to the maximum.
      fp.bytes = size > std::numeric_limits<std::uint64_t>::max() - fp.bytes
                     ? std::numeric_limits<std::uint64_t>::max()
                     : fp.bytes + size;
    }
  }
}

}  // namespace

// Failures come back in the outcome, not as exceptions thrown here. If the root cannot be opened,
// that one error is reported and nothing is synced.
SweepOutcome sweep(const fs::path& path, bool contents_only) {
  fs_walk::Removal steps;
  fs_walk::Root root;
  if (int e = fs_walk::open_root(path, root)) {
    steps.errors.push_back(e);
  } else if (contents_only) {
    // Opened without following a link: a link here is refused, since
    // emptying it would empty whatever it points at.
    Fd dir(fs_walk::open_dir_at(root.parent.get(), root.name));
    if (dir.get() < 0) {
      steps.errors.push_back(errno);
    } else {
      fs_walk::remove_contents(dir.get(), steps);
    }
    for (int e : steps.errors)
      kelo::log::warn(kTarget, "vault sweep unlink failed", {{"event", "unlink_blob"}, {"io_failure_kind", kind_field(e)}});
    if (dir.get() >= 0) sync_dir(dir.get());
  } else {
    fs_walk::remove_tree(root.parent.get(), root.name, steps);
    for (int e : steps.errors)
      kelo::log::warn(kTarget, "vault sweep unlink failed", {{"event", "unlink_blob"}, {"io_failure_kind", kind_field(e)}});
    // Removing the tree changes the parent's entries, so the parent is synced here, not the
    // removed directory.
    sync_dir(root.parent.get());
  }
  SweepOutcome out;
  out.removed = steps.removed;
  for (int e : steps.errors) out.failures.push_back(kelo_format::from_errno(e));
  return out;
}

std::optional<Footprint> footprint(const fs::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return std::nullopt;
  Footprint fp;
  walk_footprint(d.get(), fp);
  return fp;
}

// Returns 0 for an empty directory and also for one that cannot be opened, such as one already
// removed.
std::uint64_t count_residue(const fs::path& dir) {
  auto fp = footprint(dir);
  return fp ? fp->entries : 0;
}

}  // namespace kelo_core::vault_sweep
