#include "kelo_core/vault_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

namespace fs = std::filesystem;
using kelo_format::IoFailureKind;

namespace kelo_core::vault_sweep {

namespace {

struct Steps {
  std::vector<IoFailureKind> failures;
  std::uint64_t removed = 0;
  void ok() { ++removed; }
  void failed(int e) { failures.push_back(kelo_format::from_errno(e)); }
};

// Lists the names in `dir` ("." and ".." left out). Returns the errno of a
// failed open; an error in the middle of the listing is reported through
// `entry_error` (one unreadable entry).
int list_names(const fs::path& dir, std::vector<std::string>& names, int& entry_error) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno;
  entry_error = 0;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) entry_error = errno;
      break;
    }
    std::string_view n(ent->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return 0;
}

void walk_and_remove(const fs::path& path, Steps& steps) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    steps.failed(errno);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    int entry_error = 0;
    if (int e = list_names(path, names, entry_error)) {
      steps.failed(e);
      return;
    }
    for (const auto& n : names) walk_and_remove(path / n, steps);
    if (entry_error) steps.failed(entry_error);
    if (::rmdir(path.c_str()) == 0)
      steps.ok();
    else
      steps.failed(errno);
    return;
  }
  if (::unlink(path.c_str()) == 0)
    steps.ok();
  else
    steps.failed(errno);
}

void flush_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // best effort
  (void)::fsync(fd);
  ::close(fd);
}

void walk_footprint(const fs::path& dir, Footprint& fp) {
  std::vector<std::string> names;
  int entry_error = 0;
  if (list_names(dir, names, entry_error) != 0) return;
  for (const auto& n : names) {
    fs::path p = dir / n;
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) continue;
    ++fp.entries;
    if (S_ISDIR(st.st_mode)) {
      walk_footprint(p, fp);
    } else {
      auto size = static_cast<std::uint64_t>(st.st_size);
      fp.bytes = size > std::numeric_limits<std::uint64_t>::max() - fp.bytes
                     ? std::numeric_limits<std::uint64_t>::max()
                     : fp.bytes + size;
    }
  }
}

}  // namespace

SweepOutcome sweep(const fs::path& path, bool contents_only) {
  Steps steps;
  std::optional<fs::path> to_flush;
  if (contents_only) {
    std::vector<std::string> names;
    int entry_error = 0;
    if (int e = list_names(path, names, entry_error)) {
      steps.failed(e);
    } else {
      for (const auto& n : names) walk_and_remove(path / n, steps);
      if (entry_error) steps.failed(entry_error);
    }
    to_flush = path;
  } else {
    walk_and_remove(path, steps);
    if (path.has_parent_path()) to_flush = path.parent_path();
  }
  if (to_flush) flush_dir(*to_flush);
  return SweepOutcome{std::move(steps.failures), steps.removed};
}

std::optional<Footprint> footprint(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  ::closedir(d);
  Footprint fp;
  walk_footprint(dir, fp);
  return fp;
}

std::uint64_t count_residue(const fs::path& dir) {
  auto fp = footprint(dir);
  return fp ? fp->entries : 0;
}

}  // namespace kelo_core::vault_sweep
