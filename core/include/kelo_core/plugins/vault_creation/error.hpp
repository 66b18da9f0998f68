// The error of every vault-creation command, as the web UI sees it:
// {"kind": <variant name>} and, for Protocol, "detail" holding the protocol
// error object ({"kind": "Csprng"}), for Io the IoFailureKind name.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/error.hpp"

namespace kelo_core::plugins::vault_creation {

// Declaration order is the tag order.
enum class AppErrorKind : std::uint8_t {
  Protocol = 0,
  SessionNotFound = 1,
  SessionExpired = 2,
  TooManyConcurrentSessions = 3,
  JoinFailure = 4,
  Io = 5,
  VaultArtifactsPresent = 6,
  WeakNewPassword = 7,
  VaultBusyAuth = 8,
  PersonLocked = 9,
};

// The variant name ("SessionNotFound").
std::string_view to_string(AppErrorKind kind) noexcept;

struct AppError {
  AppErrorKind kind = AppErrorKind::JoinFailure;
  // Meaningful for Protocol only.
  protocol::ProtocolError protocol = protocol::ProtocolError::Csprng;
  // Meaningful for Io only.
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;

  AppError() = default;
  AppError(AppErrorKind k) noexcept : kind(k) {}  // NOLINT: implicit on purpose
  static AppError from_protocol(protocol::ProtocolError e) noexcept;
  static AppError io_failure(kelo_format::IoFailureKind k) noexcept;

  friend bool operator==(const AppError& a, const AppError& b) noexcept {
    return a.kind == b.kind && (a.kind != AppErrorKind::Protocol || a.protocol == b.protocol) &&
           (a.kind != AppErrorKind::Io || a.io == b.io);
  }
};

nlohmann::json to_json_value(const AppError& e);
void to_json(nlohmann::json& j, const AppError& e);

template <class T>
using CreationResult = kelo::Result<T, AppError>;

}  // namespace kelo_core::plugins::vault_creation
