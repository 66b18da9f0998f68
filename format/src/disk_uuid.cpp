/*
 * Accepts just the 36-character form with hyphens at 8, 13, 18 and 23 and lowercase hex elsewhere;
 * uppercase digits are refused.
 */
#include "kelo_format/disk_uuid.hpp"

namespace kelo_format::disk_uuid {

bool is_disk_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace kelo_format::disk_uuid
