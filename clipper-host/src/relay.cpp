/*
 * Connects to the application's Unix socket and passes frames between it and the standard streams.
 * Control runs from host_main, which turns exceptions into an exit status, through run_host_relay,
 * which picks the path, to run_host_relay_at, which connects and checks the peer before a request
 * is read. The loop in forward_stdio_over_socket then carries one request and one reply per round
 * and returns at the first step that fails. It owns no descriptor; its caller's UniqueFd objects
 * close the socket.
 */
#include "clipper_host/relay.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include "kelo/app_dirs.hpp"
#include "kelo/frame_io.hpp"
#include "kelo/log/log.hpp"
#include "kelo/unique_fd.hpp"

#ifndef KELO_APP_ID
#error "KELO_APP_ID must be set by the build"
#endif

namespace clipper_host {

namespace {

namespace fio = kelo::frame_io;

constexpr std::string_view kTarget = "kelo_clipper_host::relay";

void stopped(std::string_view stage, const fio::FrameError& error) {
  kelo::log::debug(kTarget, "", {{"stage", stage}, {"frame_error", error.code()}});
}

// Only the application of this user may receive what the browser sends.
bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // A failed lookup counts as another user, so the connection is dropped.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace

void forward_stdio_over_socket(int in_fd, int out_fd, int socket_read, int socket_write, const RelayOptions& options) {
  for (;;) {
    // The browser may stay quiet between requests as long as it likes.
    auto request = fio::read_frame(in_fd, fio::kClipperRequestFormat, fio::ReadDeadline{});
    if (!request) {
      // End of input is the ordinary way to finish, so it goes unlogged.
      if (request.error().kind != fio::FrameErrorKind::Eof) stopped("clip_relay_host_in", request.error());
      return;
    }
    if (auto sent = fio::write_frame(socket_write, *request, fio::kClipperRequestFormat); !sent) {
      stopped("clip_relay_host_out", sent.error());
      return;
    }
    // Read under the request format's larger cap; the 1 MiB reply cap applies at the write below,
    // so a reply one byte over it is taken in, then dropped.
    auto reply = fio::read_frame(socket_read, fio::kClipperRequestFormat,
                                 fio::ReadDeadline{.limit = options.reply_wait});
    if (!reply) {
      if (reply.error().kind != fio::FrameErrorKind::Eof) stopped("clip_relay_app_in", reply.error());
      return;
    }
    // Unbuffered: the frame is on the pipe when this returns.
    if (auto out = fio::write_frame(out_fd, *reply, fio::kClipperReplyFormat); !out) {
      stopped("clip_relay_reply_out", out.error());
      return;
    }
  }
}

std::optional<std::filesystem::path> socket_path() {
  auto data = kelo::app_dirs::data_home();
  if (!data) return std::nullopt;
  return *data / KELO_APP_ID / kSocketName;
}

// The reply wait also bounds each blocked socket send: 1500 ms is split into 1 s and 500000 µs.
void run_host_relay_at(const std::filesystem::path& socket, const RelayOptions& options) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path leaves no room for its ending zero, which the zeroed addr supplies
  // for shorter ones.
  if (socket.native().size() >= sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
  const kelo::UniqueFd writer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (writer.get() < 0) return;
  if (::connect(writer.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return;
  if (!peer_is_this_user(writer.get())) return;
  // A second descriptor for the same connection, so each UniqueFd closes its own.
  const kelo::UniqueFd reader(::fcntl(writer.get(), F_DUPFD_CLOEXEC, 0));
  if (reader.get() < 0) return;
  // A stalled application must not hold a request write forever either.
  const timeval wait{.tv_sec = static_cast<time_t>(options.reply_wait.count() / 1000),
                     .tv_usec = static_cast<suseconds_t>(options.reply_wait.count() % 1000 * 1000)};
  (void)::setsockopt(writer.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
  forward_stdio_over_socket(STDIN_FILENO, STDOUT_FILENO, reader.get(), writer.get(), options);
}

void run_host_relay() {
  if (auto socket = socket_path()) run_host_relay_at(*socket);
}

int host_main(const std::function<void()>& relay) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    relay();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "native-messaging host: the relay failed: %s\n", e.what());
  } catch (...) {
    std::fputs("native-messaging host: the relay failed\n", stderr);
  }
  return 101;
}

}  // namespace clipper_host
