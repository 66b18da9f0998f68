// The front door of the core's "vault_open" feature: opening a vault (key derivation, the unlock steps,
// the journal recoveries, lock and switch, import sources, the post-unlock pipeline over the services it
// is handed), and the types the layers above name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/kind_error.hpp"
#include "kelo_core/plugins/attachments/import_target.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/spell_dictionary.hpp"
#include "kelo_core/plugins/sync/device_error.hpp"
#include "kelo_core/plugins/spell_dictionary/dictionary_payload.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_label.hpp"
#include "kelo_core/vault_meta_identity.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/prefs/prefs_view.hpp"
#include "protocol/vault/attachments_catalog.hpp"
#include "protocol/vault/vault_meta.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

// What the unlock and its post-unlock pipeline ask of the subsystems around
// them, as small interfaces: the vault lifecycle operations (migration
// resume, staged-meta discard), the preference store, the account record,
// labels and device bindings, the person account, group trust and device
// enrolment. Each owner implements its own interface; the pipeline reaches
// them through one PipelineServices bundle, in which a missing service (null)
// means its steps are skipped, exactly as when the service reports nothing.
//
// Every operation is best effort from the pipeline's side: none of them can
// fail the unlock, and the pipeline logs only what the steps themselves say
// to log.
//
// Thread safety: implementations are shared and called from any worker.

namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::vault_unlock {

// ---- Vault lifecycle operations ---------------------------------------------

// Why resuming an interrupted owner-to-group migration failed: the unlock
// reports an I/O failure as IoError(Other), any other as InvalidVaultMeta.
enum class MigrationRecoveryFailure : std::uint8_t { Io = 0, Content = 1 };

class VaultMetaLifecycle {
 public:
  virtual ~VaultMetaLifecycle() = default;
  // With `.b2b-migration-journal` in the root: publishes and verifies the
  // staged files, writes the journal's vault.meta and removes the journal
  // (kept on any failure, so the next unlock repeats it). Without one:
  // removes stray ".b2btmp" staging files. Called with the vault.meta writer
  // lock held (it must not take it again).
  virtual kelo::Result<void, MigrationRecoveryFailure> recover_pending_b2b_migration(
      const kelo_format::VaultIo& io, const std::filesystem::path& root) = 0;
  // Removes the root's vault.meta.incoming; the outcome is not reported.
  virtual void discard_incoming_meta(const kelo_format::VaultIo& io,
                                     const std::filesystem::path& root) = 0;
};

// ---- Account record, labels and device bindings -----------------------------

// One row of a vault's device bindings, as far as the unlock looks at it.
struct DeviceBindingRow {
  bool tombstone = false;
  bool has_device_ed_pk = false;
  bool has_device_mldsa_vk = false;
};

class AccountServices {
 public:
  virtual ~AccountServices() = default;
  // Writes the sealed vault.label (its key from the label keychain the
  // implementation holds) unless vault names are hidden; logs its own
  // failures.
  virtual void persist_label_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                       const std::filesystem::path& root, const VaultId& id,
                                       const std::optional<std::string>& label) = 0;
  // Makes the sealed account record list the vault; the id of the account
  // holding it, none when the record cannot be read or written.
  virtual std::optional<Id16> ensure_vault_membership(const std::filesystem::path& config_dir,
                                                      const std::filesystem::path& data_dir,
                                                      const VaultId& id) = 0;
  // The meta bytes with the membership (resp. person-binding) field sealed
  // in, or `bytes` unchanged when the file does not take one.
  virtual kelo_format::Bytes stamp_membership_field(KeySpan32 root_key, const Id16& account,
                                                    const protocol::vault_meta::VaultMeta& parsed,
                                                    const kelo_format::Bytes& bytes) = 0;
  virtual kelo_format::Bytes stamp_person_binding_field(KeySpan32 root_key, const Id16& person_id,
                                                        const Id16& account_number_hash,
                                                        const kelo_format::Bytes& bytes) = 0;
  // A pending person-key transition recorded in the app config directory;
  // none when there is none or it cannot be read.
  virtual std::optional<std::string> read_pending_person_key_transition(const HostCtx& host) = 0;
  // Claims or refreshes this device's binding row; logs its own outcome.
  virtual void claim_own_binding_best_effort(const HostCtx& host, const kelo_format::VaultIo& io,
                                             VaultRuntimeState& state,
                                             const std::filesystem::path& root) = 0;
  // The device bindings under the group key's bindings key, by device id
  // hex; none when the file exists but no copy opens.
  virtual std::optional<std::map<std::string, DeviceBindingRow>> read_device_bindings_in_dir(
      const kelo_format::VaultIo& io, const std::filesystem::path& root, KeySpan32 group_key,
      const VaultId& id) = 0;
};

// ---- Person account ---------------------------------------------------------

class PersonServices {
 public:
  virtual ~PersonServices() = default;
  // `person_id_hex` of person-auth.json in the config directory; none when
  // the file is absent, unreadable or does not parse.
  virtual std::optional<std::string> read_person_auth_person_id_hex(
      const std::filesystem::path& config_dir) = 0;
  // Adopts the person's device identity into the vault's sync state; logs
  // its own outcome.
  virtual void adopt_person_device_identity_best_effort(const HostCtx& host,
                                                        const kelo_format::VaultIo& io,
                                                        const std::filesystem::path& root) = 0;
};

// ---- Group trust --------------------------------------------------------------

enum class SigningKeyPresence : std::uint8_t { Present = 0, Missing = 1, Unreadable = 2 };

class GroupTrustServices {
 public:
  virtual ~GroupTrustServices() = default;
  // Drains the active vault's rotation outbox; none on success.
  virtual std::optional<sync::SyncDeviceError> drain_rotation_outbox_from_host(
      const HostCtx& host, const kelo_format::VaultIo& io, VaultRuntimeState& state) = 0;
  // Whether this device's signing key is at hand (the key itself is not
  // handed out here). `context` labels its log.
  virtual SigningKeyPresence load_key(std::string_view context) = 0;
};

// ---- Device enrolment ---------------------------------------------------------

class EnrolmentServices {
 public:
  virtual ~EnrolmentServices() = default;
  // This installation's durable device id for the vault; none without one.
  virtual std::optional<Id16> durable_device_id(const HostCtx& host, const kelo_format::VaultIo& io,
                                                const std::filesystem::path& root) = 0;
};

// The neighbours of one pipeline run; a null member is a service not
// present in this build, whose steps are skipped.
struct PipelineServices {
  PrefsSource* prefs = nullptr;
  AccountServices* account = nullptr;
  PersonServices* person = nullptr;
  GroupTrustServices* group_trust = nullptr;
  EnrolmentServices* enrolment = nullptr;
};

}  // namespace kelo_core::plugins::vault_unlock

// The errors and list rows of the vault-unlock plugin as the web UI sees
// them: VaultUnlockError (unlock and import-source open), VaultStatusError,
// VaultSummary and VaultSummaryStatus. Every error reaches the UI as
// {"kind": <variant name>, "detail": <data>}, "detail" only for IoError (the
// IoFailureKind name) and KdfMemoryExceedsHostCapability
// ({"required_mib", "available_mib"}).
//
// Thread safety: plain values.

namespace kelo_core::plugins::vault_unlock {

// Declaration order is the tag order.
// The values are the list order, from 0.
#define KELO_VAULT_UNLOCK_ERROR_KINDS(X) \
  X(VaultNotFound)                       \
  X(InvalidCredentialOrVault)            \
  X(InvalidVaultMeta)                    \
  X(IoError)                             \
  X(KdfMemoryExceedsHostCapability)      \
  X(VaultUpgradedUnsupported)            \
  X(UnlockInProgress)                    \
  X(VaultOpenAsImportSource)             \
  X(NoActiveVaultToImportInto)           \
  X(VaultAlreadyUnlocked)                \
  X(VaultRecoveryInProgress)             \
  X(JoinFailure)
enum class VaultUnlockErrorKind : std::uint8_t { KELO_VAULT_UNLOCK_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

// The variant name ("VaultNotFound").
std::string_view to_string(VaultUnlockErrorKind kind) noexcept;

class VaultUnlockError {
 public:
  // A variant without data (not IoError, not KdfMemoryExceedsHostCapability).
  VaultUnlockError(VaultUnlockErrorKind kind) noexcept;  // NOLINT: implicit on purpose
  static VaultUnlockError io_error(kelo_format::IoFailureKind io) noexcept;
  static VaultUnlockError kdf_memory_exceeds_host_capability(std::uint32_t required_mib,
                                                             std::uint32_t available_mib) noexcept;

  VaultUnlockErrorKind kind() const noexcept { return kind_; }
  // Meaningful for IoError only.
  kelo_format::IoFailureKind io_kind() const noexcept { return io_; }
  // Meaningful for KdfMemoryExceedsHostCapability only.
  std::uint32_t required_mib() const noexcept { return required_mib_; }
  std::uint32_t available_mib() const noexcept { return available_mib_; }

  friend bool operator==(const VaultUnlockError&, const VaultUnlockError&) = default;

 private:
  VaultUnlockErrorKind kind_;
  kelo_format::IoFailureKind io_ = kelo_format::IoFailureKind::Other;
  std::uint32_t required_mib_ = 0;
  std::uint32_t available_mib_ = 0;
};

std::string_view to_string(const VaultUnlockError& e) noexcept;
nlohmann::json to_json_value(const VaultUnlockError& e);
void to_json(nlohmann::json& j, const VaultUnlockError& e);

// The one error of the status command: {"kind":"IoError","detail":<kind>}.
struct VaultStatusError {
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;
  friend bool operator==(const VaultStatusError&, const VaultStatusError&) = default;
};
std::string_view to_string(const VaultStatusError& e) noexcept;
void to_json(nlohmann::json& j, const VaultStatusError& e);

// {"kind":"Exists"} or {"kind":"Corrupted"}.
enum class VaultSummaryStatus : std::uint8_t { Exists = 0, Corrupted = 1 };
std::string_view to_string(VaultSummaryStatus s) noexcept;
void to_json(nlohmann::json& j, VaultSummaryStatus s);

// One row of the vault list.
struct VaultSummary {
  VaultId id;
  VaultSummaryStatus status = VaultSummaryStatus::Exists;
  std::optional<std::string> label;
  std::optional<std::string> icon;
  std::optional<std::uint64_t> last_unlock;  // Unix milliseconds
  bool published = false;
  // The vault has a name, sealed under a key the desktop's keyring keeps,
  // and the keyring could not be reached now (no Secret Service running):
  // the label is none, but not because the vault has no name.
  bool label_unavailable = false;
  friend bool operator==(const VaultSummary&, const VaultSummary&) = default;
};
// The keys in the order "id", "status", "label", "icon", "last_unlock",
// "published", "label_unavailable" (a nlohmann object sorts its keys, so the
// text is built here).
std::string to_json_text(const VaultSummary& s);

}  // namespace kelo_core::plugins::vault_unlock

// Turning a vault's `vault.meta` and a credential into the keys an
// UnlockedVault holds: the checks on the stored Argon2id parameters, the
// unwrapping of the root, items and group keys for each generation, the host
// capability check that comes first, and the error each failure maps to.
//
// A wrong password or phrase surfaces only as InvalidCredentialOrVault (the
// authentication of the sealed root key); parameters, format and later
// unwraps as InvalidVaultMeta; an unknown or newer magic as
// VaultUpgradedUnsupported. No key outlives a failed derivation.
//
// Thread safety: pure functions. The derivation tasks run Argon2id with the
// stored cost: run them on the blocking pool (derive_keys_from_meta_candidate
// does).

namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::vault_unlock {

template <class T>
using UnlockResult = kelo::Result<T, VaultUnlockError>;

// What the user typed, owned by the unlock and wiped when it ends.
struct PasswordCredential {
  kelo::SecretString password;
};
struct PersonPhraseCredential {
  kelo::SecretString normalized_phrase;
};
using UnlockCredential = std::variant<PasswordCredential, PersonPhraseCredential>;

// The keys a derivation yields, each in a wiping container; the caller moves
// them into an UnlockedVault.
struct DerivedKeys {
  Key32 root_key;
  Key32 items_key;
  std::optional<Key32> group_key;  // shared vaults
  Id16 binding_id{};
  Digest32 meta_sha256{};  // of the exact bytes the keys came from
  protocol::vault_meta::VaultMeta meta;
  std::optional<protocol::vault_meta_v0_2::B2bVaultMeta> group_meta;
  // Person-phrase unlocks only: who opened it.
  std::optional<Id16> person_id;
  std::unique_ptr<PersonKeyPair> person_key_pair;

  // The slot value; the keys move out, `unlocked_at_ms` is the install time.
  UnlockedVault into_unlocked(std::uint64_t unlocked_at_ms) &&;
};

// ProtocolError AeadFailure -> InvalidCredentialOrVault; any other ->
// InvalidVaultMeta.
VaultUnlockError map_protocol_error(protocol::ProtocolError e) noexcept;

// The path of a vault's vault.meta: the id's vault root, else the current
// root; IoError(Other) when the host has no app data directory.
UnlockResult<std::filesystem::path> vault_meta_path(const HostCtx& host,
                                                    const std::optional<VaultId>& id);

// A copy of the password of a password credential; empty for a phrase.
kelo::SecretString staged_password(const UnlockCredential& credential);

// Exactly 32 lower-case hex digits; anything else is none.
std::optional<Id16> decode_person_id_hex(std::string_view text) noexcept;

// v0.1: the stored parameters' range, the v0.1 password wrap key, the root
// key opened under it.
UnlockResult<Key32> derive_root_key(std::span<const std::uint8_t> password,
                                    const protocol::vault_meta::VaultMeta& meta);
// v0.1: the items key under the root key's v0.1 items-key subkey; any
// failure is InvalidVaultMeta (the root key already proved the credential).
UnlockResult<Key32> derive_items_key(KeySpan32 root_key, const protocol::vault_meta::VaultMeta& meta);
UnlockResult<Key32> derive_root_key_v0_2(std::span<const std::uint8_t> password,
                                         const protocol::vault_meta::VaultMeta& meta);
UnlockResult<Key32> derive_items_key_v0_2(KeySpan32 root_key,
                                          const protocol::vault_meta::VaultMeta& meta);

// The password task: "KLV1" or "NTV5" bytes (any other magic, or fewer than 4
// bytes, is VaultUpgradedUnsupported). The password is wiped whatever the
// outcome.
UnlockResult<DerivedKeys> derive_keys_password_task(std::span<const std::uint8_t> meta_bytes,
                                                    kelo::SecretString password);
// The group task with a password: an NTV6 candidate, or an NTV7 or NTV8 one
// read in the NTV6 shape.
UnlockResult<DerivedKeys> derive_keys_group_task(std::span<const std::uint8_t> meta_bytes,
                                                 kelo::SecretString password);
// The person-phrase task: a person-wrapped (NTV7) vault opened with the
// person phrase: person id and identity seed from the phrase, the person's
// key pair from the seeds, the root key sealed to that pair, then the group
// and items keys through the NTV6 view. `person_params` is the fixed person
// cost except in tests.
UnlockResult<DerivedKeys> derive_keys_person_phrase_task(
    std::span<const std::uint8_t> meta_bytes, kelo::SecretString normalized_phrase,
    const protocol::types::KdfParams& person_params = protocol::types::PERSON_KDF_PARAMS);

// KdfMemoryExceedsHostCapability (both values in whole MiB, rounded down)
// when the host reports a ceiling strictly below the stored memory cost.
UnlockResult<void> check_kdf_capability(const HostCtx& host,
                                        const protocol::types::KdfParams& stored);

// The capability check on the candidate's parameters, then the password task
// on the blocking pool; a task that threw or was dropped is JoinFailure.
// Bytes whose parameters cannot be read go straight to the task, which
// reports them.
UnlockResult<DerivedKeys> derive_keys_from_meta_candidate(kelo::runtime::Runtime& runtime,
                                                          const HostCtx& host,
                                                          kelo::SecretString password,
                                                          std::vector<std::uint8_t> meta_bytes);

}  // namespace kelo_core::plugins::vault_unlock

// Import sources: a second vault opened read-only beside the active one, so
// the importer can copy notes, dictionary words and attachments from it. Its
// keys, derived from its password or recovery phrase, sit in an ImportSource
// slot of the session state under the id the caller gave; nothing of the
// active vault changes. At most one source is open, only while a vault is
// unlocked, and for at most 30 minutes from its opening (sweep_expired, run
// by the auto-lock tick); every lock and every successful unlock closes it
// (close_all, lock.hpp).
//
// Opening takes the authentication permit without waiting and holds it to
// the end; the key derivation runs on the blocking pool; the slot map is
// never held across file I/O or a derivation, so a lock during the
// derivation wins and the open is refused at its install.
//
// The note commands only read: they list the source's note ids and decode
// one note at a time under one slot read guard, so a close waits for a read
// in flight.
//
// Log target: kelo_core::plugins::vault_unlock::import_source.
//
// Thread safety: run on a worker.

namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::vault_unlock::import_source {

inline constexpr std::string_view kImportSourceTarget = "kelo_core::plugins::vault_unlock::import_source";
inline constexpr std::chrono::milliseconds kSourceTtl = std::chrono::seconds(1800);

// ---- Credentials --------------------------------------------------------------

struct SourcePassword {
  kelo::SecretString password;
};
struct SourceRecoveryPhrase {
  kelo::SecretString phrase;
};

struct SourceCredential {
  std::variant<SourcePassword, SourceRecoveryPhrase> value;

  // Exactly one of the two: the password alone or the phrase alone. Both or
  // neither: none, and what was given is wiped unused.
  static std::optional<SourceCredential> from_ipc(std::optional<kelo::SecretString> password,
                                                  std::optional<kelo::SecretString> recovery_phrase);
};

// ---- Open, close, expiry -------------------------------------------------------------

// The vault in `root` opened as a source under `id`. Refusals leave the
// slot map as it was and wipe the credential and any derived key.
UnlockResult<void> open_at_root(const CommandEnv& env, const std::filesystem::path& root, const VaultId& id,
                                SourceCredential credential);
// The same with the root of `id` under the app data directory.
UnlockResult<void> open(const CommandEnv& env, const VaultId& id, SourceCredential credential);
// The command: a malformed id is VaultNotFound, not exactly one credential
// InvalidCredentialOrVault, both before any file is read.
UnlockResult<void> import_source_open(const CommandEnv& env, std::string_view source_vault_id,
                                      std::optional<kelo::SecretString> password,
                                      std::optional<kelo::SecretString> recovery_phrase);

// Drops the id's source (keys wiped); a no-op unless its slot is ImportSource.
// An extracted-backup directory stays (the sweep and close_all remove it).
void close(VaultRuntimeState& state, const VaultId& id);
// Drops at most one source at least `ttl` old by the host's monotonic clock,
// removing its "import-staging" directory.
void sweep_expired(VaultRuntimeState& state, const HostCtx& host, std::chrono::milliseconds ttl = kSourceTtl);

// Calls `reader` with the id's source material under the slot map's read
// lock; none when the id's slot is not ImportSource. The reader must not
// wait on anything and returns copies.
template <class F>
auto with_keys(const VaultRuntimeState& state, const VaultId& id, F&& reader)
    -> std::optional<std::invoke_result_t<F&, const ImportSourceMaterial&>> {
  const auto guard = state.slot_read(id);
  const auto* source = guard->import_source();
  if (!source) return std::nullopt;
  return reader(*source);
}

// ---- Reading notes --------------------------------------------------------------------------

// The values are the list order, from 0.
#define KELO_IMPORT_SOURCE_READ_ERROR_KINDS(X) \
  X(SessionClosed)                             \
  X(InvalidNoteId)                             \
  X(NoteNotFound)                              \
  X(CannotDecrypt)                             \
  X(Io)                                        \
  X(JoinFailure)
enum class ImportSourceReadErrorKind : std::uint8_t { KELO_IMPORT_SOURCE_READ_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(ImportSourceReadErrorKind kind) noexcept;
using ImportSourceReadError = KindError<ImportSourceReadErrorKind>;
nlohmann::json to_json_value(const ImportSourceReadError& e);

template <class T>
using ReadResult = kelo::Result<T, ImportSourceReadError>;

// The ids of the source's notes/ ("<lower-case uuid>.kln" regular entries),
// ascending; a source without notes/ has none.
ReadResult<std::vector<std::string>> list_note_ids(const VaultRuntimeState& state, const kelo_format::VaultIo& io,
                                                   const VaultId& source);
// One note's markdown, decoded on the blocking pool under one slot read
// guard.
ReadResult<kelo::SecretString> read_note(const CommandEnv& env, const VaultId& source, std::string_view note_id);

// The commands; a malformed source id is SessionClosed.
ReadResult<std::vector<std::string>> import_source_list_notes(const VaultRuntimeState& state,
                                                              const kelo_format::VaultIo& io,
                                                              std::string_view source_vault_id);
ReadResult<kelo::SecretString> import_source_read_note(const CommandEnv& env, std::string_view source_vault_id,
                                                       std::string_view note_id);
// Never fails; answers null.
void import_source_close(VaultRuntimeState& state, std::string_view source_vault_id);

}  // namespace kelo_core::plugins::vault_unlock::import_source

// Carrying data other than notes from an open import source into the active
// vault: the words of the source's personal dictionary (merged into the
// active vault's through the spell checker) and single attachments (opened
// under the source's keys, imported into the active vault's attachment store
// and sealed there under its keys). The source is only read; neither
// operation logs.
//
// The spell checker and the attachment store are reached through the two
// interfaces below. The source's key material is copied under a short slot
// read lock (with_keys) and every copy, subkey and decrypted buffer is wiped
// on every path; no slot-map lock is held across file I/O, decryption or the
// target's import.
//
// Thread safety: run on a worker; decryption goes to the blocking pool.

namespace kelo_core::plugins::vault_unlock::import_source {

using sync::dictionary_payload::PersonalDictionaryData;

// ---- Neighbours ---------------------------------------------------------------------------

// ---- Errors -------------------------------------------------------------------------------------

// The values are the list order, from 0.
#define KELO_IMPORT_SOURCE_DICTIONARY_ERROR_KINDS(X) \
  X(SessionClosed)                                   \
  X(InvalidSourceVaultMeta)                          \
  X(Unreadable)                                      \
  X(Io)
enum class ImportSourceDictionaryError : std::uint8_t {
  KELO_IMPORT_SOURCE_DICTIONARY_ERROR_KINDS(KELO_ENUM_ENUMERATOR)
};
std::string_view to_string(ImportSourceDictionaryError e) noexcept;
// {"kind": name}: every variant is without data.
nlohmann::json to_json_value(ImportSourceDictionaryError e);

// The values are the list order, from 0.
#define KELO_IMPORT_SOURCE_ATTACHMENT_ERROR_KINDS(X) \
  X(SessionClosed)                                   \
  X(InvalidAttachmentId)                             \
  X(NotFound)                                        \
  X(CannotDecrypt)                                   \
  X(InvalidSourceVaultMeta)                          \
  X(SourceCatalogUnreadable)                         \
  X(Io)                                              \
  X(TargetRefused)
enum class ImportSourceAttachmentErrorKind : std::uint8_t {
  KELO_IMPORT_SOURCE_ATTACHMENT_ERROR_KINDS(KELO_ENUM_ENUMERATOR)
};
std::string_view to_string(ImportSourceAttachmentErrorKind kind) noexcept;

struct ImportSourceAttachmentError {
  ImportSourceAttachmentErrorKind kind = ImportSourceAttachmentErrorKind::SessionClosed;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;  // Io only
  std::string refusal_json;                                           // TargetRefused only
  friend bool operator==(const ImportSourceAttachmentError&, const ImportSourceAttachmentError&) = default;
};
// {"kind": name}; Io adds "detail": the kind name; TargetRefused adds
// "detail": {"reason": <the target's error object>}.
nlohmann::json to_json_value(const ImportSourceAttachmentError& e);

// ---- Source readers -------------------------------------------------------------------------------

using kelo_core::MetaIdentity;
using kelo_core::MetaIdentityError;
using kelo_core::MetaIdentityFailure;
using kelo_core::read_account_number_hash;

enum class DictionaryReadFailure : std::uint8_t { Io = 0, Unreadable = 1 };
// The personal (added) words of the vault.dictionary in `root`, in stored
// order, opened under the root key's personal-dictionary subkey; none for a
// missing file.
kelo::Result<std::vector<std::string>, DictionaryReadFailure> added_words_from_dir(
    const kelo_format::VaultIo& io, const std::filesystem::path& root, KeySpan32 root_key, const MetaIdentity& meta);

// ---- The commands ------------------------------------------------------------------------------------

// `current` with the new words added (add_personal, stamped `now_ms`) and
// their count. A word is new when its lower-cased form is neither that of a
// personal word nor of an earlier word of `words`; ignored words are not
// consulted.
std::pair<PersonalDictionaryData, std::size_t> plan_personal_merge(PersonalDictionaryData current,
                                                                   const std::vector<std::string>& words,
                                                                   std::uint64_t now_ms);

// The source's personal words.
kelo::Result<std::vector<std::string>, ImportSourceDictionaryError> import_source_dictionary(const CommandEnv& env,
                                                                                            const VaultId& source);

struct DictionaryMerge {
  std::size_t added = 0;
  std::size_t read = 0;
  friend bool operator==(const DictionaryMerge&, const DictionaryMerge&) = default;
};
// {"added": n, "read": n}. No source words: nothing of the active vault is
// touched. Otherwise the merged dictionary is written (even when nothing was
// new) before the spell state takes it.
kelo::Result<DictionaryMerge, ImportSourceDictionaryError> import_source_merge_dictionary(
    const CommandEnv& env, SpellDictionaryTarget& spell, std::string_view source_vault_id);
std::string to_json_text(const DictionaryMerge& merge);

// {"target_id": hex, "deduplicated": bool}.
kelo::Result<ImportedAttachment, ImportSourceAttachmentError> import_source_reseal_attachment(
    const CommandEnv& env, AttachmentImportTarget& target, std::string_view source_vault_id,
    std::string_view attachment_id);
std::string to_json_text(const ImportedAttachment& imported);

}  // namespace kelo_core::plugins::vault_unlock::import_source

// Locking ends the vault session of this process: the open vault's keys are
// wiped, the person session is cleared, every per-vault state of the desktop
// is torn down through the lifecycle hooks and the windows return to
// screen-capture protection. Also the closing of import sources, which runs
// inside the teardown and after every successful unlock.
//
// The lock never fails and does not take the authentication permit; it
// raises the state's lock generation so that a credential operation still in
// flight cannot install its vault afterwards.
//
// Thread safety: may be called from any worker; two locks at once are
// harmless (the later one finds nothing open).

namespace kelo_core {
struct VaultRuntimeState;
class VaultLifecycleHooks;
}  // namespace kelo_core

namespace kelo_core::plugins::vault_unlock {

// Ends the work that runs on the vault without a slot guard (a sync cycle,
// at its next request) and waits for it, refusing new such work until the
// slot is gone; then persists the search index (hook, keys still present),
// drops the active (or
// else the smallest Recovering) slot with its keys, evicts its cached label
// and icon, clears the person session and the pending admission, runs the
// teardown hook, then turns screen-capture protection on ("lock_reset").
// An ImportSource slot is left to the teardown's close_all.
void lock_from_host(VaultRuntimeState& state, VaultLifecycleHooks& hooks);
// The idle lock's form: the same sequence, but the Unlocked slot is taken
// only when `still_idle`, asked under the slot map's write lock, says so
// (and asked once before, so a cycle is not ended for a lock that is not due).
// False, with the vault left open, when it does not (or nothing is open).
bool lock_from_host_if_idle(VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                            const std::function<bool()>& still_idle);

// The per-feature teardowns of a vault that stops being active, in their
// fixed order: live sessions, search index, spell, staged descriptor, PDF
// export, agent, detached windows, the sync device session key, vault
// indices, attachment references, active recordings. Shared by the lock's
// teardown and the vault switch of an unlock.
void teardown_vault_features(VaultLifecycleHooks& hooks);

// Before another vault's slot displaces the active one (unlock, recovery):
// the active vault's live sessions, then its search index, are written while
// its keys are still in the slot, as the lock does first; the switch's
// teardown then ends them. Before that, a running sync cycle of the active
// vault ends and none starts while the returned hold lives: the caller keeps
// it until the new slot is in, so nothing of the cycle lands in the vault
// switched away from. Taken after the authentication permit, before the
// slot map.
// Nothing when no vault, or `target` itself, is active.
[[nodiscard]] std::optional<UnguardedWork::LockHold> flush_before_switch(VaultRuntimeState& state,
                                                                         VaultLifecycleHooks& hooks,
                                                                         const VaultId& target);

// After a vault became the active one (unlock, recovery): closes the import
// sources and, when `prior` was another vault, tears its features down and
// evicts its cached label and icon.
void finish_vault_switch(VaultRuntimeState& state, VaultLifecycleHooks& hooks, const std::optional<VaultId>& prior,
                         const VaultId& target);

}  // namespace kelo_core::plugins::vault_unlock

namespace kelo_core::plugins::vault_unlock::import_source {

// Removes every ImportSource slot (keys wiped after the slot map is
// released) and removes the extracted-backup directory of each that has one.
void close_all(VaultRuntimeState& state);

// When the root's parent directory is named "import-staging" (an extracted
// backup), removes the root recursively without following links; failures
// are ignored. Otherwise nothing. Blocking.
void remove_staging_for(const std::filesystem::path& root);

}  // namespace kelo_core::plugins::vault_unlock::import_source

// The read-only commands of the "vault-unlock" plugin through which the web
// UI learns which vaults exist on this device and in what state the active
// one is: vault_active_id, vault_is_unlocked, vault_slot_kind, vault_status,
// vault_is_person_wrapped and vault_list (the storage probe is in
// storage_health.hpp).
//
// None takes the authentication permit, emits an event or writes, except
// that vault_list deletes a label file that can never be opened again. Each
// lookup in the session state holds its read lock only for the lookup;
// files are read through VaultIo. An optional vault id that is not a
// canonical version-7 id counts as absent, never as an error.
//
// Thread safety: run each command on a worker.

namespace kelo_core {
class HostCtx;
}
namespace kelo_core::vault_label {
class LabelKeychain;
}

namespace kelo_core::plugins::vault_unlock {

// Whether a vault is published on the sync server (the sync engine's
// published-state view); never fails.
class PublicationSource {
 public:
  virtual ~PublicationSource() = default;
  virtual bool published(const kelo_format::VaultIo& io, const std::filesystem::path& root) const = 0;
};

// {"kind":"Exists"}, {"kind":"Missing"}, {"kind":"Corrupted"}.
enum class VaultStatus : std::uint8_t { Exists = 0, Missing = 1, Corrupted = 2 };
std::string_view to_string(VaultStatus s) noexcept;
void to_json(nlohmann::json& j, VaultStatus s);

template <class T>
using StatusResult = kelo::Result<T, VaultStatusError>;

// The canonical text of the Unlocked vault's id, or none.
std::optional<std::string> vault_active_id(const VaultRuntimeState& state);
bool vault_is_unlocked(const VaultRuntimeState& state);
// The named vault's slot kind; without a (valid) id, that of the Unlocked or
// else Recovering vault, else Empty.
SlotKind vault_slot_kind_from_host(const VaultRuntimeState& state, std::optional<std::string_view> vault_id);

// The current vault root's vault.meta: Missing when absent, Exists when one
// of the five generation parsers takes it, else Corrupted (logged). Another
// read failure is logged and returned; no app data directory is IoError(Other).
StatusResult<VaultStatus> vault_status_from_host(const HostCtx& host, const kelo_format::VaultIo& io);
StatusResult<VaultStatus> vault_status_with_path(const kelo_format::VaultIo& io, const std::filesystem::path& meta);

// From the first four bytes of the chosen vault's vault.meta (the named
// vault, else the active one, else the host's sole vault, else the current
// root): "NTV7" Yes (true), "NTV8" Undetermined (null), anything else or a
// read failure No (false).
enum class PersonWrapping : std::uint8_t { No = 0, Yes = 1, Undetermined = 2 };
void to_json(nlohmann::json& j, PersonWrapping w);
StatusResult<PersonWrapping> vault_is_person_wrapped_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                                               const VaultRuntimeState& state,
                                                               std::optional<std::string_view> vault_id);

// The JSON array text of a list (each row in its own key order).
std::string to_json_text(const std::vector<VaultSummary>& rows);

}  // namespace kelo_core::plugins::vault_unlock

// The storage probe of the active vault (the command vault_storage_health):
// whether its vault.meta is still there and opens, or the directory was
// evicted from under the open session.
//
// Thread safety: run on a worker; files are read through VaultIo.

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::vault_unlock {

struct StorageHealth {
  enum class State : std::uint8_t { Healthy = 0, NotUnlocked = 1, Evicted = 2, Unopenable = 3, Unknown = 4 };
  State state = State::NotUnlocked;
  // Unknown only.
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;
  friend bool operator==(const StorageHealth&, const StorageHealth&) = default;
};
// {"state":"healthy"} ... {"state":"unknown","io_error_kind":"NotFound"}.
std::string to_json_text(const StorageHealth& health);

// NotUnlocked unless the active vault's slot is still Unlocked when probed;
// Unknown(Other) without an app data directory.
StorageHealth probe_storage_health(const HostCtx& host, const kelo_format::VaultIo& io,
                                   const VaultRuntimeState& state);
// vault.meta under the root: parses: Healthy; does not: Unopenable; missing
// with the root still there: Unopenable; root gone: Evicted; other failures:
// Unknown with their kind.
StorageHealth probe_storage_health_at(const kelo_format::VaultIo& io, const std::filesystem::path& root);

}  // namespace kelo_core::plugins::vault_unlock

// Unlock: from a password or a person phrase to the active vault of the
// session. `unlock_with_credential` is the core sequence: slot check, the
// authentication permit (tried, never waited for), the migration resume, the
// journal recoveries, the newest readable vault.meta, a staged newer meta,
// the key derivation on the blocking pool, the live edits of a vault it
// displaces written, the Unlocked slot.
// `unlock_from_host_credential` adds what the desktop does around it: the
// vault chosen by id text, closing import sources, tearing down the previous
// vault's states, and the post-unlock pipeline. `unlock` and
// `unlock_with_person_phrase` are the two commands of the "vault-unlock"
// plugin.
//
// A failure installs nothing and changes no slot; files repaired before it
// (migration resume, journal recovery, a discarded staged meta) stay. The
// permit is released and the credential wiped on every path. An install
// refused because the session was locked while the keys were being derived
// fails with UnlockInProgress: the user's lock wins.
//
// After a person-phrase unlock the session holds the person who proved the
// phrase: the identity is installed together with the slot, unless another
// person session change happened meanwhile.
//
// Thread safety: run on a worker; the derivations go to the blocking pool.

namespace kelo_core {
class HostCtx;
class VaultLifecycleHooks;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::vault_unlock {

// What an unlock asks of its neighbours (CoreNeighbours, in the unlock
// commands' door, gives this build's).
struct UnlockNeighbours {
  VaultMetaLifecycle& lifecycle;
  PipelineServices services;
  // The person-phrase cost; lowered only by tests.
  protocol::types::KdfParams person_kdf = protocol::types::PERSON_KDF_PARAMS;
};

}  // namespace kelo_core::plugins::vault_unlock

namespace kelo_core::plugins::vault_unlock {

// The vault list with the platform's label keychain and no publication
// source.
StatusResult<std::vector<VaultSummary>> vault_list(const CommandEnv& env,
                                                  const PublicationSource* publication = nullptr);

}  // namespace kelo_core::plugins::vault_unlock

// Reading what the user imports from a directory of their own (the import
// root): one directory listed at a time, one file read whole. Every request
// is confined by canonical paths: both `root` and `path` must be absolute
// and resolve, and the resolved path must lie inside the resolved root,
// whole component by whole component. The resolved path is then opened one
// component at a time without following any link, so a link planted after
// the check fails the call instead of leading out of the root. Links met in
// a listing are never followed, only classified.
//
// Files: regular files only (a FIFO, socket or device is refused before a
// byte is read), at most kImportReadCap bytes, valid UTF-8; the read buffer
// wipes itself. Each failed call logs one WARN "import_read_failed".
//
// Log target: kelo_core::plugins::vault_unlock::import_read.
//
// Thread safety: run on a worker; the file work goes to the blocking pool.
// The calls share no state.

namespace kelo_core::plugins::vault_unlock::import_read {

inline constexpr std::string_view kImportReadTarget = "kelo_core::plugins::vault_unlock::import_read";
// The plain-file editor's limit.
inline constexpr std::uint64_t kImportReadCap = 67108864;

// The values are the list order, from 0.
#define KELO_IMPORT_READ_ERROR_KINDS(X) \
  X(PathRejected)                       \
  X(Io)                                 \
  X(NotUtf8)                            \
  X(TooLarge)
enum class ImportReadErrorKind : std::uint8_t { KELO_IMPORT_READ_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(ImportReadErrorKind kind) noexcept;
using ImportReadError = KindError<ImportReadErrorKind>;
// {"kind":"PathRejected"}; Io adds "io_error_kind"; no "detail".
nlohmann::json to_json_value(const ImportReadError& e);
// The log's form: "PathRejected", "Io { io_error_kind: NotFound }".
std::string debug_form(const ImportReadError& e);

template <class T>
using ImportReadResult = kelo::Result<T, ImportReadError>;

// What following a link found in a listing would reach.
enum class LinkStatus : std::uint8_t { Followable, Outside, Loop, Broken };
struct EntryLink {
  LinkStatus status = LinkStatus::Broken;
  // Followable only: the first 16 bytes of SHA-256 over the resolved
  // target's path bytes, as 32 lower-case hex digits.
  std::string target_key;
  friend bool operator==(const EntryLink&, const EntryLink&) = default;
};

struct ImportDirEntry {
  std::string name;  // invalid UTF-8 replaced by U+FFFD
  bool is_dir = false;
  std::optional<EntryLink> link;  // a link's classification
  friend bool operator==(const ImportDirEntry&, const ImportDirEntry&) = default;
};
// An array of {"name", "is_dir", "link"} objects, keys in that order; a
// link is {"status": "followable", "target_key": ...}, {"status":
// "outside"}, {"status": "loop"} or {"status": "broken"}.
std::string to_json_text(const std::vector<ImportDirEntry>& entries);

// The canonical forms of both, or PathRejected.
struct ResolvedPair {
  std::filesystem::path root;
  std::filesystem::path path;
};
ImportReadResult<ResolvedPair> validate_within_root_pair(std::string_view root, std::string_view path);

// Whether `inner` is `outer` or lies below it, compared component-wise.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The pair (is_dir, classification) of the link at `link`, listed in the
// resolved directory `dir` of the resolved root `root`. Never fails.
std::pair<bool, EntryLink> classify_link(const std::filesystem::path& link, const std::filesystem::path& dir,
                                         const std::filesystem::path& root);

// Blocking: the entries of the resolved directory, in the file system's
// order, unsorted and unfiltered.
ImportReadResult<std::vector<ImportDirEntry>> read_dir_of_import_root(const std::filesystem::path& dir,
                                                                      const std::filesystem::path& root);
// Blocking: the whole text of the resolved regular file.
ImportReadResult<kelo::SecretString> read_one_import_file(const std::filesystem::path& path,
                                                          std::uint64_t cap = kImportReadCap);

// The commands.
ImportReadResult<std::vector<ImportDirEntry>> import_read_dir(kelo::runtime::Runtime& runtime, std::string_view root,
                                                              std::string_view path);
ImportReadResult<kelo::SecretString> import_read_file(kelo::runtime::Runtime& runtime, std::string_view root,
                                                      std::string_view path);

// The bytes of a file an imported note embeds, for its attachment: confined
// as import_read_file is, and besides no link anywhere below the root (the
// path as given is the path resolved), any bytes, at most `cap` of them
// (TooLarge above). Logged as import_read_file's failures, stage
// "read_attachment".
ImportReadResult<kelo::SecretBytes> import_read_embedded_file(kelo::runtime::Runtime& runtime, std::string_view root,
                                                              std::string_view path, std::uint64_t cap);

}  // namespace kelo_core::plugins::vault_unlock::import_read

// A backup container opened as an import source: verified whole, unpacked
// into a private staging directory "import-staging/<new id>" (mode 0700)
// under the app data directory, and opened there read-only with open_at_root
// under that new id. Any failure after the directory was made removes it;
// closing removes it; staging directories at least 24 hours old are swept at
// the next open, and the source's own expiry removes its directory through
// remove_staging_for. The verification and unpacking run before the
// authentication permit is taken; no progress is reported and nothing can
// cancel them. The target vault, the registry and the backup are never
// written.
//
// Thread safety: run on a worker; the file work goes to the blocking pool.

namespace kelo_core::plugins::vault_unlock::import_source {

// The values are the list order, from 0; each carries its JSON kind.
#define KELO_IMPORT_SOURCE_OPEN_BACKUP_ERROR_KINDS(X)                  \
  X(NotABackupFile, not_a_backup_file)                                 \
  X(DamagedBackup, damaged_backup)                                     \
  X(InvalidVaultMeta, invalid_vault_meta)                              \
  X(InvalidCredentialOrVault, invalid_credential_or_vault)             \
  X(UnlockInProgress, unlock_in_progress)                              \
  X(NoActiveVaultToImportInto, no_active_vault_to_import_into)         \
  X(VaultOpenAsImportSource, vault_open_as_import_source)              \
  X(Cancelled, cancelled)                                              \
  X(KdfMemoryExceedsHostCapability, kdf_memory_exceeds_host_capability) \
  X(VaultOpenFailed, vault_open_failed)                                \
  X(Io, io)
#define KELO_IMPORT_SOURCE_OPEN_BACKUP_ENUMERATOR(name, json) name,
enum class ImportSourceOpenBackupErrorKind : std::uint8_t {
  KELO_IMPORT_SOURCE_OPEN_BACKUP_ERROR_KINDS(KELO_IMPORT_SOURCE_OPEN_BACKUP_ENUMERATOR)
};
// The JSON kind ("not_a_backup_file").
std::string_view to_string(ImportSourceOpenBackupErrorKind kind) noexcept;
using ImportSourceOpenBackupError = KindError<ImportSourceOpenBackupErrorKind>;
// {"kind":"damaged_backup"}; io adds "io_error_kind"; no "detail".
nlohmann::json to_json_value(const ImportSourceOpenBackupError& e);

// How a refusal of open_at_root reads to the backup's caller.
ImportSourceOpenBackupError open_backup_error_from(const VaultUnlockError& e);

// "<data dir>/import-staging/<id>".
std::filesystem::path staging_root(const std::filesystem::path& data_dir, const VaultId& id);
// Removes every entry of "<data dir>/import-staging" whose own mtime is at
// least 24 hours before `now_unix_millis` (none from the future); links
// are removed, never followed. Never fails. Blocking.
void sweep_stale_staging(const std::filesystem::path& data_dir, std::uint64_t now_unix_millis);
// Removes every entry of "<data dir>/import-staging" that no backup source
// of this process is using (one being unpacked or open): what a killed
// import left. Run at unlock. Links are removed, never followed; never
// fails. Blocking.
void sweep_unused_staging(const std::filesystem::path& data_dir);

struct OpenBackupRequest {
  std::filesystem::path backup_path;
  std::optional<kelo::SecretString> password;
  std::optional<kelo::SecretString> recovery_phrase;
};
// The new source id, canonical text.
kelo::Result<std::string, ImportSourceOpenBackupError> import_source_open_backup(const CommandEnv& env,
                                                                                 OpenBackupRequest request);
// Closes the id's source and removes its staging directory, ignoring every
// failure; a malformed id is VaultOpenFailed. Safe to repeat.
kelo::Result<void, ImportSourceOpenBackupError> import_source_close_backup(const CommandEnv& env,
                                                                          std::string_view source_vault_id);

}  // namespace kelo_core::plugins::vault_unlock::import_source
