// What opening a vault asks of the features above it, which only they can
// answer: recovering with a phrase (the recovery), sending the notes a
// finished re-key rewrote (the person room's removal), and the person's key
// pair a member vault carries (the person room). Declared here so the opening
// calls them without including their folders; each is defined by the folder
// that owns it, and the layer check names these seams.
//
// Thread safety: as each definition says.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/kind_error.hpp"
#include "kelo_core/member_names.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/vault/vault_meta.hpp"

// The error of both recovery phases, as the web UI sees it: {"kind": <variant
// name>}, plus "detail" (the IoFailureKind name) for IoError.
namespace kelo_core::plugins::vault_recover {

// Declaration order is the tag order.
// The values are the list order, from 0.
#define KELO_VAULT_RECOVERY_ERROR_KINDS(X) \
  X(VaultNotFound)                         \
  X(InvalidCredentialOrVault)              \
  X(InvalidVaultMeta)                      \
  X(IoError)                               \
  X(RecoveryInProgress)                    \
  X(VaultOpenAsImportSource)               \
  X(VaultAlreadyUnlocked)                  \
  X(RecoveryAlreadyInProgress)             \
  X(VaultRecoveryRequiresActiveSession)    \
  X(JoinFailure)                           \
  X(RecoveryAbortedByLock)                 \
  X(WeakNewPassword)
enum class VaultRecoveryErrorKind : std::uint8_t { KELO_VAULT_RECOVERY_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(VaultRecoveryErrorKind kind) noexcept;

// IoError carries the I/O failure beneath it.
using VaultRecoveryError = IoDetailError<VaultRecoveryErrorKind, VaultRecoveryErrorKind::IoError,
                                         VaultRecoveryErrorKind::JoinFailure>;

nlohmann::json to_json_value(const VaultRecoveryError& e);
void to_json(nlohmann::json& j, const VaultRecoveryError& e);

template <class T>
using RecoveryResult = kelo::Result<T, VaultRecoveryError>;

// The root key from the phrase: normalised, the stored Argon2id parameters
// checked, the recovery wrap key derived, the recovery-wrapped root key
// opened. An authentication failure is InvalidCredentialOrVault, every
// other failure InvalidVaultMeta. Runs Argon2id.
RecoveryResult<Key32> derive_root_key_from_phrase(bool v0_2, std::string_view phrase,
                                                  const protocol::vault_meta::VaultMeta& core);
// The items key under the root key's items-key subkey; InvalidVaultMeta.
RecoveryResult<Key32> derive_items_key(bool v0_2, KeySpan32 root_key, const protocol::vault_meta::VaultMeta& core);

// Phase one on a known vault.meta.
RecoveryResult<void> recover_with_phrase_with_path(const CommandEnv& env, const std::filesystem::path& meta_path,
                                                   std::optional<VaultId> id, kelo::SecretString phrase);

}  // namespace kelo_core::plugins::vault_recover

namespace kelo_core::plugins::sync::member_removal {

// After a re-key the server still holds each note under the old items
// key, and a device that pulls one later (a member away during the
// removal, one invited after it, the owner for a note it had not pulled)
// could never open it: the notes among `targets` go out again. Their
// baselines keep the version, so the push replaces the server's copy, or
// takes another device's re-keyed one, but no longer tell them unchanged.
// `targets` may name other files, which are passed over. Runs before the
// journal goes, so a re-key killed first is marked by its recovery. Never
// fails; a failed update is logged.
void resend_rekeyed_notes(const kelo_format::VaultIo& io, const std::filesystem::path& root,
                          std::span<const std::filesystem::path> targets);

}  // namespace kelo_core::plugins::sync::member_removal

namespace kelo_core::plugins::sync::person_vault_carrier {

// The root's vault.meta reads and starts with "NTV6".
bool carrier_applies(const kelo_format::VaultIo& io, const std::filesystem::path& root);

struct OpenedCarrier {
  Id16 person_id{};
  std::unique_ptr<PersonKeyPair> key_pair;  // never null
};

// Reads, decodes and opens the vault's carrier file; none on any failure.
std::optional<OpenedCarrier> read_person_vault_carrier(const HostCtx& host, const kelo_format::VaultIo& io,
                                                       const VaultId& id, KeySpan32 root_key);

}  // namespace kelo_core::plugins::sync::person_vault_carrier
