// Tor routing: the saved device-wide setting, the supervisor of the Tor
// child ("kelo-tor", beside the program) that offers the SOCKS5 proxy, and
// the switch that brings file, gate and child into line. With routing on
// nothing leaves the machine directly: the gate refuses every remote
// connection until the supervisor has seen the child bootstrapped and its
// proxy answer a greeting, and it falls back to refusing whenever the child
// dies, is replaced or cannot start.
//
// Thread safety: TorSidecar is shared (std::shared_ptr) and callable from
// any thread; its threads hold it only weakly. Its one mutex is a leaf
// below the routing switch mutex (see apply_tor_routing): nothing else is
// taken while it is held but the gate's own lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/runtime/periodic.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/plugins/sync/proxy_gate.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::sync::tor {

// ---- the supervisor -----------------------------------------------------------

// The values are the list order, from 0.
#define KELO_TOR_START_ERRORS(X) \
  X(SidecarMissing)              \
  X(StateDirUnwritable)          \
  X(NoPort)                      \
  X(SpawnFailed)                 \
  X(NotBuiltForThisPlatform)
enum class StartError : std::uint8_t { KELO_TOR_START_ERRORS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(StartError e) noexcept;

// The same order as TorProxyStateKind.
enum class SidecarPhase : std::uint8_t { Starting = 0, Ready = 1, Failed = 2, Stopped = 3 };
enum class SidecarEvent : std::uint8_t {
  Launched = 0,
  StartFailed = 2,
  Bootstrapped = 3,
  NotReady = 4,
  StopRequested = 5,
  Exited = 6,
};

// The phase machine. A failed probe while Ready falls to Failed: the proxy
// is gone, and whoever binds the old port next would see every routed name.
SidecarPhase next_phase(SidecarPhase current, SidecarEvent event) noexcept;
// What the gate shows for a phase: Ready carries the port only when it
// belongs to the current launch, else Failed.
proxy_gate::TorProxyState gate_state_of(SidecarPhase phase, bool port_known, std::uint16_t port) noexcept;

inline constexpr std::chrono::seconds kReadyDeadline{120};
inline constexpr std::chrono::seconds kReapLimit{5};
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

class TorSidecar : public std::enable_shared_from_this<TorSidecar> {
 public:
  // Phase Stopped, no child, generation 0. The readiness deadline runs on
  // `clock` (tests give a ManualClock).
  static std::shared_ptr<TorSidecar> create(proxy_gate::ProxyGate gate,
                                            std::shared_ptr<kelo::runtime::WaitClock> clock = nullptr);
  ~TorSidecar();
  TorSidecar(const TorSidecar&) = delete;
  TorSidecar& operator=(const TorSidecar&) = delete;

  // Launches "kelo-tor" from `program_dir` with its state under
  // `data_dir`/tor; only spawns, readiness comes later. Starting or Ready
  // already: success, nothing done. Every failure leaves the phase Failed.
  kelo::Result<void, StartError> start(const std::filesystem::path& program_dir,
                                       const std::filesystem::path& data_dir);
  // Every event of the current child is ignored from here on; the child is
  // killed and reaped (at most 5 s) and the phase is Stopped.
  void stop();

  SidecarPhase phase() const;
  // The running child's process id, if one is held.
  std::optional<pid_t> child_pid() const;
  std::uint64_t generation() const noexcept { return generation_.load(); }

  // Applies `event` when `generation` is still current.
  void observe(std::uint64_t generation, SidecarEvent event);
  // Current generation: the child is taken out, killed and reaped; the
  // phase stays.
  void kill_current(std::uint64_t generation);
  // Current generation: the child is taken out, killed if it still runs,
  // reaped, then Exited.
  void reap_current(std::uint64_t generation);

 private:
  struct Private {};

 public:
  TorSidecar(Private, proxy_gate::ProxyGate gate, std::shared_ptr<kelo::runtime::WaitClock> clock);

 private:
  struct Launch;
  void apply(SidecarEvent event);  // mu_ held
  std::optional<pid_t> take_child();  // mu_ held
  static void reader_thread(std::weak_ptr<TorSidecar> self, std::uint64_t gen, int fd, std::uint16_t port);
  static void deadline_thread(std::weak_ptr<TorSidecar> self, std::uint64_t gen,
                              std::shared_ptr<kelo::runtime::WaitClock> clock, std::stop_token stop);

  const proxy_gate::ProxyGate gate_;
  const std::shared_ptr<kelo::runtime::WaitClock> clock_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex mu_;
  std::optional<pid_t> child_;
  bool port_known_ = false;
  std::uint16_t port_ = 0;
  SidecarPhase phase_ = SidecarPhase::Stopped;
  std::stop_source deadline_stop_;
};

// Starting and stopping the sidecar, as the routing code sees it.
class SidecarControl {
 public:
  virtual ~SidecarControl() = default;
  virtual kelo::Result<void, StartError> start() = 0;
  virtual void stop() = 0;
};

// The supervisor bound to the program's directory and the app data directory.
class LocalSidecar final : public SidecarControl {
 public:
  LocalSidecar(std::shared_ptr<TorSidecar> sidecar, std::filesystem::path program_dir,
               std::filesystem::path data_dir);
  kelo::Result<void, StartError> start() override;
  void stop() override;

 private:
  std::shared_ptr<TorSidecar> sidecar_;
  std::filesystem::path program_dir_;
  std::filesystem::path data_dir_;
};

// Missing program directory: SidecarMissing; missing data directory:
// StateDirUnwritable.
kelo::Result<LocalSidecar, StartError> local_sidecar(std::shared_ptr<TorSidecar> sidecar,
                                                     const std::optional<std::filesystem::path>& program_dir,
                                                     const std::optional<std::filesystem::path>& data_dir);

// Whether a SOCKS5 proxy on 127.0.0.1:`port` answers the no-authentication
// greeting; every step bounded by 1 s.
bool socks5_greeting_ok(std::uint16_t port);

// ---- the child's command line and configuration ------------------------------

// A TOML basic string of the path: invalid UTF-8 becomes U+FFFD, `\` and
// `"` are escaped, and so is every control character (as \uXXXX), so that a
// directory name can never add a line or a key.
std::string toml_string(const std::filesystem::path& path);
std::string tor_config_toml(const std::filesystem::path& state_dir, const std::filesystem::path& cache_dir);
// "proxy" "-c" <config, raw bytes> "-l" "info" "-p" <port>.
std::vector<std::string> tor_argv(const std::filesystem::path& config_path, std::uint16_t port);

// ---- the saved setting --------------------------------------------------------

inline constexpr std::string_view kTorRoutingFile = "tor-routing.json";

struct TorRoutingConfig {
  bool enabled = false;
  friend bool operator==(const TorRoutingConfig&, const TorRoutingConfig&) = default;
};
// {"enabled": bool}
void to_json(nlohmann::json& j, const TorRoutingConfig& c);

#define KELO_TOR_ROUTING_ERROR_KINDS(X) \
  X(Io)                                 \
  X(Parse)                              \
  X(SidecarStartFailed)
enum class TorRoutingErrorKind : std::uint8_t { KELO_TOR_ROUTING_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

struct TorRoutingError {
  TorRoutingErrorKind kind = TorRoutingErrorKind::Io;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;  // Io only
  StartError start = StartError::SpawnFailed;                         // SidecarStartFailed only
  static TorRoutingError of_io(kelo_format::IoFailureKind k) { return {TorRoutingErrorKind::Io, k, {}}; }
  static TorRoutingError of_start(StartError e) { return {TorRoutingErrorKind::SidecarStartFailed, {}, e}; }
  friend bool operator==(const TorRoutingError&, const TorRoutingError&) = default;
};
// {"kind":"Io","detail":"NotFound"}, {"kind":"Parse"},
// {"kind":"SidecarStartFailed","detail":"NoPort"}.
void to_json(nlohmann::json& j, const TorRoutingError& e);

// The app config directory, created when missing, joined with the file name.
kelo::Result<std::filesystem::path, TorRoutingError> tor_config_path_from_host(const HostCtx& host,
                                                                              const kelo_format::VaultIo& io);
// Whether a stored copy parses: an object (or a one-element array holding
// it) whose "enabled" is a bool, read once; missing reads as false.
std::optional<bool> parse_tor_routing(std::string_view text);
// The effective setting; fails only when the path cannot be formed. Fail
// closed: a file that cannot be read or understood reads as on.
kelo::Result<TorRoutingConfig, TorRoutingError> read_tor_routing(const HostCtx& host, const kelo_format::VaultIo& io);
// Writes {"enabled":…} compact and private.
kelo::Result<void, TorRoutingError> write_tor_routing(const HostCtx& host, const kelo_format::VaultIo& io,
                                                      TorRoutingConfig config);

// ---- the switch ---------------------------------------------------------------

// The saved setting applied at start-up: on (a file that cannot be read
// counts, and so does a path that cannot be formed) switches the gate on,
// then starts the sidecar, whose failure leaves the gate refusing. Answers
// whether routing is on.
bool restore_tor_routing_at(const HostCtx& host, const kelo_format::VaultIo& io, const proxy_gate::ProxyGate& gate,
                            SidecarControl& control);
// The same when the sidecar cannot be located: on switches the gate on and
// the supervisor to Failed, so nothing goes out and the UI shows "failed".
bool restore_without_sidecar(const HostCtx& host, const kelo_format::VaultIo& io, const proxy_gate::ProxyGate& gate,
                             TorSidecar& sidecar);

struct TorRoutingRequest {
  kelo::runtime::Runtime& runtime;
  const HostCtx& host;
  const kelo_format::VaultIo& io;
  const proxy_gate::ProxyGate& gate;
  // The located sidecar, or why it could not be located.
  kelo::Result<LocalSidecar, StartError>& sidecar;
  bool enabled = false;
};
// The setter: path, sidecar, file, then on: gate on, start; off: stop, gate
// off. One process-wide mutex, the first lock of its callers, spans the
// write to the last gate or sidecar step, so interleaved calls always end
// with file, gate and child agreeing; start and stop run on the blocking
// pool.
kelo::Result<TorRoutingConfig, TorRoutingError> apply_tor_routing(const TorRoutingRequest& request);

// {"enabled", "state", "exempt"} in this order; `exempt` as the caller
// found it (the account room reads the endpoint, see sync_account.hpp).
nlohmann::ordered_json tor_state_json(const proxy_gate::ProxyGate& gate, bool exempt);

}  // namespace kelo_core::plugins::sync::tor
