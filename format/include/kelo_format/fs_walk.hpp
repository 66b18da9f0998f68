// Walking and removing directory trees relative to open directories, and
// creating private directories. Every
// step names an entry inside a directory already open and never resolves a
// link at the last component, so no walk crosses a link: neither one met
// inside the tree, nor one swapped in for a directory during the walk, nor a
// root named as "link/" (which the kernel would resolve).
//
// All functions block and are reentrant.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "kelo/unique_fd.hpp"

namespace kelo_format::fs_walk {

using Fd = kelo::UniqueFd;

// Closes `fd` now and gives the close's own errno (0 on success); one that
// holds nothing gives EBADF.
int close_now(Fd& fd) noexcept;

// `path` without trailing separators ("/" stays "/"), so that "link/" names
// the link itself rather than the directory it points at.
std::filesystem::path without_trailing_separators(const std::filesystem::path& path);

// The directory that holds a path's last component, open, and that
// component's name. Links before the last component are the caller's own
// path and are followed.
struct Root {
  Fd parent;
  std::string name;
};
// Trailing separators are stripped first. Gives 0, or the errno of the
// failed open; EINVAL for a path whose last component is missing, "." or "..".
int open_root(const std::filesystem::path& path, Root& out);

// Opens `name` inside `dirfd` as a directory for reading; a link there is
// refused (ELOOP or ENOTDIR). -1 with errno on failure.
int open_dir_at(int dirfd, const std::string& name);

// The names in the open directory `dirfd`, "." and ".." left out; `dirfd`
// stays open and usable. Gives 0, or the errno of a listing that could not
// start; an error in the middle of the listing is left in `entry_error`.
int list_names(int dirfd, std::vector<std::string>& names, int& entry_error);

// The steps of a removal: the errno of each failed one in walk order, and
// the count of entries removed.
struct Removal {
  std::vector<int> errors;
  std::uint64_t removed = 0;
};

// Removes the entry `name` of `dirfd` depth first, children before their
// directory. A link or file is unlinked itself. Failures never stop the walk.
void remove_tree(int dirfd, const std::string& name, Removal& steps);
// Removes everything inside the open directory `dirfd`; false (with the
// failure recorded) when it cannot be listed.
bool remove_contents(int dirfd, Removal& steps);

// Creates `path` and every missing parent with mode 0700 (before the umask).
// Existing directories keep their mode; an existing non-directory in the way
// fails (ENOTDIR or EEXIST). Empty error_code on success.
std::error_code create_private_dirs(const std::filesystem::path& path);

}  // namespace kelo_format::fs_walk
