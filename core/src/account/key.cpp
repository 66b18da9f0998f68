/*
 * Fetches the account record's key through the vault_label keychain helpers, under this record's
 * own entry, and maps their errors to store errors.
 */
#include "account/key.hpp"

#include "kelo_core/plugins/vault_label/key.hpp"

namespace kelo_core::account {

namespace {

// KeyMissing has to stay distinct from KeychainUnavailable: the load answers the first by
// rebuilding the list from a scan and the second with an empty list. Any kind without a case falls
// to Backend.
AccountStoreError from_label(const vault_label::LabelError& e) {
  switch (e.kind) {
    case vault_label::LabelErrorKind::Io: return AccountStoreError::io_failure(e.io);
    case vault_label::LabelErrorKind::KeychainUnavailable: return {AccountStoreErrorKind::KeychainUnavailable};
    case vault_label::LabelErrorKind::KeyMissing: return {AccountStoreErrorKind::KeyMissing};
    default: return {AccountStoreErrorKind::Backend};
  }
}

}  // namespace

StoreResult<RecordKey> existing_key(const vault_label::LabelKeychain& keychain) {
  auto key = vault_label::existing_entry_key(keychain, vault_label::kAccountRecordEntry);
  if (!key) return kelo::err(from_label(key.error()));
  return std::move(*key);
}

StoreResult<RecordKey> get_or_create_key(const vault_label::LabelKeychain& keychain) {
  auto key = vault_label::get_or_create_entry_key(keychain, vault_label::kAccountRecordEntry);
  if (!key) return kelo::err(from_label(key.error()));
  return std::move(*key);
}

}  // namespace kelo_core::account
