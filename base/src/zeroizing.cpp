#include "kelo/zeroizing.hpp"

#include <sodium.h>

namespace kelo {

void secure_wipe(void* data, std::size_t len) noexcept {
  if (data != nullptr && len != 0) sodium_memzero(data, len);
}

}  // namespace kelo
