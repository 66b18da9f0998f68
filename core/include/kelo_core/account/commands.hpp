// The body of the "account" plugin's command account_list: the local
// accounts and their vaults for the web UI. Nothing is written, not even a
// list rebuilt from the scan; hidden names and an unavailable keychain
// answer an empty list.
//
// Thread safety: any thread; blocking.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo_core/account/store.hpp"
#include "kelo_core/host.hpp"

namespace kelo_core::account {

// {"id": 32 lower hex, "vaults": [canonical vault ids]}
struct AccountView {
  std::string id;
  std::vector<std::string> vaults;
  friend bool operator==(const AccountView&, const AccountView&) = default;
};
nlohmann::json to_json_value(const AccountView& view);

enum class AccountCommandErrorKind : std::uint8_t { Io = 0, KeychainUnavailable = 1, Backend = 2 };
std::string_view to_string(AccountCommandErrorKind kind) noexcept;
using AccountCommandError = KindError<AccountCommandErrorKind>;
nlohmann::json to_json_value(const AccountCommandError& e);
// Io keeps its kind, KeychainUnavailable stays, everything else is Backend.
AccountCommandError to_command_error(const AccountStoreError& e);

// The app data and app config directories; either missing is Io Other.
kelo::Result<std::pair<std::filesystem::path, std::filesystem::path>, AccountCommandError> dirs(const HostCtx& host);

kelo::Result<std::vector<AccountView>, AccountCommandError> account_list_with(
    const HostCtx& host, const kelo_format::VaultIo& io, const vault_label::LabelKeychain& keychain);
// With the platform keychain.
kelo::Result<std::vector<AccountView>, AccountCommandError> account_list(const HostCtx& host,
                                                                         const kelo_format::VaultIo& io);

}  // namespace kelo_core::account
