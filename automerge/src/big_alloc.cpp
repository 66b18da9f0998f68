#include "big_alloc.hpp"

#include <sys/mman.h>

#include <cstring>

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace automerge::detail {

namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;
constexpr std::size_t kPage = std::size_t{4} << 10;
// Kept blocks never add up to more than these, however large the loads.
constexpr std::size_t kKeepMax = std::size_t{256} << 20;
constexpr std::size_t kSmallKeepMax = std::size_t{8} << 20;

// From this size on a block is mapped on 2 MiB pages; smaller ones on
// 4 KiB pages.
constexpr std::size_t kHugeFrom = std::size_t{1} << 20;

// Blocks on 4 KiB pages are mapped in size classes, four to each doubling,
// so that a freed one fits the next table of about its size: a table of a
// similar document, or the same one loaded again. The unused tail of a
// class is never touched and costs no memory. Blocks on 2 MiB pages are
// whole pages, which a touch anywhere in them fills: a coarser class would
// give the next table pages its own size never needed.
std::size_t mapped_size(std::size_t bytes) {
  if (bytes >= kHugeFrom) return (bytes + kHuge - 1) & ~(kHuge - 1);
  const std::size_t top = std::size_t{1} << (63 - __builtin_clzll(bytes));
  const std::size_t step = std::max(top / 4, kPage);
  return (bytes + step - 1) / step * step;
}

// Blocks on 2 MiB pages are whole multiples of them; no smaller class is.
bool on_huge_pages(std::size_t size) { return size % kHuge == 0; }

// The bytes of [p, p + size) in memory now (pages never touched, or given
// back, are not).
std::size_t resident_bytes(void* p, std::size_t size) noexcept {
  unsigned char vec[4096];
  std::size_t resident = 0;
  for (std::size_t at = 0; at < size; at += sizeof vec * kPage) {
    const std::size_t n = std::min(size - at, sizeof vec * kPage);
    if (mincore(static_cast<char*>(p) + at, n, vec) != 0) return size;  // unknown: as if all
    for (std::size_t i = 0; i < (n + kPage - 1) / kPage; ++i) resident += (vec[i] & 1) ? kPage : 0;
  }
  return resident;
}

// Overwrites the pages of [p, p + size) in memory now; pages never
// touched, or given back, hold nothing and stay as they are.
void wipe_resident(void* p, std::size_t size) noexcept {
  unsigned char vec[4096];
  for (std::size_t at = 0; at < size; at += sizeof vec * kPage) {
    const std::size_t n = std::min(size - at, sizeof vec * kPage);
    char* base = static_cast<char*>(p) + at;
    if (mincore(base, n, vec) != 0) {
      explicit_bzero(base, n);
      continue;
    }
    for (std::size_t i = 0; i < (n + kPage - 1) / kPage; ++i)
      if (vec[i] & 1) explicit_bzero(base + i * kPage, std::min(kPage, n - i * kPage));
  }
}

void* map_fresh(std::size_t size) {
  if (!on_huge_pages(size)) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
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

// Freed blocks are kept, pages and all, for the next blocks of their
// class: the fresh pages of a load (zeroed by the kernel, one fault each)
// cost it about a third of its time, and a process that loads a document
// tends to load again. Blocks on 2 MiB pages are kept while all that is
// mapped of them (in use and kept) stays within the most ever in use at
// once: a fresh block first unmaps the longest kept, so keeping them adds
// nothing to the peak. A block given back mostly untouched is not kept, and
// what it added to that mark is taken off again. Smaller blocks are kept up
// to a few megabytes, as the C library's heap keeps what it frees; bounding
// them by the peak too would unmap the steps of every growing table. A kept
// block is wiped first: its rows may have quoted note text.
class Keeper {
 public:
  // `by_peak`: bounded by the peak in use as well as by `cap`.
  Keeper(bool by_peak, std::size_t cap) : by_peak_(by_peak), cap_(cap) {}

  void* take(std::size_t size) {
    {
      std::lock_guard lk(mu_);
      // Its class, else the smallest of the next ones up to twice its size
      // (a table that grew past its class in one load and not the next).
      std::size_t best = kept_.size();
      for (std::size_t i = kept_.size(); i-- > 0;) {
        const std::size_t k = kept_[i].size;
        if (k >= size && k / 2 <= size && (best == kept_.size() || k < kept_[best].size)) best = i;
        if (k == size) break;
      }
      if (best < kept_.size()) {
        const Block b = kept_[best];
        if (b.size > size) {
          wide_.push_back(b);
          // Its tail, filled by a larger table before, would count against
          // the peak though this table never touches it.
          if (by_peak_) (void)madvise(static_cast<char*>(b.p) + size, b.size - size, MADV_DONTNEED);
        }
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
        kept_bytes_ -= b.size;
        in_use_ += b.size;
        return b.p;
      }
      in_use_ += size;
      high_ = std::max(high_, in_use_);
      while (by_peak_ && !kept_.empty() && in_use_ + kept_bytes_ > high_) {
        munmap(kept_.front().p, kept_.front().size);
        kept_bytes_ -= kept_.front().size;
        kept_.erase(kept_.begin());
      }
    }
    try {
      return map_fresh(size);
    } catch (...) {
      std::lock_guard lk(mu_);
      in_use_ -= size;
      throw;
    }
  }

  void give(void* p, std::size_t size) noexcept {
    std::lock_guard lk(mu_);
    for (auto it = wide_.begin(); it != wide_.end(); ++it)
      if (it->p == p) {
        size = it->size;
        wide_.erase(it);
        break;
      }
    in_use_ -= size;
    if (by_peak_) {
      // A reservation sized from counts only claimed (a refused document's)
      // may never have been touched: keeping it saves no fault, and the
      // peak it raised was never memory in use.
      const std::size_t resident = resident_bytes(p, size);
      if (resident < size / 2) {
        munmap(p, size);
        high_ = std::max(in_use_ + kept_bytes_, high_ - (size - resident));
        return;
      }
    }
    if (kept_bytes_ + size > cap_) {
      munmap(p, size);
      return;
    }
    // A table's rows may quote a document's values (note text): a block is
    // kept for the next table only once what it held is overwritten.
    wipe_resident(p, size);
    if (!keep(p, size)) munmap(p, size);
  }

  std::size_t kept_bytes() {
    std::lock_guard lk(mu_);
    return kept_bytes_;
  }

 private:
  struct Block {
    void* p;
    std::size_t size;
  };
  bool keep(void* p, std::size_t size) noexcept {
    try {
      kept_.push_back({p, size});
    } catch (...) {
      return false;
    }
    kept_bytes_ += size;
    return true;
  }
  const bool by_peak_;
  const std::size_t cap_;
  std::mutex mu_;
  std::vector<Block> kept_;  // oldest first
  std::vector<Block> wide_;  // in use, larger than asked for
  std::size_t in_use_ = 0, kept_bytes_ = 0, high_ = 0;
};

// Never destroyed: blocks may be freed by other static objects' destructors.
Keeper& keeper(std::size_t size) {
  static Keeper* huge = new Keeper(true, kKeepMax);
  static Keeper* small = new Keeper(false, kSmallKeepMax);
  return on_huge_pages(size) ? *huge : *small;
}

}  // namespace

void* big_alloc(std::size_t bytes) {
  if (bytes < kMappedBlock) return ::operator new(bytes);
  if (bytes > (std::size_t{1} << 46)) throw std::bad_alloc();
  const std::size_t size = mapped_size(bytes);
  return keeper(size).take(size);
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
  const std::size_t size = mapped_size(bytes);
  keeper(size).give(p, size);
}

std::size_t big_kept_bytes() { return keeper(kHuge).kept_bytes() + keeper(kPage).kept_bytes(); }

}  // namespace automerge::detail
