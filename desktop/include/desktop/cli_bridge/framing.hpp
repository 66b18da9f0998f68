// The frames of the command-line bridge: a little-endian u32 length, then at
// most 16 MiB of payload, each way. The shared frame code does the work; this
// fixes the bridge's byte order and cap and maps an error's errno to the
// coarse I/O kind the bridge logs.
//
// Thread safety: reentrant.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kelo/frame_io.hpp"
#include "kelo/result.hpp"
#include "kelo_format/vault_io.hpp"

namespace desktop::cli_bridge::framing {

using kelo::frame_io::FrameError;
using kelo::frame_io::FrameErrorKind;
using kelo::frame_io::ReadDeadline;

inline constexpr kelo::frame_io::FrameFormat kFormat = kelo::frame_io::kBridgeFormat;
inline constexpr std::size_t MAX_FRAME_LEN = kFormat.max_len;

inline kelo::Result<std::vector<std::uint8_t>, FrameError> read_frame_within(int fd, const ReadDeadline& deadline) {
  return kelo::frame_io::read_frame(fd, kFormat, deadline);
}
inline kelo::Result<void, FrameError> write_frame(int fd, std::string_view payload) {
  return kelo::frame_io::write_frame(fd, payload, kFormat);
}

// Io: the kind of its errno (an expired deadline is Other); the other cases
// are not I/O failures and read as Other.
inline kelo_format::IoFailureKind io_failure_kind(const FrameError& e) noexcept {
  return e.kind == FrameErrorKind::Io ? kelo_format::from_errno(e.errno_value) : kelo_format::IoFailureKind::Other;
}

}  // namespace desktop::cli_bridge::framing
