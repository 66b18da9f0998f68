// Threads a document load may borrow. The Automerge layer starts no thread
// of its own: a caller that wants a large load spread over cores hands in
// the process's pool through this interface, and everything else loads on
// the calling thread alone. The result never depends on whether, when or
// on how many threads the tasks run.
//
// Thread safety: implementations must accept post() from any thread.
#pragma once

#include <cstddef>
#include <functional>

namespace automerge {

class Executor {
 public:
  virtual ~Executor() = default;
  // How many tasks may run at once; a load posts fewer than this.
  virtual std::size_t concurrency() const noexcept = 0;
  // Queues `task`. It may run late or, when the pool is shutting down,
  // never: a load never waits for a task to start, and does itself
  // whatever no task has taken.
  virtual void post(std::move_only_function<void()> task) = 0;
};

}  // namespace automerge
