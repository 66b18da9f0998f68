// The front door of the core's "account" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/kind_error.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_label.hpp"
#include "kelo_core/vault_registry.hpp"
#include "kelo_format/vault_io.hpp"

// The local account record, "account.json" in the app config directory: the
// vaults of this device grouped into local accounts, each named by a random
// 16-byte id. Sealed ("KLAC", version 1, a fresh 24-byte nonce per write,
// the key-committing cipher under the account-record label alone) with a
// 32-byte key kept in the keychain under "account-record". It never leaves
// the device.
//
//   0 "KLAC" | 4 0x01 | 5 nonce(24) | 29 ciphertext (plaintext + 32)
//
// Plaintext: compact JSON with sorted keys,
//   {"accounts":[{"account_id":"<32 lower hex>","vaults":["<uuid>",...]}],"version":1}
//
// A record that exists but does not open is never overwritten by the
// membership update. While vault names are hidden the record is neither read
// nor written.
//
// Thread safety: any thread; blocking. The membership update, a
// read-modify-write of the whole list, holds membership_mutex() (and inside
// it the names-switch mutex) from its read to its write, so two updates
// cannot each write their own list and drop the other's vault.

namespace kelo_core::account {

// The marker the person account leaves in the app config directory once a
// person identity has been sealed on this device.
inline constexpr const char* kPersonIdentityMarker = "person-identity-created";

using AccountId = std::array<std::uint8_t, 16>;
using RecordKey = kelo::SecretArray<32>;

inline constexpr std::string_view kAccountFileName = "account.json";
inline constexpr std::size_t kMinRecordLen = 61;  // header 29 + tag 32

struct Account {
  AccountId account_id{};
  std::vector<VaultId> vaults;  // insertion order
  friend bool operator==(const Account&, const Account&) = default;
};

enum class Origin : std::uint8_t { Loaded = 0, Fresh = 1, Rebuilt = 2 };

struct LoadedAccount {
  std::vector<Account> accounts;
  Origin origin = Origin::Fresh;
};

// The values are the list order, from 0.
#define KELO_ACCOUNT_STORE_ERROR_KINDS(X) \
  X(Io)                                   \
  X(KeychainUnavailable)                  \
  X(KeyMissing)                           \
  X(RecordUnreadable)                     \
  X(NamesHidden)                          \
  X(Backend)
enum class AccountStoreErrorKind : std::uint8_t { KELO_ACCOUNT_STORE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(AccountStoreErrorKind kind) noexcept;
using AccountStoreError = KindError<AccountStoreErrorKind>;

template <class T>
using StoreResult = kelo::Result<T, AccountStoreError>;

// Lock order: first of the device-wide name locks (before the names-switch
// mutex and the key-creation mutex).
std::mutex& membership_mutex();

std::filesystem::path account_path(const std::filesystem::path& config_dir);
std::string hex(const AccountId& id);

// The list, or nothing for anything that is not a record under this key
// (length, magic, version, seal, JSON shape); the caller cannot tell which.
std::optional<std::vector<Account>> open_record(std::span<const std::uint8_t, 32> key,
                                                std::span<const std::uint8_t> file);
// Magic, version, nonce, ciphertext; Backend when sealing fails.
StoreResult<std::vector<std::uint8_t>> seal_record(std::span<const std::uint8_t, 32> key,
                                                   const std::vector<Account>& accounts,
                                                   std::span<const std::uint8_t, 24> nonce);

// Never writes. A list reconciled with the vaults on disk, with how it was
// obtained.
StoreResult<LoadedAccount> load_account_tracked(const kelo_format::VaultIo& io,
                                                const std::filesystem::path& data_dir,
                                                const std::filesystem::path& config_dir,
                                                const vault_label::LabelKeychain& keychain);
StoreResult<std::vector<Account>> load_account(const kelo_format::VaultIo& io,
                                               const std::filesystem::path& data_dir,
                                               const std::filesystem::path& config_dir,
                                               const vault_label::LabelKeychain& keychain);
// Gets or creates the key, seals under a fresh nonce, writes atomically 0600.
StoreResult<void> write_account(const kelo_format::VaultIo& io, const std::filesystem::path& config_dir,
                                const vault_label::LabelKeychain& keychain,
                                const std::vector<Account>& accounts);

StoreResult<std::vector<Account>> build_from_scan(
    const std::vector<vault_registry::DiscoveredVault>& discovered);
StoreResult<std::vector<Account>> reconcile(std::vector<Account> accounts,
                                            const std::vector<vault_registry::DiscoveredVault>& discovered);
std::optional<VaultId> most_recent_vault(const std::vector<vault_registry::RegistryEntry>& entries);
StoreResult<AccountId> account_id_for_new_vault(const std::vector<Account>& accounts,
                                                const std::optional<VaultId>& most_recent);

// The vault metadata with the account id (or the person id) sealed into it;
// the input unchanged whenever nothing is stamped (KLV1, a group tail, a
// record that does not parse, a field already there, no randomness, a
// sealing failure). Callers compare the result with the input.
std::vector<std::uint8_t> stamp_membership_field(std::span<const std::uint8_t, 32> root_key,
                                                 const AccountId& account_id,
                                                 std::span<const std::uint8_t, 16> account_number_hash,
                                                 std::span<const std::uint8_t> meta);
std::vector<std::uint8_t> stamp_person_binding_field(std::span<const std::uint8_t, 32> root_key,
                                                     const std::array<std::uint8_t, 16>& person_id,
                                                     std::span<const std::uint8_t, 16> account_number_hash,
                                                     std::span<const std::uint8_t> meta);

}  // namespace kelo_core::account

// The body of the "account" plugin's command account_list: the local
// accounts and their vaults for the web UI. Nothing is written, not even a
// list rebuilt from the scan; hidden names and an unavailable keychain
// answer an empty list.
//
// Thread safety: any thread; blocking.

namespace kelo_core::account {

// {"id": 32 lower hex, "vaults": [canonical vault ids]}
struct AccountView {
  std::string id;
  std::vector<std::string> vaults;
  friend bool operator==(const AccountView&, const AccountView&) = default;
};
nlohmann::json to_json_value(const AccountView& view);

// The values are the list order, from 0.
#define KELO_ACCOUNT_COMMAND_ERROR_KINDS(X) X(Io) X(KeychainUnavailable) X(Backend)
enum class AccountCommandErrorKind : std::uint8_t { KELO_ACCOUNT_COMMAND_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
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
