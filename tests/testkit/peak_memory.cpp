/*
 * Measures peak memory by getrusage, and takes the growth in a forked child that sends its result
 * back as one double through a pipe.
 */
#include "testkit/peak_memory.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testkit {

double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB.
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

double peak_growth_mb_in_child(const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const double before = peak_rss_mb();
    body();
    const double grew = peak_rss_mb() - before;
    (void)!write(fds[1], &grew, sizeof grew);
    _exit(0);
  }
  // Closed before the read, so a child that dies without writing gives end of file instead of an
  // endless wait.
  close(fds[1]);
  double grew = -1;
  if (pid < 0 || read(fds[0], &grew, sizeof grew) != static_cast<ssize_t>(sizeof grew)) grew = -1;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return grew;
}

}  // namespace testkit
