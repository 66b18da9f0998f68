// The process runtime's pool as the executor a CRDT document load borrows
// threads from (the Automerge layer starts none of its own). Loads run as
// blocking work, so the blocking pool is the one to hand in; a load posting
// to the pool it runs on is fine, as it never waits for a task to start.
//
// Thread safety: as the pool's.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include "automerge/executor.hpp"
#include "kelo/runtime/thread_pool.hpp"

namespace kelo_format {

class CrdtExecutor final : public automerge::Executor {
 public:
  explicit CrdtExecutor(kelo::runtime::ThreadPool& pool) : pool_(pool) {}
  std::size_t concurrency() const noexcept override { return pool_.thread_count(); }
  // A task a shut-down pool refuses is dropped, which the load allows for.
  void post(std::move_only_function<void()> task) override { (void)pool_.post(std::move(task)); }

 private:
  kelo::runtime::ThreadPool& pool_;
};

}  // namespace kelo_format
