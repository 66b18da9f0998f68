#include "desktop/uds.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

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

class BindCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "uds_bind"; }
  std::string message(int) const override { return "another process is listening at the socket path"; }
};

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

// Whether a listener answers at `path`: an accepted connection, or a queue
// too full to take one, is a live listener. A refusal, no file or no socket
// there leaves only a stale file.
bool something_answers(const fs::path& path) {
  // Non-blocking: a full backlog answers EAGAIN instead of holding the bind.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const sockaddr_un addr = address_of(path);
  int rc = 0;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  const int e = errno;
  ::close(fd);
  if (rc == 0) return true;
  return e == EAGAIN;  // a listener whose backlog is full is still alive
}

}  // namespace

const std::error_category& bind_category() noexcept {
  static const BindCategory cat;
  return cat;
}

std::error_code in_use_error() noexcept { return {1, bind_category()}; }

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
  // The temporary name is the longer one.
  if (tmp.native().size() >= sizeof(sockaddr_un::sun_path))
    return kelo::err(std::make_error_code(std::errc::filename_too_long));
  const sockaddr_un addr = address_of(tmp);

  // Another instance (a second copy of the program under another bus name,
  // a test) may be serving at either name: its listener is never taken away.
  if (something_answers(public_path) || something_answers(tmp)) return kelo::err(in_use_error());
  std::error_code ignored;
  fs::remove(tmp, ignored);
  // A socket left by a crashed run: nothing answers at it any more.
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
