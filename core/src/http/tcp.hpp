// Blocking TCP connections of the HTTP client: connecting by name with a
// time-out per address, per-socket read and write time-outs, and a second
// handle through which another thread can shut a blocked stream down.
//
// "localhost" is ::1 and 127.0.0.1 without asking the resolver: the
// loopback-only rule of plain HTTP and the Tor exemption both rest on that
// name meaning this machine, whatever a hosts file says.
//
// Thread safety: a TcpStream belongs to one thread at a time; only its
// ShutdownHandle is meant for another.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/stream.hpp"

namespace kelo_core::http {

inline constexpr std::chrono::seconds kConnectTimeoutPerAddress{15};
inline constexpr std::chrono::seconds kSocketTimeout{180};

// Shuts the socket down for reading and writing, which ends a read blocked
// on it in another thread. Closes its own descriptor when dropped.
class ShutdownHandle {
 public:
  ShutdownHandle() = default;
  explicit ShutdownHandle(int fd) noexcept : fd_(fd) {}
  ShutdownHandle(ShutdownHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ShutdownHandle& operator=(ShutdownHandle&& o) noexcept;
  ShutdownHandle(const ShutdownHandle&) = delete;
  ShutdownHandle& operator=(const ShutdownHandle&) = delete;
  ~ShutdownHandle();

  void shutdown() const noexcept;
  bool valid() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class TcpStream final : public Stream {
 public:
  explicit TcpStream(int fd) noexcept : fd_(fd) {}  // takes the descriptor
  TcpStream(TcpStream&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TcpStream& operator=(TcpStream&& o) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream() override;

  kelo::Result<std::size_t, IoFault> read_some(std::span<std::uint8_t> out) override;
  // Never raises SIGPIPE.
  kelo::Result<void, IoFault> write_all(std::span<const std::uint8_t> bytes) override;

  // Nothing means no time-out; a zero duration is refused, as the socket
  // would take it for none.
  bool set_read_timeout(std::optional<std::chrono::milliseconds> timeout) noexcept;
  bool set_write_timeout(std::optional<std::chrono::milliseconds> timeout) noexcept;
  std::optional<ShutdownHandle> shutdown_handle() const noexcept;
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

enum class AddressScope : std::uint8_t {
  Any,
  // Literal loopback addresses and "localhost" only; nothing is resolved.
  LoopbackOnly,
};

// Each address of `host` in turn, each given `per_address` to connect. The
// stream comes back blocking, without time-outs.
kelo::Result<TcpStream, IoFault> connect_tcp(std::string_view host, std::uint16_t port, AddressScope scope,
                                             std::chrono::milliseconds per_address = kConnectTimeoutPerAddress);

}  // namespace kelo_core::http
