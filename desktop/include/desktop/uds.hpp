// Private local sockets: the one way the desktop binds a Unix-domain stream
// listener in its data directory (the command-line bridge's "cli.sock", the
// clipper's "clipper.sock"). The socket is bound at a temporary name under
// an owner-only file-creation mask, set to 0600 and only then renamed to its
// public name, so the public path never shows a socket other users could
// reach. A socket file left by an earlier run never blocks the bind; a
// socket some process still listens at is never removed.
//
// Thread safety: bind_listener may be called from any thread; the brief
// change of the process-wide file-creation mask is serialised by one lock.
#pragma once

#include <filesystem>
#include <system_error>

#include "kelo/result.hpp"

namespace desktop::uds {

// A listening socket, closed when dropped.
class Listener {
 public:
  explicit Listener(int fd) noexcept : fd_(fd) {}
  Listener(Listener&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// "<name>.tmp" beside `public_path` for a name ending in ".sock" (its
// extension replaced by "sock.tmp").
std::filesystem::path temporary_path(const std::filesystem::path& public_path);

// The error of a bind refused because a listener answers at the public or
// the temporary path (category "uds_bind").
const std::error_category& bind_category() noexcept;
std::error_code in_use_error() noexcept;

// A listener bound at `public_path`, mode 0600, ready to accept; or the
// operating system's error, or in_use_error() when a connection to what is
// at either path is accepted (nothing is removed then). Stale files at the
// public and the temporary path are removed first; nothing is logged.
kelo::Result<Listener, std::error_code> bind_listener(const std::filesystem::path& public_path);

}  // namespace desktop::uds
