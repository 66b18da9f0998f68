/*
 * Reads and writes frames on a file descriptor: a four-byte length, then that many bytes of
 * payload. Both directions hold the length to the format's cap, the reader before it allocates and
 * the writer before it sends anything. The helpers absorb EINTR and the loops absorb partial
 * transfers, so a caller gets a whole frame or one FrameError. After an error the stream may stand
 * in the middle of a frame, so it cannot be assumed to continue at the next one.
 */
#include "kelo/frame_io.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <limits>

namespace kelo::frame_io {

namespace {

using Clock = std::chrono::steady_clock;

FrameError io_error(int e) { return FrameError{.kind = FrameErrorKind::Io, .errno_value = e}; }
FrameError timed_out() { return io_error(ETIMEDOUT); }

// A length never exceeds what the prefix can say.
std::size_t cap_of(const FrameFormat& f) {
  return std::min<std::size_t>(f.max_len, std::numeric_limits<std::uint32_t>::max());
}

std::uint32_t decode_prefix(const std::uint8_t (&b)[kPrefixLen], ByteOrder order) {
  const std::uint32_t le = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  // Only Native on a big-endian host needs the swap: there the bytes 00 00 00 05 first give
  // 0x05000000, which swaps to 5.
  if (order == ByteOrder::Little || std::endian::native == std::endian::little) return le;
  return std::byteswap(le);
}

// Waits until `fd` is readable or the deadline passes; without a limit the
// read itself blocks (and a socket timeout ends it).
kelo::Result<void, FrameError> wait_readable(int fd, const ReadDeadline& deadline) {
  if (!deadline.limit) return {};
  for (;;) {
    // Worked out anew on each pass, so signals that interrupt poll do not extend the total wait.
    const auto left = deadline.start + *deadline.limit - Clock::now();
    if (left <= Clock::duration::zero()) return kelo::err(timed_out());
    // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and report a timeout
    // early.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max())));
    if (rc > 0) return {};  // readable, hung up or in error: the read tells which
    if (rc == 0) return kelo::err(timed_out());
    if (errno != EINTR) return kelo::err(io_error(errno));
  }
}

// One read of at most `n` bytes: the count (0 at the end of the stream).
kelo::Result<std::size_t, FrameError> read_some(int fd, std::uint8_t* at, std::size_t n,
                                                const ReadDeadline& deadline) {
  for (;;) {
    if (auto ready = wait_readable(fd, deadline); !ready) return kelo::err(ready.error());
    const ssize_t got = ::read(fd, at, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return kelo::err(io_error(errno));
  }
}

kelo::Result<void, FrameError> write_all(int fd, const std::uint8_t* p, std::size_t n) {
  // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that could end the process.
  // ENOTSOCK shows that the descriptor is a pipe or file, and the rest of the call then uses
  // write.
  bool socket = true;
  while (n > 0) {
    ssize_t put = socket ? ::send(fd, p, n, MSG_NOSIGNAL) : ::write(fd, p, n);
    if (put < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (put < 0) {
      if (errno == EINTR) continue;
      return kelo::err(io_error(errno));
    }
    // No progress on a non-empty buffer is made an error, since retrying could loop forever.
    if (put == 0) return kelo::err(io_error(ENOSPC));
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return {};
}

}  // namespace

std::string_view FrameError::code() const noexcept {
  switch (kind) {
    case FrameErrorKind::Eof: return "eof";
    case FrameErrorKind::Truncated: return "truncated";
    case FrameErrorKind::Oversized: return "oversized";
    case FrameErrorKind::Io: return "io";
  }
  return "io";
}

std::vector<std::uint8_t> encode_prefix(std::uint32_t len, ByteOrder order) {
  // The bytes are emitted lowest first, so a big-endian host swaps a Native length beforehand. In
  // little order 258 comes out as 02 01 00 00.
  if (order == ByteOrder::Native && std::endian::native == std::endian::big) len = std::byteswap(len);
  return {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 24)};
}

kelo::Result<std::vector<std::uint8_t>, FrameError> read_frame(int fd, const FrameFormat& format,
                                                               const ReadDeadline& deadline) {
  std::uint8_t prefix[kPrefixLen] = {};
  std::size_t have = 0;
  while (have < kPrefixLen) {
    auto got = read_some(fd, prefix + have, kPrefixLen - have, deadline);
    if (!got) return kelo::err(got.error());
    if (*got == 0) {
      // An end before any byte falls between frames and is Eof; after one to three bytes it has
      // cut a prefix short.
      if (have == 0) return kelo::err(FrameError{.kind = FrameErrorKind::Eof});
      return kelo::err(FrameError{.kind = FrameErrorKind::Truncated, .expected = kPrefixLen, .got = have});
    }
    have += *got;
    // This also holds an empty frame to the deadline, as a length of 0 never enters the payload
    // loop with its own check.
    if (deadline.expired(Clock::now())) return kelo::err(timed_out());
  }
  const std::size_t len = decode_prefix(prefix, format.order);
  if (len > cap_of(format))
    return kelo::err(FrameError{.kind = FrameErrorKind::Oversized, .len = len, .max = cap_of(format)});

  std::vector<std::uint8_t> payload(len);
  std::size_t filled = 0;
  while (filled < len) {
    if (deadline.expired(Clock::now())) return kelo::err(timed_out());
    auto got = read_some(fd, payload.data() + filled, len - filled, deadline);
    if (!got) return kelo::err(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  if (filled < len) return kelo::err(FrameError{.kind = FrameErrorKind::Truncated, .expected = len, .got = filled});
  return payload;
}

kelo::Result<void, FrameError> write_frame(int fd, std::span<const std::uint8_t> payload,
                                           const FrameFormat& format) {
  if (payload.size() > cap_of(format))
    return kelo::err(FrameError{.kind = FrameErrorKind::Oversized, .len = payload.size(), .max = cap_of(format)});
  // The cap fits in 32 bits, so the cast loses nothing.
  const auto prefix = encode_prefix(static_cast<std::uint32_t>(payload.size()), format.order);
  // Prefix and payload go out in separate calls, so writers sharing a descriptor must take turns
  // or their frames can mix. An empty payload sends the prefix alone.
  if (auto put = write_all(fd, prefix.data(), prefix.size()); !put) return put;
  return write_all(fd, payload.data(), payload.size());
}

}  // namespace kelo::frame_io
