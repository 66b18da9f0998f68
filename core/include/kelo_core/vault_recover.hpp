// The front door of the core's "vault_recover" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/kind_error.hpp"
#include "kelo_core/sync_cycle.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo_core/plugins/vault_open/answered_above.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/vault/vault_meta.hpp"

// Which local vault belongs to an account number: the command
// "resolve_vault_by_account_number" of the "vault-recover" plugin. An owner
// vault's vault.meta carries the 16-byte hash of its account number at
// bytes 6 to 21; the vaults under "vaults/" are walked in id order and the
// first whose header holds the typed number's hash is the answer. Nothing
// is decrypted, written or logged; the legacy vault is never a candidate.
//
// Thread safety: free functions; they read the disk inline (one whole-file
// read per vault until a match).

namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::vault_recover {

// Never fails: text that is not an account number, and no match, give none.
std::optional<VaultId> resolve_vault_by_account_number(const std::filesystem::path& data_dir,
                                                       std::string_view account_number);

// IoError(Other) only when the host has no app data directory.
RecoveryResult<std::optional<VaultId>> resolve_vault_by_account_number_from_host(const HostCtx& host,
                                                                                 std::string_view account_number);

}  // namespace kelo_core::plugins::vault_recover

// Recovery of a vault whose password is lost, with its 24-word recovery
// phrase, in two commands of the "vault-recover" plugin:
//  - recover_with_phrase: first finishes, as the unlock does, what an
//    interrupted migration, note transaction or key rotation left (refused
//    while a migration or rotation journal stays); then the phrase opens
//    the recovery side of vault.meta and the root and items keys wait in a
//    Recovering slot (at most 600 s). Nothing else is written.
//  - complete_recovery: a new password; only the password side of
//    vault.meta is rewritten (the root key, the recovery side and every
//    sealed file stay), the file is replaced atomically and privately, and
//    the vault opens as after a password unlock: the live edits of the vault
//    it displaces are written, other vaults are locked and torn down, quick
//    unlock is withdrawn, the post-unlock pipeline runs and the new
//    vault.meta is pushed at once.
//
// Both take the authentication permit by try and refuse at once when it is
// held. A lock during either phase wins: the user's lock is never undone by
// a recovery that was still deriving keys (lock generation). Before the
// password side is rewritten, the root key from phase one must open the
// vault.meta read now (items key, or group key then items key): a file that
// changed since phase one is never rewritten around a key it no longer
// holds. The rewrite holds the vault.meta writer lock from its last read to
// the write, and writes only when the file is still what was rewritten.
//
// Log events under kelo_core::plugins::vault_recover::commands.
//
// Thread safety: run on a worker; Argon2id, sealing and file I/O go to the
// blocking pool.

namespace kelo_core {
class HostCtx;
class VaultLifecycleHooks;
}  // namespace kelo_core

namespace kelo_core::plugins::vault_recover {

using sync::VaultMetaPusher;

// The keys phase one parks.
struct DerivedKeys {
  Key32 root_key;
  Key32 items_key;
  Id16 binding_id{};
};

// "vault.meta" in the id's root, else in the current root; IoError(Other)
// without an app data directory.
RecoveryResult<std::filesystem::path> vault_meta_path(const HostCtx& host, const std::optional<VaultId>& id);

// The phase-one job on vault.meta's bytes (run on the blocking pool).
RecoveryResult<DerivedKeys> recover_phrase_job(std::span<const std::uint8_t> meta_bytes, kelo::SecretString phrase);
// Phase one: "vaultId" (optional; malformed is absent) and the phrase.
RecoveryResult<void> recover_with_phrase_from_host(const CommandEnv& env, std::optional<std::string_view> vault_id,
                                                   kelo::SecretString phrase);

}  // namespace kelo_core::plugins::vault_recover

namespace kelo_core::plugins::vault_recover {

// Whether a recovery sheet would recover its vault, checked before the sheet
// is written, since a sheet that cannot recover is found out only when it is
// needed: the command "check_recovery_sheet". The account number must be a
// valid one that selects `vault_id` as recovery selects a vault; the phrase
// must have the words a generated phrase has (their number, each from the
// list); and the phrase must open the recovery side of that vault's
// vault.meta as phase one does (Argon2id on the blocking pool). Nothing is
// written, parked or logged with the phrase; the keys it opens are wiped.
//
// The values are the list order, from 0.
#define KELO_RECOVERY_SHEET_FAULTS(X) \
  X(AccountNumberInvalid)             \
  X(AccountNumberOfAnotherVault)      \
  X(PhraseWordCount)                  \
  X(PhraseUnknownWord)                \
  X(PhraseDoesNotOpen)
enum class RecoverySheetFaultKind : std::uint8_t { KELO_RECOVERY_SHEET_FAULTS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(RecoverySheetFaultKind kind) noexcept;

struct RecoverySheetFault {
  RecoverySheetFaultKind kind = RecoverySheetFaultKind::PhraseDoesNotOpen;
  // PhraseWordCount: the words typed; PhraseUnknownWord: the first unknown
  // word's place, from 1.
  std::size_t words = 0;
  friend bool operator==(const RecoverySheetFault&, const RecoverySheetFault&) = default;
};
// {"fault": <kind>} with "words" for the two phrase faults that count.
nlohmann::json to_json_value(const RecoverySheetFault& f);

// None when the sheet recovers the vault. Errors: VaultNotFound, IoError,
// InvalidVaultMeta as phase one meets them.
RecoveryResult<std::optional<RecoverySheetFault>> check_recovery_sheet(const CommandEnv& env, std::string_view vault_id,
                                                                       std::string_view account_number,
                                                                       kelo::SecretString phrase);

struct CompleteRecoveryRequest {
  // "vaultId"; malformed text counts as absent.
  std::optional<std::string> vault_id;
  // Wiped on every path.
  kelo::SecretString new_password;
  // Pushes the rewritten vault.meta once the recovery is complete; none:
  // no push.
  VaultMetaPusher* pusher = nullptr;
};
// The command with this build's unlock neighbours.
RecoveryResult<void> complete_recovery(const CommandEnv& env, CompleteRecoveryRequest req);

}  // namespace kelo_core::plugins::vault_recover
