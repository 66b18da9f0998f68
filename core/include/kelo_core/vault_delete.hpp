// The front door of the core's "vault_delete" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_sweep.hpp"
#include "kelo_format/vault_io.hpp"

// The error of a vault deletion as the web UI sees it: {"kind": <variant
// name>}, with "detail" {"remaining_count": n} for PartialDelete and
// {"io_error_kind": <IoFailureKind name>} for Io.
//
// Thread safety: plain values.

namespace kelo_core::plugins::vault_delete {

// The values are the list order, from 0.
#define KELO_VAULT_DELETE_ERROR_KINDS(X)                                      \
  X(VaultBusyAuth) /* the authentication permit is held elsewhere */          \
  X(VaultNotFound) /* not a vault id, or a closed vault without vault.meta */ \
  X(PartialDelete) /* some entries stayed; the rest is gone */                \
  X(Io)
enum class VaultDeleteErrorKind : std::uint8_t { KELO_VAULT_DELETE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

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

// Deleting one vault from this device, with or without its keys: every file
// of its directory, its keys in memory when it is open (or half-way through
// a recovery), its label key, the device-local quick-unlock secret and the
// person-vault carrier file. A closed vault needs no credential (the no-keys
// path), so a user who lost the password can still get rid of it. Nothing is
// sent to a sync server; registry.json and account.json are not rewritten.
//
// Order: parse the id, resolve the root, let a running backup give up the
// permit, note the account-number hash vault.meta carries, then (holding the
// authentication permit, tried once) either take the open slot and sweep the
// directory with the slot map held for writing, or, for a closed vault whose
// vault.meta is a file, sweep it without keys. After a sweep that removed
// the directory in whole or in part the per-vault clean-up runs, each step
// best effort.
//
// Log events under kelo_core::plugins::vault_delete::commands.
//
// Thread safety: run on a worker; the sweep goes to the blocking pool.

namespace kelo::runtime {
class Runtime;
}
namespace kelo_core::vault_label {
class LabelKeychain;
}
namespace kelo_core::plugins::quick_unlock {
class DeviceSecretKeychain;
}

namespace kelo_core::plugins::vault_delete {

inline constexpr std::string_view kLogTarget = "kelo_core::plugins::vault_delete::commands";

// The keychains the deletion clears entries of.
struct DeleteKeychains {
  const vault_label::LabelKeychain& labels;
  const quick_unlock::DeviceSecretKeychain& device_secrets;
};

// The command's argument "vaultId" (a string). Error: the name of the
// argument that is missing or not a string, for the shell's InvalidArgs.
kelo::Result<std::string, std::string_view> read_vault_delete_args(const nlohmann::json& args);

// The command "vault_delete" with the platform's keychains: the label
// keychain of platform_keychain() and the Secret Service store of
// device-local secrets (platform_device_secrets()). Success is answered as
// null.
DeleteResult<void> vault_delete(const CommandEnv& env, std::string_view vault_id);

}  // namespace kelo_core::plugins::vault_delete
