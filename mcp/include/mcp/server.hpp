// kelo-mcp: the MCP stdio server that relays tool calls to the running
// application through its command-line bridge.
//
// Thread safety: one Server serves one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/door.hpp"

namespace mcp {

// Serves one MCP client on standard input and output. Returns the exit status.
int run_server();
class Server;
// The line loop on two descriptors: 0 at end of input or after refusing an
// over-long line, 1 when reading or writing fails.
int serve(int in_fd, int out_fd, Server& server);

namespace server {

struct ReleaseVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::optional<std::string> pre_release;
};

std::optional<ReleaseVersion> split_version(std::string_view text);
// Release order: negative, zero or positive.
int compare(const ReleaseVersion& a, const ReleaseVersion& b);
// The refusal of a call while the application runs another release.
nlohmann::json stale_helper_refusal(std::string_view app_version);

}  // namespace server

enum class Opening : std::uint8_t { Undecided, Initialize, Other };

class Server {
 public:
  // Reads KELO_MCP_CONNECTION once.
  static Server with_transport(door::Transport transport);

  // One input line; no reply for a notification.
  std::optional<nlohmann::json> handle(std::string_view line);
  // The connection name the application sees.
  std::string connection() const;

 private:
  Server(door::Transport transport, std::optional<std::string> env_connection)
      : transport_(std::move(transport)), env_connection_(std::move(env_connection)) {}

  nlohmann::json handshake(const std::optional<nlohmann::json>& params) const;
  nlohmann::json call_tool(const nlohmann::json& id, const std::optional<nlohmann::json>& params) const;

  door::Transport transport_;
  std::optional<std::string> env_connection_;
  std::optional<std::string> client_name_;
  Opening opening_ = Opening::Undecided;
};

}  // namespace mcp
