#include "kelo/zeroizing.hpp"

#include <sys/mman.h>
#include <unistd.h>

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

void fault_in_pages(void* data, std::size_t len) noexcept {
#ifdef MADV_POPULATE_WRITE
  if (data == nullptr || len == 0) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = begin & ~(page - 1);
  const std::uintptr_t last = (begin + len + page - 1) & ~(page - 1);
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)len;
#endif
}

void wipe_string(std::string& s) noexcept {
  secure_wipe(s.data(), s.capacity());
  s.clear();
}

}  // namespace kelo
