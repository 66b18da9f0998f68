/*
 * Lists accounts for the command layer and turns store errors into the smaller set of command
 * errors. account_list_with finds the directories, checks the hide-names flag and only then loads
 * the record, so hidden names cost no record or keychain access. It reads and never writes.
 */
#include "kelo_core/account.hpp"

#include <nlohmann/json.hpp>

#include "kelo_core/vault_label.hpp"

namespace kelo_core::account {

std::string_view to_string(AccountCommandErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(AccountCommandErrorKind, KELO_ACCOUNT_COMMAND_ERROR_KINDS).name(kind, "Backend");
}

nlohmann::json to_json_value(const AccountView& view) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = view.id;
  out["vaults"] = view.vaults;
  return out;
}

nlohmann::json to_json_value(const AccountCommandError& e) { return kind_error_json(to_string(e.kind), io_detail(e)); }

// Only Io keeps its detail. KeyMissing, RecordUnreadable and the other kinds without a branch here
// arrive as Backend, so a caller cannot tell them apart.
AccountCommandError to_command_error(const AccountStoreError& e) {
  if (e.kind == AccountStoreErrorKind::Io) return AccountCommandError::io_failure(e.io);
  if (e.kind == AccountStoreErrorKind::KeychainUnavailable) return {AccountCommandErrorKind::KeychainUnavailable};
  return {AccountCommandErrorKind::Backend};
}

kelo::Result<std::pair<std::filesystem::path, std::filesystem::path>, AccountCommandError> dirs(const HostCtx& host) {
  auto data = host.app_data_dir();
  auto config = host.app_config_dir();
  // One missing directory fails both, since a load needs the vaults from the data directory and
  // the record from the config directory.
  if (!data || !config) return kelo::err(AccountCommandError::io_failure(kelo_format::IoFailureKind::Other));
  return std::pair{*data, *config};
}

kelo::Result<std::vector<AccountView>, AccountCommandError> account_list_with(
    const HostCtx& host, const kelo_format::VaultIo& io, const vault_label::LabelKeychain& keychain) {
  auto d = dirs(host);
  if (!d) return kelo::err(d.error());
  const auto& [data_dir, config_dir] = *d;
  auto hidden = vault_label::read_hide_vault_names(io, config_dir / vault_label::kHideFlagFileName);
  // A flag that cannot be read counts as set: the caller gets an empty list and no error, rather
  // than names that may be meant to stay hidden.
  if (!hidden || *hidden) return std::vector<AccountView>{};
  auto accounts = load_account(io, data_dir, config_dir, keychain);
  if (!accounts) {
    if (accounts.error().kind == AccountStoreErrorKind::KeychainUnavailable) return std::vector<AccountView>{};
    return kelo::err(to_command_error(accounts.error()));
  }
  std::vector<AccountView> out;
  for (const auto& a : *accounts) {
    AccountView view{hex(a.account_id), {}};
    for (const auto& v : a.vaults) view.vaults.push_back(v.to_string());
    out.push_back(std::move(view));
  }
  return out;
}

kelo::Result<std::vector<AccountView>, AccountCommandError> account_list(const HostCtx& host,
                                                                         const kelo_format::VaultIo& io) {
  return account_list_with(host, io, vault_label::platform_keychain());
}

}  // namespace kelo_core::account
