// The singleton quiesce lock: one process-wide read-write lock. Every writer
// of a per-vault singleton file holds it shared for its whole
// read-modify-seal-write (after the slot read guard, before the file's own
// mutex); a vault-wide rewrite (group-key rotation, vault migration) holds
// it exclusive while it re-seals every singleton, so no writer seals under
// a key about to change. It sits after the slot map and before the
// note-write mutex in the process's one lock order.
//
// Grants follow arrival order: shared requests arriving after a waiting
// exclusive one wait behind it, so a rotation is never starved.
//
// Thread safety: all functions may be called from any thread; guards may be
// moved between threads and held across blocking waits.
#pragma once

#include <memory>
#include <utility>

#include "kelo/runtime/sync.hpp"

namespace kelo_core::singleton_quiesce {

// The lock, created on first use and never destroyed.
std::shared_ptr<kelo::runtime::FairRwLock> barrier();

class SharedGuard {
 public:
  explicit SharedGuard(std::shared_ptr<kelo::runtime::FairRwLock> lock) : lock_(std::move(lock)) {}
  SharedGuard(SharedGuard&&) noexcept = default;
  SharedGuard& operator=(SharedGuard&&) = delete;
  SharedGuard(const SharedGuard&) = delete;
  ~SharedGuard() {
    if (lock_) lock_->unlock_shared();
  }

 private:
  std::shared_ptr<kelo::runtime::FairRwLock> lock_;
};

class ExclusiveGuard {
 public:
  explicit ExclusiveGuard(std::shared_ptr<kelo::runtime::FairRwLock> lock)
      : lock_(std::move(lock)) {}
  ExclusiveGuard(ExclusiveGuard&&) noexcept = default;
  ExclusiveGuard& operator=(ExclusiveGuard&&) = delete;
  ExclusiveGuard(const ExclusiveGuard&) = delete;
  ~ExclusiveGuard() {
    if (lock_) lock_->unlock();
  }

 private:
  std::shared_ptr<kelo::runtime::FairRwLock> lock_;
};

// Waits for a shared grant.
SharedGuard shared();
// Waits until no shared or exclusive guard is held.
ExclusiveGuard exclusive();

}  // namespace kelo_core::singleton_quiesce
