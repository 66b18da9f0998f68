// The one error of the whole markdown export: the walk, publishing and the
// export commands. JSON {"kind"} and, for Io, {"kind","detail"}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::export_ {

struct VaultExportError {
  // Declaration order is part of the contract.
  enum class Kind : std::uint8_t {
    VaultNotUnlocked,
    AuthOperationInProgress,
    VaultNotFound,
    InvalidDestination,
    DestinationNotAllowed,
    DestinationAlreadyExists,
    CannotDecrypt,
    InvalidPlaintextEncoding,
    InvalidVaultMeta,
    AttachmentMissing,
    AttachmentCorrupt,
    Cancelled,
    Io,
    JoinFailure,
  };
  Kind kind = Kind::Io;
  // Meaningful for Io only.
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;

  static VaultExportError of(Kind k) { return {k, kelo_format::IoFailureKind::Other}; }
  static VaultExportError io_error(kelo_format::IoFailureKind k) { return {Kind::Io, k}; }
  static VaultExportError from_os(const std::error_code& ec) {
    return io_error(kelo_format::from_io_error_kind(ec));
  }
  friend bool operator==(const VaultExportError&, const VaultExportError&) = default;
};

// The kind name, e.g. "Cancelled".
std::string_view vault_export_error_kind(const VaultExportError& e) noexcept;
std::string_view to_string(VaultExportError::Kind k) noexcept;
// {"kind":"Io","detail":"NoSpace"}, {"kind":"Cancelled"}.
std::string vault_export_error_json(const VaultExportError& e);

}  // namespace kelo_core::plugins::export_
