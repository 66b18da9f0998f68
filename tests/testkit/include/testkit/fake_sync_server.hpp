// The loopback fake sync server (tests/syncserver/fake_sync_server.py) as a
// child of the test: one server per fixture, so tests run in parallel. The
// server is steered over its stdin with control commands (JSON lines carrying
// an id, one reply each) and reports events ("held", "request") on stdout,
// which a reader thread keeps apart from the replies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace testkit {

class FakeSyncServer {
 public:
  struct Options {
    // A JSON object of server settings (page_size, ping_ms, batch_route, ...).
    std::string config_json = "{}";
    // Both set: the server speaks TLS with this certificate and key, and the
    // endpoint is https; the test hands its CA to the transport.
    std::string tls_cert{};
    std::string tls_key{};
  };

  struct Reply {
    bool ok = false;
    std::string json;  // the whole reply line, "id" and "ok" included
  };

  FakeSyncServer();
  explicit FakeSyncServer(Options options);
  ~FakeSyncServer();
  FakeSyncServer(const FakeSyncServer&) = delete;
  FakeSyncServer& operator=(const FakeSyncServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:N", or https with TLS.
  std::string endpoint() const;

  // Sends the command `name` with the members of the JSON object `args` and
  // waits for its reply. A command that gets no reply in time adds a test
  // failure and answers not ok.
  Reply command(std::string_view name, std::string_view args = "{}",
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // An approved device of the account (created when new) with a fresh
  // bearer token, which is returned; empty, with a test failure, when the
  // server refuses.
  std::string provision(std::string_view account_hex, std::string_view device_hex);

  // The next event line (in arrival order), or none after the timeout.
  std::optional<std::string> next_event(std::chrono::milliseconds timeout);
  // The next event of this kind; earlier events of other kinds are dropped.
  std::optional<std::string> wait_event(std::string_view kind,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The client faults the server recorded (a JSON array), which are then
  // forgotten: a test that provokes them on purpose takes them here.
  std::string take_violations();

  // Closes the control channel, gives the server 2 s to end, then kills it.
  // A violation still recorded by then fails the test. The destructor does
  // this when the test did not.
  void close();
  bool running() const { return pid_ > 0; }

 private:
  void start(const Options& options);
  void read_loop();

  pid_t pid_ = -1;
  int in_fd_ = -1;   // the server's stdin
  int out_fd_ = -1;  // the server's stdout
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<long long, Reply> replies_;
  std::deque<std::string> events_;
  long long next_id_ = 1;
  bool reader_done_ = false;
};

// A test CA and a certificate for 127.0.0.1 signed by it, made with the
// openssl program in `dir`: the server gets cert and key, the client trusts
// only the CA. The certificate names 127.0.0.2 too, for a front standing for
// a remote host (loopback names are never routed through a proxy).
struct TestTls {
  std::filesystem::path ca;
  std::filesystem::path cert;
  std::filesystem::path key;
};
TestTls make_test_tls(const std::filesystem::path& dir);

}  // namespace testkit
