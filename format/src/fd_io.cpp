#include "kelo_format/fd_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "kelo/zeroizing.hpp"

#include "kelo_format/vault_io.hpp"

namespace kelo_format {
namespace {

// `known`: the descriptor's stat when the caller just took it (the opener
// of a regular file does), saving a second one.
template <class Buffer>
std::error_code read_all_into(int fd, Buffer& out, const struct stat* known = nullptr) {
  // A regular file is read straight into the buffer, sized from the file:
  // a copy through a bounce buffer, and a page fault per 4 KiB of a large
  // file, cost more than the reads. Whatever lies beyond that size (a file
  // that grew meanwhile, or one without a size) comes through a chunk.
  //
  // The buffer has one byte more than the file's size: a read that stops
  // short of it exactly at that size has met the end, which saves the read
  // that would only say so. Stopping anywhere else (a file cut meanwhile, an
  // error after part of the bytes) goes on reading as before, so the next
  // read says what it is.
  std::size_t at = out.size();
  std::size_t end = SIZE_MAX;  // the size the file had, counted from the buffer's start
  struct stat own{};
  const bool sized = known != nullptr || ::fstat(fd, &own) == 0;
  const struct stat& st = known != nullptr ? *known : own;
  if (sized && S_ISREG(st.st_mode) && st.st_size > 0) {
    end = at + static_cast<std::size_t>(st.st_size);
    if (out.capacity() < end + 1) {
      out.reserve(end + 1);
      kelo::advise_huge_pages(out.data(), out.capacity());
    }
    out.resize(end + 1);
  }
  char chunk[65536];
  for (;;) {
    const bool room = at < out.size();
    const std::size_t asked = room ? out.size() - at : sizeof chunk;
    const ssize_t n = room ? ::read(fd, out.data() + at, asked) : ::read(fd, chunk, asked);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.resize(at);
      return std::error_code(errno, std::generic_category());
    }
    if (n == 0) {
      out.resize(at);
      return {};
    }
    if (!room) out.insert(out.end(), chunk, chunk + n);
    at += static_cast<std::size_t>(n);
    if (room && at == end && static_cast<std::size_t>(n) < asked) {
      out.resize(at);
      return {};
    }
  }
}

// The descriptor when it names a regular file (its stat left in `st`);
// else closed, -1 and errno EISDIR (a directory) or EINVAL (anything else).
int keep_regular(int fd, struct stat& st) noexcept {
  if (fd < 0) return -1;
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

int keep_regular(int fd) noexcept {
  struct stat st{};
  return keep_regular(fd, st);
}

int open_flags(int flags, bool follow_link) noexcept {
  return flags | O_NONBLOCK | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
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
  return keep_regular(::open(path.c_str(), open_flags(flags, follow_link), 0666));
}

int open_regular_file_at(int dirfd, const std::string& name, int flags) noexcept {
  return keep_regular(::openat(dirfd, name.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, 0666));
}

std::error_code read_file_nofollow(const std::filesystem::path& path, std::vector<std::uint8_t>& out) {
  // Opened as open_regular_file opens, its one stat serving the read too.
  struct stat st{};
  const int fd = keep_regular(::open(path.c_str(), open_flags(O_RDONLY, false), 0666), st);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  const std::error_code ec = read_all_into(fd, out, &st);
  ::close(fd);
  return ec;
}

std::error_code read_file_nofollow_at(int dirfd, const char* name, std::vector<std::uint8_t>& out) {
  struct stat st{};
  const int fd = keep_regular(::openat(dirfd, name, open_flags(O_RDONLY, false), 0666), st);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  const std::error_code ec = read_all_into(fd, out, &st);
  ::close(fd);
  return ec;
}

}  // namespace kelo_format
