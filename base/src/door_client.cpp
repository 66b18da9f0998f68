/*
 * Locates the application's data directory and trades one framed request for one framed reply over
 * the Unix socket in it. Each exchange opens its own connection. When that cannot be set up, the
 * one-byte status file in the same directory supplies the reason; once connected, a failure is
 * classed from the frame error alone.
 */
#include "kelo/door_client.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelo/app_dirs.hpp"
#include "kelo/frame_io.hpp"
#include "kelo/unique_fd.hpp"

namespace kelo::door_client {

namespace {

// The strings of the entry live in the local buffer, so the home is copied into a path before
// returning. A record too large for the buffer counts as no home.
std::optional<std::filesystem::path> user_database_home() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr)
    return std::nullopt;
  std::filesystem::path home(found->pw_dir);
  if (!home.is_absolute()) return std::nullopt;
  return home;
}

}  // namespace

std::optional<std::filesystem::path> directory(std::string_view app_id) {
  auto base = kelo::app_dirs::data_home();
  if (!base) {
    // The data home rule gave up only for want of HOME (an absolute
    // XDG_DATA_HOME always wins); an unset or empty one falls back to the
    // user database, as a login shell would.
    const char* home = std::getenv("HOME");
    // A HOME that is set but relative is refused, not replaced: HOME=foo gives no directory.
    if (home != nullptr && *home != '\0') return std::nullopt;
    const auto user_home = user_database_home();
    if (!user_home) return std::nullopt;
    base = *user_home / ".local" / "share";
  }
  return *base / std::string(app_id);
}

Failure read_status(const std::filesystem::path& dir) {
  const std::string path = (dir / "cli-status").string();
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, and O_NOFOLLOW
  // refuses a symbolic link as the last component.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Failure::AppNotRunning;
  const kelo::UniqueFd guard(fd);
  // Two bytes tell one byte from more.
  char bytes[2];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure::AppNotRunning;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The status is exactly one byte: "O" counts, while an empty file or "O" with a newline (got =
  // 2) reads as not running.
  if (got != 1) return Failure::AppNotRunning;
  switch (bytes[0]) {
    case 'D':
      return Failure::DoorDisabled;
    case 'L':
      return Failure::VaultLocked;
    case 'O':
      return Failure::DoorUnreachable;
    default:
      return Failure::AppNotRunning;
  }
}

std::variant<std::vector<std::uint8_t>, Failure> exchange(const std::filesystem::path& dir, std::string_view body) {
  const std::string path = (dir / "cli.sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating null must fit as well: with the 108 bytes Linux gives sun_path, 107 characters
  // is the longest usable path.
  if (path.size() >= sizeof address.sun_path) return read_status(dir);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return read_status(dir);
  const kelo::UniqueFd guard(fd);
  int connected = 0;
  do {
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    // Saved first, because the calls inside read_status can overwrite errno.
    const int why = errno;
    const Failure status = read_status(dir);
    // A socket file nobody listens on while the status still says open: the
    // application ended without closing its door.
    if (why == ECONNREFUSED && status == Failure::DoorUnreachable) return Failure::NoListener;
    return status;
  }

  using kelo::frame_io::FrameErrorKind;
  if (const auto written = kelo::frame_io::write_frame(fd, body, kelo::frame_io::kBridgeFormat); !written) {
    const int why = written.error().errno_value;
    return written.error().kind == FrameErrorKind::Io && (why == EPIPE || why == ECONNRESET)
               ? Failure::ClosedUnanswered
               : Failure::DoorUnreachable;
  }
  auto frame = kelo::frame_io::read_frame(fd, kelo::frame_io::kBridgeFormat, kelo::frame_io::ReadDeadline{});
  if (!frame) {
    const auto& e = frame.error();
    // Only an end before the first reply byte, or a reset, counts as unanswered; a reply cut off
    // partway arrives as Truncated and becomes DoorUnreachable.
    if (e.kind == FrameErrorKind::Eof || (e.kind == FrameErrorKind::Io && e.errno_value == ECONNRESET))
      return Failure::ClosedUnanswered;
    return Failure::DoorUnreachable;
  }
  return std::move(frame.value());
}

}  // namespace kelo::door_client
