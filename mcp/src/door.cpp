#include "mcp/door.hpp"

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

#include "kelo/app_dirs.hpp"
#include "kelo/frame_io.hpp"
#include "kelo/unique_fd.hpp"
#include "mcp/errors.hpp"
#include "mcp/protocol.hpp"

#ifndef KELO_APP_ID
#error "KELO_APP_ID must name the application's data directory"
#endif

namespace mcp::door {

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

std::optional<json> parse_reply(const std::vector<std::uint8_t>& body) {
  return protocol::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

}  // namespace

std::optional<std::filesystem::path> door_directory() {
  auto base = kelo::app_dirs::data_home();
  if (!base) {
    // The data home rule gave up only for want of HOME (an absolute
    // XDG_DATA_HOME always wins); an unset or empty one falls back to the
    // user database, as a login shell would.
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::nullopt;
    const auto user_home = user_database_home();
    if (!user_home) return std::nullopt;
    base = *user_home / ".local" / "share";
  }
  return *base / KELO_APP_ID;
}

DoorFailure read_status(const std::filesystem::path& dir) {
  const std::string path = (dir / "cli-status").string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return DoorFailure::AppNotRunning;
  const kelo::UniqueFd guard(fd);
  // Two bytes tell one byte from more.
  char bytes[2];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return DoorFailure::AppNotRunning;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != 1) return DoorFailure::AppNotRunning;
  switch (bytes[0]) {
    case 'D':
      return DoorFailure::DoorDisabled;
    case 'L':
      return DoorFailure::VaultLocked;
    case 'O':
      return DoorFailure::DoorUnreachable;
    default:
      return DoorFailure::AppNotRunning;
  }
}

DoorOutcome Transport::call(const json& request) const {
  if (!dir_) return DoorFailure::AppNotRunning;
  const std::string path = (*dir_ / "cli.sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return read_status(*dir_);
  const kelo::UniqueFd guard(fd);
  if (path.size() >= sizeof address.sun_path) return read_status(*dir_);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int connected = 0;
  do {
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) return read_status(*dir_);

  std::string body;
  try {
    body = request.dump();
  } catch (const json::exception&) {
    return DoorFailure::DoorUnreachable;
  }
  if (!kelo::frame_io::write_frame(fd, body, kelo::frame_io::kBridgeFormat)) return DoorFailure::DoorUnreachable;
  const auto frame = kelo::frame_io::read_frame(fd, kelo::frame_io::kBridgeFormat, kelo::frame_io::ReadDeadline{});
  if (!frame) return DoorFailure::DoorUnreachable;
  const auto reply = parse_reply(frame.value());
  if (!reply || !reply->is_object()) return DoorFailure::DoorUnreachable;
  const auto ok = reply->find("ok");
  if (ok == reply->end() || !ok->is_boolean()) return DoorFailure::DoorUnreachable;
  if (ok->get<bool>()) {
    const auto result = reply->find("result");
    if (result == reply->end()) return Answered{std::nullopt};
    return Answered{*result};
  }
  const auto error = reply->find("error");
  if (error == reply->end() || !error->is_object()) return DoorFailure::DoorUnreachable;
  const auto kind = error->find("kind");
  const auto message = error->find("message");
  if (kind == error->end() || !kind->is_string() || message == error->end() || !message->is_string())
    return DoorFailure::DoorUnreachable;
  return Refused{kind->get<std::string>(), message->get<std::string>()};
}

json door_request(std::string_view tool, const json& arguments, std::string_view connection) {
  return {{"cmd", "mcp_call"}, {"tool", tool}, {"arguments", arguments}, {"connection", connection}};
}

std::pair<std::string_view, std::string_view> failure_text(DoorFailure failure) {
  switch (failure) {
    case DoorFailure::VaultLocked:
      return {"vault_locked",
              "The Kelo vault is locked: unlock it in the Kelo app and call this tool again, since this connection "
              "stays open and nothing needs restarting."};
    case DoorFailure::DoorDisabled:
      return {"door_disabled",
              "Command-line access is turned off in Kelo: open Kelo and, under Settings, Command line, switch on "
              "\u201cLet the kelo command reach this vault\u201d, then call this tool again."};
    case DoorFailure::AppNotRunning:
      return {"app_not_running", "The Kelo app is not running: start Kelo, unlock the vault, and call this tool again."};
    case DoorFailure::DoorUnreachable:
      break;
  }
  return {"door_unreachable",
          "Kelo did not answer on its local connection even though it is marked open: open Kelo and, under "
          "Settings, Command line, switch \u201cLet the kelo command reach this vault\u201d off and on again, then "
          "call this tool again."};
}

json execute(const Transport& transport, std::string_view tool, const json& arguments, std::string_view connection) {
  const DoorOutcome outcome = transport.call(door_request(tool, arguments, connection));
  if (const auto* answered = std::get_if<Answered>(&outcome)) return errors::tool_success(answered->result);
  if (const auto* refused = std::get_if<Refused>(&outcome)) return errors::door_refusal(refused->kind, refused->message);
  const auto [code, text] = failure_text(std::get<DoorFailure>(outcome));
  return errors::tool_error(code, text);
}

}  // namespace mcp::door
