// The way to the application: one connection to its command-line bridge
// socket per relayed call, one framed request and one framed reply. When the
// socket does not connect, the one-byte status file beside it says why.
//
// No time-out on the socket: the bridge bounds its own reads and writes, the
// client's request time-out bounds the rest.
//
// Thread safety: one Transport serves one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "kelo/door_client.hpp"

namespace mcp::door {

using DoorFailure = kelo::door_client::Failure;

struct Answered {
  std::optional<nlohmann::json> result;
};
struct Refused {
  std::string kind;
  std::string message;
};
using DoorOutcome = std::variant<Answered, Refused, DoorFailure>;

// The application's data directory, found the way the application finds it,
// with the user database standing in for an unset or empty HOME; none when
// no home can be found.
std::optional<std::filesystem::path> door_directory();

// What the status file in `dir` reports when its socket does not connect.
DoorFailure read_status(const std::filesystem::path& dir);

class Transport {
 public:
  explicit Transport(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}
  // The directory of this environment.
  static Transport from_environment() { return Transport(door_directory()); }

  DoorOutcome call(const nlohmann::json& request) const;

 private:
  std::optional<std::filesystem::path> dir_;
};

nlohmann::json door_request(std::string_view tool, const nlohmann::json& arguments, std::string_view connection);
// The code and text of the tool error for a failure.
std::pair<std::string_view, std::string_view> failure_text(DoorFailure failure);
// One relayed call, its outcome shaped as a tool result.
nlohmann::json execute(const Transport& transport, std::string_view tool, const nlohmann::json& arguments,
                       std::string_view connection);

}  // namespace mcp::door
