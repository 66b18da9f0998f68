// The two loops that move a whole buffer through a file descriptor, shared
// by the atomic writes, the file-system vault I/O and the few files read and
// written in place (the vault registry, the snapshot files).
//
// Thread safety: reentrant; the caller owns the descriptor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kelo_format {

// Writes every byte: a write interrupted by a signal is retried, a short
// write continues with the rest. Success: an empty error_code. Failure: the
// write's errno, or write_zero_error() (NoSpace) when the system accepted no
// byte of a non-empty remainder; bytes already written stay. Never closes
// or flushes the descriptor.
std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) noexcept;

inline std::error_code write_all(int fd, std::string_view text) noexcept {
  return write_all(fd, std::span<const std::uint8_t>(
                           reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Appends everything up to the end of the file to `out`, reserving the
// size of a regular file first; a read interrupted by a signal is retried.
// Success: an empty error_code. Failure: the read's errno, with what was
// read so far left in `out`. Never closes the descriptor.
std::error_code read_all(int fd, std::vector<std::uint8_t>& out);
std::error_code read_all(int fd, std::string& out);

// The one opener of a file that something outside the program may have
// put in place: `flags` (O_RDONLY, or O_WRONLY with O_APPEND or O_CREAT)
// are joined by O_NONBLOCK, so a FIFO never waits for a peer, and, unless
// `follow_link`, by O_NOFOLLOW (ELOOP for a link at the last component).
// Anything but a regular file is refused after the open: EISDIR for a
// directory, EINVAL for a FIFO, socket or device. The close-on-exec
// descriptor, or -1 with errno set. O_NONBLOCK stays on the descriptor; it
// changes nothing for a regular file.
int open_regular_file(const std::filesystem::path& path, int flags, bool follow_link = false) noexcept;
// The same for the entry `name` of the open directory `dirfd`, never
// following a link there.
int open_regular_file_at(int dirfd, const std::string& name, int flags) noexcept;

// The whole file at `path` appended to `out`, opened by open_regular_file
// (no link at its last component, regular files only). Failure: the open's
// or the read's errno.
std::error_code read_file_nofollow(const std::filesystem::path& path, std::vector<std::uint8_t>& out);
// The same for the entry `name` (a plain file name) of the open directory
// `dirfd`: no link there is followed, and no path is walked.
std::error_code read_file_nofollow_at(int dirfd, const char* name, std::vector<std::uint8_t>& out);

}  // namespace kelo_format
