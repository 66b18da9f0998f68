#include "desktop/uds.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace desktop::uds {

namespace fs = std::filesystem;

namespace {

// Every narrowing of the process file-creation mask by this module; the
// mask is process-wide, so two binds must not restore it under each other.
std::mutex& umask_bind_lock() {
  static auto* mu = new std::mutex();  // lives for the process
  return *mu;
}

std::error_code uds_last_error() { return {errno, std::generic_category()}; }

}  // namespace

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path temporary_path(const fs::path& public_path) {
  fs::path tmp = public_path;
  return tmp.replace_extension("sock.tmp");
}

kelo::Result<Listener, std::error_code> bind_listener(const fs::path& public_path) {
  const fs::path tmp = temporary_path(public_path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (tmp.native().size() >= sizeof(addr.sun_path)) return kelo::err(std::make_error_code(std::errc::filename_too_long));
  std::memcpy(addr.sun_path, tmp.c_str(), tmp.native().size() + 1);

  std::error_code ignored;
  fs::remove(tmp, ignored);
  // A socket left by a crashed run; only one instance runs at a time, so no
  // live one owns it.
  fs::remove(public_path, ignored);

  Listener listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd() < 0) return kelo::err(uds_last_error());
  int bound = 0;
  std::error_code bind_error;
  {
    std::lock_guard lock(umask_bind_lock());
    const mode_t previous = ::umask(077);
    bound = ::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    if (bound != 0) bind_error = uds_last_error();
    ::umask(previous);
  }
  if (bound != 0) return kelo::err(bind_error);
  if (::listen(listener.fd(), SOMAXCONN) != 0) return kelo::err(uds_last_error());
  // The socket reaches its public name only once its mode is final.
  if (::chmod(tmp.c_str(), 0600) != 0) return kelo::err(uds_last_error());
  if (::rename(tmp.c_str(), public_path.c_str()) != 0) return kelo::err(uds_last_error());
  return listener;
}

}  // namespace desktop::uds
