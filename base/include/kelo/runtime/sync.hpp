// Locks the runtime gives every subsystem.
//
// FairRwLock: a read-write lock that grants in arrival order, so a waiting
// writer is never starved by a stream of readers (glibc's shared_mutex
// prefers readers). Consecutive readers share the lock. Its members follow
// the standard names, so std::unique_lock and std::shared_lock work with it.
//
// Permit: a single permit taken with try_acquire, for operations that must
// refuse at once when another holds it (unlock, recovery, password change).
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <semaphore>
#include <utility>

namespace kelo::runtime {

class FairRwLock {
 public:
  FairRwLock() = default;
  FairRwLock(const FairRwLock&) = delete;
  FairRwLock& operator=(const FairRwLock&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t now_serving_ = 0;
  std::uint32_t readers_ = 0;
  bool writer_ = false;
};

class Permit {
 public:
  class Guard {
   public:
    explicit Guard(Permit* p) : p_(p) {}
    Guard(Guard&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (p_) p_->sem_.release();
    }

   private:
    Permit* p_;
  };

  // The guard, or nothing at once when the permit is held.
  std::optional<Guard> try_acquire() {
    if (!sem_.try_acquire()) return std::nullopt;
    return std::optional<Guard>(std::in_place, this);
  }

 private:
  std::binary_semaphore sem_{1};
};

}  // namespace kelo::runtime
