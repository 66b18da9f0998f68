/*
 * Remembers the last value reported under each key, so that callers can log a state once per
 * change. pair_hash makes the value from two texts; first_sighting compares and replaces it under
 * one lock, so two threads reporting the same change cannot both get true.
 */
#include "plugins/sync/account/change_gate.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kelo_core::plugins::sync::change_gate {

namespace {

struct Gate {
  std::mutex mu;
  // A handful of keys in the whole program: a list compared by text is enough.
  std::vector<std::pair<std::string, std::uint64_t>> seen;
};

Gate& gate() {
  static Gate g;
  return g;
}

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

std::uint64_t fold(std::uint64_t h, std::string_view bytes) noexcept {
  for (const char c : bytes) {
    h ^= static_cast<std::uint8_t>(c);
    h *= kFnvPrime;
  }
  return h;
}

}  // namespace

bool first_sighting(std::string_view key, std::uint64_t value) {
  auto& g = gate();
  std::lock_guard lock(g.mu);
  for (auto& [k, v] : g.seen) {
    if (k != key) continue;
    if (v == value) return false;
    v = value;
    return true;
  }
  g.seen.emplace_back(std::string(key), value);
  return true;
}

std::uint64_t pair_hash(std::string_view a, std::string_view b) noexcept {
  // Without the separator, "ab" with "c" and "a" with "bc" would fold the same bytes and hash
  // alike.
  return fold(fold(fold(kFnvOffset, a), std::string_view("\x1f", 1)), b);
}

}  // namespace kelo_core::plugins::sync::change_gate
