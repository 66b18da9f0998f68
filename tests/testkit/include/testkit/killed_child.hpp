// A writer killed part way, for the crash-point tables of writers that leave
// a temporary: `body` runs in a forked child, where it kills itself with
// SIGKILL at the point it chooses (kill_self()). The child is then dead but
// not collected, as a program killed under a driver that has not waited for
// it yet: its pid still answers a signal test. The parent collects it when
// the returned value goes.
//
// Only the calling thread exists in the child: the body calls nothing that
// needs another thread (a runtime's pool).
#pragma once

#include <sys/types.h>

#include <functional>

namespace testkit {

class KilledChild {
 public:
  explicit KilledChild(const std::function<void()>& body);
  KilledChild(const KilledChild&) = delete;
  KilledChild& operator=(const KilledChild&) = delete;
  ~KilledChild();
  // The body reached its kill point; false when it returned first.
  bool killed() const noexcept { return killed_; }
  pid_t pid() const noexcept { return pid_; }

 private:
  pid_t pid_ = -1;
  bool killed_ = false;
};

// Ends the calling process at once, as SIGKILL does.
[[noreturn]] void kill_self() noexcept;

}  // namespace testkit
