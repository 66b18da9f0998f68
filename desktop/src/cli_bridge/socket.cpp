/*
 * Listens on a Unix socket and serves each connection of the same user on a thread of its own.
 * spawn binds the socket and starts accept_loop, which checks the peer, takes one of
 * MAX_CONNECTIONS slots and hands the descriptor to serve_connection. A connection is bounded by
 * socket timeouts, or by a Watchdog where those are refused. teardown raises the stop flag and
 * leaves the join to the blocking pool; the accept thread outlives its connections, so joining it
 * waits for them as well.
 */
#include "desktop/cli_bridge/socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "desktop/cli_bridge/dispatch.hpp"
#include "desktop/uds.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/unique_fd.hpp"
#include "kelo_format/vault_io.hpp"

namespace desktop::cli_bridge::socket {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSocketTarget = "kelo_desktop_lib::cli_bridge::socket";

// Must be read before another call can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

kelo::log::Debug kind_of_errno(int e) { return {std::string(kelo_format::to_string(kelo_format::from_errno(e)))}; }

// Linux takes at most 15 characters and a terminator and refuses longer names outright, so the
// name is cut: "kelo-cli-door-watchdog" becomes "kelo-cli-door-w".
void name_thread(std::thread& t, const char* name) {
  pthread_setname_np(t.native_handle(), std::string(name).substr(0, 15).c_str());
}

using Fd = kelo::UniqueFd;

// Shuts a connection down at its deadline unless dropped first: the bound
// of a connection whose socket would not take its timeouts.
class Watchdog {
 public:
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      // Set under the mutex, so the change cannot fall between the thread's test of the flag and
      // its going to sleep, where the notify would be lost.
      std::lock_guard lock(state_->mu);
      state_->dropped = true;
    }
    state_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Errors: the errno of the duplicate or of the thread start.
  static kelo::Result<std::unique_ptr<Watchdog>, int> arm(SocketOps& ops, int stream,
                                                         std::chrono::milliseconds deadline) {
    // The thread gets a descriptor of its own, so the number it shuts down cannot have been closed
    // and reused meanwhile. shutdown acts on the socket behind it and so reaches the connection's
    // other descriptors too.
    const int dup = ops.duplicate(stream);
    if (dup < 0) return kelo::err(errno);
    auto w = std::unique_ptr<Watchdog>(new Watchdog());
    try {
      w->thread_ = std::thread([state = w->state_, dup, deadline] {
        Fd held(dup);
        std::unique_lock lock(state->mu);
        // wait_for gives the predicate's last value: false means the deadline passed with the
        // watchdog still armed. Spurious wakeups go back to waiting.
        if (!state->cv.wait_for(lock, deadline, [&] { return state->dropped; })) ::shutdown(dup, SHUT_RDWR);
      });
    } catch (const std::system_error& e) {
      ::close(dup);
      // The thread never ran, so nothing in it took over the duplicate, which had to be closed
      // here.
      return kelo::err(e.code().value());
    }
    name_thread(w->thread_, "kelo-cli-door-watchdog");
    return w;
  }

 private:
  struct State {
    std::mutex mu;  // a leaf
    std::condition_variable cv;
    bool dropped = false;
  };
  Watchdog() = default;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

// Copied into each connection's thread; the shared pointers keep these objects alive until the
// last connection ends, even after the server's owner has dropped its own.
struct Shared {
  std::shared_ptr<NoteLister> lister;
  std::shared_ptr<SharedRateLimiter> limiter;
  std::shared_ptr<LastAccess> last_access;
  std::shared_ptr<SocketOps> ops;
  std::chrono::milliseconds deadline;
};

void conn_event(std::initializer_list<kelo::log::Field> fields) { kelo::log::debug(kSocketTarget, "", fields); }

// Owns stream_fd from the first line on. The paths that give up early record an access too, so a
// connection that could not be served still shows as a use.
void serve_connection(int stream_fd, const Shared& s) {
  Fd stream(stream_fd);
  const auto record = [&] { s.last_access->record(s.last_access->now()); };
  // The timeouts set below bound calls that block; on a non-blocking socket reads would return at
  // once instead of waiting for the client.
  if (s.ops->set_blocking(stream.get()) != 0) {
    conn_event({{"stage", "cli_bridge_conn_deadline"}, {"event", "set_blocking_refused"}});
    return record();
  }
  std::unique_ptr<Watchdog> watchdog;
  // One refused option is enough to arm the watchdog, as either direction could otherwise block
  // without end.
  if (s.ops->set_timeout(stream.get(), SO_RCVTIMEO, s.deadline) != 0 ||
      s.ops->set_timeout(stream.get(), SO_SNDTIMEO, s.deadline) != 0) {
    conn_event({{"stage", "cli_bridge_conn_deadline"}, {"event", "socket_opt_refused"}});
    auto armed = Watchdog::arm(*s.ops, stream.get(), s.deadline);
    if (!armed) {
      conn_event({{"stage", "cli_bridge_conn_deadline"}, {"io_failure_kind", kind_of_errno(armed.error())}});
      return record();
    }
    watchdog = std::move(*armed);
  }
  Fd reader(s.ops->duplicate(stream.get()));
  if (reader.get() < 0) {
    conn_event({{"stage", "cli_bridge_conn_clone"}, {"io_failure_kind", kind_of_errno(errno)}});
    return record();
  }
  // Reading and writing use separate descriptors of one socket, each closed by its own owner on
  // return.
  cli_bridge::serve_connection(reader.get(), stream.get(), *s.lister, *s.limiter,
                               framing::ReadDeadline{Clock::now(), s.deadline});
  record();
}

// Whether the peer runs as this user: the socket's mode already keeps
// others out; this also holds where a directory's mode would not.
bool peer_is_own_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // A failed lookup counts as a stranger, so the connection is refused.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// Returns after ACCEPT_POLL_INTERVAL even if nobody connects, so the loop gets back to reading the
// stop flag.
void wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  (void)::poll(&p, 1, static_cast<int>(ACCEPT_POLL_INTERVAL.count()));
}

// Raises the count unless it is at the cap.
bool take_slot(std::atomic<int>& active) {
  int seen = active.load();
  // A failed exchange loads the current count into seen, so the cap is tested again before the
  // next try. The count can fall meanwhile, as connection threads give back their slots.
  do {
    if (seen >= MAX_CONNECTIONS) return false;
  } while (!active.compare_exchange_weak(seen, seen + 1));
  return true;
}

// active is shared with the detached connection threads, and its falling to zero is how this
// thread learns that they are done.
void accept_loop(uds::Listener listener, std::shared_ptr<std::atomic<bool>> stop, Shared shared) {
  const auto active = std::make_shared<std::atomic<int>>(0);
  while (!stop->load()) {
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        conn_event({{"stage", "cli_bridge_accept"}, {"io_failure_kind", kind_of_errno(errno)}});
      wait_readable(listener.fd());
      continue;
    }
    if (!peer_is_own_user(fd)) {
      conn_event({{"stage", "cli_bridge_accept"}, {"event", "peer_refused"}});
      ::close(fd);
      continue;
    }
    // At the cap the connection is closed at once instead of being left to wait for a slot.
    if (!take_slot(*active)) {
      conn_event({{"stage", "cli_bridge_accept"}, {"event", "at_connection_cap"}});
      ::close(fd);
      continue;
    }
    try {
      std::thread conn([fd, shared, active] {
        // Gives the slot back however the thread's work ends. It is declared before the call, so
        // it runs after serve_connection has closed its descriptors.
        struct Release {
          std::atomic<int>& n;
          ~Release() { n.fetch_sub(1); }
        } release{*active};
        serve_connection(fd, shared);
      });
      name_thread(conn, "cli-bridge-conn");
      conn.detach();
    } catch (const std::system_error&) {
      ::close(fd);
      // No thread started, so neither Release nor serve_connection will clean up: the descriptor
      // and the slot are given back here.
      active->fetch_sub(1);
    }
  }
  // The listening socket closes here; the connections in flight end within
  // their deadline, and this thread with them, so whoever joins it knows
  // none is left.
  { uds::Listener closed = std::move(listener); }
  while (active->load() > 0) std::this_thread::sleep_for(ACCEPT_POLL_INTERVAL);
}

// Joins on the blocking pool; detaches when the pool no longer runs tasks.
struct DetachedJoin {
  // Destroying a joinable std::thread ends the whole process, hence the detach when the task is
  // dropped without having run.
  std::thread t;
  DetachedJoin(std::thread&& thread) : t(std::move(thread)) {}
  DetachedJoin(DetachedJoin&&) = default;
  ~DetachedJoin() {
    if (t.joinable()) t.detach();
  }
};

}  // namespace

int SocketOps::set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  return ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 ? -1 : 0;
}

// Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A timeout of
// zero means no limit to the kernel.
int SocketOps::set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

int SocketOps::duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

kelo::Result<ListenerHandle, std::error_code> spawn(const fs::path& dir, std::shared_ptr<NoteLister> lister,
                                                    std::shared_ptr<SharedRateLimiter> limiter,
                                                    std::shared_ptr<LastAccess> last_access, ServerOptions options) {
  const fs::path path = dir / kSocketName;
  auto bound = uds::bind_listener(path);
  if (!bound) return kelo::err(bound.error());
  // With a non-blocking listener accept4 returns EAGAIN when nobody waits; a blocking one would
  // keep accept_loop from seeing the stop flag.
  const int flags = ::fcntl(bound->fd(), F_GETFL);
  if (flags < 0 || ::fcntl(bound->fd(), F_SETFL, flags | O_NONBLOCK) < 0) return kelo::err(last_error());

  auto stop = std::make_shared<std::atomic<bool>>(false);
  // last_access is copied here, not moved, since the handle built next needs it too.
  Shared shared{std::move(lister), std::move(limiter), last_access,
                options.ops ? std::move(options.ops) : std::make_shared<SocketOps>(), options.deadline};
  ListenerHandle handle{path, stop, last_access, std::nullopt};
  try {
    handle.accept_thread.emplace(accept_loop, std::move(*bound), stop, std::move(shared));
  } catch (const std::system_error& e) {
    std::error_code ignored;
    // The socket was bound but will not be served, so its path is taken away again.
    fs::remove(path, ignored);
    return kelo::err(e.code());
  }
  name_thread(*handle.accept_thread, "cli-bridge-accept");
  return handle;
}

// Does not wait for connections in flight: the path goes at once, so new clients find no door,
// while the join runs on the pool. Supervisor calls this with its mutex held and would otherwise
// block there.
void teardown(std::optional<ListenerHandle> handle, kelo::runtime::Runtime& runtime) {
  if (!handle) return;
  handle->last_access->clear();
  handle->stop->store(true);
  std::error_code ignored;
  fs::remove(handle->path, ignored);
  if (handle->accept_thread)
    (void)runtime.blocking().post([join = DetachedJoin(std::move(*handle->accept_thread))]() mutable { join.t.join(); });
}

}  // namespace desktop::cli_bridge::socket
