/*
 * Runs a callback in a forked child and passes the string it returns back to the parent through a
 * pipe. For a root caller the child first switches to an unprivileged uid and gid, and the tree it
 * works in is handed to that uid before the fork. A failed pipe, fork or wait, or a child exit
 * code other than 0, gives nullopt.
 */
#include "testkit/unprivileged.hpp"

#include <sys/wait.h>
#include <unistd.h>

namespace testkit {

namespace {
constexpr uid_t kNobody = 65534;
}

std::optional<std::string> run_unprivileged(const std::filesystem::path& owned,
                                            const std::function<std::string()>& body) {
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(owned, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      (void)::lchown(it->path().c_str(), kNobody, kNobody);
    (void)::lchown(owned.c_str(), kNobody, kNobody);
  }
  int pipefd[2];
  if (::pipe(pipefd) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == -1) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(pipefd[0]);
    // Group before user: after setuid the child may no longer change its group.
    if (as_root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(3);
    const std::string out = body();
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(pipefd[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(4);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[512];
  // Read to end of file before waiting, since a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return got;
}

}  // namespace testkit
