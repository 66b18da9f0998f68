/*
 * Runs the document parser as a separate process and talks to it over one socket pair, which
 * serves as the child's stdin and stdout. The constructor spawns it and sends an opcode byte and
 * the document; the caller then takes frames with next and ends with finished_cleanly. A frame is
 * a tag byte, a four-byte big-endian length and the payload. The waits are bounded by deadline_,
 * and a broken exchange goes through fail, which kills and reaps the child and makes later calls
 * return at once.
 */
#include "plugins/extract_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "desktop/extract_wire.hpp"
#include "kelo/log/log.hpp"

namespace desktop::extraction {

namespace {

constexpr std::string_view kExtractLogTarget = "kelo_desktop::plugins::extraction";

// Why a document gave Failed, never what it holds.
void log_parser_end(std::string_view reason, int status = 0) {
  kelo::log::warn(kExtractLogTarget, "the document parser ended without a whole answer",
                  {{"stage", "extract_process"}, {"reason", reason}, {"status", status}});
}

}  // namespace

// The deadline starts before the spawn, so one timeout covers starting the child and handing it
// the whole document.
HelperRun::HelperRun(const HelperOptions& options, char op, std::span<const std::uint8_t> document)
    : timeout_(options.timeout), deadline_(std::chrono::steady_clock::now() + options.timeout) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  fd_ = pair[0];
  // The parent must close this end once the child has its copies; otherwise recv would not see the
  // stream end when the child exits.
  const int child_end = pair[1];

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The socket pair is close-on-exec, but descriptors made by dup2 are not, so only these copies
  // survive into the program.
  posix_spawn_file_actions_adddup2(&actions, child_end, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, child_end, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing of this process's files, sockets or key stores reaches it.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked mask and ignored signals would otherwise carry over through exec; the child starts
  // with nothing blocked and default actions.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string program = options.program.string();
  std::string cpu = "--cpu-seconds=" + std::to_string(options.cpu_seconds);
  std::string as = "--address-space=" + std::to_string(options.address_space);
  char* argv[] = {const_cast<char*>(program.c_str()), cpu.data(), as.data(), nullptr};
  // An empty environment: the child inherits none of this process's variables.
  char* envp[] = {nullptr};
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(child_end);
  // posix_spawn returns the error number itself. The pid is unspecified after a failure, so it is
  // reset to keep the destructor from signalling some other process.
  if (rc != 0) {
    pid_ = -1;
    kelo::log::warn(kExtractLogTarget, "the document parser could not be started",
                    {{"stage", "extract_spawn"}, {"errno", rc}});
    return;
  }
  ok_ = true;
  const std::uint8_t opcode = static_cast<std::uint8_t>(op);
  // The document is sent without a length. Shutting down the write side afterwards marks its end,
  // while the other direction stays open for frames.
  if (!write_all(std::span(&opcode, 1)) || !write_all(document)) {
    fail("request_not_taken");
    return;
  }
  ::shutdown(fd_, SHUT_WR);
}

HelperRun::~HelperRun() {
  // A child that was already reaped has pid_ at -1 and is skipped, since its number may have been
  // reused. Waiting after the kill leaves no zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (fd_ >= 0) ::close(fd_);
}

void HelperRun::fail(std::string_view reason) {
  // Logged only while the run is still good, so a repeated call adds no second reason.
  if (ok_) log_parser_end(reason);
  ok_ = false;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

// True also on hangup or error; the send or recv that follows then reports it. Each poll waits at
// most 1000 ms, so 2500 ms left is waited as about 1000, 1000 and 500. Less than one millisecond
// rounds down to 0 and counts as expired.
bool HelperRun::wait_for(short events) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r > 0) return true;
  }
}

bool HelperRun::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (!wait_for(POLLOUT)) return false;
    // With MSG_NOSIGNAL a dead child gives an error here instead of SIGPIPE ending this process.
    // MSG_DONTWAIT leaves the waiting to wait_for, which knows the deadline.
    const ssize_t w = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(w));
  }
  return true;
}

bool HelperRun::read_exact(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    if (!wait_for(POLLIN)) return false;
    const ssize_t r = ::recv(fd_, out, n, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the child closed its end before all n bytes came, which is a failure too.
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

template <class Buffer>
bool HelperRun::read_growing(Buffer& out, std::size_t n) {
  // A claimed length costs memory only as its bytes arrive: the buffer
  // doubles from 64 KiB (zeroed) while it is filled, up to the claim.
  constexpr std::size_t kFirstBytes = std::size_t{64} << 10;
  out.clear();
  std::size_t got = 0;
  while (got < n) {
    // For a claim of 200 KiB the buffer grows to 64, then 128, then 200 KiB. A claim of 0 skips
    // the loop and leaves out empty.
    if (got == out.size()) out.resize(std::min(n, std::max(kFirstBytes, 2 * got)));
    if (!wait_for(POLLIN)) return false;
    const ssize_t r = ::recv(fd_, out.data() + got, out.size() - got, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// With no pixel tags no frame is split, so the whole payload lands in the frame and the local
// vector stays empty.
std::optional<Frame> HelperRun::next(std::uint64_t max_payload) {
  std::vector<std::uint8_t> none;
  return next(max_payload, {}, 0, none);
}

std::optional<Frame> HelperRun::next(std::uint64_t max_payload, std::string_view pixel_tags, std::size_t head_len,
                                     std::vector<std::uint8_t>& pixels) {
  if (!ok_) return std::nullopt;
  // Time spent here on OCR between frames is not the process's.
  deadline_ = std::chrono::steady_clock::now() + timeout_;
  std::uint8_t head[5];
  if (!read_exact(head, sizeof head)) return fail("no_frame"), std::nullopt;
  const std::uint64_t len = (std::uint64_t{head[1]} << 24) | (std::uint64_t{head[2]} << 16) |
                            (std::uint64_t{head[3]} << 8) | head[4];
  // Refused before any memory is set aside for the payload.
  if (len > max_payload) return fail("frame_too_long"), std::nullopt;
  // A split frame keeps its first head_len bytes in the payload and reads the rest straight into
  // pixels. Length bytes 00 01 00 08 mean 65544, so a head_len of 8 leaves 65536 for pixels.
  // Unsplit frames leave pixels as it was.
  const bool split = len >= head_len && pixel_tags.find(static_cast<char>(head[0])) != std::string_view::npos;
  Frame f{static_cast<char>(head[0]), {}};
  if (!read_growing(f.payload, split ? head_len : len)) return fail("frame_cut_short"), std::nullopt;
  if (split && !read_growing(pixels, len - head_len)) return fail("frame_cut_short"), std::nullopt;
  return f;
}

bool HelperRun::finished_cleanly() {
  if (!ok_) return false;
  std::uint8_t extra;
  deadline_ = std::chrono::steady_clock::now() + timeout_;
  // After the last frame only the end of the stream is accepted, which recv reports as 0.
  if (wait_for(POLLIN) && ::recv(fd_, &extra, 1, MSG_DONTWAIT) != 0) return fail("bytes_after_the_end"), false;
  for (;;) {
    int status = 0;
    // waitpid has no timeout of its own, so it is polled every millisecond until the deadline.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r == pid_) {
      pid_ = -1;
      // Cleared on success as well: the run is over, and a second call returns false.
      ok_ = false;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
      log_parser_end(WIFSIGNALED(status) ? "signal" : "exit_status",
                     WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
      return false;
    }
    if (r < 0 || std::chrono::steady_clock::now() > deadline_) return fail("no_exit"), false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace desktop::extraction
