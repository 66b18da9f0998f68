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

// The whole file at `path` appended to `out`, never through a link at its
// last component (ELOOP for one). Failure: the open's or the read's errno.
std::error_code read_file_nofollow(const std::filesystem::path& path, std::vector<std::uint8_t>& out);

}  // namespace kelo_format
