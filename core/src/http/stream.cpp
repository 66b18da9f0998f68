/*
 * Serves reads from one fixed buffer in which the bytes from pos_ up to end_ are still unread. The
 * wrapped stream is asked again once the two marks meet, and a large read then skips the buffer.
 */
#include "http/stream.hpp"

#include <algorithm>
#include <cstring>

namespace kelo_core::http {

// A capacity of 0 becomes 1, since a read into an empty buffer could not be told from the end of
// the stream.
BufferedStream::BufferedStream(std::unique_ptr<Stream> inner, std::size_t capacity)
    : inner_(std::move(inner)), buf_(capacity == 0 ? 1 : capacity) {}

kelo::Result<std::span<const std::uint8_t>, IoFault> BufferedStream::fill_buf() {
  if (pos_ == end_) {
    pos_ = end_ = 0;
    auto n = inner_->read_some(buf_);
    if (!n) return kelo::err(n.error());
    end_ = *n;
  }
  return std::span<const std::uint8_t>(buf_.data() + pos_, end_ - pos_);
}

void BufferedStream::consume(std::size_t n) noexcept { pos_ = std::min(end_, pos_ + n); }

kelo::Result<std::size_t, IoFault> BufferedStream::read_some(std::span<std::uint8_t> out) {
  if (out.empty()) return std::size_t{0};
  // A large read with nothing buffered goes straight into the caller's
  // memory: a body is not copied twice.
  if (pos_ == end_ && out.size() >= buf_.size()) return inner_->read_some(out);
  auto avail = fill_buf();
  if (!avail) return kelo::err(avail.error());
  const std::size_t n = std::min(avail->size(), out.size());
  if (n != 0) std::memcpy(out.data(), avail->data(), n);
  consume(n);
  return n;
}

// A fault part way returns the error alone; the count of bytes already placed in `out` is lost.
kelo::Result<std::size_t, IoFault> BufferedStream::read_full(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = read_some(out.subspan(got));
    if (!n) return kelo::err(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

}  // namespace kelo_core::http
