// Allocator for the large per-document tables (ops, changes, id maps).
// Blocks of 64 KiB or more are mapped whole, and from 1 MiB on, where the
// kernel allows, backed by 2 MiB pages: loading a large document fills tens
// of megabytes of fresh memory, and one fault per 2 MiB instead of one per
// 4 KiB is much of the difference (especially under virtualisation, where
// each fault is expensive). Freed blocks are kept for the next ones (see
// big_alloc.cpp), so that a warm load faults in nothing. Smaller blocks
// come from operator new as usual.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace automerge::detail {

// Blocks from this size on are mapped whole: any thread may allocate one
// without leaving memory behind in its allocator arena.
inline constexpr std::size_t kMappedBlock = std::size_t{64} << 10;

void* big_alloc(std::size_t bytes);
void big_free(void* p, std::size_t bytes) noexcept;
// The bytes of freed blocks kept mapped for reuse.
std::size_t big_kept_bytes();
// Faults in the pages wholly inside [p, p + bytes) now, on the calling
// thread, rather than on first use (advisory).
void prefault(void* p, std::size_t bytes) noexcept;

template <class T>
struct BigAlloc {
  using value_type = T;
  BigAlloc() noexcept = default;
  template <class U>
  BigAlloc(const BigAlloc<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(big_alloc(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { big_free(p, n * sizeof(T)); }
  friend bool operator==(const BigAlloc&, const BigAlloc&) noexcept { return true; }
};

template <class T>
using BigVec = std::vector<T, BigAlloc<T>>;

}  // namespace automerge::detail
