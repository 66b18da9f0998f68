#include "big_alloc.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace automerge::detail {

namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;
constexpr std::size_t kPage = std::size_t{4} << 10;

std::size_t mapped_size(std::size_t bytes) { return (bytes + kHuge - 1) & ~(kHuge - 1); }

}  // namespace

void* big_alloc(std::size_t bytes) {
  if (bytes < kMappedBlock) return ::operator new(bytes);
  if (bytes > (std::size_t{1} << 46)) throw std::bad_alloc();
  const std::size_t size = mapped_size(bytes);
  // Over-map by one huge page so the block can start on a 2 MiB boundary.
  void* raw = mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHuge - 1) & ~(kHuge - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t tail = start + size + kHuge - (aligned + size);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
  void* p = reinterpret_cast<void*>(aligned);
  (void)madvise(p, size, MADV_HUGEPAGE);  // advisory: 4 KiB pages otherwise
  return p;
}

void prefault(void* p, std::size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE  // Linux 5.14 on; older kernels refuse it with EINVAL
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t from = (at + kPage - 1) & ~(kPage - 1), to = (at + bytes) & ~(kPage - 1);
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)bytes;
#endif
}

void big_free(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kMappedBlock) {
    ::operator delete(p);
    return;
  }
  munmap(p, mapped_size(bytes));
}

}  // namespace automerge::detail
