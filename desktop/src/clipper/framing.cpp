/*
 * Reads and writes size-limited frames on a descriptor through kelo::frame_io and turns that
 * library's errors into this module's own FrameError, which word() renders as text. Both
 * directions use the byte order of kClipperRequestFormat, but a read takes its format whole from
 * there while a write takes its size limit from the caller.
 */
#include "desktop/clipper/framing.hpp"

namespace desktop::clipper::framing {

namespace {

namespace fio = kelo::frame_io;

// The library has one Oversized kind for both directions; the writing flag keeps a reply that is
// too large apart from a request that is.
FrameError clipper_frame_error(const fio::FrameError& e, bool writing) noexcept {
  switch (e.kind) {
    case fio::FrameErrorKind::Eof:
      return FrameError::Eof;
    case fio::FrameErrorKind::Truncated:
      return FrameError::Truncated;
    case fio::FrameErrorKind::Oversized:
      return writing ? FrameError::ReplyOversized : FrameError::Oversized;
    case fio::FrameErrorKind::Io:
      break;
  }
  return FrameError::Io;
}

}  // namespace

std::string_view word(FrameError e) noexcept {
  switch (e) {
    case FrameError::Eof:
      return "eof";
    case FrameError::Truncated:
      return "truncated";
    case FrameError::Oversized:
      return "oversized";
    case FrameError::ReplyOversized:
      return "reply_oversized";
    case FrameError::Io:
      break;
  }
  return "io";
}

kelo::Result<std::vector<std::uint8_t>, FrameError> read_frame(int fd, const ReadDeadline& deadline) {
  auto got = fio::read_frame(fd, fio::kClipperRequestFormat, deadline);
  if (!got) return kelo::err(clipper_frame_error(got.error(), false));
  return std::move(*got);
}

kelo::Result<void, FrameError> write_frame_capped(int fd, std::span<const std::uint8_t> payload, std::size_t cap) {
  auto wrote = fio::write_frame(fd, payload, {fio::kClipperRequestFormat.order, cap});
  if (!wrote) return kelo::err(clipper_frame_error(wrote.error(), true));
  return {};
}

}  // namespace desktop::clipper::framing
