// The way to the application: its socket, and when that does not answer,
// the one-byte status file beside it that tells why.
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "kelo/app_dirs.hpp"
#include "kelo/frame_io.hpp"
#include "kelo/unique_fd.hpp"

#ifndef KELO_APP_ID
#error "KELO_APP_ID must name the application's data directory"
#endif

namespace cli {

using nlohmann::json;

namespace {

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

json failure(std::string_view kind) {
  return {{"ok", false}, {"error", {{"kind", kind}, {"message", failure_sentence(kind, "")}}}};
}

// Why the socket did not answer, as the application's status file says.
json status_failure(const std::filesystem::path& dir) {
  const std::string path = (dir / "cli-status").string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return failure("app_not_running");
  const kelo::UniqueFd guard(fd);
  char bytes[2];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != 1) return failure("app_not_running");
  switch (bytes[0]) {
    case 'D': return failure("door_disabled");
    case 'L': return failure("vault_locked");
    case 'O': return failure("door_unreachable");
    default: return failure("app_not_running");
  }
}

}  // namespace

std::optional<std::filesystem::path> door_directory() {
  auto base = kelo::app_dirs::data_home();
  if (!base) {
    // Only a missing HOME makes the rule give up; a login shell would then
    // take the user database's.
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::nullopt;
    const auto user_home = user_database_home();
    if (!user_home) return std::nullopt;
    base = *user_home / ".local" / "share";
  }
  return *base / KELO_APP_ID;
}

json exchange(const std::optional<std::filesystem::path>& dir, const json& request) {
  if (!dir) return failure("app_not_running");
  const std::string path = (*dir / "cli.sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return status_failure(*dir);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return status_failure(*dir);
  const kelo::UniqueFd guard(fd);
  int connected = 0;
  do {
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) return status_failure(*dir);

  std::string body;
  try {
    body = request.dump();
  } catch (const json::exception&) {
    return failure("door_unreachable");
  }
  if (!kelo::frame_io::write_frame(fd, body, kelo::frame_io::kBridgeFormat)) return failure("door_unreachable");
  const auto frame = kelo::frame_io::read_frame(fd, kelo::frame_io::kBridgeFormat, kelo::frame_io::ReadDeadline{});
  if (!frame) return failure("door_unreachable");
  json reply = json::parse(frame->begin(), frame->end(), nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return failure("door_unreachable");
  const auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean()) return failure("door_unreachable");
  if (!ok->get<bool>()) {
    const auto error = reply.find("error");
    if (error == reply.end() || !error->is_object() || !error->contains("kind") || !(*error)["kind"].is_string() ||
        !error->contains("message") || !(*error)["message"].is_string())
      return failure("door_unreachable");
  }
  return reply;
}

std::optional<std::string> read_all_stdin(std::size_t cap) {
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > cap) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace cli
