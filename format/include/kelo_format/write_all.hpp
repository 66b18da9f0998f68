// The one loop that hands a whole buffer to a file descriptor, shared by the
// atomic writes, the file-system vault I/O and the few files written in
// place.
//
// Thread safety: reentrant; the caller owns the descriptor.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>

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

}  // namespace kelo_format
