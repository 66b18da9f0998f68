// The supervisor of the Tor child: launch, readiness, deadline, reaping.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "http/tcp.hpp"
#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/plugins/sync/tor.hpp"
#include "kelo_core/plugins/sync/socks5.hpp"

namespace kelo_core::plugins::sync::tor {

namespace fs = std::filesystem;
using proxy_gate::TorProxyState;
using proxy_gate::TorProxyStateKind;

namespace {

constexpr const char* kSidecarTarget = "kelo_core::tor_sidecar";
constexpr std::string_view kBootstrapLine = "Sufficiently bootstrapped";
constexpr auto kPollEvery = std::chrono::milliseconds(20);
constexpr auto kDeadlineTick = std::chrono::milliseconds(250);

std::string_view phase_name(SidecarPhase p) noexcept {
  return proxy_gate::to_string(static_cast<TorProxyStateKind>(p));
}

// Waits up to five seconds for the child; false leaves it unreaped.
bool reap(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + kReapLimit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kPollEvery);
  }
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  if (!reap(pid)) kelo::log::warn(kSidecarTarget, "", {{"event", "tor_sidecar_unreaped"}});
}

// A port the system picked for 127.0.0.1, free a moment ago.
std::optional<std::uint16_t> free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  std::optional<std::uint16_t> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && ntohs(addr.sin_port) != 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Created with its parents and set to 0700 on every launch: a directory
// made earlier with a wider mode is narrowed too.
bool private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return false;
  ::chmod(dir.c_str(), 0700);  // a failure leaves the mode, as before
  return true;
}

bool write_whole(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  bool ok = true;
  while (ok && !text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) text.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::close(fd) == 0 && ok;
}

struct Spawned {
  pid_t pid = -1;
  int err_fd = -1;
};

// Starts the child with standard error on a pipe and the parent-death
// signal set before the program runs. Everything the child touches is
// prepared before the fork: the child only makes system calls.
std::optional<Spawned> spawn_child(const fs::path& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text;
  argv_text.push_back(exe.native());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::nullopt;
  int exec_pipe[2];  // stays silent unless exec fails
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return std::nullopt;
  }
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t pid = null_fd < 0 ? -1 : ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before the signal was armed.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::execv(argv[0], argv.data());
    const int e = errno;
    [[maybe_unused]] const ssize_t w = ::write(exec_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  if (null_fd >= 0) ::close(null_fd);
  ::close(err_pipe[1]);
  ::close(exec_pipe[1]);
  if (pid < 0) {
    ::close(err_pipe[0]);
    ::close(exec_pipe[0]);
    return std::nullopt;
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  if (n > 0) {
    reap(pid);
    ::close(err_pipe[0]);
    return std::nullopt;
  }
  return Spawned{pid, err_pipe[0]};
}

}  // namespace

std::string_view to_string(StartError e) noexcept {
  return KELO_ENUM_NAMES(StartError, KELO_TOR_START_ERRORS).name(e, "SpawnFailed");
}

SidecarPhase next_phase(SidecarPhase current, SidecarEvent event) noexcept {
  using P = SidecarPhase;
  switch (event) {
    case SidecarEvent::Launched: return current == P::Ready ? P::Ready : P::Starting;
    case SidecarEvent::StartFailed: return P::Failed;
    case SidecarEvent::Bootstrapped:
      return current == P::Starting || current == P::Ready ? P::Ready : current;
    case SidecarEvent::NotReady: return current == P::Stopped ? P::Stopped : P::Failed;
    case SidecarEvent::StopRequested: return P::Stopped;
    case SidecarEvent::Exited: return current == P::Stopped ? P::Stopped : P::Failed;
  }
  return current;
}

TorProxyState gate_state_of(SidecarPhase phase, bool port_known, std::uint16_t port) noexcept {
  if (phase == SidecarPhase::Ready)
    return port_known ? TorProxyState::ready(port) : TorProxyState::of(TorProxyStateKind::Failed);
  return TorProxyState::of(static_cast<TorProxyStateKind>(phase));
}

TorSidecar::TorSidecar(Private, proxy_gate::ProxyGate gate, std::shared_ptr<kelo::runtime::WaitClock> clock)
    : gate_(std::move(gate)), clock_(std::move(clock)) {}

std::shared_ptr<TorSidecar> TorSidecar::create(proxy_gate::ProxyGate gate,
                                               std::shared_ptr<kelo::runtime::WaitClock> clock) {
  if (!clock) clock = std::make_shared<kelo::runtime::SteadyWaitClock>();
  return std::make_shared<TorSidecar>(Private{}, std::move(gate), std::move(clock));
}

TorSidecar::~TorSidecar() {
  deadline_stop_.request_stop();
  if (child_) kill_and_reap(*child_);
}

void TorSidecar::apply(SidecarEvent event) {
  const SidecarPhase next = next_phase(phase_, event);
  if (next == phase_) return;
  phase_ = next;
  gate_.set_state(gate_state_of(phase_, port_known_, port_));
  kelo::log::info(kSidecarTarget, "", {{"event", "tor_sidecar_phase"}, {"phase", std::string(phase_name(phase_))}});
}

std::optional<pid_t> TorSidecar::take_child() {
  auto child = child_;
  child_.reset();
  return child;
}

SidecarPhase TorSidecar::phase() const {
  std::lock_guard lock(mu_);
  return phase_;
}

std::optional<pid_t> TorSidecar::child_pid() const {
  std::lock_guard lock(mu_);
  return child_;
}

void TorSidecar::observe(std::uint64_t generation, SidecarEvent event) {
  std::lock_guard lock(mu_);
  if (generation == generation_.load()) apply(event);
}

void TorSidecar::kill_current(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != generation_.load()) return;
  if (auto child = take_child()) kill_and_reap(*child);
}

void TorSidecar::reap_current(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != generation_.load()) return;
  // The output ended; a child that still runs would go on unwatched.
  if (auto child = take_child()) kill_and_reap(*child);
  apply(SidecarEvent::Exited);
}

kelo::Result<void, StartError> TorSidecar::start(const fs::path& program_dir, const fs::path& data_dir) {
  const auto port = free_loopback_port();
  std::unique_lock lock(mu_);
  const auto fail = [&](StartError e) -> kelo::Result<void, StartError> {
    apply(SidecarEvent::StartFailed);
    kelo::log::warn(kSidecarTarget, "", {{"event", "tor_sidecar_start_failed"}, {"reason", std::string(to_string(e))}});
    return kelo::err(e);
  };
  if (!port) return fail(StartError::NoPort);
  if (phase_ == SidecarPhase::Starting || phase_ == SidecarPhase::Ready) return {};

  const fs::path exe = program_dir / "kelo-tor";
  std::error_code ec;
  if (!fs::is_regular_file(exe, ec)) return fail(StartError::SidecarMissing);
  const fs::path tor_dir = data_dir / "tor";
  const fs::path state_dir = tor_dir / "state";
  const fs::path cache_dir = tor_dir / "cache";
  if (!private_dir(tor_dir) || !private_dir(state_dir) || !private_dir(cache_dir))
    return fail(StartError::StateDirUnwritable);
  const fs::path config = tor_dir / "sidecar.toml";
  if (!write_whole(config, tor_config_toml(state_dir, cache_dir))) return fail(StartError::StateDirUnwritable);

  const std::uint64_t gen = generation_.fetch_add(1) + 1;
  port_known_ = true;
  port_ = *port;
  apply(SidecarEvent::Launched);

  const auto spawned = spawn_child(exe, tor_argv(config, *port));
  if (!spawned) {
    port_known_ = false;
    return fail(StartError::SpawnFailed);
  }
  if (auto old = take_child()) kill_and_reap(*old);
  child_ = spawned->pid;
  deadline_stop_.request_stop();
  deadline_stop_ = std::stop_source();
  const std::stop_token stop = deadline_stop_.get_token();
  lock.unlock();

  const std::weak_ptr<TorSidecar> weak = weak_from_this();
  try {
    std::thread(&TorSidecar::reader_thread, weak, gen, spawned->err_fd, *port).detach();
  } catch (const std::system_error&) {
    ::close(spawned->err_fd);
    kill_current(gen);
    observe(gen, SidecarEvent::StartFailed);
    return kelo::err(StartError::SpawnFailed);
  }
  try {
    std::thread(&TorSidecar::deadline_thread, weak, gen, clock_, stop).detach();
  } catch (const std::system_error&) {
    kill_current(gen);
    observe(gen, SidecarEvent::StartFailed);
    return kelo::err(StartError::SpawnFailed);
  }
  return {};
}

void TorSidecar::stop() {
  generation_.fetch_add(1);
  std::lock_guard lock(mu_);
  deadline_stop_.request_stop();
  apply(SidecarEvent::StopRequested);
  port_known_ = false;
  if (auto child = take_child()) kill_and_reap(*child);
}

// `this` is touched only through a strong reference taken from `self`.
void TorSidecar::reader_thread(std::weak_ptr<TorSidecar> self, std::uint64_t gen, int fd, std::uint16_t port) {
  std::array<char, 8192> buf;
  std::string line;
  bool stale = false;
  const auto on_line = [&](std::string_view l) -> bool {  // false ends the reading
    if (!kelo::utf8::is_valid(l)) return false;
    if (l.find(kBootstrapLine) == std::string_view::npos) return true;
    auto strong = self.lock();
    if (!strong || strong->generation_.load() != gen) {
      stale = true;
      return false;
    }
    if (socks5_greeting_ok(port)) {
      strong->observe(gen, SidecarEvent::Bootstrapped);
      return true;
    }
    strong->observe(gen, SidecarEvent::NotReady);
    strong->kill_current(gen);
    stale = true;
    return false;
  };
  bool reading = true;
  while (reading) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (reading && !chunk.empty()) {
      const auto nl = chunk.find('\n');
      line.append(chunk.substr(0, nl));
      if (line.size() > kMaxLineBytes) {
        reading = false;
        break;
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      reading = on_line(line);
      line.clear();
    }
  }
  if (reading && !line.empty() && line.size() <= kMaxLineBytes) on_line(line);
  ::close(fd);
  if (stale) return;
  if (auto strong = self.lock()) strong->reap_current(gen);
}

void TorSidecar::deadline_thread(std::weak_ptr<TorSidecar> self, std::uint64_t gen,
                                 std::shared_ptr<kelo::runtime::WaitClock> clock, std::stop_token stop) {
  const auto deadline = clock->now() + kReadyDeadline;
  const auto still_starting = [&]() -> std::shared_ptr<TorSidecar> {
    auto strong = self.lock();
    if (!strong || strong->generation_.load() != gen || strong->phase() != SidecarPhase::Starting) return nullptr;
    return strong;
  };
  for (;;) {
    const auto now = clock->now();
    if (now >= deadline) break;
    const auto wake = std::min(deadline, now + kDeadlineTick);
    if (!clock->sleep_until(wake, stop)) return;
    if (!still_starting()) return;
  }
  if (auto strong = still_starting()) {
    kelo::log::warn(kSidecarTarget, "", {{"event", "tor_sidecar_deadline"}});
    strong->observe(gen, SidecarEvent::NotReady);
    strong->kill_current(gen);
  }
}

LocalSidecar::LocalSidecar(std::shared_ptr<TorSidecar> sidecar, fs::path program_dir, fs::path data_dir)
    : sidecar_(std::move(sidecar)), program_dir_(std::move(program_dir)), data_dir_(std::move(data_dir)) {}

kelo::Result<void, StartError> LocalSidecar::start() { return sidecar_->start(program_dir_, data_dir_); }
void LocalSidecar::stop() { sidecar_->stop(); }

kelo::Result<LocalSidecar, StartError> local_sidecar(std::shared_ptr<TorSidecar> sidecar,
                                                     const std::optional<fs::path>& program_dir,
                                                     const std::optional<fs::path>& data_dir) {
  if (!program_dir || program_dir->empty()) return kelo::err(StartError::SidecarMissing);
  if (!data_dir || data_dir->empty()) return kelo::err(StartError::StateDirUnwritable);
  return LocalSidecar(std::move(sidecar), *program_dir, *data_dir);
}

bool socks5_greeting_ok(std::uint16_t port) {
  auto stream = kelo_core::http::connect_tcp("127.0.0.1", port, kelo_core::http::AddressScope::LoopbackOnly,
                                             std::chrono::seconds(1));
  if (!stream) return false;
  stream->set_read_timeout(std::chrono::seconds(1));
  stream->set_write_timeout(std::chrono::seconds(1));
  static constexpr std::uint8_t kGreeting[] = {0x05, 0x01, 0x00};
  if (!stream->write_all(kGreeting)) return false;
  return static_cast<bool>(socks5::read_method_selection(*stream));
}

}  // namespace kelo_core::plugins::sync::tor
