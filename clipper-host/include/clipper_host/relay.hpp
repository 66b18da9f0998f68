// The native-messaging host: what a browser starts for the clipper
// extension. It connects to the running application's "clipper.sock" and
// relays frames unchanged, strictly one request and its one reply at a time,
// until either side ends. It never looks into a frame and never writes one
// of its own; standard output carries the application's replies only.
// `kelo-clipper-host` runs it as a program, `kelo-desktop` when started with
// "--native-messaging-host".
//
// Thread safety: single-threaded; one relay per process.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace clipper_host {

inline constexpr const char* kSocketName = "clipper.sock";
// Longer than the application's 30 s wait for the user, shorter than its
// 60 s idle limit on a connection.
inline constexpr std::chrono::milliseconds kReplyWait{40'000};

struct RelayOptions {
  std::chrono::milliseconds reply_wait = kReplyWait;
};

// Requests from `in_fd` to `socket_write`, replies from `socket_read` to
// `out_fd`. Ends at the browser's end, the application's end, a reply not
// come within the wait, a frame over its cap (a reply over 1 MiB is dropped
// whole) or a failed write; each is logged at DEBUG where a sink exists.
void forward_stdio_over_socket(int in_fd, int out_fd, int socket_read, int socket_write,
                               const RelayOptions& options = {});

// The application's clipper socket by the rule the application binds it
// with: the absolute XDG data home (else HOME's .local/share), the
// application id, "clipper.sock". Nothing when neither is usable.
std::optional<std::filesystem::path> socket_path();

// Connects to `socket` and relays standard input and output over it. An
// application not running, a socket of another user, or any failure ends it
// quietly.
void run_host_relay_at(const std::filesystem::path& socket, const RelayOptions& options = {});
// The same at socket_path(); returns at once without one.
void run_host_relay();

// A program's whole host mode: SIGPIPE ignored (a closed standard output is
// a failed write, not a signal death), then `relay`. 0 when it returns; an
// exception escaping it is one line on standard error and 101.
int host_main(const std::function<void()>& relay);
inline int run_native_messaging_host() { return host_main([] { run_host_relay(); }); }

}  // namespace clipper_host
