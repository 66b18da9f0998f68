/*
 * Reads and writes one vault's personal dictionary as an encrypted file beside vault.meta. Loading
 * and saving both take key material from the unlocked vault, read the version and account hash
 * from vault.meta, derive the dictionary key and pass it to the payload helpers. A save is a read,
 * a merge and a replace, run under write_mutex so that two writers cannot both merge against the
 * same old file. A missing file counts as empty, but one that cannot be read stops the save.
 */
#include "kelo_core/spell_dictionary.hpp"

#include <mutex>

#include "kelo/log/log.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/singleton_quiesce.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/records/dictionary_blob.hpp"

namespace kelo_core::plugins::spell_dictionary {

namespace {

namespace fs = std::filesystem;
namespace dp = kelo_core::plugins::sync::dictionary_payload;

constexpr std::string_view kSpellLogTarget = "kelo_desktop_lib::spell";
constexpr const char* kDictionaryFile = "vault.dictionary";

// Both values come from one read of vault.meta, so key derivation and the blob codec work from the
// same version.
struct DictionaryMeta {
  protocol::aead::AadVersion version;
  protocol::types::AccountNumberHash hash;
};

kelo::Result<DictionaryMeta, DictionaryError> dictionary_meta(const kelo_format::VaultIo& io, const fs::path& dir) {
  auto meta = prefs::commands::read_account_number_hash_for_write(io, dir / "vault.meta");
  if (meta) return DictionaryMeta{meta->version, meta->account_number_hash};
  if (meta.error().kind == prefs::PrefsWriteErrorKind::Io) return kelo::err(DictionaryError::Io);
  return kelo::err(DictionaryError::InvalidVaultMeta);
}

}  // namespace

// Decryption and parsing can each fail, and both give DictionaryUnreadable instead of an empty
// dictionary. Otherwise persist_payload_to_dir would merge against nothing and replace the stored
// words.
kelo::Result<PersonalDictionaryData, DictionaryError> decode_payload(protocol::aead::AadVersion version,
                                                                     std::span<const std::uint8_t> bytes,
                                                                     std::span<const std::uint8_t, 32> key,
                                                                     const protocol::types::AccountNumberHash& hash) {
  // The plaintext is a wiping buffer, cleared when it goes.
  auto plaintext = protocol::dictionary_blob::decode_dictionary_blob_versioned(version, key, hash, bytes);
  if (!plaintext) {
    kelo::log::warn(kSpellLogTarget, "vault.dictionary exists but could not be decrypted; refusing to treat it as empty",
                    {{"event", "dictionary_undecryptable"}});
    return kelo::err(DictionaryError::DictionaryUnreadable);
  }
  // The payload layout is chosen by the sixth byte of the sealed blob, not by the AadVersion. The
  // size check guards that index, and nullopt makes the parser refuse.
  auto data = dp::decode_dictionary_payload(bytes.size() > 5 ? std::optional<std::uint8_t>(bytes[5]) : std::nullopt,
                                            std::span<const std::uint8_t>(plaintext->data(), plaintext->size()));
  if (!data) {
    kelo::log::warn(kSpellLogTarget, "vault.dictionary decrypted but did not parse; refusing to treat it as empty",
                    {{"event", "dictionary_unparseable"}});
    return kelo::err(DictionaryError::DictionaryUnreadable);
  }
  return std::move(*data);
}

kelo::Result<PersonalDictionaryData, DictionaryError> hydrate_payload_from_dir(
    const kelo_format::VaultIo& io, const fs::path& dir, std::span<const std::uint8_t, 32> key,
    const protocol::types::AccountNumberHash& hash, protocol::aead::AadVersion version) {
  auto bytes = io.read(dir / kDictionaryFile);
  if (!bytes) {
    // Only NotFound means empty. Any other read failure has to surface, or the next save would
    // treat a full dictionary as a blank one.
    if (bytes.error() == kelo_format::IoFailureKind::NotFound) return PersonalDictionaryData{};
    return kelo::err(DictionaryError::Io);
  }
  return decode_payload(version, *bytes, key, hash);
}

kelo::Result<void, DictionaryError> persist_payload_to_dir(const kelo_format::VaultIo& io,
                                                           protocol::aead::AadVersion version, const fs::path& dir,
                                                           std::span<const std::uint8_t, 32> key,
                                                           const protocol::types::AccountNumberHash& hash,
                                                           const PersonalDictionaryData& data) {
  // Merging with the file brings in what was stored after data was loaded. An error returns before
  // anything is written, so an unreadable file stays as it is.
  auto stored = hydrate_payload_from_dir(io, dir, key, hash, version);
  if (!stored) return kelo::err(stored.error());
  const PersonalDictionaryData merged = dp::merge_personal_dictionaries(*stored, data);
  const fs::path path = dir / kDictionaryFile;
  // Clocks count as content: with no words but one clock left, the file is still written, because
  // a later merge compares that clock.
  if (merged.personal_words.empty() && merged.ignore_words.empty() && merged.clocks.empty()) {
    (void)io.remove_file(path);  // an empty dictionary is no file
    return {};
  }
  auto payload = merged.try_encode();
  if (!payload) return kelo::err(DictionaryError::Io);
  auto sealed = protocol::dictionary_blob::encode_dictionary_blob_versioned(version, key, hash, *payload);
  // Wiped before sealed is checked, so the plaintext is cleared on the failure path too.
  kelo::secure_wipe(payload->data(), payload->size());
  if (!sealed) return kelo::err(DictionaryError::Seal);
  // Owner-only and replaced atomically, like every vault singleton.
  if (!io.write(path, std::move(*sealed), kelo_format::WriteOptions::vault_file())) {
    return kelo::err(DictionaryError::Io);
  }
  return {};
}

kelo::Result<void, DictionaryError> persist_dictionary_with_dir(kelo_core::VaultRuntimeState& state,
                                                                const kelo_format::VaultIo& io, const fs::path& dir,
                                                                const PersonalDictionaryData& data) {
  // Kept for the whole function: its guard names the unlocked vault for the check below, and its
  // key is derived from after that.
  auto material = state.hold_unlocked_shared_singleton_material();
  if (!material) return kelo::err(DictionaryError::SlotNotUnlocked);
  // The directory was resolved before the hold; another vault may have
  // become the unlocked one since, and its key must not seal into it.
  if (material->guard.id() != kelo_core::paths::vault_id_from_root(dir)) {
    kelo::log::warn(kSpellLogTarget, "dictionary write targeted a vault that is not the unlocked one",
                    {{"event", "dictionary_write_refused"}, {"reason", "vault_target_mismatch"}});
    return kelo::err(DictionaryError::SlotNotUnlocked);
  }
  // Locals go in reverse order, so the writer lock is released before the quiesce hold. Both span
  // the vault.meta read, the merge and the write.
  auto quiesce = kelo_core::singleton_quiesce::shared();
  std::lock_guard writer(dp::write_mutex());
  auto meta = dictionary_meta(io, dir);
  if (!meta) return kelo::err(meta.error());
  const auto key = material->key.derive(meta->version, protocol::subkey::VaultPurpose::PersonalDictionaryKey);
  return persist_payload_to_dir(io, meta->version, dir, key.span(), meta->hash, data);
}

// A locked vault, a bad vault.meta and an unreadable file all collapse to nullopt. A missing file
// gives an empty dictionary instead, so a caller can tell "nothing stored" from "not available".
std::optional<PersonalDictionaryData> read_dictionary_for_hydration(kelo_core::VaultRuntimeState& state,
                                                                    const kelo_format::VaultIo& io,
                                                                    const fs::path& dir) {
  auto material = state.peek_unlocked_shared_singleton_key();
  if (!material) return std::nullopt;
  auto meta = dictionary_meta(io, dir);
  if (!meta) return std::nullopt;
  const auto key = material->derive(meta->version, protocol::subkey::VaultPurpose::PersonalDictionaryKey);
  auto data = hydrate_payload_from_dir(io, dir, key.span(), meta->hash, meta->version);
  if (!data) return std::nullopt;
  return std::move(*data);
}

}  // namespace kelo_core::plugins::spell_dictionary
