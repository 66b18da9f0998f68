// The host's relay loop between a browser's pipes and a stand-in
// application on a socket pair: frames pass byte for byte in the host's
// byte order, strictly one request then its reply, within the caps, and
// every failure ends the relay with nothing of its own written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "clipper_host/relay.hpp"
#include "kelo/frame_io.hpp"

namespace relay_test {

namespace {

namespace fio = kelo::frame_io;
using namespace std::chrono_literals;

// Builds a whole frame: a 4-byte length in native order, then the payload. On a little-endian
// machine "abc" becomes 03 00 00 00 61 62 63.
std::string frame(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &n, 4);
  return out + std::string(payload);
}

// A length prefix alone, for frames whose body is cut short or whose length is over the cap.
std::string announce(std::uint32_t n) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &n, 4);
  return out;
}

// Repeats because one write may take only part of the bytes. An error just ends it: some cases
// have the other side gone before everything is written.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns only at end of file or on an error, so every write end must be closed first or the
// caller hangs.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Owns both ends of a pipe. Closing swaps the descriptor for -1, so closing an end early and again
// in the destructor is harmless.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) r = fds[0], w = fds[1];
  }
  ~Pipe() {
    close_r();
    close_w();
  }
  void close_r() {
    if (r >= 0) ::close(std::exchange(r, -1));
  }
  void close_w() {
    if (w >= 0) ::close(std::exchange(w, -1));
  }
};

// What the application sends back to one request, raw, and whether it then
// closes the connection.
struct Reply {
  // Sent without adding a prefix, so a case can supply a truncated or oversized frame; empty sends
  // nothing.
  std::string bytes;
  bool close = false;
};
// The application's end: gets each request and the browser's pipe (to look
// at what is still unread there).
using Answer = std::function<Reply(const std::string& request, int browser_in)>;

struct Run {
  std::string stdout_bytes;
  std::vector<std::string> requests;  // as the application received them
  // Covers the relay call alone, not the joining of the threads afterwards.
  std::chrono::steady_clock::duration took{};
};

// The browser writes `browser` and closes its end (unless `keep_open`);
// the relay runs to its end.
Run relay(std::string browser, const Answer& answer, bool keep_open = false, clipper_host::RelayOptions options = {},
          bool close_stdout = false) {
  // A write to a closed peer is an error here, as in the programs.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe in, out;
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The relay reads and writes host_sock; the application thread holds the other end of the pair.
  const int host_sock = sv[0], app_sock = sv[1];
  Run run;
  // This thread alone touches run.requests until it is joined, so the vector needs no lock.
  std::thread app([&] {
    for (;;) {
      auto req = fio::read_frame(app_sock, fio::kClipperRequestFormat, fio::ReadDeadline{});
      if (!req) break;
      run.requests.emplace_back(req->begin(), req->end());
      // Runs while the relay is blocked waiting for the reply, which lets an answer inspect the
      // browser's pipe at a settled moment.
      const auto reply = answer(run.requests.back(), in.r);
      write_all(app_sock, reply.bytes);
      // Leaving the loop shuts the socket down, which the relay sees as the application's end.
      if (reply.close) break;
    }
    ::shutdown(app_sock, SHUT_RDWR);
  });
  std::thread browser_writer([&] {
    write_all(in.w, browser);
    if (!keep_open) in.close_w();
  });
  // Must happen before the relay starts: with no read end left, its first reply write fails
  // instead of filling the pipe.
  if (close_stdout) out.close_r();
  std::string got;
  // Drains standard output while the relay runs; a 1 MiB reply is larger than a default pipe holds
  // and would otherwise block the relay.
  std::thread reader([&] {
    if (out.r >= 0) got = read_all(out.r);
  });
  const auto start = std::chrono::steady_clock::now();
  const int out_w = out.w;
  clipper_host::forward_stdio_over_socket(in.r, out_w, host_sock, host_sock, options);
  run.took = std::chrono::steady_clock::now() - start;
  // Gives the reader its end of file. The socket shutdown after it does the same for the
  // application thread, and without either one the joins below could wait forever.
  out.close_w();
  ::shutdown(host_sock, SHUT_RDWR);
  // The writer thread uses in.w, so it is joined before that end is closed here; without keep_open
  // the close does nothing more.
  browser_writer.join();
  in.close_w();
  app.join();
  reader.join();
  ::close(host_sock);
  ::close(app_sock);
  run.stdout_bytes = got;
  return run;
}

// Captures the prefix by value because the returned function outlives this call. With "r:",
// request "a" is answered by a frame holding "r:a".
Answer echo_with(std::string prefix) {
  return [prefix](const std::string& req, int) { return Reply{frame(prefix + req)}; };
}

TEST(ClipperHostRelay, FramesPassUnchangedOneRequestThenItsReply) {
  struct Case {
    const char* name;
    std::string browser;
    Answer answer;
    std::vector<std::string> want_requests;
    std::string want_stdout;
  };
  const std::string status = R"({"version":1,"kind":"is-unlocked-status"})";
  // Literals with zero bytes in their prefix carry an explicit size, or they would stop at the
  // first zero. The locked reply is 19 (0x13) body bytes plus 4 of prefix, hence 23.
  const Case cases[] = {
      // The prefix is the host's own byte order: 41 bytes read as 0x29.
      {"one request, the bytes as a browser sends them", std::string("\x29\0\0\0", 4) + status,
       [](const std::string&, int) { return Reply{std::string("\x13\0\0\0{\"status\":\"locked\"}", 23)}; },
       {status}, std::string("\x13\0\0\0{\"status\":\"locked\"}", 23)},
      {"an empty frame is forwarded as it is", frame(""), echo_with("r:"), {""}, frame("r:")},
      {"requests in turn", frame("a") + frame("bb") + frame("ccc"), echo_with(""), {"a", "bb", "ccc"},
       frame("a") + frame("bb") + frame("ccc")},
      {"the browser closes before a byte", "", echo_with(""), {}, ""},
      {"a request cut short is not forwarded", frame("a") + announce(10) + "abc", echo_with(""), {"a"}, frame("a")},
      {"a length above 64 MiB ends the relay before the body",
       announce((64u << 20) + 1) + std::string(16, 'x'), echo_with(""), {}, ""},
      {"the application closes the connection", frame("a") + frame("b"),
       [](const std::string&, int) { return Reply{"", true}; }, {"a"}, ""},
      {"a reply cut short is not written", frame("a"),
       [](const std::string&, int) { return Reply{announce(10) + "abc", true}; }, {"a"}, ""},
      {"a reply of exactly 1 MiB is written", frame("a"),
       [](const std::string&, int) { return Reply{frame(std::string(1u << 20, 'r'))}; }, {"a"},
       frame(std::string(1u << 20, 'r'))},
      {"a reply one byte over 1 MiB is dropped and ends the relay", frame("a") + frame("b"),
       [](const std::string&, int) { return Reply{frame(std::string((1u << 20) + 1, 'r'))}; }, {"a"}, ""},
      {"the next request stays unread until the reply is relayed", frame("first") + frame("second"),
       [](const std::string& req, int browser_in) {
         // Counts unread bytes without consuming them. Both frames arrive in a single 19-byte
         // write, which a pipe takes whole, so the count does not depend on thread timing:
         // "second" is 6 bytes plus a 4-byte prefix.
         int unread = 0;
         ::ioctl(browser_in, FIONREAD, &unread);
         // The first request's turn: the second's 10 bytes still wait in the pipe.
         return Reply{frame(req + ":" + std::to_string(unread))};
       },
       {"first", "second"}, frame("first:10") + frame("second:0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = relay(c.browser, c.answer);
    EXPECT_EQ(run.requests, c.want_requests);
    EXPECT_EQ(run.stdout_bytes, c.want_stdout);
  }
}

TEST(ClipperHostRelay, ARequestOfExactly64MiBIsForwardedWhole) {
  std::string body(64u << 20, '\0');
  // A pattern of 7, 138, 13 and so on that runs through all 256 byte values before repeating, so
  // zeros and high bytes are covered and a shift by less than 256 bytes shows.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + 7);
  const auto run = relay(frame(body), [](const std::string& req, int) {
    return Reply{frame(std::to_string(req.size()))};
  });
  // Stops the test here on a mismatch, since the next line indexes the first request.
  ASSERT_EQ(run.requests.size(), 1u);
  // Compared as a plain truth value so that a failure does not print two 64 MiB strings.
  EXPECT_TRUE(run.requests[0] == body);
  EXPECT_EQ(run.stdout_bytes, frame("67108864"));
}

TEST(ClipperHostRelay, AnUnansweredRequestEndsTheRelayAfterTheWait) {
  // The browser keeps its port open: only the wait ends the relay.
  const auto run = relay(frame("a") + frame("b"), [](const std::string&, int) {
    // Well past the 300 ms wait, so the relay has already returned when this reply is sent. The
    // helper still joins this thread, so the test itself lasts about 1.5 s.
    std::this_thread::sleep_for(1500ms);
    return Reply{frame("late")};
  }, /*keep_open=*/true, {.reply_wait = 300ms});
  EXPECT_EQ(run.requests, std::vector<std::string>{"a"});
  EXPECT_EQ(run.stdout_bytes, "");
  EXPECT_GE(run.took, 300ms);
  // Shows that the relay gave up by itself and did not sit out the application's sleep.
  EXPECT_LT(run.took, 1500ms);
}

TEST(ClipperHostRelay, AClosedStandardOutputEndsTheRelay) {
  const auto run = relay(frame("a") + frame("b"), echo_with(""), /*keep_open=*/true, {}, /*close_stdout=*/true);
  // "a" reaches the application before its reply fails to be written; "b" is not forwarded, though
  // the browser's end is still open.
  EXPECT_EQ(run.requests, std::vector<std::string>{"a"});
}

// Standard error while `body` runs.
std::string stderr_of(const std::function<void()>& body) {
  // The pipe is read only after `body` returns, so `body` must write less than the pipe holds, and
  // must not throw, or standard error stays redirected.
  Pipe p;
  // Sends text buffered earlier to the real standard error, not into the capture.
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(p.w, STDERR_FILENO);
  body();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // Standard error points back to its old target by now, so this closes the last write end and
  // lets read_all finish.
  p.close_w();
  return read_all(p.r);
}

TEST(ClipperHostRelay, AnEscapedExceptionIsOneLineAndStatus101) {
  struct Case {
    const char* name;
    std::function<void()> relay;
    int want_status;
    bool want_line;
  };
  const Case cases[] = {
      {"a relay that returns", [] {}, 0, false},
      {"a standard exception", [] { throw std::runtime_error("broken"); }, 101, true},
      {"anything else thrown", [] { throw 7; }, 101, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither expected status, so a call that assigned nothing would fail the check.
    int status = -1;
    const auto err = stderr_of([&] { status = clipper_host::host_main(c.relay); });
    EXPECT_EQ(status, c.want_status);
    if (c.want_line) {
      // One newline, and that at the very end, means exactly one complete line.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_TRUE(err.ends_with("\n")) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// Sets or clears the variables for one case; restores them after.
class Env {
 public:
  // A null value unsets the variable, which is distinct from setting it to "". List each name
  // once: restoring runs in list order, so a repeated name would end up with the value its first
  // entry set.
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      // Copied into a string, because the setenv below may invalidate the pointer getenv returned.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) ::setenv(name, value, 1);
      else ::unsetenv(name);
    }
  }
  ~Env() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
  }

 private:
  // An empty optional marks a variable that was not set before.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(ClipperHostRelay, TheSocketIsWhereTheApplicationBindsIt) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> want;  // under the application id
  };
  // An unset, empty or relative XDG_DATA_HOME falls back to HOME, and a HOME that is itself unset,
  // empty or relative leaves no path.
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data"},
      {"", "/home/u", "/home/u/.local/share"},
      {nullptr, "/home/u", "/home/u/.local/share"},
      {"rel/data", "/home/u", "/home/u/.local/share"},
      {"rel/data", "rel/home", std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " / " + (c.home ? c.home : "(unset)"));
    // Must stay alive across the socket_path call; it restores both variables at the end of each
    // round, also on the early continue.
    const Env env{{"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}};
    const auto got = clipper_host::socket_path();
    if (!c.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    // Two steps up drop "clipper.sock" and the application id: /x/data/<id>/clipper.sock gives
    // /x/data. The id itself is not compared.
    EXPECT_EQ(got->parent_path().parent_path(), std::filesystem::path(*c.want));
    EXPECT_EQ(got->filename(), "clipper.sock");
  }
}

}  // namespace

}  // namespace relay_test
