/*
 * Recognises two vault.meta generations by their first four bytes; input shorter than that is
 * false, never read.
 */
#include "plugins/sync/meta_kind.hpp"

#include <string_view>

namespace kelo_core::plugins::sync::meta_kind {

bool is_person_born(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < 4) return false;
  const std::string_view magic(reinterpret_cast<const char*>(bytes.data()), 4);
  return magic == "NTV7" || magic == "NTV8";
}

}  // namespace kelo_core::plugins::sync::meta_kind
