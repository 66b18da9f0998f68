// The clipper's frames, the browsers' native-messaging framing: a u32 length
// in the machine's byte order, then that many bytes of UTF-8 JSON. Every
// reader refuses a length above 64 MiB before it reads the payload; each
// writer chooses its cap (64 MiB for requests, 1 MiB for replies). The
// shared frame code does the work; this fixes the byte order and the caps
// and names each failure by the word the relay logs.
//
// Thread safety: reentrant; one stream is read or written by one caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kelo/frame_io.hpp"
#include "kelo/result.hpp"

namespace desktop::clipper::framing {

using kelo::frame_io::ReadDeadline;

inline constexpr std::size_t kReadCap = kelo::frame_io::kClipperRequestFormat.max_len;
inline constexpr std::size_t kRequestCap = kReadCap;
inline constexpr std::size_t kReplyCap = kelo::frame_io::kClipperReplyFormat.max_len;

enum class FrameError : std::uint8_t { Eof, Truncated, Oversized, ReplyOversized, Io };

// "eof", "truncated", "oversized", "reply_oversized", "io".
std::string_view word(FrameError e) noexcept;

// The next frame's payload. Eof when the stream ends before the first byte,
// Truncated inside the length or the payload, Oversized above the read cap
// (nothing of the payload is read; the stream is then out of step), Io for
// any other failure, an expired deadline included.
kelo::Result<std::vector<std::uint8_t>, FrameError> read_frame(int fd, const ReadDeadline& deadline);

// One frame; ReplyOversized, with nothing written, for a payload above
// `cap`; Io when a write fails or takes nothing.
kelo::Result<void, FrameError> write_frame_capped(int fd, std::span<const std::uint8_t> payload, std::size_t cap);
inline kelo::Result<void, FrameError> write_frame_capped(int fd, std::string_view payload, std::size_t cap) {
  return write_frame_capped(fd, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
                            cap);
}

}  // namespace desktop::clipper::framing
