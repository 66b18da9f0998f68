#include "vault_meta_lock.hpp"

namespace kelo_core::vault_meta_lock {

std::mutex& vault_meta_writer_lock() {
  static std::mutex* const mu = new std::mutex();  // never destroyed: writers may run during exit
  return *mu;
}

}  // namespace kelo_core::vault_meta_lock
