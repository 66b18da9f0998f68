// The error of every command of the "quick-unlock" plugin as the web UI sees
// it: {"kind": <variant name>} and, for WrongCredential ({"remaining": n}),
// Io (the IoFailureKind name) and WipeFailed ({"io_error_kind": <name>}),
// a "detail".
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::quick_unlock {

// Declaration order is the tag order.
enum class QuickUnlockErrorKind : std::uint8_t {
  VaultBusyAuth = 0,
  NotUnlocked = 1,
  NotConfigured = 2,
  RequiresFullPassword = 3,
  Cancelled = 4,
  HardwareUnavailable = 5,
  BiometricAuthFailed = 6,
  WrongCredential = 7,
  AttemptsExhausted = 8,
  PinTooShort = 9,
  PinNotDigits = 10,
  InvalidVaultMeta = 11,
  Io = 12,
  WipeFailed = 13,
  Backend = 14,
};

std::string_view to_string(QuickUnlockErrorKind kind) noexcept;

class QuickUnlockError {
 public:
  // A variant without data.
  QuickUnlockError(QuickUnlockErrorKind kind) noexcept : kind_(kind) {}  // NOLINT: implicit on purpose
  static QuickUnlockError wrong_credential(std::uint32_t remaining) noexcept;
  // `io` of a failed file operation.
  static QuickUnlockError io(kelo_format::IoFailureKind kind) noexcept;
  static QuickUnlockError wipe_failed(kelo_format::IoFailureKind kind) noexcept;

  QuickUnlockErrorKind kind() const noexcept { return kind_; }
  // WrongCredential only.
  std::uint32_t remaining() const noexcept { return remaining_; }
  // Io and WipeFailed only.
  kelo_format::IoFailureKind io_kind() const noexcept { return io_; }

  friend bool operator==(const QuickUnlockError&, const QuickUnlockError&) = default;

 private:
  QuickUnlockErrorKind kind_;
  std::uint32_t remaining_ = 0;
  kelo_format::IoFailureKind io_ = kelo_format::IoFailureKind::Other;
};

std::string_view to_string(const QuickUnlockError& e) noexcept;
// The debug form logs use: the variant name with its data ("Io(NoSpace)").
std::string debug_form(const QuickUnlockError& e);
nlohmann::json to_json_value(const QuickUnlockError& e);
void to_json(nlohmann::json& j, const QuickUnlockError& e);

}  // namespace kelo_core::plugins::quick_unlock
