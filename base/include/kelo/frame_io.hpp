// Length-prefixed frames on a local stream socket: a u32 length, then that
// many payload bytes, with nothing around them. Every local socket of the
// programs speaks it: the command-line bridge (little-endian, 16 MiB each
// way), the clipper relay (the host's byte order, its own caps). The byte
// order and the cap are arguments, so one reader and one writer serve all.
//
// The reader refuses a length above the cap before it allocates anything,
// fills one buffer of exactly the announced size, and stops at its deadline
// even when the peer goes silent (each wait is a poll bounded by the time
// left). The writer refuses what the reader would refuse and writes nothing
// then. Errors carry the operating system's errno; callers map it to their
// own coarse kinds.
//
// Thread safety: reentrant; one stream is read or written by one caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"

namespace kelo::frame_io {

enum class ByteOrder : std::uint8_t { Little, Native };

// The time a read may take, from `start` on the monotonic clock. No limit:
// it never expires.
struct ReadDeadline {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> limit;

  bool expired(std::chrono::steady_clock::time_point now) const noexcept {
    return limit && now - start >= *limit;
  }
};

enum class FrameErrorKind : std::uint8_t { Eof, Truncated, Oversized, Io };

struct FrameError {
  FrameErrorKind kind = FrameErrorKind::Io;
  // Truncated: the size of the part being read (4 for the prefix, else the
  // payload length) and how much of it came.
  std::size_t expected = 0;
  std::size_t got = 0;
  // Oversized: the length announced (or offered to the writer) and the cap.
  std::size_t len = 0;
  std::size_t max = 0;
  // Io: the errno; ETIMEDOUT when the deadline passed.
  int errno_value = 0;

  // "eof", "truncated", "oversized", "io".
  std::string_view code() const noexcept;
  friend bool operator==(const FrameError&, const FrameError&) = default;
};

struct FrameFormat {
  ByteOrder order = ByteOrder::Little;
  std::size_t max_len = 0;
};

inline constexpr std::size_t kPrefixLen = 4;

// The command-line bridge's frames, for the application and its clients
// alike: little-endian, at most 16 MiB each way.
inline constexpr FrameFormat kBridgeFormat{ByteOrder::Little, std::size_t{16} << 20};

// The browser clipper's frames, the browsers' native-messaging framing, for
// the application and the native-messaging host alike: the host's byte
// order; every reader and every writer of a request takes up to 64 MiB,
// every writer of a reply up to 1 MiB.
inline constexpr FrameFormat kClipperRequestFormat{ByteOrder::Native, std::size_t{64} << 20};
inline constexpr FrameFormat kClipperReplyFormat{ByteOrder::Native, std::size_t{1} << 20};

// One frame from `fd`, which may be blocking or not. Eof when the stream ends
// before the first byte, Truncated when it ends inside the prefix or the
// payload, Oversized for a length above the cap (the payload is not read),
// Io for a read error or an expired deadline. A zero length is an empty
// payload. Interrupted reads are repeated.
kelo::Result<std::vector<std::uint8_t>, FrameError> read_frame(int fd, const FrameFormat& format,
                                                               const ReadDeadline& deadline);

// Writes `payload` as one frame. Oversized (nothing written) above the cap;
// Io for a write error, a write that takes nothing (ENOSPC) or a stream that
// stays unwritable past a socket timeout. A failure may leave part of the
// frame on the stream. Never raises SIGPIPE.
kelo::Result<void, FrameError> write_frame(int fd, std::span<const std::uint8_t> payload,
                                           const FrameFormat& format);
inline kelo::Result<void, FrameError> write_frame(int fd, std::string_view payload, const FrameFormat& format) {
  return write_frame(fd, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), format);
}

// The 4 prefix bytes of a payload of `len` bytes (len must fit in 32 bits).
std::vector<std::uint8_t> encode_prefix(std::uint32_t len, ByteOrder order);

}  // namespace kelo::frame_io
