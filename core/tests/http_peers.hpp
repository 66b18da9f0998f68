// Real peers on loopback for the HTTP client tests: a child process (the
// Python and Node servers under tests/data/http, openssl s_server,
// microsocks) whose output is gathered by a thread and waited on with a
// deadline, and small blocking listeners of the test's own. Every wait is
// bounded, and a peer is killed when its owner goes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_scripted_stream.hpp"

extern char** environ;

namespace kelo_core::testing {

using namespace std::chrono_literals;

inline std::string http_script(const char* name) { return std::string(KELO_TEST_DATA_DIR) + "/http/" + name; }

// The value after "name=" in a test server's answer, up to a space or LF.
inline std::string answer_field(const std::string& body, const std::string& name) {
  const auto at = body.find(name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 1;
  return body.substr(start, body.find_first_of(" \n", start) - start);
}

class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra = {}) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 2);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    const int out = from_child[0];
    reader_ = std::thread([this, out] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(out, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      ::close(out);
    });
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return pid_ > 0; }

  // Waits until the output holds `needle`; its offset, or nothing.
  std::optional<std::size_t> wait_for(const std::string& needle, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    std::size_t at = std::string::npos;
    cv_.wait_for(lock, limit, [&] { return (at = output_.find(needle)) != std::string::npos; });
    if (at == std::string::npos) return std::nullopt;
    return at;
  }
  // The rest of the line after the first `prefix`, waited for.
  std::optional<std::string> line_after(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    std::optional<std::string> got;
    cv_.wait_for(lock, limit, [&] {
      const auto at = output_.find(prefix);
      if (at == std::string::npos) return false;
      const auto eol = output_.find('\n', at);
      if (eol == std::string::npos) return false;
      got = output_.substr(at + prefix.size(), eol - at - prefix.size());
      if (!got->empty() && got->back() == '\r') got->pop_back();
      return true;
    });
    return got;
  }
  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  void send_input(const std::string& text) {
    if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
};

// A port that was free a moment ago (for peers that cannot report theirs).
inline std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Until a TCP connection to the port succeeds, or the limit.
inline bool wait_for_listener(const char* ip, std::uint16_t port, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// microsocks on 127.0.0.1, its outgoing connections bound to `source` so a
// server can tell them from direct ones (and one proxy from another).
struct Microsocks {
  explicit Microsocks(const std::string& source = "127.0.0.3")
      : process({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-b", source}) {}
  std::uint16_t port = free_loopback_port();
  PeerProcess process;
  bool up() { return wait_for_listener("127.0.0.1", port); }
};

// A listener of the test's own on an IPv4 loopback address: each accepted
// connection is handed to `serve` on the listener's thread, with 5-second
// socket time-outs so no test hangs on a client that stops. `accepted`
// counts connections, whatever serve does with them.
class ScriptedListener {
 public:
  using Serve = std::function<void(int fd)>;
  explicit ScriptedListener(Serve serve, const char* ip = "127.0.0.1") : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
          if (stop_) return;
          continue;
        }
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (serve_) serve_(c);
        ::close(c);
      }
    });
  }
  ScriptedListener(const ScriptedListener&) = delete;
  ScriptedListener& operator=(const ScriptedListener&) = delete;
  ~ScriptedListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  Serve serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Reads exactly n bytes, or fewer at the end of the stream.
inline std::string read_n(int fd, std::size_t n) {
  std::string out;
  char c;
  while (out.size() < n && ::recv(fd, &c, 1, 0) == 1) out.push_back(c);
  return out;
}
inline void send_text(int fd, const std::string& s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

}  // namespace kelo_core::testing
