/*
 * Opens and closes the command line socket to follow the user's setting and the vault's lock, and
 * publishes the state as one byte in a status file. Each tick reads the setting, derives the
 * state, writes the byte if it changed and then starts or tears down the server. The ticks, the
 * queries and shut_down take one mutex, so a tick never overlaps a shutdown. Stopping goes in
 * order: first the periodic task, then the supervisor, which removes the socket and the status
 * file.
 */
#include "desktop/cli_bridge/supervisor.hpp"

#include "desktop/cli_bridge/app_lister.hpp"
#include "desktop/cli_bridge/dispatch.hpp"
#include "desktop/desktop_host.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/periodic.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/atomic_write.hpp"
#include "kelo_format/std_vault_io.hpp"

namespace desktop::cli_bridge::supervisor {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSupervisorTarget = "kelo_desktop_lib::cli_bridge";

// A setting never read yet counts as off, so the door stays shut until a vault has been opened
// once and its setting seen.
BridgeState derive(std::optional<bool> remembered, bool vault_active) {
  if (!remembered || !*remembered) return BridgeState::Disabled;
  return vault_active ? BridgeState::Open : BridgeState::Locked;
}

// The task and what it ticks with, managed by the app: the task stops (and
// is joined) before the supervisor and the clock go.
struct SupervisorTask {
  kelo::runtime::SteadyWaitClock steady;
  std::shared_ptr<Supervisor> supervisor;
  std::unique_ptr<kelo::runtime::PeriodicTask> task;  // last: stopped first
};

}  // namespace

char status_byte(BridgeState s) noexcept {
  switch (s) {
    case BridgeState::Disabled: return 'D';
    case BridgeState::Locked: return 'L';
    case BridgeState::Open: return 'O';
  }
  // Reached for a value outside the enum, which is reported as disabled.
  return 'D';
}

Supervisor::Supervisor(App& app, AppDirs dirs, SupervisorOptions options)
    : app_(app), dirs_(std::move(dirs)), options_(std::move(options)) {
  last_access_ = app_.states().get<LastAccess>();
  // The managed object is preferred, so the uses recorded here are the ones other parts of the
  // application can read; without one, the supervisor keeps its own.
  if (!last_access_) last_access_ = std::make_shared<LastAccess>(options_.clock);
  if (!options_.lister) options_.lister = [dirs = dirs_](App& a) { return make_app_lister(a, dirs); };
}

Supervisor::~Supervisor() { shut_down(); }

std::optional<BridgeState> Supervisor::last_written() const {
  std::lock_guard lock(tick_mu_);
  return last_written_;
}

bool Supervisor::serving() const {
  std::lock_guard lock(tick_mu_);
  return server_.has_value();
}

void Supervisor::tick() {
  std::lock_guard lock(tick_mu_);
  // Counts the tick on each way out, the early returns included.
  struct Count {
    std::atomic<int>& n;
    ~Count() { ++n; }
  } counted{ticks_};
  // A tick still queued at shutdown would otherwise write the status file again and reopen the
  // socket.
  if (shut_) return;
  const auto host = desktop_host(app_, dirs_);
  const auto dir = host->app_data_dir();
  if (!dir) return;
  status_dir_ = *dir;

  const auto state = app_.states().get<kelo_core::VaultRuntimeState>();
  const auto active = state ? state->active_vault_id() : std::nullopt;
  // With no active vault the setting cannot be read, so remembered_ keeps its last value: locking
  // a vault whose setting was on gives Locked, not Disabled.
  if (active) {
    const auto read = kelo_core::plugins::prefs::commands::prefs_read(*host, *state, *desktop_vault_io(app_));
    if (read) {
      remembered_ = read->cli_enabled;
      limiter_->set_off(read->cli_rate_limit_disabled.value_or(false));
    } else {
      // If the setting cannot be read it counts as off, which closes a running server in this same
      // tick.
      remembered_ = false;
    }
  }
  const BridgeState now = derive(remembered_, active.has_value());

  if (now != last_written_) {
    const std::uint8_t byte = static_cast<std::uint8_t>(status_byte(now));
    // At a first start nothing may have made the data directory yet, and a
    // client that finds no status is told the application is not running:
    // the directory is made here, and a failed write is tried again on the
    // next tick.
    std::error_code ignored;
    if (!fs::is_directory(*dir, ignored) && fs::create_directories(*dir, ignored))
      fs::permissions(*dir, fs::perms::owner_all, ignored);
    if (kelo_format::atomic_write::atomic_write_private(*dir / kStatusFileName, std::span(&byte, 1), true))
      last_written_ = now;
  }

  // Goes by the state just derived, not by what was written, so a status file that cannot be
  // written does not hold the socket back.
  if (now == BridgeState::Open && !server_) {
    start_server(*dir);
  } else if (now != BridgeState::Open) {
    // Forgets the last bind failure, so one met after the next opening is logged again even if it
    // is of the same kind.
    bind_failing_.reset();
    // The exchange empties server_ first, so serving() turns false and the same handle cannot be
    // torn down twice.
    if (server_) socket::teardown(std::exchange(server_, std::nullopt), app_.runtime());
  }
}

// Runs with tick_mu_ held by tick. On failure server_ stays empty, which is what makes the next
// tick try again.
void Supervisor::start_server(const fs::path& dir) {
  auto spawned = socket::spawn(dir, options_.lister(app_), limiter_, last_access_, options_.server);
  if (spawned) {
    server_ = std::move(*spawned);
    if (bind_failing_)
      kelo::log::info(kSupervisorTarget, "CLI bridge socket bound after failing; door open",
                      {{"stage", "cli_bridge_bind"}, {"event", "bind_recovered"}});
    bind_failing_.reset();
    return;
  }
  // Retried every tick; said once per kind of failure, not once a second.
  const auto kind = kelo_format::from_io_error_kind(spawned.error());
  if (bind_failing_ == kind) return;
  bind_failing_ = kind;
  kelo::log::error(kSupervisorTarget, "CLI bridge socket could not bind; door stays closed",
                   {{"stage", "cli_bridge_bind"}, {"io_failure_kind", kelo::log::Debug{std::string(to_string(kind))}}});
}

// May be called more than once, as the destructor calls it too; shut_ makes the later calls do
// nothing.
void Supervisor::shut_down() {
  std::lock_guard lock(tick_mu_);
  if (shut_) return;
  shut_ = true;
  if (server_) socket::teardown(std::exchange(server_, std::nullopt), app_.runtime());
  // Set once a tick has found the data directory; before that there can be no status file of ours
  // to remove.
  if (status_dir_) {
    std::error_code ignored;
    fs::remove(*status_dir_ / kStatusFileName, ignored);
  }
}

void spawn_lifecycle_supervisor(App& app, const AppDirs& dirs, SupervisorOptions options) {
  // A second call leaves the running supervisor as it is and ignores its own options.
  if (app.states().get<SupervisorTask>()) return;
  auto holder = std::make_shared<SupervisorTask>();
  // Taken before options is moved from on the next line. The fallback clock lives in the holder,
  // which also owns the task that waits on it.
  kelo::runtime::WaitClock& clock = options.clock ? *options.clock : holder->steady;
  holder->supervisor = std::make_shared<Supervisor>(app, dirs, std::move(options));
  // The callbacks share ownership, so a tick still queued in the runtime finds a live object even
  // after the holder is gone.
  std::shared_ptr<Supervisor> sup = holder->supervisor;
  holder->task = std::make_unique<kelo::runtime::PeriodicTask>("kelo-cli-bridge", clock, kTickPeriod,
                                                               [sup] { sup->tick(); });
  app.states().manage(holder);
  (void)app.runtime().spawn([sup] { sup->tick(); });
}

std::shared_ptr<Supervisor> lifecycle_supervisor(App& app) {
  const auto holder = app.states().get<SupervisorTask>();
  return holder ? holder->supervisor : nullptr;
}

void stop_lifecycle_supervisor(App& app) {
  const auto holder = app.states().get<SupervisorTask>();
  if (!holder) return;
  // Stopped first, so the periodic task does not tick into a supervisor being shut down. The first
  // tick, spawned separately, is held off by shut_.
  holder->task->stop();
  holder->supervisor->shut_down();
}

}  // namespace desktop::cli_bridge::supervisor
