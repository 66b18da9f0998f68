// The bodies of the "vault-label" plugin's commands: whether a label key can
// be kept in the keychain, and reading and setting the hide-names switch.
// Turning the switch on erases every vault's label and key and the account
// record with its key first; a failure there leaves the switch as it was.
//
// Thread safety: any thread; blocking (keychain and VaultIo calls inline).
#pragma once

#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_label/hide_flag.hpp"
#include "kelo_core/vault_label/keychain.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::vault_label {

// The answer of hide_vault_names and set_hide_vault_names: {"hidden": b}.
struct HideVaultNamesView {
  bool hidden = false;
  friend bool operator==(const HideVaultNamesView&, const HideVaultNamesView&) = default;
};
nlohmann::json to_json_value(const HideVaultNamesView& view);

// The answer of vault_label_keychain_status: {"available": b}.
struct KeychainStatusView {
  bool available = false;
  friend bool operator==(const KeychainStatusView&, const KeychainStatusView&) = default;
};
nlohmann::json to_json_value(const KeychainStatusView& view);

// Stores a one-byte probe entry (a second try after an error other than
// KeychainUnavailable) and always deletes it afterwards.
bool keychain_status_with(const LabelKeychain& keychain);
KeychainStatusView vault_label_keychain_status();

// An unreadable switch answers hidden.
kelo::Result<HideVaultNamesView, HideVaultNamesError> hide_vault_names_at(const kelo_format::VaultIo& io,
                                                                          const std::filesystem::path& path);
kelo::Result<HideVaultNamesView, HideVaultNamesError> hide_vault_names_from_host(const HostCtx& host,
                                                                                 const kelo_format::VaultIo& io);

kelo::Result<HideVaultNamesView, HideVaultNamesError> set_hide_vault_names_at(
    const kelo_format::VaultIo& io, const std::filesystem::path& app_data_dir,
    const std::filesystem::path& switch_path, const LabelKeychain& keychain, bool hidden);
kelo::Result<HideVaultNamesView, HideVaultNamesError> set_hide_vault_names_from_host(
    const HostCtx& host, const kelo_format::VaultIo& io, bool hidden);

}  // namespace kelo_core::vault_label
