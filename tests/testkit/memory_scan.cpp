/*
 * Searches the process's own mappings for a secret that it holds only in masked form. The map list
 * is parsed into regions, each region is copied window by window into a private buffer, memchr
 * picks out places where the first byte fits, and matches_at settles each one against the masked
 * bytes. Nothing but that single first byte is unmasked during the search.
 */
#include "testkit/memory_scan.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace testkit {

MaskedSecret::MaskedSecret(std::span<const std::uint8_t> clear, std::uint8_t mask) : mask_(mask) {
  masked_.reserve(clear.size());
  for (const auto b : clear) masked_.push_back(static_cast<std::uint8_t>(b ^ mask));
}

MaskedSecret::MaskedSecret(std::string_view clear, std::uint8_t mask)
    : MaskedSecret(std::span(reinterpret_cast<const std::uint8_t*>(clear.data()), clear.size()), mask) {}

// XOR with the same mask undoes itself: 0x41 is kept as 0xE4 under the mask 0xA5, and 0xE4 ^ 0xA5
// gives 0x41 again.
void MaskedSecret::reveal_into(std::string& out) const {
  out.resize(masked_.size());
  for (std::size_t i = 0; i < masked_.size(); ++i) out[i] = static_cast<char>(masked_[i] ^ mask_);
}

namespace {

struct Region {
  std::uintptr_t from = 0, to = 0;
  std::string line;
};

std::vector<Region> readable_regions() {
  std::vector<Region> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
    // The kernel's pages: nothing of ours, and some refuse a read.
    if (line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    out.push_back({from, to, line});
  }
  return out;
}

// Masks the memory byte instead of unmasking the secret. The caller must leave s.size() readable
// bytes from p on.
bool matches_at(const std::uint8_t* p, const MaskedSecret& s) {
  const auto& m = s.masked();
  for (std::size_t k = 0; k < m.size(); ++k)
    if (static_cast<std::uint8_t>(p[k] ^ s.mask()) != m[k]) return false;
  return true;
}

}  // namespace

std::vector<MemoryHit> find_in_memory(const MaskedSecret& secret) {
  std::vector<MemoryHit> hits;
  const std::size_t n = secret.size();
  if (n == 0) return hits;
  constexpr std::size_t kWindow = std::size_t{1} << 20;
  // The copy the search reads into is mapped apart and left out of the
  // search, and unmapped (its pages gone) at the end.
  const std::size_t buf_size = kWindow + n;
  auto* buf = static_cast<std::uint8_t*>(
      mmap(nullptr, buf_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (buf == MAP_FAILED) return hits;
  const auto own_from = reinterpret_cast<std::uintptr_t>(buf);
  const auto own_to = own_from + buf_size;
  const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const std::uint8_t first = static_cast<std::uint8_t>(secret.masked()[0] ^ secret.mask());
    for (const auto& r : readable_regions()) {
      // The regions are listed after the buffer was mapped, so it is among them; searching it
      // would find the copies just read.
      if (r.from < own_to && own_from < r.to) continue;
      for (std::uintptr_t at = r.from; at < r.to; at += kWindow) {
        // Each window reads on into the next by the secret's length less
        // one, so a copy across their edge is found once.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uintptr_t>(r.to - at, kWindow + n - 1));
        const ssize_t got = ::pread(fd, buf, want, static_cast<off_t>(at));
        // Covers a refused read (-1) and a tail too short for a whole copy, and keeps len - n + 1
        // from wrapping below zero.
        if (got < static_cast<ssize_t>(n)) continue;
        const std::size_t len = static_cast<std::size_t>(got);
        // With n = 32 a full window reads 1048607 bytes and gives 1048576 starts; a copy that
        // begins at offset 1048576 is left to the next window.
        const std::size_t starts = std::min(len - n + 1, kWindow);
        const std::uint8_t* p = buf;
        const std::uint8_t* const end = buf + starts;
        while (p < end) {
          p = static_cast<const std::uint8_t*>(std::memchr(p, first, static_cast<std::size_t>(end - p)));
          if (p == nullptr) break;
          if (matches_at(p, secret)) hits.push_back({at + static_cast<std::uintptr_t>(p - buf), r.line});
          // One byte on, not n, so overlapping copies count: "aa" lies twice in "aaa".
          ++p;
        }
      }
    }
    ::close(fd);
  }
  munmap(buf, buf_size);
  return hits;
}

std::string describe(const std::vector<MemoryHit>& hits) {
  std::ostringstream out;
  for (const auto& h : hits) out << std::hex << "0x" << h.address << " in " << h.mapping << "\n";
  return out.str();
}

}  // namespace testkit
