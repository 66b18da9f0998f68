// The bridge's lifecycle supervisor: once a second it derives whether the
// bridge is open (a vault unlocked whose preferences have command-line
// access on), publishes that in the one-byte status file "cli-status" of the
// app data directory ("D" disabled, "L" locked, "O" open) for clients that
// cannot connect, and starts or tears down the socket server to match. It
// owns the bridge's rate limiter and applies the vault's switch that turns
// the limit off. At an orderly exit it is stopped, the server torn down and
// the status file removed, so a client then reads that the application is
// not running.
//
// Thread safety: ticks never overlap (one tick mutex, taken before any lock
// of the system and held by nothing else); stop may be called from any
// thread but the task's own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "desktop/app.hpp"
#include "desktop/app_dirs.hpp"
#include "desktop/cli_bridge/activity.hpp"
#include "desktop/cli_bridge/rate_limit.hpp"
#include "desktop/cli_bridge/socket.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo::runtime {
class WaitClock;
}

namespace desktop::cli_bridge {
class NoteLister;
}

namespace desktop::cli_bridge::supervisor {

enum class BridgeState : std::uint8_t { Disabled, Locked, Open };

// 'D', 'L', 'O'.
char status_byte(BridgeState s) noexcept;

inline constexpr const char* kStatusFileName = "cli-status";
inline constexpr std::chrono::seconds kTickPeriod{1};

// Makes the application side of each server started.
using ListerFactory = std::function<std::shared_ptr<NoteLister>(App&)>;

struct SupervisorOptions {
  // None: the application's own lister.
  ListerFactory lister;
  socket::ServerOptions server;
  // None: the steady clock.
  kelo::runtime::WaitClock* clock = nullptr;
};

class Supervisor {
 public:
  Supervisor(App& app, AppDirs dirs, SupervisorOptions options);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // One evaluation: state, status file, server.
  void tick();
  // Tears a running server down and removes the status file; ticks after
  // this do nothing.
  void shut_down();

  SharedRateLimiter& limiter() const { return *limiter_; }
  std::optional<BridgeState> last_written() const;
  bool serving() const;
  // Ticks run so far (those after shut_down included).
  int ticks() const { return ticks_.load(); }

 private:
  void start_server(const std::filesystem::path& dir);

  App& app_;
  AppDirs dirs_;
  SupervisorOptions options_;
  std::shared_ptr<SharedRateLimiter> limiter_ = std::make_shared<SharedRateLimiter>();
  std::shared_ptr<LastAccess> last_access_;
  mutable std::mutex tick_mu_;
  std::optional<socket::ListenerHandle> server_;
  std::optional<bool> remembered_;
  std::optional<BridgeState> last_written_;
  std::optional<kelo_format::IoFailureKind> bind_failing_;
  std::optional<std::filesystem::path> status_dir_;  // where the last tick wrote
  bool shut_ = false;
  std::atomic<int> ticks_{0};
};

// Starts the task (managed by the app): the first tick at once on the
// worker pool, then one every second. Uses the managed LastAccess, or one of
// its own when none is managed. A second call does nothing.
void spawn_lifecycle_supervisor(App& app, const AppDirs& dirs, SupervisorOptions options = {});
// The supervisor the task runs; null before the spawn.
std::shared_ptr<Supervisor> lifecycle_supervisor(App& app);
// Stops the task, tears the server down and removes "cli-status".
void stop_lifecycle_supervisor(App& app);

}  // namespace desktop::cli_bridge::supervisor
