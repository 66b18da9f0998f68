/*
 * Loops over POSIX write until the whole span is out: short writes continue at the new offset,
 * EINTR retries, and a zero return becomes an error instead of looping forever.
 */
#include "kelo_format/write_all.hpp"

#include <unistd.h>

#include <cerrno>

#include "kelo_format/vault_io.hpp"

namespace kelo_format {

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) noexcept {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::generic_category());
    }
    if (n == 0) return write_zero_error();
    off += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace kelo_format
