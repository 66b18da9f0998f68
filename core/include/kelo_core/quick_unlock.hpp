// The front door of the core's "quick_unlock" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/vault/vault_meta.hpp"

// The error of every command of the "quick-unlock" plugin as the web UI sees
// it: {"kind": <variant name>} and, for WrongCredential ({"remaining": n}),
// Io (the IoFailureKind name) and WipeFailed ({"io_error_kind": <name>}),
// a "detail".
//
// Thread safety: plain values.

namespace kelo_core::plugins::quick_unlock {

// Declaration order is the tag order.
// The values are the list order, from 0.
#define KELO_QUICK_UNLOCK_ERROR_KINDS(X) \
  X(VaultBusyAuth)                       \
  X(NotUnlocked)                         \
  X(NotConfigured)                       \
  X(RequiresFullPassword)                \
  X(Cancelled)                           \
  X(HardwareUnavailable)                 \
  X(BiometricAuthFailed)                 \
  X(WrongCredential)                     \
  X(AttemptsExhausted)                   \
  X(PinTooShort)                         \
  X(PinNotDigits)                        \
  X(InvalidVaultMeta)                    \
  X(Io)                                  \
  X(WipeFailed)                          \
  X(Backend)
enum class QuickUnlockErrorKind : std::uint8_t { KELO_QUICK_UNLOCK_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(QuickUnlockErrorKind kind) noexcept;

class QuickUnlockError {
 public:
  // A variant without data.
  QuickUnlockError(QuickUnlockErrorKind kind) noexcept : kind_(kind) {}  // NOLINT: implicit on purpose
  static QuickUnlockError wrong_credential(std::uint32_t remaining) noexcept;
  // `io` of a failed file operation.
  static QuickUnlockError io(kelo_format::IoFailureKind kind) noexcept;
  static QuickUnlockError wipe_failed(kelo_format::IoFailureKind kind) noexcept;

  QuickUnlockErrorKind kind() const noexcept { return kind_; }
  // WrongCredential only.
  std::uint32_t remaining() const noexcept { return remaining_; }
  // Io and WipeFailed only.
  kelo_format::IoFailureKind io_kind() const noexcept { return io_; }

  friend bool operator==(const QuickUnlockError&, const QuickUnlockError&) = default;

 private:
  QuickUnlockErrorKind kind_;
  std::uint32_t remaining_ = 0;
  kelo_format::IoFailureKind io_ = kelo_format::IoFailureKind::Other;
};

std::string_view to_string(const QuickUnlockError& e) noexcept;
// The debug form logs use: the variant name with its data ("Io(NoSpace)").
std::string debug_form(const QuickUnlockError& e);
nlohmann::json to_json_value(const QuickUnlockError& e);
void to_json(nlohmann::json& j, const QuickUnlockError& e);

}  // namespace kelo_core::plugins::quick_unlock

// The quick-unlock credential of a vault: two files in its root,
// "vault.quickunlock" (the root key sealed under a PIN-derived key, the
// "KLQ1" blob) and "vault.quickunlock.attempts" (0xA7 and the count of failed
// PINs, at most 5), the PIN rule, the PIN provider, and the operations that
// read, count, report, disable and wipe the credential.
//
// The attempt counter fails closed: a counter that cannot be read, or does
// not parse, counts as exhausted, so damage can only lock quick unlock out,
// never reset it.
//
// The wrapping key of a credential is the PIN's Argon2id key bound to this
// process (QuickUnlockBinding in the session state): a credential left by an
// earlier process can never be redeemed and is removed at the next full
// unlock (remove_stale_credential).
//
// Thread safety: free functions calling VaultIo inline; the PIN provider runs
// Argon2id with the vault's own cost: callers put it on the blocking pool.

namespace kelo_core {
struct VaultRuntimeState;
}

namespace kelo_core::plugins::quick_unlock {

template <class T>
using QuickUnlockResult = kelo::Result<T, QuickUnlockError>;

inline constexpr std::string_view kBlobFile = "vault.quickunlock";
inline constexpr std::string_view kAttemptsFile = "vault.quickunlock.attempts";
inline constexpr std::uint8_t kAttemptMagic = 0xA7;
inline constexpr std::uint8_t kAttemptLimit = 5;
inline constexpr std::size_t kMinPinChars = 6;

// ---- PIN rule -------------------------------------------------------------------

enum class PinCheck : std::uint8_t { Accepted = 0, TooShort = 1, NotDigits = 2 };
// Fewer than 6 characters (Unicode scalar values) is TooShort; otherwise any
// byte outside '0'..'9' is NotDigits. No upper bound.
PinCheck validate_pin(std::string_view pin) noexcept;

// ---- Files --------------------------------------------------------------------------

std::filesystem::path blob_path(const std::filesystem::path& root);
std::filesystem::path attempts_path(const std::filesystem::path& root);

// The failed-attempt count, capped at 5; 5 means exhausted.
struct AttemptState {
  std::uint8_t count = 0;
  static AttemptState from_count(std::uint32_t count) noexcept {
    return {static_cast<std::uint8_t>(count < kAttemptLimit ? count : kAttemptLimit)};
  }
  bool exhausted() const noexcept { return count >= kAttemptLimit; }
  std::uint32_t remaining() const noexcept { return kAttemptLimit - count; }
  friend bool operator==(const AttemptState&, const AttemptState&) = default;
};

std::array<std::uint8_t, 2> encode_attempt_count(std::uint32_t count) noexcept;
// Exactly 0xA7 and one more byte: that byte capped at 5; else none.
std::optional<std::uint8_t> parse_attempt_count(std::span<const std::uint8_t> bytes) noexcept;
// Missing file: 0. Any other read failure, or bytes that do not parse: 5.
AttemptState read_attempt_state(const kelo_format::VaultIo& io, const std::filesystem::path& root);
// Written atomically as a private file; a failure is Io.
QuickUnlockResult<void> persist_attempt_state(const kelo_format::VaultIo& io, const std::filesystem::path& root,
                                              AttemptState state);

// vault.meta of the root: a read failure is Io, a parse failure InvalidVaultMeta.
struct MetaRead {
  protocol::vault_meta::VaultMeta meta;
};
QuickUnlockResult<MetaRead> read_meta(const kelo_format::VaultIo& io, const std::filesystem::path& root);

// ---- Status -------------------------------------------------------------------------

struct QuickUnlockStatus {
  bool configured = false;
  std::optional<std::string_view> method;  // "pin", "biometric"
  bool available = false;
  friend bool operator==(const QuickUnlockStatus&, const QuickUnlockStatus&) = default;
};
// {"configured":..,"method":..,"available":..} with the keys in that order.
std::string to_json_text(const QuickUnlockStatus& status);

// The header of vault.quickunlock (at least 50 bytes, "KLQ1", version 1,
// kind 1 or 2); none when it cannot be read or is not valid.
struct CredentialHeader {
  std::array<std::uint8_t, 16> salt{};
  std::uint8_t kind = 0;
};
std::optional<CredentialHeader> read_credential_header(const kelo_format::VaultIo& io,
                                                       const std::filesystem::path& root);
// configured and method from the header; available is left false.
QuickUnlockStatus status_with_dir(const kelo_format::VaultIo& io, const std::filesystem::path& root);

// ---- Removal --------------------------------------------------------------------------

// Removes vault.quickunlock, then vault.quickunlock.attempts (both always
// tried; a missing file is removed). The kind of the first other failure.
std::optional<kelo_format::IoFailureKind> wipe_files(const kelo_format::VaultIo& io,
                                                     const std::filesystem::path& root);
// wipe_files, logging the outcome with `reason`. Never fails.
void wipe_files_best_effort(const kelo_format::VaultIo& io, const std::filesystem::path& root,
                            std::string_view reason);
// After a password change or a recovery: the credential must stop working.
void invalidate_credential(const kelo_format::VaultIo& io, const std::filesystem::path& root);
// Holding the authentication permit (tried, never waited for): NotConfigured
// when vault.quickunlock is absent, else wipe_files (WipeFailed).
QuickUnlockResult<void> disable_with_dir(const kelo_format::VaultIo& io, const std::filesystem::path& root,
                                         VaultRuntimeState& state);
// A PIN credential not minted by this process can never open again: its files
// are removed (reason "stale_process_binding"). Only while the
// authentication permit is free, so a set-up running beside it is never
// undone. Best effort.
void remove_stale_credential(const kelo_format::VaultIo& io, const std::filesystem::path& root,
                             VaultRuntimeState& state);

// ---- PIN provider ---------------------------------------------------------------------

// Every failure of the provider is this one value.
struct ProviderError {
  friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

struct ProviderSecret {
  kelo::SecretArray<32> wrap_key;
  std::array<std::uint8_t, 16> salt{};
};

// Argon2id of a PIN (the quick-unlock PIN domain) with the vault's own KDF
// parameters and a 16-byte id (the vault's account-number hash).
struct PinProvider {
  kelo::SecretString pin;
  std::array<std::uint8_t, 16> id{};
  protocol::types::KdfParams params{};

  // A fresh random salt and the key derived with it.
  kelo::Result<ProviderSecret, ProviderError> create() const;
  kelo::Result<kelo::SecretArray<32>, ProviderError> retrieve(const std::array<std::uint8_t, 16>& salt) const;
};

// ---- Device-held secrets ---------------------------------------------------------------

// Why a device secret could not be read or stored: no store reachable, or
// the store failed (a locked collection included).
enum class DeviceSecretError : std::uint8_t { Unavailable = 0, Backend = 1 };

// A device store of per-vault secrets that must not leave this device (a
// member vault's PIN binding). A store without a backing keychain holds
// nothing: get and store answer Unavailable.
class DeviceSecretKeychain {
 public:
  virtual ~DeviceSecretKeychain() = default;
  virtual kelo::Result<void, ProviderError> remove_entry(std::string_view account) const = 0;
  // The entry's secret; none when there is no entry.
  virtual kelo::Result<std::optional<kelo::SecretBytes>, DeviceSecretError> get(std::string_view account) const {
    (void)account;
    return kelo::err(DeviceSecretError::Unavailable);
  }
  // Creates or replaces the entry.
  virtual kelo::Result<void, DeviceSecretError> store(std::string_view account,
                                                      std::span<const std::uint8_t> secret) const {
    (void)account;
    (void)secret;
    return kelo::err(DeviceSecretError::Unavailable);
  }
};
// No backing store: deleting succeeds and changes nothing.
class NoSystemKeychain final : public DeviceSecretKeychain {
 public:
  kelo::Result<void, ProviderError> remove_entry(std::string_view) const override { return {}; }
};
// The freedesktop Secret Service through the core's no-prompt,
// encrypted-session client: only unlocked items are read, nothing is
// written into a locked collection, no prompt is ever shown. With no
// Secret Service on the session bus there is nothing this device could
// have stored, so removing succeeds. Failures are logged (WARN, target
// kelo_core::plugins::quick_unlock::device_secrets) without the secret.
// Blocking.
class SecretServiceDeviceKeychain final : public DeviceSecretKeychain {
 public:
  kelo::Result<void, ProviderError> remove_entry(std::string_view account) const override;
  kelo::Result<std::optional<kelo::SecretBytes>, DeviceSecretError> get(std::string_view account) const override;
  kelo::Result<void, DeviceSecretError> store(std::string_view account,
                                              std::span<const std::uint8_t> secret) const override;
};
// The one this program uses.
const DeviceSecretKeychain& platform_device_secrets() noexcept;

// The entry "<32 lower-case hex of id>:<vault id>".
std::string device_secret_entry(const std::array<std::uint8_t, 16>& id, const VaultId& vault);
kelo::Result<void, ProviderError> erase_for_vault(const std::array<std::uint8_t, 16>& id, const VaultId& vault,
                                                  const DeviceSecretKeychain& keychain);

}  // namespace kelo_core::plugins::quick_unlock

// The command bodies of the "quick-unlock" plugin: status, set-up and
// removal of a PIN credential, the two biometric commands (this platform has
// no biometric hardware: they always refuse), and the credential half of a
// PIN redemption (reading, counting and opening the credential) for the
// PIN unlock of the desktop shell.
//
// Set-up and disable take the authentication permit without waiting (after
// asking a running backup to give it up) and hold it across their file work;
// status does not take it. The Argon2id derivation runs on the blocking
// pool; the files are read and written through VaultIo.
//
// Log events: target kelo_core::plugins::quick_unlock::commands.
//
// Thread safety: run each command on a worker.

namespace kelo_core {
class HostCtx;
class VaultLifecycleHooks;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::quick_unlock {

// "vaultId" names the vault (malformed text counts as absent: the active
// directory). `available` also needs the credential to be minted by this
// process: one left by an earlier process reads as configured but not
// available, so the interface asks for the password.
QuickUnlockResult<QuickUnlockStatus> quick_unlock_status_from_host(const VaultRuntimeState& state,
                                                                   const HostCtx& host,
                                                                   const kelo_format::VaultIo& io,
                                                                   std::optional<std::string_view> vault_id);

// Seals the active vault's root key under the PIN into the active directory
// and resets the attempt counter. The PIN is wiped on every path.
QuickUnlockResult<void> quick_unlock_setup_pin_from_host(const CommandEnv& env, kelo::SecretString pin);
QuickUnlockResult<void> quick_unlock_disable_from_host(const CommandEnv& env);

// Always HardwareUnavailable.
QuickUnlockResult<void> quick_unlock_setup_biometric();
QuickUnlockResult<void> quick_unlock_with_biometric_from_host(const CommandEnv& env,
                                                              std::optional<std::string_view> vault_id);

}  // namespace kelo_core::plugins::quick_unlock

// What the PIN unlock (beside the unlock commands) calls of the credential.
namespace kelo_core::plugins::quick_unlock {

// The root of the active vault, or the current vault root when none is
// unlocked; InvalidVaultMeta without an app data directory.
QuickUnlockResult<std::filesystem::path> active_dir(const VaultRuntimeState& state, const HostCtx& host);

// The credential half of a PIN unlock, for a caller that holds the
// authentication permit: reads the credential (missing: NotConfigured; a bad
// header wipes it, "corrupt_blob"), refuses an exhausted counter (wipes,
// "attempts_over_cap"), derives the key on the blocking pool and opens the
// credential. A PIN that does not open it counts one attempt: the fifth wipes
// the credential ("attempts_exhausted", AttemptsExhausted); before that the
// count is stored and the answer is WrongCredential with the attempts left.
// Success resets the count to 0 (a failed reset is only logged) and gives the
// root key. `meta` is the vault's parsed vault.meta; the PIN is wiped.
QuickUnlockResult<kelo::SecretArray<32>> redeem_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                         const protocol::vault_meta::VaultMeta& meta,
                                                         kelo::SecretString pin);

}  // namespace kelo_core::plugins::quick_unlock
