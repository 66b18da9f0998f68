// The device-wide hide-names switch, "vault-names.json" in the app config
// directory ({"hidden":true} or {"hidden":false}). While it is on no vault
// label is written and the account record is neither read nor written; an
// unreadable switch counts as on for every reader.
//
// Thread safety: any thread. The label write-back, the account membership
// update and turning the switch on each hold names_switch_mutex() across
// their read of the switch and their writes, so no label or account record
// written by a caller that read the switch before it was turned on survives
// the erase.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/kind_error.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::vault_label {

inline constexpr std::string_view kHideFlagFileName = "vault-names.json";

// Declaration order is part of the contract.
enum class HideVaultNamesErrorKind : std::uint8_t {
  Io = 0,
  Parse = 1,
  KeychainUnavailable = 2,
  EraseIncomplete = 3,
};
std::string_view to_string(HideVaultNamesErrorKind kind) noexcept;
using HideVaultNamesError = KindError<HideVaultNamesErrorKind>;
nlohmann::json to_json_value(const HideVaultNamesError& e);

// Lock order: after the account membership mutex, before the key-creation
// mutex.
std::mutex& names_switch_mutex();

// The switch path; no app config directory is Other; the directory is
// created first (its failure kind is returned).
kelo::Result<std::filesystem::path, kelo_format::IoFailureKind> hide_flag_path_from_host(
    const HostCtx& host, const kelo_format::VaultIo& io);
// The stored value; false without a file; Io when the candidates cannot be
// read; Parse when none of them parses.
kelo::Result<bool, HideVaultNamesError> read_hide_vault_names(const kelo_format::VaultIo& io,
                                                              const std::filesystem::path& path);

}  // namespace kelo_core::vault_label
