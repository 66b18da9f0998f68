// The byte streams the HTTP client reads and writes: a connection (plain
// TCP, TLS, or a test's scripted bytes) behind one small interface, and the
// buffered reader every response is read through.
//
// Thread safety: a stream belongs to one thread at a time; nothing here is
// shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kelo/result.hpp"

namespace kelo_core::http {

// Why a read or write failed. ConnectionLost is a peer that went away
// (reset, aborted, not connected, broken pipe): a kept-alive connection the
// server had dropped. Everything else, time-outs included, is Other.
enum class IoFault : std::uint8_t { ConnectionLost, Other };

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte into `out` (not empty) and returns the count, or
  // 0 at the end of the stream. Interrupted reads are retried.
  virtual kelo::Result<std::size_t, IoFault> read_some(std::span<std::uint8_t> out) = 0;
  // Writes every byte; an interrupted write is retried and a write that
  // takes nothing is a failure. Nothing is buffered, so there is no flush.
  virtual kelo::Result<void, IoFault> write_all(std::span<const std::uint8_t> bytes) = 0;
};

// A read buffer in front of a stream it owns. Bytes already buffered are
// read first, so a reader handed on after a response head keeps what
// arrived with it.
class BufferedStream {
 public:
  static constexpr std::size_t kCapacity = 8192;

  explicit BufferedStream(std::unique_ptr<Stream> inner, std::size_t capacity = kCapacity);
  BufferedStream(const BufferedStream&) = delete;
  BufferedStream& operator=(const BufferedStream&) = delete;

  // The buffered bytes, reading once from the stream when none are left;
  // empty at the end of the stream.
  kelo::Result<std::span<const std::uint8_t>, IoFault> fill_buf();
  void consume(std::size_t n) noexcept;
  kelo::Result<std::size_t, IoFault> read_some(std::span<std::uint8_t> out);
  // Reads until `out` is full; the count is short only at the end of the
  // stream.
  kelo::Result<std::size_t, IoFault> read_full(std::span<std::uint8_t> out);
  kelo::Result<void, IoFault> write_all(std::span<const std::uint8_t> bytes) { return inner_->write_all(bytes); }

  Stream& inner() noexcept { return *inner_; }

 private:
  std::unique_ptr<Stream> inner_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace kelo_core::http
