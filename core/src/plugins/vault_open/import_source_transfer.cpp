/*
 * Carries the personal dictionary and attachments of an open source vault into the active vault.
 * Both routes copy keys out of the source slot, then read vault.meta for the version and the
 * account number hash that decoding needs. Dictionary words are merged without duplicates, written
 * to the target's directory and then committed to the spell state. An attachment is looked up in
 * the source catalog, decrypted in memory and handed to the target, which stores it under its own
 * rules. The import_source_ functions that take strings parse the ids first; a newly added
 * attachment is announced through the hooks.
 */
#include "kelo_core/vault_open.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"
#include "kelo/hex.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/text.hpp"
#include "kelo_core/vault_paths.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/records/dictionary_blob.hpp"
#include "protocol/vault/attachment_blob.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "plugins/vault_open/unlock_steps.hpp"

namespace kelo_core::plugins::vault_unlock::import_source {

namespace import_source_transfer_impl {
namespace {

namespace fs = std::filesystem;
using kelo_format::IoFailureKind;
using AK = ImportSourceAttachmentErrorKind;
namespace catalog = protocol::attachments_catalog;

// The format byte of a sealed singleton: the payload version of a dictionary.
constexpr std::size_t kFormatByteOffset = 5;

// The catalog and dictionary readers use this one value for both the subkey and the decode, so the
// two cannot disagree about the version.
protocol::aead::AadVersion version_of(const MetaIdentity& meta) {
  return meta.v0_2 ? protocol::aead::AadVersion::V0_2 : protocol::aead::AadVersion::V0_1;
}

// Other and the empty text are fillers: to_json_value reads the io field only for Io and the
// refusal text only for TargetRefused.
ImportSourceAttachmentError attachment_error(AK kind) { return {kind, IoFailureKind::Other, {}}; }
ImportSourceAttachmentError attachment_io(IoFailureKind io) { return {AK::Io, io, {}}; }

// Independent copies of the slot's keys, so an attachment can be read without holding the slot. A
// close during that time does not take them away; they last until their holder drops them.
struct SourceKeys {
  Key32 root_key;
  Key32 items_key;
  Id16 binding_id{};
};

// Empty when no import source is open under that id, which the caller turns into SessionClosed.
std::optional<SourceKeys> copy_source_keys(const VaultRuntimeState& state, const VaultId& source) {
  return with_keys(state, source, [](const ImportSourceMaterial& m) {
    return SourceKeys{copy_key(m.root_key), copy_key(m.items_key), m.binding_id};
  });
}

// The live catalog entry of `id` in the source's vault.attachments.
kelo::Result<catalog::AttachmentMeta, ImportSourceAttachmentError> source_entry(
    const kelo_format::VaultIo& io, const fs::path& root, const SourceKeys& keys, const MetaIdentity& meta,
    std::string_view id_hex) {
  const auto version = version_of(meta);
  const Key32 catalog_key = protocol::subkey::derive_subkey_versioned(
      keys.root_key.span(), version, protocol::subkey::VaultPurpose::AttachmentsCatalogKey);
  // A missing catalog file leaves the map empty, so the lookup below answers NotFound. Any other
  // read failure is reported as Io.
  auto bytes = io.read(root / "vault.attachments");
  catalog::AttachmentsCatalog entries;
  if (bytes) {
    auto decoded =
        catalog::decode_attachments_catalog_versioned(version, catalog_key.span(), meta.account_number_hash, *bytes);
    if (!decoded) return kelo::err(attachment_error(AK::SourceCatalogUnreadable));
    entries = std::move(*decoded);
  } else if (bytes.error() != IoFailureKind::NotFound) {
    return kelo::err(attachment_io(bytes.error()));
  }
  // Catalog keys are compared as text, so id_hex must be in the lower-case form the caller
  // produces. An entry marked deleted counts as absent even though it is still in the catalog.
  const auto it = entries.find(std::string(id_hex));
  if (it == entries.end() || it->second.deleted_at) return kelo::err(attachment_error(AK::NotFound));
  // Returned as a copy because the decoded catalog is destroyed on return.
  return it->second;
}

}  // namespace
}  // namespace import_source_transfer_impl

// ---- Errors -----------------------------------------------------------------------------------------

std::string_view to_string(ImportSourceDictionaryError e) noexcept {
  return KELO_ENUM_NAMES(ImportSourceDictionaryError, KELO_IMPORT_SOURCE_DICTIONARY_ERROR_KINDS).name(e, "Io");
}

nlohmann::json to_json_value(ImportSourceDictionaryError e) { return kelo::command_error_json(to_string(e)); }

std::string_view to_string(ImportSourceAttachmentErrorKind kind) noexcept {
  using AK = ImportSourceAttachmentErrorKind;
  return KELO_ENUM_NAMES(AK, KELO_IMPORT_SOURCE_ATTACHMENT_ERROR_KINDS).name(kind, "Io");
}

nlohmann::json to_json_value(const ImportSourceAttachmentError& e) {
  switch (e.kind) {
    case ImportSourceAttachmentErrorKind::Io:
      return kelo::command_error_json(to_string(e.kind), nlohmann::json(e.io));
    case ImportSourceAttachmentErrorKind::TargetRefused: {
      // With exceptions turned off, refusal text that is not JSON yields a discarded value instead
      // of throwing out of the error path.
      auto reason = nlohmann::json::parse(e.refusal_json, nullptr, /*allow_exceptions=*/false);
      return kelo::command_error_json(to_string(e.kind), nlohmann::json{{"reason", std::move(reason)}});
    }
    default:
      return kelo::command_error_json(to_string(e.kind));
  }
}

// ---- Source readers ----------------------------------------------------------------------------------

kelo::Result<std::vector<std::string>, DictionaryReadFailure> added_words_from_dir(
    const kelo_format::VaultIo& io, const std::filesystem::path& root, KeySpan32 root_key, const MetaIdentity& meta) {
  using import_source_transfer_impl::version_of;
  // A source without a dictionary file has no added words, which is a success with an empty list.
  auto bytes = io.read(root / "vault.dictionary");
  if (!bytes) {
    if (bytes.error() == kelo_format::IoFailureKind::NotFound) return std::vector<std::string>{};
    return kelo::err(DictionaryReadFailure::Io);
  }
  const auto version = version_of(meta);
  // The blob is opened with a subkey derived for this purpose, not with the root key itself.
  const Key32 key =
      protocol::subkey::derive_subkey_versioned(root_key, version, protocol::subkey::VaultPurpose::PersonalDictionaryKey);
  auto payload =
      protocol::dictionary_blob::decode_dictionary_blob_versioned(version, key.span(), meta.account_number_hash, *bytes);
  if (!payload) return kelo::err(DictionaryReadFailure::Unreadable);
  // Read only after the blob has decoded, because operator[] checks no bounds and the code relies
  // on the decode having refused anything too short. The byte selects how the payload is parsed.
  const auto format = (*bytes)[import_source_transfer_impl::kFormatByteOffset];
  auto data = sync::dictionary_payload::decode_dictionary_payload(format, *payload);
  if (!data) return kelo::err(DictionaryReadFailure::Unreadable);
  return std::move(data->personal_words);
}

// ---- Dictionary --------------------------------------------------------------------------------------

std::pair<PersonalDictionaryData, std::size_t> plan_personal_merge(PersonalDictionaryData current,
                                                                   const std::vector<std::string>& words,
                                                                   std::uint64_t now_ms) {
  // Words are compared in lower case but added in their original spelling. With "Kelo" present and
  // "kelo", "Foo", "foo" coming in, "kelo" is skipped, "Foo" is added, and "foo" is skipped
  // because "Foo" has just been recorded: added is 1.
  std::set<std::string> known;
  for (const auto& word : current.personal_words) known.insert(text::default_lower(word));
  std::size_t added = 0;
  for (const auto& word : words) {
    // insert both tests and records the word, which is why repeats inside the incoming list are
    // caught as well.
    if (!known.insert(text::default_lower(word)).second) continue;
    current.add_personal(word, now_ms);
    ++added;
  }
  // Only the passed-in copy was changed; saving and committing are left to the caller.
  return {std::move(current), added};
}

kelo::Result<std::vector<std::string>, ImportSourceDictionaryError> import_source_dictionary(const CommandEnv& env,
                                                                                            const VaultId& source) {
  using DE = ImportSourceDictionaryError;
  // Only the root key is copied, since the dictionary subkey derives from it and the items key
  // plays no part.
  auto root_key = with_keys(env.state, source, [](const ImportSourceMaterial& m) { return copy_key(m.root_key); });
  if (!root_key) return kelo::err(DE::SessionClosed);
  const auto root = env.state.import_source_root(source);
  // The session may have closed after the key was copied, so the root is checked separately.
  if (!root) return kelo::err(DE::SessionClosed);
  const auto meta = read_account_number_hash(env.io, *root / "vault.meta");
  if (!meta)
    return kelo::err(meta.error().failure == MetaIdentityFailure::Invalid ? DE::InvalidSourceVaultMeta : DE::Io);
  auto words = added_words_from_dir(env.io, *root, root_key->span(), *meta);
  if (!words) return kelo::err(words.error() == DictionaryReadFailure::Io ? DE::Io : DE::Unreadable);
  return std::move(*words);
}

kelo::Result<DictionaryMerge, ImportSourceDictionaryError> import_source_merge_dictionary(
    const CommandEnv& env, SpellDictionaryTarget& spell, std::string_view source_vault_id) {
  using DE = ImportSourceDictionaryError;
  const auto id = VaultId::parse_optional(source_vault_id);
  if (!id) return kelo::err(DE::SessionClosed);
  // Declared first because KELO_TRY assigns into an existing variable and returns early on an
  // error.
  std::vector<std::string> words;
  KELO_TRY(words, import_source_dictionary(env, *id));
  // Returns before the target is consulted, so an empty source succeeds even when the spell state
  // is not hydrated.
  if (words.empty()) return DictionaryMerge{0, 0};

  const auto target = paths::vault_dir_for_id_from_host_io(env.host, env.io, env.state.active_vault_id());
  if (!target) return kelo::err(DE::Io);
  // Must come before the current words are read: a merge based on a dictionary that is not loaded
  // could write a file lacking the target's own words.
  if (!spell.is_hydrated()) return kelo::err(DE::Unreadable);
  auto current = spell.current_personal();
  if (!current) return kelo::err(DE::Io);
  auto [merged, added] = plan_personal_merge(std::move(*current), words, env.host.now_unix_millis());
  // The file is written before the commit, which moves merged away; in the other order an emptied
  // list could be saved.
  if (!spell.persist_dictionary_with_dir(env.state, *target, merged)) return kelo::err(DE::Io);
  // The file stays merged should the spell state refuse; it reloads it later.
  if (!spell.commit_personal(std::move(merged))) return kelo::err(DE::Io);
  // The second number counts every word read, duplicates included. Three incoming words of which
  // one is new give added 1 and read 3.
  return DictionaryMerge{added, words.size()};
}

// Both fields are numbers, so the text can be joined without escaping, for example
// {"added":1,"read":3}.
std::string to_json_text(const DictionaryMerge& merge) {
  return "{\"added\":" + std::to_string(merge.added) + ",\"read\":" + std::to_string(merge.read) + "}";
}

// ---- Attachments -------------------------------------------------------------------------------------------

kelo::Result<ImportedAttachment, ImportSourceAttachmentError> reseal_attachment(
    const CommandEnv& env, AttachmentImportTarget& target, const VaultId& source,
    const std::array<std::uint8_t, 32>& id, const std::filesystem::path& target_root) {
  using namespace import_source_transfer_impl;  // NOLINT: the file's own helpers
  // Copies the keys up front, so a missing session is reported before any file is read.
  auto keys = copy_source_keys(env.state, source);
  if (!keys) return kelo::err(attachment_error(AK::SessionClosed));
  const auto root = env.state.import_source_root(source);
  if (!root) return kelo::err(attachment_error(AK::SessionClosed));
  const auto meta = read_account_number_hash(env.io, *root / "vault.meta");
  if (!meta)
    return kelo::err(meta.error().failure == MetaIdentityFailure::Invalid
                         ? attachment_error(AK::InvalidSourceVaultMeta)
                         : attachment_io(meta.error().io));
  // The same hex text is the catalog key and the blob's file name, so the two lookups cannot drift
  // apart.
  const std::string id_hex = kelo::hex::encode_lower(id);
  catalog::AttachmentMeta entry;
  // The entry comes before the blob because decoding needs its content type, and a deleted
  // attachment is refused without reading its data.
  KELO_TRY(entry, source_entry(env.io, *root, *keys, *meta, id_hex));

  auto blob = env.io.read(*root / "attachments" / id_hex);
  if (!blob) {
    if (blob.error() == IoFailureKind::NotFound) return kelo::err(attachment_error(AK::NotFound));
    return kelo::err(attachment_io(blob.error()));
  }
  auto opened = env.runtime.run_blocking([&] {
    // This span points into entry, which must therefore stay alive and unchanged until the decode
    // has finished.
    const std::span<const std::uint8_t> content_type(reinterpret_cast<const std::uint8_t*>(entry.content_type.data()),
                                                     entry.content_type.size());
    return protocol::attachment_blob::decode_attachment_blob(*blob, id, content_type, keys->items_key.span(),
                                                             keys->binding_id);
  });
  // Dropped before the outcome is tested, so the source keys are gone on failure too and are not
  // held while the target imports.
  keys.reset();
  // A job that delivered no result and a failed decode share one error here, unlike in read_note,
  // which reports JoinFailure separately.
  if (!opened || !*opened) return kelo::err(attachment_error(AK::CannotDecrypt));
  const kelo::SecretBytes plaintext = std::move(**opened);

  // The target receives the file name, plaintext, creation time and scope, but not the source's
  // id. Callers must use the target_id in the result to refer to the attachment afterwards.
  auto imported = target.attachment_import_with_dir_ext(
      env.host, env.io, target_root, {entry.filename, plaintext, entry.created_at, entry.scope});
  // The target's own error text is kept whole and later appears as the "reason" in the JSON form.
  if (!imported) return kelo::err(ImportSourceAttachmentError{AK::TargetRefused, IoFailureKind::Other, imported.error()});
  return std::move(*imported);
}

kelo::Result<ImportedAttachment, ImportSourceAttachmentError> import_source_reseal_attachment(
    const CommandEnv& env, AttachmentImportTarget& target, std::string_view source_vault_id,
    std::string_view attachment_id) {
  using import_source_transfer_impl::attachment_error;
  using AK = ImportSourceAttachmentErrorKind;
  const auto source = VaultId::parse_optional(source_vault_id);
  if (!source) return kelo::err(attachment_error(AK::SessionClosed));
  // With no active vault there is nowhere to import to, and this is reported as SessionClosed
  // before the attachment id is examined.
  const auto target_root = paths::active_vault_root_from_host(env.host, env.state.active_vault_id());
  if (!target_root) return kelo::err(attachment_error(AK::SessionClosed));
  // Thirty-two bytes need exactly 64 hex digits, in lower case; other input gives
  // InvalidAttachmentId.
  const auto id = kelo::hex::decode_lower<32>(attachment_id);
  if (!id) return kelo::err(attachment_error(AK::InvalidAttachmentId));
  auto imported = reseal_attachment(env, target, *source, *id, *target_root);
  // A new blob and catalog entry wait to be pushed; a duplicate adds none.
  if (imported && !imported->deduplicated) env.hooks.bump_local_change();
  return imported;
}

// target_id is inserted as it is, so it must not contain characters that JSON would need escaped,
// such as quotes or backslashes.
std::string to_json_text(const ImportedAttachment& imported) {
  return "{\"target_id\":\"" + imported.target_id + "\",\"deduplicated\":" +
         (imported.deduplicated ? "true" : "false") + "}";
}

}  // namespace kelo_core::plugins::vault_unlock::import_source
