#include "kelo_core/singleton_quiesce.hpp"

namespace kelo_core::singleton_quiesce {

std::shared_ptr<kelo::runtime::FairRwLock> barrier() {
  // Leaked on purpose: guards may still be released during static
  // destruction at exit.
  static auto* lock = new std::shared_ptr<kelo::runtime::FairRwLock>(
      std::make_shared<kelo::runtime::FairRwLock>());
  return *lock;
}

SharedGuard shared() {
  auto lock = barrier();
  lock->lock_shared();
  return SharedGuard(std::move(lock));
}

ExclusiveGuard exclusive() {
  auto lock = barrier();
  lock->lock();
  return ExclusiveGuard(std::move(lock));
}

}  // namespace kelo_core::singleton_quiesce
