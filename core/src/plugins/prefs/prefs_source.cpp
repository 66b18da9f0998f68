/*
 * Gives each kind of prefs read error a fixed name for logs; a value outside the known kinds is
 * named "io_error" too.
 */
#include "kelo_core/prefs.hpp"

namespace kelo_core::plugins::vault_unlock {

std::string_view log_name(PrefsReadErrorKind kind) noexcept {
  switch (kind) {
    case PrefsReadErrorKind::SlotNotUnlocked:
      return "slot_not_unlocked";
    case PrefsReadErrorKind::IoError:
      return "io_error";
    case PrefsReadErrorKind::InvalidVaultMeta:
      return "invalid_vault_meta";
  }
  return "io_error";
}

}  // namespace kelo_core::plugins::vault_unlock
