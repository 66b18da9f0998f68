/*
 * Runs the fake server as a child process and talks to it in JSON lines over two pipes. start()
 * forks it, waits for the line that names its port and only then starts the reader thread, which
 * files each later line under mu_ as a reply by id or as an event. command() and next_event()
 * sleep on cv_ until their line is there or the reader has ended. close() relies on its order: ask
 * for violations, close stdin, reap the child, join the reader, close stdout.
 */
#include "testkit/fake_sync_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace testkit {
namespace {

using Clock = std::chrono::steady_clock;

// Writes all of `data` to a pipe. A server that already ended must not take
// the test down with SIGPIPE: the signal is blocked on this thread for the
// write and a pending one is consumed.
bool write_all(int fd, std::string_view data) {
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // A SIGPIPE raised by write() goes to the writing thread, so blocking it here leaves it pending
  // on this thread, where sigtimedwait can take it.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  bool ok = true;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      // The pending signal must be consumed before the old mask returns, or it would be delivered
      // at that moment. The zero timeout makes the call return at once when nothing is pending.
      if (errno == EPIPE) {
        const timespec zero{};
        while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
        }
      }
      break;
    }
    // A pipe may accept only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return ok;
}

// Reads one line (without its newline) within the deadline.
std::optional<std::string> read_line(int fd, std::string& pending, Clock::time_point deadline) {
  for (;;) {
    // Looked at before the clock, so a line that is already buffered is returned even when the
    // deadline has passed.
    if (const auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

// Runs a program found on PATH with its arguments (no shell) in `cwd`, its
// output thrown away.
bool run_quietly(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  // A copy, because argv needs writable char pointers; they point into `own`, which must not
  // change until the spawn is done.
  std::vector<std::string> own = args;
  std::vector<char*> argv;
  for (auto& a : own) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Changes the directory in the child only; the test process keeps its own.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TestTls make_test_tls(const std::filesystem::path& dir) {
  TestTls t{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  // The temporary stream closes at the end of this statement, so the extensions are on disk before
  // openssl reads them.
  std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1,IP:127.0.0.2\nbasicConstraints=CA:FALSE\n";
  // Each step needs the files of the one before: the CA, then the server's key and signing
  // request, then the CA's signature on it. The && stops at the first failure. File names are
  // relative, hence `dir` as the working directory.
  const bool ok =
      run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=kelo test CA", "-addext",
                   "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
                  dir) &&
      run_quietly({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                   "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
                  dir) &&
      run_quietly({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                   "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
                  dir);
  if (!ok) ADD_FAILURE() << "openssl could not make the test certificates in " << dir << ": run scripts/setup";
  return t;
}

FakeSyncServer::FakeSyncServer() : FakeSyncServer(Options{}) {}

FakeSyncServer::FakeSyncServer(Options options) { start(options); }

FakeSyncServer::~FakeSyncServer() { close(); }

void FakeSyncServer::start(const Options& options) {
  tls_ = !options.tls_cert.empty() && !options.tls_key.empty();
  // Port 0 lets the system pick a free port, which the server reports in its first line.
  std::vector<std::string> args = {KELO_PYTHON3, KELO_FAKE_SYNC_SERVER, "--port", "0",
                                   "--config", options.config_json};
  if (tls_) {
    args.insert(args.end(), {"--tls", options.tls_cert, options.tls_key});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child's environment is built here: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<std::string> env_store = {"PYTHONDONTWRITEBYTECODE=1", "PYTHONUNBUFFERED=1"};
  // Inherited values of the two variables are left out so that the ones set above are the only
  // entries. 24 and 17 are the lengths of the names with their "=".
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "PYTHONDONTWRITEBYTECODE=", 24) != 0 && std::strncmp(*e, "PYTHONUNBUFFERED=", 17) != 0)
      env_store.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps other children of the test from inheriting these ends; a stray copy of the
  // write end would hold the server's stdin open after close(). The dup2 copies in the child do
  // not carry the flag.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe for the fake sync server");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw std::runtime_error("pipe for the fake sync server");
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  // No destructor runs when a constructor throws, so the two pipe ends are released by hand.
  if (pid_ < 0) {
    close();
    throw std::runtime_error("fork for the fake sync server");
  }

  std::string pending;
  const auto first = read_line(out_fd_, pending, Clock::now() + std::chrono::seconds(15));
  // With exceptions off, bad text parses to a discarded value, so a timeout, an early exit and a
  // line that is not JSON all fail the is_object() check.
  const auto parsed = nlohmann::json::parse(first.value_or(""), nullptr, false);
  if (!parsed.is_object() || parsed.value("event", "") != "listening" || !parsed.contains("port")) {
    ADD_FAILURE() << "the fake sync server did not report its port; it said: " << first.value_or("(nothing)");
    close();
    throw std::runtime_error("the fake sync server did not start");
  }
  port_ = parsed["port"].get<std::uint16_t>();
  // `pending` may hold bytes that arrived behind the first line; without the move those would be
  // lost.
  reader_ = std::thread([this, carried = std::move(pending)]() mutable {
    std::string buf = std::move(carried);
    for (;;) {
      // The deadline is only a formality: the loop normally ends when the server's stdout closes.
      // The lock is taken after this blocking read, so callers are not held up by it.
      const auto line = read_line(out_fd_, buf, Clock::now() + std::chrono::hours(24));
      if (!line) break;
      const auto j = nlohmann::json::parse(*line, nullptr, false);
      std::lock_guard lock(mu_);
      if (j.is_object() && j.contains("event")) {
        events_.push_back(*line);
      } else if (j.is_object() && j.contains("id") && j["id"].is_number_integer()) {
        replies_[j["id"].get<long long>()] = Reply{j.value("ok", false), *line};
      } else {
        events_.push_back(*line);  // a line of neither kind is shown, not lost
      }
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    // Wakes waiters at once when the server is gone, instead of letting them sit out their
    // timeouts.
    reader_done_ = true;
    cv_.notify_all();
  });
}

std::string FakeSyncServer::endpoint() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

FakeSyncServer::Reply FakeSyncServer::command(std::string_view name, std::string_view args,
                                              std::chrono::milliseconds timeout) {
  auto cmd = nlohmann::json::parse(args, nullptr, false);
  if (!cmd.is_object()) {
    ADD_FAILURE() << "the arguments of " << name << " are not a JSON object: " << args;
    return {};
  }
  long long id = 0;
  {
    // Ids are not reused, so a reply that comes after its command timed out cannot be taken for
    // another's.
    std::lock_guard lock(mu_);
    id = next_id_++;
  }
  cmd["id"] = id;
  cmd["cmd"] = std::string(name);
  // dump() escapes newlines inside strings, so one command stays one line. mu_ is not held here,
  // so the reader can keep draining stdout during the write.
  if (in_fd_ < 0 || !write_all(in_fd_, cmd.dump() + "\n")) {
    ADD_FAILURE() << "the fake sync server is not listening to commands (" << name << ")";
    return {};
  }
  std::unique_lock lock(mu_);
  // The wait also ends when the reader does, hence the second look; a reply that arrived before
  // the end still counts.
  if (!cv_.wait_for(lock, timeout, [&] { return replies_.count(id) != 0 || reader_done_; }) ||
      replies_.count(id) == 0) {
    ADD_FAILURE() << "no reply from the fake sync server to " << name;
    return {};
  }
  Reply reply = std::move(replies_[id]);
  replies_.erase(id);
  return reply;
}

std::string FakeSyncServer::provision(std::string_view account_hex, std::string_view device_hex) {
  const auto reply = command("provision", nlohmann::json{{"account", account_hex}, {"device", device_hex}}.dump());
  const auto j = nlohmann::json::parse(reply.json, nullptr, false);
  if (!reply.ok || !j.is_object() || !j.contains("token") || !j["token"].is_string()) {
    ADD_FAILURE() << "the fake sync server did not provision " << account_hex << "/" << device_hex << ": "
                  << reply.json;
    return {};
  }
  return j["token"].get<std::string>();
}

std::optional<std::string> FakeSyncServer::next_event(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Events queued before the server ended are still handed out afterwards.
  if (!cv_.wait_for(lock, timeout, [&] { return !events_.empty() || reader_done_; }) || events_.empty())
    return std::nullopt;
  std::string event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::optional<std::string> FakeSyncServer::wait_event(std::string_view kind, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // One deadline covers the whole search: with a 10 s timeout, an event of another kind after 4
    // s leaves 6 s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto event = next_event(left);
    if (!event) return std::nullopt;
    const auto j = nlohmann::json::parse(*event, nullptr, false);
    if (j.is_object() && j.value("event", "") == kind) return event;
  }
}

std::string FakeSyncServer::take_violations() {
  const auto reply = command("clear_violations");
  const auto j = nlohmann::json::parse(reply.json, nullptr, false);
  // A missing reply reads as an empty list here; command() has already added the failure for it.
  return j.is_object() && j.contains("violations") ? j["violations"].dump() : "[]";
}

// Repeated calls do no harm, since each resource is marked released once it is given up.
void FakeSyncServer::close() {
  bool ended = false;
  {
    // The lock must end before take_violations(), whose command() takes the same mutex.
    std::lock_guard lock(mu_);
    ended = reader_done_;
  }
  if (in_fd_ >= 0 && pid_ > 0 && !ended) {
    const std::string left = take_violations();
    if (left != "[]") ADD_FAILURE() << "the fake sync server recorded client faults: " << left;
  }
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  if (pid_ > 0) {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // 0 means the child was still running at the deadline; the second waitpid reaps it after the
    // kill.
    if (done == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // The reader still uses out_fd_, so it is joined before that descriptor is closed; the child's
  // end closes the pipe and lets the loop finish.
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
}

}  // namespace testkit
