// The front door of the core's "vault_label" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/kind_error.hpp"
#include "kelo_format/vault_io.hpp"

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

namespace kelo_core::vault_label {

inline constexpr std::string_view kHideFlagFileName = "vault-names.json";

// Declaration order is part of the contract.
// The values are the list order, from 0.
#define KELO_HIDE_VAULT_NAMES_ERROR_KINDS(X) \
  X(Io)                                      \
  X(Parse)                                   \
  X(KeychainUnavailable)                     \
  X(EraseIncomplete)
enum class HideVaultNamesErrorKind : std::uint8_t { KELO_HIDE_VAULT_NAMES_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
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

// The label keychain: where the device keeps the small secrets that must not
// sit on disk beside what they seal: each vault's 32-byte label key (named by
// the vault id) and the account record's key (named "account-record"). The
// desktop keeps them in the freedesktop Secret Service; a host may put its own
// keychain in HOST_KEYCHAIN instead (tests use an in-memory one).
//
// Nothing here ever unlocks a keyring collection or shows a prompt: a locked
// collection counts as unavailable for that call, and callers fall back (a
// neutral vault label, an empty account list).
//
// Thread safety: every implementation may be called from any thread
// concurrently. SecretServiceKeychain keeps no state; each call opens its own
// service proxy and encrypted session, acts and drops them, blocking the
// calling thread meanwhile.

namespace kelo_core::vault_label {

// Declaration order is part of the contract.
// The values are the list order, from 0.
#define KELO_VAULT_LABEL_ERROR_KINDS(X)                                             \
  X(KeychainUnavailable) /* no Secret Service on the session bus */                 \
  X(KeyMissing) /* entry absent, or its secret is not 32 bytes */                   \
  X(EmptyLabel)                                                                     \
  X(LabelTooLong)                                                                   \
  X(Io)                                                                             \
  X(Backend) /* any failure after connecting, a locked collection, no randomness */
enum class LabelErrorKind : std::uint8_t { KELO_VAULT_LABEL_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
// The variant name ("KeychainUnavailable", ...).
std::string_view to_string(LabelErrorKind kind) noexcept;
// The snake_case code logged for it ("keychain_unavailable", "io", ...).
std::string_view log_code(LabelErrorKind kind) noexcept;

using LabelError = KindError<LabelErrorKind>;

template <class T>
using LabelResult = kelo::Result<T, LabelError>;

// The keyring entry name of the account record's key.
inline constexpr std::string_view kAccountRecordEntry = "account-record";
// The item label of every entry this system writes.
inline constexpr std::string_view kItemLabel = "Kelo vault label key";

class LabelKeychain {
 public:
  virtual ~LabelKeychain() = default;
  // The entry's secret; nothing when no entry exists.
  virtual LabelResult<std::optional<kelo::SecretBytes>> get(std::string_view name) const = 0;
  // Stores or replaces the entry (one item remains).
  virtual LabelResult<void> store(std::string_view name, std::span<const std::uint8_t> secret) const = 0;
  // Removes every matching item; an absent entry is success.
  virtual LabelResult<void> remove(std::string_view name) const = 0;
};

// Over the Secret Service on the D-Bus session bus (libsecret), with an
// encrypted session ("dh-ietf1024-sha256-aes128-cbc-pkcs7") so secrets never
// cross the bus in plain. Items carry the attributes service (the build's
// label-key service identifier) and username (the entry name), the item
// label kItemLabel and the content type "text/plain".
//
// get: only unlocked items are read; when only locked items match, Backend
// (logged "label_key_locked"). store: refuses (Backend) when the default
// collection is locked or absent. remove: unlocked items first, then locked
// ones; every item is tried and any failure gives Backend. Any prompt the
// service asks for is refused, so a locked keyring stays locked.
class SecretServiceKeychain final : public LabelKeychain {
 public:
  LabelResult<std::optional<kelo::SecretBytes>> get(std::string_view name) const override;
  LabelResult<void> store(std::string_view name, std::span<const std::uint8_t> secret) const override;
  LabelResult<void> remove(std::string_view name) const override;
};

// The label-key service identifier fixed at build time (reverse-DNS).
std::string_view label_key_service() noexcept;

// The process-wide set-once slot a host may fill, once and before first use,
// with a keychain that lives until the process ends. False, and nothing
// changes, when it is filled already. kelo-desktop never fills it.
bool set_host_keychain(const LabelKeychain& keychain) noexcept;
// The keychain in HOST_KEYCHAIN when filled, else a SecretServiceKeychain.
const LabelKeychain& platform_keychain() noexcept;

}  // namespace kelo_core::vault_label

// The bodies of the "vault-label" plugin's commands: whether a label key can
// be kept in the keychain, and reading and setting the hide-names switch.
// Turning the switch on erases every vault's label and key and the account
// record with its key first; a failure there leaves the switch as it was.
//
// Thread safety: any thread; blocking (keychain and VaultIo calls inline).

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

kelo::Result<HideVaultNamesView, HideVaultNamesError> set_hide_vault_names_from_host(
    const HostCtx& host, const kelo_format::VaultIo& io, bool hidden);

}  // namespace kelo_core::vault_label
