/*
 * Waits for the forked child with waitid and WNOWAIT, so that its end can be read while its pid
 * stays taken until the destructor's waitpid.
 */
#include "testkit/killed_child.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testkit {

KilledChild::KilledChild(const std::function<void()>& body) {
  pid_ = ::fork();
  if (pid_ == 0) {
    body();
    ::_exit(0);
  }
  if (pid_ < 0) return;
  // Until it has ended, but left uncollected.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
  }
  // A body that returns exits with 0, which leaves killed_ false.
  killed_ = info.si_code == CLD_KILLED && info.si_status == SIGKILL;
}

KilledChild::~KilledChild() {
  if (pid_ > 0) (void)::waitpid(pid_, nullptr, 0);
}

void kill_self() noexcept {
  ::kill(::getpid(), SIGKILL);
  ::_exit(1);
}

}  // namespace testkit
