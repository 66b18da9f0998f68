/*
 * Fills a buffer with random bytes from the kernel, looping because getrandom may deliver fewer
 * than asked or be interrupted by a signal.
 */
#include "kelo/rng.hpp"

#include <sys/random.h>

#include <cerrno>

namespace kelo_core::rng {

kelo::Result<void, OsRngError> OsRng::try_fill_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kelo::err(OsRngError{});
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace kelo_core::rng
