#include "kelo/zeroizing.hpp"

#include <sys/mman.h>

#include <cstdint>

#include <sodium.h>

namespace kelo {

void secure_wipe(void* data, std::size_t len) noexcept {
  if (data != nullptr && len != 0) sodium_memzero(data, len);
}

void advise_huge_pages(void* data, std::size_t len) noexcept {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (data == nullptr || len < kHugeAdviceFrom) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + len) & ~(kHuge - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void wipe_string(std::string& s) noexcept {
  secure_wipe(s.data(), s.capacity());
  s.clear();
}

}  // namespace kelo
