/*
 * Turns a host and port into a connected socket, then wraps that descriptor in a stream that
 * closes it. connect_tcp takes the candidate addresses from resolve and hands each to connect_one,
 * stopping at the first that answers. Failed system calls on the open stream become one of two
 * fault kinds, so callers never see errno. Descriptors have a single owner, with -1 marking an
 * object that holds none.
 */
#include "http/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace kelo_core::http {

namespace {

IoFault fault_of_errno(int e) noexcept {
  switch (e) {
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case EPIPE: return IoFault::ConnectionLost;
    default: return IoFault::Other;
  }
}

// An absent time-out leaves the timeval at zero, which the socket reads as waiting without limit.
// Otherwise the milliseconds are split: 1500 gives 1 second and 500000 microseconds.
bool set_timeout(int fd, int option, std::optional<std::chrono::milliseconds> timeout) noexcept {
  timeval tv{};
  if (timeout) {
    if (timeout->count() <= 0) return false;
    tv.tv_sec = static_cast<time_t>(timeout->count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout->count() % 1000) * 1000);
  }
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;
};

Address loopback(int family, std::uint16_t port) {
  Address a;
  if (family == AF_INET6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&a.storage);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    s->sin6_addr = in6addr_loopback;
    a.len = sizeof(sockaddr_in6);
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&a.storage);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.len = sizeof(sockaddr_in);
  }
  return a;
}

bool is_loopback_address(const sockaddr_storage& s) noexcept {
  if (s.ss_family == AF_INET) return (ntohl(reinterpret_cast<const sockaddr_in&>(s).sin_addr.s_addr) >> 24) == 127;
  if (s.ss_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(s).sin6_addr);
  return false;
}

std::vector<Address> resolve(std::string_view host, std::uint16_t port, AddressScope scope) {
  std::vector<Address> out;
  if (host == "localhost") {
    out.push_back(loopback(AF_INET6, port));
    out.push_back(loopback(AF_INET, port));
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST makes getaddrinfo fail for a name instead of looking it up, so no DNS query
  // leaves in the loopback scope. The list is then empty.
  hints.ai_flags = scope == AddressScope::LoopbackOnly ? AI_NUMERICHOST : 0;
  addrinfo* list = nullptr;
  const std::string name(host);
  const std::string service = std::to_string(port);
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &list) != 0) return out;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.len = static_cast<socklen_t>(ai->ai_addrlen);
    if (scope == AddressScope::LoopbackOnly && !is_loopback_address(a.storage)) continue;
    out.push_back(a);
  }
  ::freeaddrinfo(list);
  return out;
}

// A non-blocking connect waited for with poll, then the socket made
// blocking again.
int connect_one(const Address& a, std::chrono::milliseconds limit) {
  const int fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.len);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // The deadline is fixed before the loop, so a poll interrupted by signals waits for the
    // remainder and not for the full limit again.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc >= 0 || errno != EINTR) break;
    }
    // Poll also reports a socket as writable when its connect failed, so the outcome has to be
    // fetched with SO_ERROR. An rc of 0 means the time ran out and counts as failure.
    int err = 0;
    socklen_t len = sizeof err;
    rc = (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  // The stream's reads and writes expect to block; on a non-blocking socket an idle recv would
  // fail at once with EAGAIN and be reported as Other.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

ShutdownHandle& ShutdownHandle::operator=(ShutdownHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

ShutdownHandle::~ShutdownHandle() {
  if (fd_ >= 0) ::close(fd_);
}

void ShutdownHandle::shutdown() const noexcept {
  // Acts on the socket itself and not just on this descriptor, so it also reaches the stream whose
  // descriptor was duplicated. The descriptor stays open until the handle is destroyed.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

kelo::Result<std::size_t, IoFault> TcpStream::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    // A count of 0 is the peer's orderly close and is passed on as the end of the stream. An
    // expired read time-out arrives as EAGAIN and becomes Other.
    const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return kelo::err(fault_of_errno(errno));
  }
}

kelo::Result<void, IoFault> TcpStream::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kelo::err(fault_of_errno(errno));
    if (n == 0) return kelo::err(IoFault::Other);
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

bool TcpStream::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) noexcept {
  return set_timeout(fd_, SO_RCVTIMEO, timeout);
}

bool TcpStream::set_write_timeout(std::optional<std::chrono::milliseconds> timeout) noexcept {
  return set_timeout(fd_, SO_SNDTIMEO, timeout);
}

std::optional<ShutdownHandle> TcpStream::shutdown_handle() const noexcept {
  // The handle gets a descriptor of its own, so it may outlive the stream and never refers to a
  // number the system has since reused.
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  return ShutdownHandle(copy);
}

kelo::Result<TcpStream, IoFault> connect_tcp(std::string_view host, std::uint16_t port, AddressScope scope,
                                             std::chrono::milliseconds per_address) {
  for (const Address& a : resolve(host, port, scope)) {
    const int fd = connect_one(a, per_address);
    if (fd >= 0) return TcpStream(fd);
  }
  // Reached when nothing resolved or each address failed; the separate reasons are not kept.
  return kelo::err(IoFault::Other);
}

}  // namespace kelo_core::http
