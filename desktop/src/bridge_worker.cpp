#include "bridge_worker.hpp"

#include <chrono>
#include <utility>

namespace desktop {

BridgeWorker::BridgeWorker() : thread_([this] { run(); }) {}

BridgeWorker::~BridgeWorker() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void BridgeWorker::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
}

void BridgeWorker::quiesce(const std::function<void()>& pump) {
  std::unique_lock lock(mu_);
  const std::uint64_t at_call = started_;
  while (running_ && started_ == at_call) {
    cv_.wait_for(lock, std::chrono::milliseconds(5));
    if (pump) {
      lock.unlock();
      pump();
      lock.lock();
    }
  }
}

void BridgeWorker::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    running_ = true;
    ++started_;
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job answers its own failures; nothing may end this thread.
    }
    job = nullptr;  // what the job holds goes before the next one starts
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
}

}  // namespace desktop
