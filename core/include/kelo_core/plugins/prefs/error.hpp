// The errors of the preference store: PrefsReadError of every read entry
// point and PrefsWriteError of the write pipeline and every setter. Both
// reach the web UI as {"kind": variant} and, for Io only, "detail" with the
// IoFailureKind name.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo_core/kind_error.hpp"

namespace kelo_core::plugins::prefs {

// Codes are part of the contract; keep the order.
enum class PrefsReadErrorKind : std::uint8_t { SlotNotUnlocked = 0, Io = 1, InvalidVaultMeta = 2 };

enum class PrefsWriteErrorKind : std::uint8_t {
  SlotNotUnlocked = 0,
  Io = 1,
  InvalidVaultMeta = 2,
  VaultTargetMismatch = 3,
  PrefsEncodeFailed = 4,
  InvalidValue = 5,
  PrefsUnreadable = 6,
};

using PrefsReadError = IoDetailError<PrefsReadErrorKind, PrefsReadErrorKind::Io, PrefsReadErrorKind::SlotNotUnlocked>;
using PrefsWriteError =
    IoDetailError<PrefsWriteErrorKind, PrefsWriteErrorKind::Io, PrefsWriteErrorKind::SlotNotUnlocked>;

// The variant name ("SlotNotUnlocked").
std::string_view to_string(PrefsReadErrorKind kind) noexcept;
std::string_view to_string(PrefsWriteErrorKind kind) noexcept;

nlohmann::json to_json_value(const PrefsReadError& e);
nlohmann::json to_json_value(const PrefsWriteError& e);

}  // namespace kelo_core::plugins::prefs
