/*
 * Accepts clipper connections on a Unix socket and serves each one on a detached thread of its
 * own. One background thread binds the socket and then loops on accept, turning away peers of
 * another user and connections over the limit. The rate limiter and the count of live connections
 * are shared by all these threads, while the services a connection works with are built afresh for
 * it. Failures are logged and do not reach whoever started the listener.
 */
#include "desktop/clipper/listener.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "desktop/plugins/clipper_pairing/dispatch.hpp"
#include "desktop/plugins/clipper_pairing/state.hpp"
#include "desktop/uds.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/fs_walk.hpp"
#include "kelo_format/vault_io.hpp"

namespace desktop::clipper::listener {

namespace {

namespace fs = std::filesystem;
using kelo_format::fs_walk::Fd;

constexpr std::string_view kListenerTarget = "kelo_desktop_lib::clipper::listener";

void listener_event(std::initializer_list<kelo::log::Field> fields) { kelo::log::debug(kListenerTarget, "", fields); }

kelo::log::Debug failure_kind(int errno_value) {
  return {std::string(kelo_format::to_string(kelo_format::from_errno(errno_value)))};
}
// Only the generic and system categories carry errno values on this platform; a number from
// another category would be misread, so it becomes Other.
kelo::log::Debug failure_kind(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return failure_kind(ec.value());
  return {std::string(kelo_format::to_string(kelo_format::IoFailureKind::Other))};
}

// Linux limits a thread name to 15 characters. The thread must not be detached yet, since a
// detached std::thread has lost its handle.
void set_thread_name(std::thread& t, const char* name) { pthread_setname_np(t.native_handle(), name); }

// Compares the user id the kernel recorded for the peer with this process's effective one. If the
// credentials cannot be read, the peer is refused.
bool same_user_peer(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

void set_stream_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  // Splits the limit into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A
  // limit of 0 would switch the socket timeouts off.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  // Failures are ignored: every read also carries its own deadline.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // Replies are small; a peer that never reads them must not hold the
  // thread either.
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Copied into each connection's thread. The pointers keep the limiter and the counter common to
// all copies and alive as long as any thread uses them.
struct Shared {
  ServicesFactory services;
  std::shared_ptr<SharedRateLimiter> limiter;
  std::shared_ptr<std::atomic<int>> live;
  std::chrono::milliseconds idle_limit;
};

void serve_admitted(Fd stream, const Shared& shared) {
  set_stream_timeouts(stream.get(), shared.idle_limit);
  const ConnectionServices services = shared.services();
  // A second descriptor for the same socket, so the reading and writing sides are each closed by
  // their own owner.
  Fd reader(::fcntl(stream.get(), F_DUPFD_CLOEXEC, 0));
  if (reader.get() < 0) {
    listener_event({{"stage", "clip_relay_clone"}, {"io_failure_kind", failure_kind(errno)}});
    return;
  }
  // Borrows from services, which therefore has to stay in scope until serve_connection returns.
  const ingest::IngestContext ctx{services.pairing.get(), *services.status, *shared.limiter, *services.clips,
                                  *services.pairings};
  relay::serve_connection(reader.get(), stream.get(), ctx, shared.idle_limit);
}

void accept_connections(const uds::Listener& listening, const Shared& shared) {
  for (;;) {
    const int fd = ::accept4(listening.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      listener_event({{"stage", "clip_relay_accept"}, {"io_failure_kind", failure_kind(errno)}});
      // Out of descriptors the next accept fails at once too.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Owned from here on, so each continue below also closes the connection.
    Fd stream(fd);
    if (!same_user_peer(stream.get())) {
      listener_event({{"stage", "clip_relay_accept"}, {"event", "peer_refused"}});
      continue;
    }
    // fetch_add returns the count before this connection: the one that finds kMaxConnections - 1
    // is let in, and the one that finds kMaxConnections takes its increment back and is dropped.
    if (shared.live->fetch_add(1) >= kMaxConnections) {
      shared.live->fetch_sub(1);
      listener_event({{"stage", "clip_relay_accept"}, {"event", "over_capacity"}});
      continue;
    }
    try {
      // Once the thread runs, Release gives the slot back on every way out, including an
      // exception. It does so after serve_admitted has returned and closed the stream. If the
      // thread could not start, no Release exists and the outer catch lowers the count instead.
      std::thread conn([stream = std::move(stream), shared]() mutable {
        struct Release {
          std::atomic<int>& live;
          ~Release() { live.fetch_sub(1); }
        } release{*shared.live};
        try {
          serve_admitted(std::move(stream), shared);
        } catch (const std::exception&) {
          // A broken pairing state or no memory for a frame ends only this
          // connection.
          listener_event({{"stage", "clip_relay_conn"}, {"event", "aborted"}});
        }
      });
      set_thread_name(conn, "clipper-conn");
      conn.detach();
    } catch (const std::system_error&) {
      // The lambda was not started: the stream it took closes with it.
      shared.live->fetch_sub(1);
    }
  }
}

void run_listener(const fs::path& socket_path, const Shared& shared) {
  auto bound = uds::bind_listener(socket_path);
  // The thread ends here without another try, so the relay stays off until a listener is spawned
  // again.
  if (!bound) {
    kelo::log::error(kListenerTarget, "clipper relay listener could not bind; relay unavailable",
                     {{"stage", "clip_relay_bind"}, {"io_failure_kind", failure_kind(bound.error())}});
    return;
  }
  listener_event({{"stage", "clip_relay_listen"}, {"event", "listening"}});
  accept_connections(*bound, shared);
}

}  // namespace

// Returns without waiting for the socket to be bound, because binding happens on the new thread. A
// caller cannot tell from the return whether the relay is up.
void spawn_listener_at(fs::path socket_path, ServicesFactory services, ListenerOptions options) {
  Shared shared{std::move(services), make_relay_limiter(), std::make_shared<std::atomic<int>>(0),
                options.idle_limit};
  try {
    std::thread listener([path = std::move(socket_path), shared = std::move(shared)] { run_listener(path, shared); });
    set_thread_name(listener, "clipper-relay");
    listener.detach();
  } catch (const std::system_error&) {
    // No thread, no relay in this run.
  }
}

// True means not unlocked. A missing runtime state counts as locked, so no clip is taken before
// the state exists.
bool AppVaultStatus::vault_status() {
  const auto state = app_.states().get<kelo_core::VaultRuntimeState>();
  return !state || state->slot_kind_active() != kelo_core::SlotKind::Unlocked;
}

// Runs once per connection, so the pairing state is looked up anew each time and may be null,
// which refuses clips and status probes.
ConnectionServices app_connection_services(App& app) {
  return {app.states().get<clipper_pairing::PairingState>(), std::make_unique<AppVaultStatus>(app),
          std::make_unique<clipper_pairing::ClipDispatch>(app), std::make_unique<clipper_pairing::PairingDispatch>(app)};
}

void spawn_relay_listener(App& app, const AppDirs& dirs) {
  if (!dirs.data) {
    kelo::log::error(kListenerTarget, "clipper relay not started: could not resolve app_data_dir",
                     {{"stage", "clip_relay_listen"}, {"error", "app_data_dir_unresolved"}});
    return;
  }
  std::error_code ignored;
  fs::create_directories(*dirs.data, ignored);
  // The factory holds app by reference and is called from detached threads, so app has to outlive
  // them.
  spawn_listener_at(*dirs.data / kSocketName, [&app] { return app_connection_services(app); });
}

}  // namespace desktop::clipper::listener
