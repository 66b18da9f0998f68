// Caps the process's address space a little above what it maps now, for the
// scope of one check: an allocation sized by a count read from input then
// fails (std::bad_alloc) instead of taking the machine's memory. Not usable
// under AddressSanitizer, whose shadow memory needs a vast address space.
#pragma once

#include <cstddef>
#include <cstdio>

#include <sys/resource.h>
#include <unistd.h>

namespace testkit {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSpaceCapUsable = false;
#else
inline constexpr bool kAddressSpaceCapUsable = true;
#endif

class AddressSpaceCap {
 public:
  explicit AddressSpaceCap(std::size_t headroom) {
    if (!kAddressSpaceCapUsable) return;
    std::size_t pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%zu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    if (pages == 0 || ::getrlimit(RLIMIT_AS, &before_) != 0) return;
    rlimit capped = before_;
    capped.rlim_cur = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + headroom;
    if (before_.rlim_max != RLIM_INFINITY && capped.rlim_cur > before_.rlim_max) return;
    set_ = ::setrlimit(RLIMIT_AS, &capped) == 0;
  }
  ~AddressSpaceCap() {
    if (set_) ::setrlimit(RLIMIT_AS, &before_);
  }
  AddressSpaceCap(const AddressSpaceCap&) = delete;
  AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

  bool set() const { return set_; }

 private:
  rlimit before_{};
  bool set_ = false;
};

}  // namespace testkit
