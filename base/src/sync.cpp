/*
 * A reader-writer lock that admits callers in order of arrival. Each takes a ticket and waits
 * until now_serving_ reaches it, so later readers cannot overtake a waiting writer.
 */
#include "kelo/runtime/sync.hpp"

namespace kelo::runtime {

void FairRwLock::lock() {
  std::unique_lock l(mu_);
  const std::uint64_t t = next_ticket_++;
  cv_.wait(l, [&] { return now_serving_ == t && !writer_ && readers_ == 0; });
  writer_ = true;
  // Advanced on entry, not on unlock: the next ticket moves to the front but still waits for
  // writer_ to clear.
  ++now_serving_;
}

bool FairRwLock::try_lock() {
  std::lock_guard l(mu_);
  // Unequal counters mean somebody is queued, and trying must not jump ahead.
  if (now_serving_ != next_ticket_ || writer_ || readers_ != 0) return false;
  ++next_ticket_;
  ++now_serving_;
  writer_ = true;
  return true;
}

void FairRwLock::unlock() {
  {
    std::lock_guard l(mu_);
    writer_ = false;
  }
  cv_.notify_all();
}

void FairRwLock::lock_shared() {
  std::unique_lock l(mu_);
  const std::uint64_t t = next_ticket_++;
  cv_.wait(l, [&] { return now_serving_ == t && !writer_; });
  ++readers_;
  ++now_serving_;
  l.unlock();
  // The next ticket may be another reader that can share with us.
  cv_.notify_all();
}

bool FairRwLock::try_lock_shared() {
  std::lock_guard l(mu_);
  if (now_serving_ != next_ticket_ || writer_) return false;
  ++next_ticket_;
  ++now_serving_;
  ++readers_;
  return true;
}

void FairRwLock::unlock_shared() {
  bool last;
  {
    std::lock_guard l(mu_);
    last = --readers_ == 0;
  }
  // Remaining readers block only writers, so earlier wake-ups would be useless.
  if (last) cv_.notify_all();
}

}  // namespace kelo::runtime
