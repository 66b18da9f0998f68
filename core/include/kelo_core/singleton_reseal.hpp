// Re-sealing a vault's shared singleton files under a new group key: what
// the owner-to-group migration and the group-key rotations of sync's member
// removal both do, file by file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/crypto/types.hpp"

namespace kelo_core::plugins::vault_migrate::b2b {

enum class B2bMigrationError : std::uint8_t {
  AlreadyMigrated = 0,
  InvalidData = 1,
  Crypto = 2,
  Randomness = 3,
  Io = 4,
};
// The variant name.
std::string_view to_string(B2bMigrationError e) noexcept;

template <class T>
using B2bResult = kelo::Result<T, B2bMigrationError>;

// ---- Resealable singletons ---------------------------------------------------

struct ResealableSingleton {
  std::string_view name;
  protocol::subkey::VaultPurpose owner_source;  // from the root key
  protocol::subkey::GroupPurpose group_source;  // from the previous group key
  protocol::subkey::GroupPurpose target;        // from the new group key
};

// In this order every loop over them runs. The purpose pairs are those of
// SharedSingletonKey::derive, so a resealed file opens on the group tier.
inline constexpr std::array<ResealableSingleton, 8> RESEALABLE_SINGLETONS{{
    {"vault.prefs", protocol::subkey::VaultPurpose::PrefsKey, protocol::subkey::GroupPurpose::PrefsKey,
     protocol::subkey::GroupPurpose::PrefsKey},
    {"vault.search", protocol::subkey::VaultPurpose::SearchIndexKey, protocol::subkey::GroupPurpose::SearchIndexKey,
     protocol::subkey::GroupPurpose::SearchIndexKey},
    {"vault.attachments", protocol::subkey::VaultPurpose::AttachmentsCatalogKey,
     protocol::subkey::GroupPurpose::AttachmentsCatalogKey, protocol::subkey::GroupPurpose::AttachmentsCatalogKey},
    {"vault.workspace", protocol::subkey::VaultPurpose::SessionStateKey,
     protocol::subkey::GroupPurpose::SessionStateKey, protocol::subkey::GroupPurpose::SessionStateKey},
    {"vault.dictionary", protocol::subkey::VaultPurpose::PersonalDictionaryKey,
     protocol::subkey::GroupPurpose::PersonalDictionaryKey, protocol::subkey::GroupPurpose::PersonalDictionaryKey},
    {"vault.indices", protocol::subkey::VaultPurpose::VaultIndicesKey, protocol::subkey::GroupPurpose::VaultIndicesKey,
     protocol::subkey::GroupPurpose::VaultIndicesKey},
    {"vault.themes", protocol::subkey::VaultPurpose::CustomThemesKey, protocol::subkey::GroupPurpose::CustomThemesKey,
     protocol::subkey::GroupPurpose::CustomThemesKey},
    {"vault.graph", protocol::subkey::VaultPurpose::GraphLayoutKey, protocol::subkey::GroupPurpose::GraphLayoutKey,
     protocol::subkey::GroupPurpose::GraphLayoutKey},
}};

// The entry of exactly this name; none for any other text.
const ResealableSingleton* find_resealable(std::string_view name) noexcept;

// The largest blob the kind's own format can hold (envelope header,
// plaintext bound, tag); 0 for a name outside the list.
std::size_t max_singleton_blob_len(std::string_view name) noexcept;

// Which tier the source blob is sealed under.
enum class SourceTier : std::uint8_t { Owner = 0, Group = 1 };


// One singleton blob opened under the source tier (owner: `source_key` is
// the root key; group: the previous group key) and sealed again under the
// new group key, with the same account-number hash bound in. The versioned
// kinds (prefs, attachments, dictionary, themes) are read and written as
// protocol v0.2; a dictionary keeps format byte 1 when its source had it,
// else gets 2. A name outside the list: InvalidData; a blob that does not
// open or cannot be sealed: Crypto. Decrypted content is wiped.
B2bResult<kelo_format::Bytes> reseal_shared_singleton(std::string_view name, std::span<const std::uint8_t> blob,
                                                      SourceTier tier, KeySpan32 source_key, KeySpan32 target_group_key,
                                                      const protocol::types::AccountNumberHash& account_number_hash);

}  // namespace kelo_core::plugins::vault_migrate::b2b
