#include "shared_work.hpp"

#include <sched.h>

#include <thread>
#include <utility>

namespace automerge::detail {

std::size_t usable_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::thread::hardware_concurrency();
}

SharedWork::SharedWork(Executor* executor, std::size_t helpers, std::function<bool()> step)
    : state_(std::make_shared<State>()) {
  state_->step = std::move(step);
  if (!executor) return;
  for (std::size_t i = 0; i < helpers; ++i) {
    auto task = [st = state_] {
      {
        std::lock_guard lk(st->mu);
        if (st->closed) return;
        ++st->active;
      }
      try {
        while (st->step()) {
        }
      } catch (...) {
        std::lock_guard lk(st->mu);
        if (!st->error) st->error = std::current_exception();
      }
      std::lock_guard lk(st->mu);
      if (--st->active == 0) st->idle.notify_all();
    };
    // A pool that refuses a task (shut down, full) leaves its share to the
    // caller, like a task that never starts: the tasks already queued are
    // bound to this state, so nothing may be thrown past it.
    try {
      executor->post(std::move(task));
    } catch (...) {
      break;
    }
  }
}

void SharedWork::close() {
  std::unique_lock lk(state_->mu);
  state_->closed = true;
  state_->idle.wait(lk, [&] { return state_->active == 0; });
}

SharedWork::~SharedWork() { close(); }

void SharedWork::finish() {
  while (state_->step()) {
  }
  close();
  if (state_->error) std::rethrow_exception(state_->error);
}

}  // namespace automerge::detail
