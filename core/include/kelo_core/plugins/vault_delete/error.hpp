// The error of a vault deletion as the web UI sees it: {"kind": <variant
// name>}, with "detail" {"remaining_count": n} for PartialDelete and
// {"io_error_kind": <IoFailureKind name>} for Io.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::vault_delete {

enum class VaultDeleteErrorKind : std::uint8_t {
  VaultBusyAuth = 0,  // the authentication permit is held elsewhere
  VaultNotFound = 1,  // not a vault id, or a closed vault without vault.meta
  PartialDelete = 2,  // some entries stayed; the rest is gone
  Io = 3,
};

std::string_view to_string(VaultDeleteErrorKind kind) noexcept;

struct VaultDeleteError {
  VaultDeleteErrorKind kind = VaultDeleteErrorKind::Io;
  // PartialDelete only: the entries the sweep could not remove.
  std::uint64_t remaining_count = 0;
  // Io only.
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;

  static VaultDeleteError busy() noexcept { return {VaultDeleteErrorKind::VaultBusyAuth}; }
  static VaultDeleteError not_found() noexcept { return {VaultDeleteErrorKind::VaultNotFound}; }
  static VaultDeleteError partial(std::uint64_t remaining) noexcept {
    return {VaultDeleteErrorKind::PartialDelete, remaining};
  }
  static VaultDeleteError io_failure(kelo_format::IoFailureKind k) noexcept {
    return {VaultDeleteErrorKind::Io, 0, k};
  }
  friend bool operator==(const VaultDeleteError& a, const VaultDeleteError& b) noexcept {
    if (a.kind != b.kind) return false;
    if (a.kind == VaultDeleteErrorKind::PartialDelete) return a.remaining_count == b.remaining_count;
    if (a.kind == VaultDeleteErrorKind::Io) return a.io == b.io;
    return true;
  }
};

nlohmann::json to_json_value(const VaultDeleteError& e);
void to_json(nlohmann::json& j, const VaultDeleteError& e);

template <class T>
using DeleteResult = kelo::Result<T, VaultDeleteError>;

}  // namespace kelo_core::plugins::vault_delete
