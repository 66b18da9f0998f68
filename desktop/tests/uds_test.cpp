// Private local sockets: owner-only at their public path from the first
// moment, the process file-creation mask left as it was, stale files from
// an earlier run replaced, a live listener never taken away, and a real
// client able to connect.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "desktop/uds.hpp"
#include "testkit/temp_dir.hpp"

namespace uds_test {

namespace {

namespace fs = std::filesystem;

// Sets the process mask for the test's span.
using testkit::ScopedUmask;

mode_t current_umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

}  // namespace

TEST(BindListener, OwnerOnlyUnderAnOpenMaskWhichIsKept) {
  testkit::TempDir tmp;
  ScopedUmask open_mask(0);
  const fs::path sock = tmp / "cli.sock";
  auto listener = desktop::uds::bind_listener(sock);
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_TRUE(S_ISSOCK(mode_of(sock)));
  EXPECT_EQ(mode_of(sock) & 0777, 0600u);
  EXPECT_FALSE(fs::exists(tmp / "cli.sock.tmp"));
  EXPECT_EQ(current_umask(), 0u);

  const auto failed = desktop::uds::bind_listener(tmp / "missing" / "cli.sock");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(current_umask(), 0u);
}

// Binds on several threads at once, half of them failing: each restores the
// mask it found, so the process mask ends as it began and every socket made
// is owner-only.
TEST(BindListener, ConcurrentBindsAndFailuresKeepTheMask) {
  testkit::TempDir tmp;
  ScopedUmask mask(022);
  std::atomic<int> wider{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const fs::path dir = (i % 2 == 0) ? tmp.path() : tmp / "missing";
        const fs::path sock = dir / ("s" + std::to_string(t) + ".sock");
        auto bound = desktop::uds::bind_listener(sock);
        if (bound && (mode_of(sock) & 0777) != 0600) ++wider;
        EXPECT_EQ(static_cast<bool>(bound), i % 2 == 0);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wider.load(), 0);
  EXPECT_EQ(current_umask(), 022u);
}

// Files an earlier run left behind do not block the bind, and a client of
// another program connects.
TEST(BindListener, StaleFilesAreReplacedAndAClientConnects) {
  testkit::TempDir tmp;
  const fs::path sock = tmp / "cli.sock";
  { auto first = desktop::uds::bind_listener(sock); ASSERT_TRUE(first); }  // closed: a stale socket stays
  ASSERT_TRUE(fs::exists(sock));
  testkit::put_file(tmp / "cli.sock.tmp", "stale");
  auto listener = desktop::uds::bind_listener(sock);
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_FALSE(fs::exists(tmp / "cli.sock.tmp"));

  const std::string client = "python3 -c \"import socket,sys; s=socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); "
                             "s.connect(sys.argv[1]); s.sendall(b'hi')\" '" + sock.string() + "'";
  std::thread accepted([&] {
    const int fd = ::accept(listener->fd(), nullptr, nullptr);
    ASSERT_GE(fd, 0);
    char buf[2] = {};
    EXPECT_EQ(::recv(fd, buf, 2, MSG_WAITALL), 2);
    EXPECT_EQ(std::string(buf, 2), "hi");
    ::close(fd);
  });
  EXPECT_EQ(std::system(client.c_str()), 0);
  accepted.join();
}

// A watcher polling the public path during many binds never sees a socket
// that others could open.
TEST(BindListener, ThePublicPathNeverShowsAWiderSocket) {
  testkit::TempDir tmp;
  ScopedUmask open_mask(0);
  const fs::path sock = tmp / "clipper.sock";
  std::atomic<bool> done{false};
  std::atomic<int> seen_sockets{0};
  std::atomic<int> seen_wider{0};
  std::thread watcher([&] {
    while (!done.load()) {
      const mode_t m = mode_of(sock);
      if (S_ISSOCK(m)) {
        ++seen_sockets;
        if ((m & 0077) != 0) ++seen_wider;
      }
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(desktop::uds::bind_listener(sock));
  // On a loaded machine the watcher may first run after the binds: the last
  // socket stays at the public path for it to see.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen_sockets.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  done = true;
  watcher.join();
  EXPECT_GT(seen_sockets.load(), 0);
  EXPECT_EQ(seen_wider.load(), 0);
}

sockaddr_un address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  return addr;
}

// A listening socket of another process at `path`, its queue `backlog` long.
int foreign_listener(const fs::path& path, int backlog) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = address(path);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  return fd;
}

// Connects to `path`; true once the connection is accepted.
bool connects(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const sockaddr_un addr = address(path);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// A listener that still answers, at the public or the temporary name, with
// room in its queue or none, is another instance's: the bind is refused
// with its own error and the live socket stays reachable.
TEST(BindListener, ALiveListenerIsNeverRemoved) {
  struct Row {
    const char* name;
    bool at_temporary;
    bool queue_full;
  } rows[] = {
      {"public path", false, false},
      {"public path, full queue", false, true},
      {"temporary path", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::TempDir tmp;
    const fs::path sock = tmp / "cli.sock";
    const fs::path live = row.at_temporary ? desktop::uds::temporary_path(sock) : sock;
    // A queue of 0 takes one connection; the next finds it full.
    const int other = foreign_listener(live, row.queue_full ? 0 : 8);
    if (row.queue_full) {
      ASSERT_TRUE(connects(live));
    }
    const auto refused = desktop::uds::bind_listener(sock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), desktop::uds::in_use_error());
    EXPECT_EQ(refused.error().category(), desktop::uds::bind_category());
    EXPECT_NE(refused.error().message().find("listening"), std::string::npos);
    EXPECT_TRUE(S_ISSOCK(mode_of(live)));
    if (!row.queue_full) {
      EXPECT_TRUE(connects(live));
      const int accepted = ::accept(other, nullptr, nullptr);
      EXPECT_GE(accepted, 0);
      if (accepted >= 0) ::close(accepted);
    }
    ::close(other);
    // Once it has gone the file is stale and the bind takes its place.
    EXPECT_TRUE(desktop::uds::bind_listener(sock));
  }

  // The same between two listeners of this module.
  testkit::TempDir tmp;
  const fs::path sock = tmp / "clipper.sock";
  auto first = desktop::uds::bind_listener(sock);
  ASSERT_TRUE(first);
  EXPECT_EQ(desktop::uds::bind_listener(sock).error(), desktop::uds::in_use_error());
  EXPECT_TRUE(connects(sock));
}

TEST(BindListener, TemporaryPath) {
  EXPECT_EQ(desktop::uds::temporary_path("/d/cli.sock"), fs::path("/d/cli.sock.tmp"));
  EXPECT_EQ(desktop::uds::temporary_path("/d/relay"), fs::path("/d/relay.sock.tmp"));
}

}  // namespace uds_test
