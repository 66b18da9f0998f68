// The account record's 32-byte key, kept in the keychain under
// "account-record", created on the first write and never rotated.
//
// Thread safety: any thread; creation runs under the keychain's key-creation
// mutex.
#pragma once

#include "kelo_core/account.hpp"

namespace kelo_core::account {

// Absent or another length: KeyMissing. Keychain Io and
// KeychainUnavailable pass through; every other keychain error is Backend.
StoreResult<RecordKey> existing_key(const vault_label::LabelKeychain& keychain);
// Another length deletes the entry first; absent creates 32 random bytes,
// returned only once stored.
StoreResult<RecordKey> get_or_create_key(const vault_label::LabelKeychain& keychain);

}  // namespace kelo_core::account
