// The asynchronous runtime, kept small: a command runs on the worker pool, and
// blocking work (file I/O, encryption, key derivation, CRDT work) goes to a
// separate blocking pool through spawn_blocking. Waiting on a blocking task
// from a worker is fine because the pools are separate; a task already on the
// blocking pool uses run_blocking, which runs the work in place rather than
// wait for a thread of the pool it is occupying. The process holds both pools
// in one Runtime (runtime.hpp).
//
// A blocking task whose body throws, or that a shut-down pool drops before it
// runs, reaches its caller as JoinFailure; every subsystem maps that into the
// JoinFailure variant of its own error type.
//
// Thread safety: every member of ThreadPool may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelo/log/crash.hpp"
#include "kelo/result.hpp"

namespace kelo::runtime {

struct JoinFailure {
  enum class Reason { Panicked, Cancelled };
  Reason reason;
  std::string message;
  bool operator==(const JoinFailure&) const = default;
};

class ThreadPool {
 public:
  // `name` names the threads (at most 15 characters are kept by the kernel).
  ThreadPool(std::size_t threads, std::string name);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a task. Returns false, and destroys the task unrun, once the pool
  // is shut down.
  bool post(std::move_only_function<void()> task);

  // Stops taking tasks, drops those not yet started, and joins the threads
  // after the running ones finish. Idempotent.
  void shutdown();

  std::size_t thread_count() const noexcept { return threads_.size(); }

  // The threads waiting for a task at this moment (a snapshot: it may change
  // as soon as it is read).
  std::size_t idle_count() const;

  // True on the pool's own threads (a marker each thread sets for itself).
  bool is_current() const noexcept;

 private:
  // A thread waiting for work, woken on its own.
  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };

  void run();

  mutable std::mutex mu_;
  std::mutex join_mu_;
  std::deque<std::move_only_function<void()>> queue_;
  // The waiting threads, the one that went idle last at the back: a task
  // wakes that one, so work keeps landing on the threads whose stacks,
  // caches and allocator bins are warm instead of rotating through all of
  // them (with dozens of threads, each would keep its own scratch of every
  // large job). Guarded by mu_.
  std::vector<Idle*> idle_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::string name_;
};

template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::future<Result<T, JoinFailure>> f) : f_(std::move(f)) {}
  // Blocks until the task has run, failed or been dropped.
  Result<T, JoinFailure> join() { return f_.get(); }
  bool ready() const {
    return f_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

 private:
  std::future<Result<T, JoinFailure>> f_;
};

namespace detail {

// Calls `f`; an exception escaping it becomes a Panicked JoinFailure, as it
// does for a task on a pool thread. It is a failure of the program all the
// same, so it also writes the crash record, located where the task was
// spawned.
template <class T, class F>
Result<T, JoinFailure> invoke_catching(F& f, const std::source_location& where) {
  try {
    if constexpr (std::is_void_v<T>) {
      f();
      return Result<T, JoinFailure>{};
    } else {
      return Result<T, JoinFailure>(f());
    }
  } catch (const std::exception& e) {
    kelo::log::crash::record_task_failure(where);
    return err(JoinFailure{JoinFailure::Reason::Panicked, e.what()});
  } catch (...) {
    kelo::log::crash::record_task_failure(where);
    return err(JoinFailure{JoinFailure::Reason::Panicked, "unknown exception"});
  }
}

// Owns the promise of one task; if the task is destroyed without having run
// (pool shut down), the caller learns it as a cancelled JoinFailure.
template <class T, class F>
class PoolTask {
 public:
  PoolTask(F f, std::promise<Result<T, JoinFailure>> p, std::source_location where)
      : f_(std::move(f)), p_(std::move(p)), where_(where), armed_(true) {}
  PoolTask(PoolTask&& o) noexcept
      : f_(std::move(o.f_)),
        p_(std::move(o.p_)),
        where_(o.where_),
        armed_(std::exchange(o.armed_, false)) {}
  PoolTask& operator=(PoolTask&&) = delete;
  ~PoolTask() {
    if (armed_)
      p_.set_value(err(JoinFailure{JoinFailure::Reason::Cancelled, "task dropped by pool shutdown"}));
  }
  void operator()() {
    armed_ = false;
    p_.set_value(invoke_catching<T>(f_, where_));
  }

 private:
  F f_;
  std::promise<Result<T, JoinFailure>> p_;
  std::source_location where_;
  bool armed_;
};

}  // namespace detail

// Runs `f` on `pool`. The handle's join() gives f's value, or JoinFailure.
template <class F>
auto spawn_blocking(ThreadPool& pool, F&& f,
                    std::source_location where = std::source_location::current())
    -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
  using T = std::invoke_result_t<std::decay_t<F>&>;
  std::promise<Result<T, JoinFailure>> p;
  auto fut = p.get_future();
  pool.post(detail::PoolTask<T, std::decay_t<F>>(std::forward<F>(f), std::move(p), where));
  return JoinHandle<T>(std::move(fut));
}

// Runs `f` on `pool` and waits for it. On one of the pool's own threads `f`
// runs in place: queueing behind itself would hang for good once every thread
// of the pool waited so. Either way an escaping exception, or a pool shut down
// before the task ran, is the JoinFailure.
template <class F>
auto run_blocking(ThreadPool& pool, F&& f,
                  std::source_location where = std::source_location::current())
    -> Result<std::invoke_result_t<std::decay_t<F>&>, JoinFailure> {
  using T = std::invoke_result_t<std::decay_t<F>&>;
  if (pool.is_current()) return detail::invoke_catching<T>(f, where);
  return spawn_blocking(pool, std::forward<F>(f), where).join();
}

}  // namespace kelo::runtime
