/*
 * Looks up, creates and removes label keys in a keychain, under an entry name or under a vault id
 * turned into its text form. The existing_* functions never create anything, while the
 * get_or_create_* ones generate and store a random key when no usable one is there.
 */
#include "kelo_core/plugins/vault_label/key.hpp"

#include "kelo/rng.hpp"

namespace kelo_core::vault_label {

std::mutex& key_creation_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

LabelResult<LabelKey> existing_entry_key(const LabelKeychain& keychain, std::string_view name) {
  auto got = keychain.get(name);
  if (!got) return kelo::err(got.error());
  // An entry of the wrong size is reported like an absent one; this also guards the fixed 32-byte
  // span below.
  if (!*got || (*got)->size() != LabelKey::size()) return kelo::err(LabelError{LabelErrorKind::KeyMissing});
  return LabelKey(std::span<const std::uint8_t, 32>((*got)->data(), 32));
}

LabelResult<LabelKey> get_or_create_entry_key(const LabelKeychain& keychain, std::string_view name) {
  // Covers lookup through store: otherwise two threads could both find no entry, and the second
  // store would replace the key the first had already handed out.
  std::lock_guard lock(key_creation_mutex());
  auto got = keychain.get(name);
  if (!got) return kelo::err(got.error());
  if (*got) {
    if ((*got)->size() == LabelKey::size()) return LabelKey(std::span<const std::uint8_t, 32>((*got)->data(), 32));
    if (auto removed = keychain.remove(name); !removed) return kelo::err(removed.error());
  }
  LabelKey key;
  rng::OsRng os;
  if (!os.try_fill_bytes(key.span())) return kelo::err(LabelError{LabelErrorKind::Backend});
  // The key is returned only once stored, so a caller cannot encrypt with a key that was not kept.
  if (auto stored = keychain.store(name, key.span()); !stored) return kelo::err(stored.error());
  return key;
}

LabelResult<LabelKey> existing_key(const LabelKeychain& keychain, const VaultId& vault) {
  return existing_entry_key(keychain, vault.to_string());
}

LabelResult<LabelKey> get_or_create_key(const LabelKeychain& keychain, const VaultId& vault) {
  return get_or_create_entry_key(keychain, vault.to_string());
}

LabelResult<void> destroy_key(const LabelKeychain& keychain, const VaultId& vault) {
  return keychain.remove(vault.to_string());
}

}  // namespace kelo_core::vault_label
