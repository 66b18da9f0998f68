/*
 * Picks the larger of two clocks for a key and records it; ties keep the own side, zeros are not
 * recorded.
 */
#include "kelo_core/field_clock.hpp"

namespace kelo_core::plugins::sync::prefs_merge {

bool single_sided_clock_rule(std::string_view clock_key, std::uint64_t own, std::uint64_t other,
                             ClockMap& merged) {
  if (other > own) {
    merged[std::string(clock_key)] = other;
    return false;
  }
  if (own != 0) merged[std::string(clock_key)] = own;
  return true;
}

}  // namespace kelo_core::plugins::sync::prefs_merge
