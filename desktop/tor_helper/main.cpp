// kelo-tor: the Tor sidecar kelo-desktop starts when Tor routing is on. It
// runs the system's Tor client with a configuration of its own (SOCKS on
// 127.0.0.1 only, client only, nothing logged to files), relays Tor's
// output to standard error, and writes "Sufficiently bootstrapped" once
// Tor can carry traffic. It ends when Tor does; without Tor it ends at
// once, and kelo-desktop then keeps every remote connection refused.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config.hpp"

namespace {

// The system's program directories only: a PATH entry could name another.
constexpr const char* kTorPrograms[] = {"/usr/bin/tor", "/usr/sbin/tor", "/bin/tor", "/sbin/tor"};

void say(std::string_view line) {
  std::string l(line);
  l += '\n';
  std::size_t off = 0;
  while (off < l.size()) {
    const ssize_t n = ::write(STDERR_FILENO, l.data() + off, l.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

const char* tor_program() {
  for (const char* p : kTorPrograms) {
    struct stat st {};
    if (::stat(p, &st) == 0 && S_ISREG(st.st_mode) && ::access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

bool write_private(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t off = 0;
  bool ok = true;
  while (ok && off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? 0 : 1;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // kelo-desktop's death ends this process by SIGTERM, and with it Tor.
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto inv = kelo_tor::parse_args(args);
  if (!inv) {
    say("kelo-tor: usage: kelo-tor proxy -c <file> -l info -p <port>");
    return 2;
  }
  std::ifstream in(inv->config_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const auto dirs = in ? kelo_tor::parse_sidecar_toml(text.str()) : std::nullopt;
  if (!dirs) {
    say("kelo-tor: the configuration file cannot be read");
    return 2;
  }
  const char* tor = tor_program();
  if (!tor) {
    say("kelo-tor: no Tor client is installed");
    return 1;
  }
  const std::string torrc = dirs->cache_dir + "/torrc";
  const std::string defaults = dirs->cache_dir + "/torrc-defaults";
  if (!write_private(torrc, kelo_tor::torrc_text(*dirs, inv->socks_port, static_cast<long>(::getpid()))) ||
      !write_private(defaults, "")) {
    say("kelo-tor: the Tor configuration cannot be written");
    return 1;
  }

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return 1;
  const pid_t self = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != self) ::_exit(1);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    const char* const tor_argv[] = {tor, "-f", torrc.c_str(), "--defaults-torrc", defaults.c_str(), nullptr};
    ::execv(tor, const_cast<char* const*>(tor_argv));
    ::_exit(1);
  }
  ::close(out[1]);

  // Tor's lines, passed on; the bootstrap line added once Tor is done.
  std::string pending;
  char buf[4096];
  bool announced = false;
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      say(line);
      if (!announced && kelo_tor::reports_bootstrapped(line)) {
        announced = true;
        say("kelo-tor: Sufficiently bootstrapped");
      }
    }
    if (pending.size() > 65536) pending.clear();
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return exit_code_of(status);
}
