// What the feature keeps to itself of its commands: called from its own
// sources and tests only.
#pragma once

#include "kelo_core/account.hpp"

namespace kelo_core::account {

// Makes sure the vault is listed and gives its account id: NamesHidden while
// names are hidden (or the switch is unreadable), RecordUnreadable for a
// record that exists but does not open.
StoreResult<AccountId> ensure_vault_membership(const kelo_format::VaultIo& io,
                                               const std::filesystem::path& data_dir,
                                               const std::filesystem::path& config_dir,
                                               const vault_label::LabelKeychain& keychain,
                                               const VaultId& vault);

}  // namespace kelo_core::account
