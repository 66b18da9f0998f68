// An owned file descriptor: closed when dropped or reset, moved but never
// copied. -1 holds nothing.
#pragma once

#include <unistd.h>

#include <utility>

namespace kelo {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { (void)reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) (void)reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes what is held (once: Linux frees the number even when close
  // reports EINTR, so a retry could close another thread's new descriptor)
  // and holds `fd` instead. 0, or close's -1 with its errno.
  int reset(int fd = -1) noexcept {
    const int held = std::exchange(fd_, fd);
    return held >= 0 ? ::close(held) : 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace kelo
