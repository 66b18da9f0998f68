#include "kelo/zeroizing.hpp"

#include <sodium.h>

namespace kelo {

void secure_wipe(void* data, std::size_t len) noexcept {
  if (data != nullptr && len != 0) sodium_memzero(data, len);
}

void wipe_string(std::string& s) noexcept {
  secure_wipe(s.data(), s.capacity());
  s.clear();
}

}  // namespace kelo
