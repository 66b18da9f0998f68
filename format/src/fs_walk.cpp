/*
 * Walks, removes and creates directories, mostly by names relative to open descriptors. open_root
 * holds the parent of a path and its last name; remove_tree and remove_contents then call each
 * other downwards without following links. Their errors are gathered in the Removal and the walk
 * goes on with the next entry. create_private_dirs works by path instead and does follow links.
 */
#include "kelo_format/fs_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace fs = std::filesystem;

namespace kelo_format::fs_walk {

// The descriptor is released first, so that the Fd does not close the same number again later.
int close_now(Fd& fd) noexcept { return ::close(fd.release()) == 0 ? 0 : errno; }

// A lone "/" is kept: "///" becomes "/" and "a//" becomes "a".
fs::path without_trailing_separators(const fs::path& path) {
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(std::move(s));
}

int open_root(const fs::path& path, Root& out) {
  const fs::path p = without_trailing_separators(path);
  const std::string name = p.filename().native();
  // Without a real last name there is no entry in the parent to act on.
  if (name.empty() || name == "." || name == "..") return EINVAL;
  fs::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  Fd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return errno;
  out.parent = std::move(parent);
  out.name = name;
  return 0;
}

int open_dir_at(int dirfd, const std::string& name) {
  return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int list_names(int dirfd, std::vector<std::string>& names, int& entry_error) {
  // The stream owns a duplicate, so the caller's descriptor stays open.
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return errno;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    int e = errno;
    ::close(dup);
    return e;
  }
  ::rewinddir(d);  // the duplicate shares the original's position
  entry_error = 0;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) {
      // The names read so far are kept and the return value stays 0, so callers must look at
      // entry_error too.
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

void remove_tree(int dirfd, const std::string& name, Removal& steps) {
  struct stat st{};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    steps.errors.push_back(errno);
    return;
  }
  // A link to a directory is not S_ISDIR here, so the link is unlinked and its target left alone.
  int flags = 0;
  if (S_ISDIR(st.st_mode)) {
    Fd dir(open_dir_at(dirfd, name));
    if (dir.get() < 0) {
      steps.errors.push_back(errno);
      return;
    }
    // False means the directory could not be listed. When children merely failed, the unlink below
    // is still tried and adds an error of its own after theirs.
    if (!remove_contents(dir.get(), steps)) return;
    flags = AT_REMOVEDIR;
  }
  if (::unlinkat(dirfd, name.c_str(), flags) == 0)
    ++steps.removed;
  else
    steps.errors.push_back(errno);
}

bool remove_contents(int dirfd, Removal& steps) {
  std::vector<std::string> names;
  int entry_error = 0;
  if (int e = list_names(dirfd, names, entry_error)) {
    steps.errors.push_back(e);
    return false;
  }
  for (const auto& n : names) remove_tree(dirfd, n, steps);
  if (entry_error) steps.errors.push_back(entry_error);
  return true;
}

std::error_code create_private_dirs(const fs::path& path) {
  const fs::path target = path.lexically_normal();
  // Walk up to the deepest component that exists, then create downwards, so
  // a creator racing with us only turns our mkdir into EEXIST.
  std::vector<fs::path> missing;
  for (fs::path p = without_trailing_separators(target); !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::error_code(ENOTDIR, std::generic_category());
      break;
    }
    if (errno != ENOENT) return std::error_code(errno, std::generic_category());
    missing.push_back(p);
    // The root is its own parent; without this stop the walk upwards would not end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) continue;
    const int e = errno;
    struct stat st{};
    // EEXIST is forgiven when a directory is there; a file or a dangling link of that name still
    // fails.
    if (e == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::error_code(e, std::generic_category());
  }
  return {};
}

}  // namespace kelo_format::fs_walk
