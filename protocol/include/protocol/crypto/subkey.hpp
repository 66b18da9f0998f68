// Per-purpose keys split from one 32-byte vault key (root key, group key or
// owner key) with HKDF-SHA256: info = subkey text (v0.1 or v0.2) || purpose
// label. A purpose in several lists has one label, so e.g. the vault list's
// SearchIndexKey and the group list's SearchIndexKey give the same key from
// the same input bytes. The "sync id" purposes yield blob ids: callers take
// the first 16 bytes and write them as 32 lower-case hex characters.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kelo/zeroizing.hpp"
#include "protocol/crypto/aad_version.hpp"

namespace protocol::subkey {

using Subkey = kelo::SecretArray<32>;
using KeySpan = std::span<const std::uint8_t, 32>;

// Numbers are part of the contract (callers may pass them as stored).
enum class VaultPurpose : std::uint8_t {
  ItemsKeyWrap = 0,
  PrefsKey = 1,
  SearchIndexKey = 2,
  AttachmentsCatalogKey = 3,
  AttachmentHmacKey = 4,
  SessionStateKey = 5,
  PersonalDictionaryKey = 6,
  VaultIndicesKey = 7,
  VaultHeadMacKey = 8,
  ServerAuthSecret = 9,
  ExtractedTextKey = 10,
  CatalogSyncId = 11,
  PrefsSyncId = 12,
  CustomThemesKey = 13,
  ThemesSyncId = 14,
  GraphLayoutKey = 15,
  ChatsCatalogKey = 16,
  ChatsCatalogSyncId = 17,
  ChatsKey = 18,
  MembershipKey = 19,
  AgentMemoryCatalogKey = 20,
  AgentMemoryCatalogSyncId = 21,
  AgentMemoryKey = 22,
  AgentPersonalityKey = 23,
  AgentPersonalitySyncId = 24,
  PersonVaultCarrierKey = 25,
  AwarenessRoomId = 26,
  AwarenessFrameKey = 27,
  PersonalDictionarySyncId = 28,
};
inline constexpr std::uint8_t VAULT_PURPOSE_COUNT = 29;

enum class GroupPurpose : std::uint8_t {
  ItemsKeyWrap = 0,
  PrefsKey = 1,
  SearchIndexKey = 2,
  AttachmentsCatalogKey = 3,
  AttachmentHmacKey = 4,
  SessionStateKey = 5,
  PersonalDictionaryKey = 6,
  VaultIndicesKey = 7,
  ExtractedTextKey = 8,
  CatalogSyncId = 9,
  PrefsSyncId = 10,
  CustomThemesKey = 11,
  ThemesSyncId = 12,
  GraphLayoutKey = 13,
  GroupRosterKey = 14,
  AwarenessRoomId = 15,
  AwarenessFrameKey = 16,
  MemberNamesKey = 17,
  MemberNamesSyncId = 18,
  DeviceBindingKey = 19,
  DeviceBindingSyncId = 20,
  PersonalDictionarySyncId = 21,
};
inline constexpr std::uint8_t GROUP_PURPOSE_COUNT = 22;

enum class OwnerPurpose : std::uint8_t {
  GroupKeyWrap = 0,
  ServerAuthSecret = 1,
  MembershipKey = 2,
  VaultHeadMacKey = 3,
  ChatsCatalogKey = 4,
  ChatsCatalogSyncId = 5,
  ChatsKey = 6,
  AgentMemoryCatalogKey = 7,
  AgentMemoryCatalogSyncId = 8,
  AgentMemoryKey = 9,
  AgentPersonalityKey = 10,
  AgentPersonalitySyncId = 11,
  PersonVaultCarrierKey = 12,
};
inline constexpr std::uint8_t OWNER_PURPOSE_COUNT = 13;

// The group purpose that serves a vault purpose on the group tier; none for
// the owner-only purposes (keys that must never be shared with members).
std::optional<GroupPurpose> group_purpose_for(VaultPurpose purpose) noexcept;

// Every vault sync-id purpose (a purpose whose subkey names a blob on the
// server) with its members in the group and owner lists, where it has one;
// a member carries the vault purpose's label. Kept beside the purposes so a
// new sync id cannot be derived on one tier and forgotten on another.
struct SyncIdPurpose {
  VaultPurpose vault;
  std::optional<GroupPurpose> group;
  std::optional<OwnerPurpose> owner;
};
inline constexpr SyncIdPurpose kSyncIdPurposes[] = {
    {VaultPurpose::CatalogSyncId, GroupPurpose::CatalogSyncId, std::nullopt},
    {VaultPurpose::PrefsSyncId, GroupPurpose::PrefsSyncId, std::nullopt},
    {VaultPurpose::ThemesSyncId, GroupPurpose::ThemesSyncId, std::nullopt},
    {VaultPurpose::ChatsCatalogSyncId, std::nullopt, OwnerPurpose::ChatsCatalogSyncId},
    {VaultPurpose::AgentMemoryCatalogSyncId, std::nullopt, OwnerPurpose::AgentMemoryCatalogSyncId},
    {VaultPurpose::AgentPersonalitySyncId, std::nullopt, OwnerPurpose::AgentPersonalitySyncId},
    {VaultPurpose::PersonalDictionarySyncId, GroupPurpose::PersonalDictionarySyncId, std::nullopt},
};

// The purpose label (from protocol/crypto/labels.hpp). A number outside the list is
// a programming error and aborts.
std::string_view purpose_label(VaultPurpose p);
std::string_view purpose_label(GroupPurpose p);
std::string_view purpose_label(OwnerPurpose p);

// The 32-byte key of a shared vault. Its epoch is kept beside it by the
// caller. Wiped when dropped.
class GroupKey {
 public:
  explicit GroupKey(KeySpan bytes) noexcept : key_(bytes) {}
  KeySpan span() const noexcept { return key_.span(); }

 private:
  kelo::SecretArray<32> key_;
};

// HKDF-SHA256 with a salt of 32 zero bytes over `key`, expanded with `info`
// to 32 bytes.
Subkey derive_with_context(KeySpan key, std::span<const std::uint8_t> info);

Subkey derive_subkey(KeySpan root_key, VaultPurpose purpose);
Subkey derive_subkey_v0_2(KeySpan root_key, VaultPurpose purpose);
Subkey derive_subkey_versioned(KeySpan root_key, aead::AadVersion version, VaultPurpose purpose);
Subkey derive_group_subkey_v0_2(const GroupKey& group_key, GroupPurpose purpose);
Subkey derive_owner_subkey_v0_2(KeySpan owner_key, OwnerPurpose purpose);

}  // namespace protocol::subkey
