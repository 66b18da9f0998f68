// The front door of the core's "vault_repair" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_format/vault_io.hpp"

// Vault repair: counting and removing the residue of a vault directory that
// has no vault.meta (files that belong to no vault that could be unlocked).
// A directory whose vault.meta exists, or whose presence cannot be
// established, is never touched: deleting a vault is vault deletion's
// business. The repair holds the authentication permit (tried, never
// waited for) so no unlock or recovery runs meanwhile.
//
// Thread safety: every function may be called from any worker; the sweep
// runs on the blocking pool.

namespace kelo_core::vault_label {
class LabelKeychain;
}

namespace kelo_core::plugins::vault_repair {

inline constexpr std::string_view kLogTarget = "kelo_desktop_lib::plugins::vault_repair::commands";

// Codes are part of the contract; keep the order.
// The values are the list order, from 0.
#define KELO_VAULT_REPAIR_ERROR_KINDS(X) \
  X(VaultBusyAuth)                       \
  X(VaultPresent)                        \
  X(NothingToRepair)                     \
  X(PartialDelete)                       \
  X(Io)
enum class VaultRepairErrorKind : std::uint8_t { KELO_VAULT_REPAIR_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

struct VaultRepairError {
  VaultRepairErrorKind kind = VaultRepairErrorKind::Io;
  std::uint64_t failed = 0;                                           // PartialDelete
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;  // Io
  friend bool operator==(const VaultRepairError&, const VaultRepairError&) = default;
};

std::string_view to_string(VaultRepairErrorKind kind) noexcept;
// {"kind": name}; "detail" the failed count for PartialDelete and the bare
// IoFailureKind name for Io.
nlohmann::json to_json_value(const VaultRepairError& e);

using RepairResult = kelo::Result<std::uint64_t, VaultRepairError>;

// Entries under the current vault root, at every depth; 0 when it cannot be
// listed.
RepairResult vault_residue_scan(const HostCtx& host);
// Removes everything under `root` (the root stays) when no vault is open
// and `root` has no vault.meta; the number removed.
RepairResult vault_repair_with_dir(const CommandEnv& env, const vault_label::LabelKeychain& keychain,
                                   const std::filesystem::path& root);
// The "vault_repair" command on the current vault root with the platform's
// label keychain.
RepairResult vault_repair(const CommandEnv& env);

}  // namespace kelo_core::plugins::vault_repair
