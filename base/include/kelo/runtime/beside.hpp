// One piece of work started on the blocking pool beside the calling thread,
// which goes on with other work and takes the result when it needs it.
//
// Whoever claims the work first runs it: finish() runs it in place when the
// pool has not begun it (a pool busy to its last thread never leaves the
// caller waiting), else waits for the pool's run to end, and rethrows what
// the work threw either way. Leaving the scope without finish() never runs
// the work and waits only for a run already begun.
//
// Thread safety: one owner calls finish() and destroys the object; the work
// runs once, on the pool or on the owner's thread.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "kelo/runtime/runtime.hpp"

namespace kelo::runtime {

class Beside {
 public:
  template <class F>
  Beside(Runtime& rt, F work) : work_(std::move(work)) {
    handle_.emplace(rt.spawn_blocking([claimed = claimed_, this] {
      if (claimed->exchange(true)) return;
      try {
        work_();
      } catch (...) {
        thrown_ = std::current_exception();
      }
    }));
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() {
    if (claimed_->exchange(true) && handle_) (void)handle_->join();
  }

  void finish() {
    if (!claimed_->exchange(true)) {
      handle_.reset();
      work_();
      return;
    }
    if (handle_) (void)handle_->join();
    handle_.reset();
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  }

 private:
  // Shared with the task, which may start after this object is gone.
  std::shared_ptr<std::atomic<bool>> claimed_ = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> work_;
  std::exception_ptr thrown_;  // set by the pool's run, read after its join
  std::optional<JoinHandle<void>> handle_;
};

}  // namespace kelo::runtime
