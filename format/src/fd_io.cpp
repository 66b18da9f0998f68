#include "kelo_format/fd_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kelo_format/vault_io.hpp"

namespace kelo_format {
namespace {

template <class Buffer>
std::error_code read_all_into(int fd, Buffer& out) {
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(out.size() + static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::generic_category());
    }
    if (n == 0) return {};
    out.insert(out.end(), chunk, chunk + n);
  }
}

// The descriptor when it names a regular file; else closed, -1 and errno
// EISDIR (a directory) or EINVAL (anything else).
int keep_regular(int fd) noexcept {
  if (fd < 0) return -1;
  struct stat st{};
  int refused = 0;
  if (::fstat(fd, &st) != 0)
    refused = errno;
  else if (!S_ISREG(st.st_mode))
    refused = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (refused == 0) return fd;
  ::close(fd);
  errno = refused;
  return -1;
}

}  // namespace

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

std::error_code read_all(int fd, std::vector<std::uint8_t>& out) { return read_all_into(fd, out); }
std::error_code read_all(int fd, std::string& out) { return read_all_into(fd, out); }

int open_regular_file(const std::filesystem::path& path, int flags, bool follow_link) noexcept {
  return keep_regular(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW), 0666));
}

int open_regular_file_at(int dirfd, const std::string& name, int flags) noexcept {
  return keep_regular(::openat(dirfd, name.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, 0666));
}

std::error_code read_file_nofollow(const std::filesystem::path& path, std::vector<std::uint8_t>& out) {
  const int fd = open_regular_file(path, O_RDONLY);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  const std::error_code ec = read_all(fd, out);
  ::close(fd);
  return ec;
}

}  // namespace kelo_format
