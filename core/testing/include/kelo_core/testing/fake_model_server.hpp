// The scripted loopback model server (tests/aiserver/fake_model_server.py) as a child process of a test:
// started on a port the system picks, steered and read over its own control paths, ended with the test.
//
// Thread safety: one test thread drives it; the server itself serves any number of connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace kelo_core::testing {

class FakeModelServer {
 public:
  // `host` is "127.0.0.1" or "::1".
  explicit FakeModelServer(const std::string& script, std::string host = "127.0.0.1") : host_(std::move(host)) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("python3", "python3", script.c_str(), "--host", host_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (line.rfind("PORT ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;
  ~FakeModelServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::uint16_t port() const { return port_; }
  const std::string& host() const { return host_; }
  // "http://127.0.0.1:<port>" or "http://[::1]:<port>".
  std::string url() const {
    return "http://" + (host_ == "::1" ? "[::1]" : host_) + ":" + std::to_string(port_);
  }

  // Queues steps: the text of {"replies": [...]}.
  void script(const std::string& json_text) { (void)exchange("POST", "/_script", json_text); }
  void release() { (void)exchange("POST", "/_release", "{}"); }
  // The request log as JSON text.
  std::string log() { return exchange("GET", "/_log", ""); }

  // One request with Connection: close; the body of the answer, or empty.
  std::string exchange(const std::string& method, const std::string& path, const std::string& body) const {
    const bool v6 = host_ == "::1";
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_storage addr{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port_);
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_port = htons(port_);
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      const std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    const auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
  }

 private:
  std::string host_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kelo_core::testing
