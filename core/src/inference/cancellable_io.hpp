// A byte stream over a connected socket that a call on the blocking pool can be made to abandon from
// another thread, and that notices a peer gone silent. The socket's own 200 ms time-outs are the tick at
// which the cancellation check and the idle deadline are looked at.
//
// Thread safety: one thread reads and writes; the check may be raised from any thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "http/stream.hpp"
#include "kelo_core/local_inference.hpp"

namespace kelo_core::inference::cancellable_io {

// Why the last read or write failed.
enum class StreamFault : std::uint8_t { None, Cancelled, IdleDeadline, Other };

class CancellableStream final : public http::Stream {
 public:
  // Takes the descriptor; sets both socket time-outs to `tick`. `clock` empty: the steady clock.
  CancellableStream(int fd, CancelCheck cancel, std::chrono::nanoseconds idle, std::chrono::milliseconds tick,
                    MonotonicClock clock = {});
  CancellableStream(const CancellableStream&) = delete;
  CancellableStream& operator=(const CancellableStream&) = delete;
  ~CancellableStream() override;

  // Fails with Cancelled before touching the socket once the check is raised, and with IdleDeadline
  // when no byte came for `idle` while the socket kept timing out.
  kelo::Result<std::size_t, http::IoFault> read_some(std::span<std::uint8_t> out) override;
  // A send that would block is retried while the check is clear and nothing moved for less than `idle`
  // (a slow uplink is no failure); the deadline counts from the last byte sent or received.
  kelo::Result<void, http::IoFault> write_all(std::span<const std::uint8_t> bytes) override;

  StreamFault last_fault() const noexcept { return fault_; }
  bool ticks_ok() const noexcept { return ticks_ok_; }

 private:
  std::chrono::steady_clock::time_point now() const;
  bool idle_passed() const;

  std::chrono::nanoseconds idle_;
  std::chrono::steady_clock::time_point last_progress_;
  CancelCheck cancel_;
  MonotonicClock clock_;
  int fd_ = -1;
  bool ticks_ok_ = false;
  StreamFault fault_ = StreamFault::None;
};

}  // namespace kelo_core::inference::cancellable_io
