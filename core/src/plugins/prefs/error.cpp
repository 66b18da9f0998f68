#include "kelo_core/prefs.hpp"

#include <nlohmann/json.hpp>

namespace kelo_core::plugins::prefs {

std::string_view to_string(PrefsReadErrorKind kind) noexcept {
  switch (kind) {
    case PrefsReadErrorKind::SlotNotUnlocked:
      return "SlotNotUnlocked";
    case PrefsReadErrorKind::Io:
      return "Io";
    case PrefsReadErrorKind::InvalidVaultMeta:
      return "InvalidVaultMeta";
  }
  return "InvalidVaultMeta";
}

std::string_view to_string(PrefsWriteErrorKind kind) noexcept {
  switch (kind) {
    case PrefsWriteErrorKind::SlotNotUnlocked:
      return "SlotNotUnlocked";
    case PrefsWriteErrorKind::Io:
      return "Io";
    case PrefsWriteErrorKind::InvalidVaultMeta:
      return "InvalidVaultMeta";
    case PrefsWriteErrorKind::VaultTargetMismatch:
      return "VaultTargetMismatch";
    case PrefsWriteErrorKind::PrefsEncodeFailed:
      return "PrefsEncodeFailed";
    case PrefsWriteErrorKind::InvalidValue:
      return "InvalidValue";
    case PrefsWriteErrorKind::PrefsUnreadable:
      return "PrefsUnreadable";
  }
  return "PrefsUnreadable";
}

nlohmann::json to_json_value(const PrefsReadError& e) { return kind_error_json(to_string(e.kind), io_detail(e)); }
nlohmann::json to_json_value(const PrefsWriteError& e) { return kind_error_json(to_string(e.kind), io_detail(e)); }

}  // namespace kelo_core::plugins::prefs
