#include "kelo/runtime/thread_pool.hpp"

#include <pthread.h>

namespace kelo::runtime {

namespace {
// The pool whose thread this is; null on every other thread.
thread_local const ThreadPool* t_current_pool = nullptr;
}  // namespace

ThreadPool::ThreadPool(std::size_t threads, std::string name) : name_(std::move(name)) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { run(); });
    pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
  }
}

ThreadPool::~ThreadPool() { shutdown(); }

bool ThreadPool::post(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(task));
      if (!idle_.empty()) {
        Idle* last = idle_.back();
        idle_.pop_back();
        last->woken = true;
        last->cv.notify_one();
      }
      return true;
    }
  }
  return false;  // `task` is destroyed here, outside the lock
}

void ThreadPool::shutdown() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    // Under the lock: a waiting thread's entry lives on its own stack.
    for (Idle* w : idle_) w->cv.notify_one();
  }
  dropped.clear();  // their callers learn of it as a cancelled JoinFailure
  std::lock_guard join(join_mu_);
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // shut down from inside a task: the thread ends on its own
    } else {
      t.join();
    }
  }
}

bool ThreadPool::is_current() const noexcept { return t_current_pool == this; }

std::size_t ThreadPool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void ThreadPool::run() {
  t_current_pool = this;
  Idle me;
  for (;;) {
    std::move_only_function<void()> task;
    {
      std::unique_lock lock(mu_);
      // Woken for a task another thread took first: wait again.
      while (!stopping_ && queue_.empty()) {
        me.woken = false;
        idle_.push_back(&me);
        me.cv.wait(lock, [&] { return me.woken || stopping_; });
        if (!me.woken) std::erase(idle_, &me);
      }
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace kelo::runtime
