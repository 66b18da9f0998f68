// The per-vault label keys in the keychain: 32 random bytes per vault, named
// by the vault id's canonical text, created on the first label write and
// destroyed with the label.
//
// Thread safety: any thread. Creating a key runs under the process-wide
// key-creation mutex, so two callers that find the same entry absent cannot
// each store a key (the later store would replace the key the earlier caller
// sealed with, leaving that label unreadable).
#pragma once

#include <mutex>
#include <string_view>

#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_label.hpp"

namespace kelo_core::vault_label {

using LabelKey = kelo::SecretArray<32>;

// Lock order: the innermost of the device-wide name locks (after the account
// membership mutex and the names-switch mutex); only keychain calls run
// inside it.
std::mutex& key_creation_mutex();

// The entry's 32-byte key: absent or another length is KeyMissing (the bytes
// read are wiped); errors of get pass through.
LabelResult<LabelKey> existing_entry_key(const LabelKeychain& keychain, std::string_view name);
// Reads the entry; another length deletes it; absent: draws 32 random bytes
// (none: Backend) and stores them (an error drops the key). Holds
// key_creation_mutex() throughout.
LabelResult<LabelKey> get_or_create_entry_key(const LabelKeychain& keychain, std::string_view name);

LabelResult<LabelKey> existing_key(const LabelKeychain& keychain, const VaultId& vault);
LabelResult<LabelKey> get_or_create_key(const LabelKeychain& keychain, const VaultId& vault);
// Deletes the vault's entry; what the keychain's remove gives.
LabelResult<void> destroy_key(const LabelKeychain& keychain, const VaultId& vault);

}  // namespace kelo_core::vault_label
