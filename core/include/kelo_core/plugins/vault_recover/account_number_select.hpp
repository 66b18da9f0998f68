// Which local vault belongs to an account number: the command
// "resolve_vault_by_account_number" of the "vault-recover" plugin. An owner
// vault's vault.meta carries the 16-byte hash of its account number at
// bytes 6 to 21; the vaults under "vaults/" are walked in id order and the
// first whose header holds the typed number's hash is the answer. Nothing
// is decrypted, written or logged; the legacy vault is never a candidate.
//
// Thread safety: free functions; they read the disk inline (one whole-file
// read per vault until a match).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kelo_core/plugins/vault_recover/error.hpp"
#include "kelo_core/vault_id.hpp"

namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::vault_recover {

// Bytes 6 to 21 of the root's vault.meta; none when it cannot be read or
// holds fewer than 22 bytes. Nothing else of the file is examined.
std::optional<std::array<std::uint8_t, 16>> read_account_number_hash_from_header(const std::filesystem::path& root);

// Never fails: text that is not an account number, and no match, give none.
std::optional<VaultId> resolve_vault_by_account_number(const std::filesystem::path& data_dir,
                                                       std::string_view account_number);

// IoError(Other) only when the host has no app data directory.
RecoveryResult<std::optional<VaultId>> resolve_vault_by_account_number_from_host(const HostCtx& host,
                                                                                 std::string_view account_number);

}  // namespace kelo_core::plugins::vault_recover
