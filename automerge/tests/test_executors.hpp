// Executors for the load tests: each task on a thread of its own, joined
// when the executor goes.
#pragma once

#include <thread>
#include <vector>

#include "automerge/executor.hpp"

namespace test_executors {

class ThreadPerTask final : public automerge::Executor {
 public:
  ~ThreadPerTask() override {
    for (auto& t : threads_) t.join();
  }
  std::size_t concurrency() const noexcept override { return 4; }
  void post(std::move_only_function<void()> task) override { threads_.emplace_back(std::move(task)); }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace test_executors
