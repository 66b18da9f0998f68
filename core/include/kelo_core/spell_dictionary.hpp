// The front door of the core's "spell_dictionary" feature: `vault.dictionary`,
// the vault's personal dictionary sealed under a key of
// the vault's shared-singleton key: reading it for the spell state and
// writing a change merged with what the file holds. A file that exists but
// does not open or decode is never treated as empty: the read fails and
// every write refuses, so its words are never replaced by a shorter list.
//
// Lock order of a write: the unlocked vault's slot hold, a shared singleton
// quiesce permit, then the dictionary write lock (one of the single-file
// locks); released in reverse.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "kelo/result.hpp"
#include "kelo_core/plugins/spell_dictionary/dictionary_payload.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "protocol/crypto/types.hpp"

namespace kelo_core {
struct VaultRuntimeState;
}

namespace kelo_core::plugins::spell_dictionary {

using kelo_core::plugins::sync::dictionary_payload::PersonalDictionaryData;

enum class DictionaryError { SlotNotUnlocked, InvalidVaultMeta, Io, Seal, DictionaryUnreadable };

// The file's bytes opened and decoded; DictionaryUnreadable (WARN
// "dictionary_undecryptable" or "dictionary_unparseable") otherwise.
kelo::Result<PersonalDictionaryData, DictionaryError> decode_payload(protocol::aead::AadVersion version,
                                                                     std::span<const std::uint8_t> bytes,
                                                                     std::span<const std::uint8_t, 32> key,
                                                                     const protocol::types::AccountNumberHash& hash);

// The dictionary in `dir`; empty when there is no file.
kelo::Result<PersonalDictionaryData, DictionaryError> hydrate_payload_from_dir(
    const kelo_format::VaultIo& io, const std::filesystem::path& dir, std::span<const std::uint8_t, 32> key,
    const protocol::types::AccountNumberHash& hash, protocol::aead::AadVersion version);

// Merges `data` into what the file holds and writes the result (0600,
// replaced atomically); an empty result removes the file. The caller holds
// the locks.
kelo::Result<void, DictionaryError> persist_payload_to_dir(const kelo_format::VaultIo& io,
                                                           protocol::aead::AadVersion version,
                                                           const std::filesystem::path& dir,
                                                           std::span<const std::uint8_t, 32> key,
                                                           const protocol::types::AccountNumberHash& hash,
                                                           const PersonalDictionaryData& data);

// The write with its locks and keys. Refuses SlotNotUnlocked (WARN reason
// "vault_target_mismatch") when `dir` is not the vault whose slot it holds.
kelo::Result<void, DictionaryError> persist_dictionary_with_dir(kelo_core::VaultRuntimeState& state,
                                                                const kelo_format::VaultIo& io,
                                                                const std::filesystem::path& dir,
                                                                const PersonalDictionaryData& data);

// The unlocked vault's dictionary in `dir`, for the unlock hook: none when
// the vault is not unlocked, its metadata does not read, or the file does
// not open (the spell state then stays un-hydrated).
std::optional<PersonalDictionaryData> read_dictionary_for_hydration(kelo_core::VaultRuntimeState& state,
                                                                    const kelo_format::VaultIo& io,
                                                                    const std::filesystem::path& dir);

}  // namespace kelo_core::plugins::spell_dictionary

// The spell checker's state as a vault import merges a source's dictionary
// into it; the desktop's spell state gives it.
namespace kelo_core::plugins::vault_unlock::import_source {

using sync::dictionary_payload::PersonalDictionaryData;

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

}  // namespace kelo_core::plugins::vault_unlock::import_source
