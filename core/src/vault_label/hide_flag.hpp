// What the feature keeps to itself of its commands: called from its own
// sources and tests only.
#pragma once

#include "kelo_core/vault_label.hpp"

namespace kelo_core::vault_label {

kelo::Result<HideVaultNamesView, HideVaultNamesError> set_hide_vault_names_at(
    const kelo_format::VaultIo& io, const std::filesystem::path& app_data_dir,
    const std::filesystem::path& switch_path, const LabelKeychain& keychain, bool hidden);

}  // namespace kelo_core::vault_label
