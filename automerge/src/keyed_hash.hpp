// Hashing for the tables indexed by outside data (change hashes, op ids,
// actors, map keys). A document arrives from other devices and members, and
// a fixed hash lets its author pick values that all land in one region of a
// table (cheap for change hashes: vary a change's time until its hash
// does), turning every lookup into a long scan. Each process draws a random
// key once; without it the slots cannot be predicted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace automerge::detail {

// The process's random key (drawn on first use; thread-safe).
std::uint64_t hash_seed();

// A keyed mix of 64 bits: the key is folded in before a full-avalanche
// finaliser, so every output bit depends on the key and on every input bit.
inline std::uint64_t keyed_mix(std::uint64_t x, std::uint64_t seed) {
  x ^= seed;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// SipHash of a byte string under the process key.
std::uint64_t keyed_bytes_hash(const void* p, std::size_t n);

// Hasher for unordered containers keyed by outside strings.
struct KeyedStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return static_cast<std::size_t>(keyed_bytes_hash(s.data(), s.size()));
  }
};

}  // namespace automerge::detail
