// How a program on this machine reaches the application's command-line
// bridge: one connection to its socket per call, one framed request and one
// framed reply. When the socket does not connect, the one-byte status file
// beside it says why.
//
// No time-out on the socket: the bridge bounds its own reads and writes, the
// caller bounds the rest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace kelo::door_client {

// NoListener: the socket is there and the status file says open, but no
// process listens (the application was killed). ClosedUnanswered: the
// application took the connection and closed it without a reply, as it does
// past its limit of connections served at once.
enum class Failure : std::uint8_t {
  VaultLocked,
  DoorDisabled,
  AppNotRunning,
  DoorUnreachable,
  NoListener,
  ClosedUnanswered,
};

// The application's data directory (named by `app_id`), found the way the
// application finds it, with the user database standing in for an unset or
// empty HOME; none when no home can be found.
std::optional<std::filesystem::path> directory(std::string_view app_id);

// What the status file in `dir` reports when its socket does not connect.
Failure read_status(const std::filesystem::path& dir);

// One request written to the socket in `dir` and the reply frame read back,
// unparsed. A socket that does not connect answers what the status file says.
std::variant<std::vector<std::uint8_t>, Failure> exchange(const std::filesystem::path& dir, std::string_view body);

}  // namespace kelo::door_client
