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
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo_core/plugins/sync/dictionary_payload.hpp"
#include "kelo_core/plugins/vault_unlock/import_source.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/vault/attachments_catalog.hpp"

namespace kelo_core::plugins::vault_unlock::import_source {

using sync::dictionary_payload::PersonalDictionaryData;

// ---- Neighbours ---------------------------------------------------------------------------

// The spell checker's state of the active vault's personal dictionary.
class SpellDictionaryTarget {
 public:
  virtual ~SpellDictionaryTarget() = default;
  // Whether the active vault's personal dictionary is loaded.
  virtual bool is_hydrated() const = 0;
  // A copy of it; none when the spell state cannot be locked.
  virtual std::optional<PersonalDictionaryData> current_personal() const = 0;
  // Seals `data` as the vault.dictionary of `vault_dir` under the active
  // vault's keys (with the locks that writer takes); false on any failure.
  virtual bool persist_dictionary_with_dir(VaultRuntimeState& state, const std::filesystem::path& vault_dir,
                                           const PersonalDictionaryData& data) = 0;
  // Replaces the loaded personal data and feeds its words to the engine;
  // false when the spell state cannot be locked.
  virtual bool commit_personal(PersonalDictionaryData data) = 0;
};

struct ImportedAttachment {
  std::string target_id;  // 64 lower-case hex digits
  bool deduplicated = false;
  friend bool operator==(const ImportedAttachment&, const ImportedAttachment&) = default;
};

// The active vault's attachment store.
class AttachmentImportTarget {
 public:
  virtual ~AttachmentImportTarget() = default;
  // Imports one attachment's plaintext into the unlocked vault at
  // `target_root` (content type found from the bytes, id computed with the
  // target's keys, sealed, catalogued; or the same content found present).
  // A refusal is the store's serialised error object as JSON text.
  virtual kelo::Result<ImportedAttachment, std::string> attachment_import_with_dir_ext(
      const HostCtx& host, const kelo_format::VaultIo& io, const std::filesystem::path& target_root,
      std::string_view filename, std::span<const std::uint8_t> content, std::optional<std::uint64_t> created_at,
      std::optional<protocol::attachments_catalog::Scope> scope) = 0;
};

// ---- Errors -------------------------------------------------------------------------------------

enum class ImportSourceDictionaryError : std::uint8_t {
  SessionClosed = 0,
  InvalidSourceVaultMeta = 1,
  Unreadable = 2,
  Io = 3,
};
std::string_view to_string(ImportSourceDictionaryError e) noexcept;
// {"kind": name}: every variant is without data.
nlohmann::json to_json_value(ImportSourceDictionaryError e);

enum class ImportSourceAttachmentErrorKind : std::uint8_t {
  SessionClosed = 0,
  InvalidAttachmentId = 1,
  NotFound = 2,
  CannotDecrypt = 3,
  InvalidSourceVaultMeta = 4,
  SourceCatalogUnreadable = 5,
  Io = 6,
  TargetRefused = 7,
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

struct MetaIdentity {
  bool v0_2 = false;  // "NTV5".."NTV8"
  protocol::types::AccountNumberHash account_number_hash;
};
enum class MetaIdentityFailure : std::uint8_t { Io = 0, Invalid = 1 };
struct MetaIdentityError {
  MetaIdentityFailure failure = MetaIdentityFailure::Io;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;
};
// The first candidate copy of the vault.meta that parses: its generation
// flag and account-number hash. No copy at all is Io(NotFound); copies that
// all fail to parse are Invalid.
kelo::Result<MetaIdentity, MetaIdentityError> read_account_number_hash(const kelo_format::VaultIo& io,
                                                                       const std::filesystem::path& meta_path);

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
kelo::Result<std::vector<std::string>, ImportSourceDictionaryError> import_source_dictionary(const ImportEnv& env,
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
    const ImportEnv& env, SpellDictionaryTarget& spell, std::string_view source_vault_id);
std::string to_json_text(const DictionaryMerge& merge);

// The source's attachment `id` opened and imported into the active vault
// at `target_root`.
kelo::Result<ImportedAttachment, ImportSourceAttachmentError> reseal_attachment(
    const ImportEnv& env, AttachmentImportTarget& target, const VaultId& source,
    const std::array<std::uint8_t, 32>& id, const std::filesystem::path& target_root);
// {"target_id": hex, "deduplicated": bool}.
kelo::Result<ImportedAttachment, ImportSourceAttachmentError> import_source_reseal_attachment(
    const ImportEnv& env, AttachmentImportTarget& target, std::string_view source_vault_id,
    std::string_view attachment_id);
std::string to_json_text(const ImportedAttachment& imported);

}  // namespace kelo_core::plugins::vault_unlock::import_source
