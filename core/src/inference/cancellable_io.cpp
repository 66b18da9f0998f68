/*
 * Reads and writes a socket in short waits, so that a blocked call wakes regularly to look at the
 * cancellation check and the idle deadline. Both directions share last_progress_, which moves
 * forward whenever bytes are transferred. The coarse IoFault goes to the caller, while fault_
 * keeps the finer reason for whoever asks afterwards.
 */
#include "inference/cancellable_io.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace kelo_core::inference::cancellable_io {

namespace {

// Splits the duration for the socket: 200 ms becomes 0 seconds and 200000 microseconds.
bool set_timeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

bool timed_out(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT; }

}  // namespace

CancellableStream::CancellableStream(int fd, CancelCheck cancel, std::chrono::nanoseconds idle,
                                     std::chrono::milliseconds tick, MonotonicClock clock)
    : idle_(idle), cancel_(std::move(cancel)), clock_(std::move(clock)), fd_(fd) {
  // The idle time starts at construction, so a peer that never sends a byte is caught too.
  last_progress_ = now();
  ticks_ok_ = set_timeout(fd_, SO_RCVTIMEO, tick) && set_timeout(fd_, SO_SNDTIMEO, tick);
}

CancellableStream::~CancellableStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::chrono::steady_clock::time_point CancellableStream::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool CancellableStream::idle_passed() const { return now() - last_progress_ >= idle_; }

kelo::Result<std::size_t, http::IoFault> CancellableStream::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    if (raised(cancel_)) {
      fault_ = StreamFault::Cancelled;
      return kelo::err(http::IoFault::Other);
    }
    const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n > 0) {
      last_progress_ = now();
      return static_cast<std::size_t>(n);
    }
    if (n == 0) return std::size_t{0};
    const int e = errno;
    if (e == EINTR) continue;
    if (!timed_out(e)) {
      fault_ = StreamFault::Other;
      return kelo::err(e == ECONNRESET || e == ENOTCONN ? http::IoFault::ConnectionLost : http::IoFault::Other);
    }
    // Looked at only after a wait timed out, so data that is ready is delivered even when the
    // deadline has already gone by.
    if (idle_passed()) {
      fault_ = StreamFault::IdleDeadline;
      return kelo::err(http::IoFault::Other);
    }
  }
}

kelo::Result<void, http::IoFault> CancellableStream::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (raised(cancel_)) {
      fault_ = StreamFault::Cancelled;
      return kelo::err(http::IoFault::Other);
    }
    const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      last_progress_ = now();
      continue;
    }
    // A send that returns 0 sets no errno, so EPIPE is put in its place and the result is
    // ConnectionLost.
    const int e = n == 0 ? EPIPE : errno;
    if (e == EINTR) continue;
    if (!timed_out(e)) {
      fault_ = StreamFault::Other;
      return kelo::err(e == EPIPE || e == ECONNRESET ? http::IoFault::ConnectionLost : http::IoFault::Other);
    }
    if (idle_passed()) {
      fault_ = StreamFault::IdleDeadline;
      return kelo::err(http::IoFault::Other);
    }
  }
  return {};
}

}  // namespace kelo_core::inference::cancellable_io
