// The bridge's socket server: "cli.sock" in the app data directory, owner
// only, through which the command line and the MCP server program reach the
// running application. One accept thread; one thread per connection, at
// most 16 at once, each serving exactly one request within a fixed
// deadline. A connection whose socket refuses its timeouts gets a watchdog
// that shuts it down at the deadline, so no peer holds a thread for longer.
// The lifecycle supervisor starts and stops the server.
//
// Thread safety: spawn and teardown are called by the supervisor only; the
// shared objects guard their own state; the server holds no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "desktop/cli_bridge/activity.hpp"
#include "desktop/cli_bridge/rate_limit.hpp"
#include "kelo/result.hpp"

namespace kelo::runtime {
class Runtime;
}

namespace desktop::cli_bridge {
class NoteLister;
}

namespace desktop::cli_bridge::socket {

inline constexpr const char* kSocketName = "cli.sock";
inline constexpr std::chrono::seconds CONNECTION_DEADLINE{10};
inline constexpr int MAX_CONNECTIONS = 16;
inline constexpr std::chrono::milliseconds ACCEPT_POLL_INTERVAL{50};

// The calls a connection's set-up makes on its socket; 0 or a descriptor on
// success, -1 with errno set on failure. Tests refuse one.
class SocketOps {
 public:
  virtual ~SocketOps() = default;
  virtual int set_blocking(int fd);
  // SO_RCVTIMEO or SO_SNDTIMEO.
  virtual int set_timeout(int fd, int option, std::chrono::milliseconds timeout);
  virtual int duplicate(int fd);
};

struct ServerOptions {
  std::chrono::milliseconds deadline = CONNECTION_DEADLINE;
  std::shared_ptr<SocketOps> ops;  // none: the system's
};

struct ListenerHandle {
  std::filesystem::path path;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<LastAccess> last_access;
  std::optional<std::thread> accept_thread;
};

// Binds "cli.sock" in `dir` (the directory is not created) and starts the
// accept thread; the error of the first failing step otherwise, with no
// socket file left when the thread could not start.
kelo::Result<ListenerHandle, std::error_code> spawn(const std::filesystem::path& dir,
                                                    std::shared_ptr<NoteLister> lister,
                                                    std::shared_ptr<SharedRateLimiter> limiter,
                                                    std::shared_ptr<LastAccess> last_access,
                                                    ServerOptions options = {});

// Stops a running server without waiting for it: the activity clock is
// cleared, the stop flag set, the socket file removed, and the accept
// thread's join handed to the blocking pool. The accept thread sees the flag
// within one poll interval and ends once its connections have ended (each
// within its deadline). Nothing for none.
void teardown(std::optional<ListenerHandle> handle, kelo::runtime::Runtime& runtime);

}  // namespace desktop::cli_bridge::socket
