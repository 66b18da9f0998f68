// Work the calling thread shares with tasks of an Executor, without ever
// depending on those tasks: every participant calls `step` (which claims
// and does one piece, false once nothing is left to claim) until it says
// so, and the caller joins in at finish(). A task that never starts leaves
// its share to the caller; one that starts after finish() does nothing.
// So a load running on a saturated pool (even the pool it posts to) still
// completes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "automerge/executor.hpp"

namespace automerge::detail {

// The cores this process may run on (its affinity mask, which a pinned
// process has narrowed; the machine's count where that cannot be read).
// Helpers beyond it only take turns with the caller.
std::size_t usable_cores() noexcept;

class SharedWork {
 public:
  // Posts `helpers` tasks to `executor` (none when it is null; fewer when a
  // post throws, their share left to the caller). `step` is
  // called from several threads at once and must outlive this object.
  SharedWork(Executor* executor, std::size_t helpers, std::function<bool()> step);
  SharedWork(const SharedWork&) = delete;
  SharedWork& operator=(const SharedWork&) = delete;
  // Waits for the tasks still inside `step` (which must notice a stop of
  // its owner's and return); tasks not yet started will do nothing.
  ~SharedWork();

  // Runs `step` on the caller until it returns false, then waits for the
  // tasks inside it. Rethrows what escaped a task's `step`.
  void finish();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    std::size_t active = 0;  // tasks inside step
    bool closed = false;     // tasks starting now do nothing
    std::exception_ptr error;
    std::function<bool()> step;
  };
  void close();
  std::shared_ptr<State> state_;
};

}  // namespace automerge::detail
