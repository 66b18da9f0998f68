/*
 * Derives purpose-specific subkeys from a root, group or owner key with HKDF. Each purpose enum
 * value indexes a table of labels; a version text and that label are joined into the HKDF info,
 * and the key is the input keying material. The tables and the version texts thus define the key
 * schedule, and editing them changes the keys of existing data. The code keeps no state, so equal
 * inputs give equal subkeys.
 */
#include "protocol/crypto/subkey.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "crypto/hkdf_internal.hpp"
#include "protocol/crypto/labels.hpp"

namespace protocol::subkey {
namespace {

namespace L = labels;

// Reached when an enum holds a value past its table, for example after a cast from an integer.
// Stopping is preferable to deriving a key under a wrong label.
[[noreturn]] void bad_purpose() {
  std::fputs("subkey purpose outside its list\n", stderr);
  std::abort();
}

// Indexed by the numeric value of VaultPurpose, so entries must stand in the enum's order: value 1
// selects SK_PREFS_KEY. The assertion below checks only the count; two swapped entries would still
// compile and silently exchange two keys.
constexpr std::string_view kVaultLabels[] = {
    L::SK_ITEMS_KEY_WRAP,           L::SK_PREFS_KEY,
    L::SK_SEARCH_INDEX_KEY,         L::SK_ATTACHMENTS_CATALOG_KEY,
    L::SK_ATTACHMENT_HMAC_KEY,      L::SK_SESSION_STATE_KEY,
    L::SK_PERSONAL_DICTIONARY_KEY,  L::SK_VAULT_INDICES_KEY,
    L::SK_VAULT_HEAD_MAC,           L::SK_SERVER_AUTH,
    L::SK_EXTRACTED_TEXT_KEY,       L::SK_CATALOG_SYNC_ID,
    L::SK_PREFS_SYNC_ID,            L::SK_CUSTOM_THEMES_KEY,
    L::SK_THEMES_SYNC_ID,           L::SK_GRAPH_LAYOUT_KEY,
    L::SK_CHATS_CATALOG_KEY,        L::SK_CHATS_CATALOG_SYNC_ID,
    L::SK_CHATS_KEY,                L::SK_MEMBERSHIP_KEY,
    L::SK_AGENT_MEMORY_CATALOG_KEY, L::SK_AGENT_MEMORY_CATALOG_SYNC_ID,
    L::SK_AGENT_MEMORY_KEY,         L::SK_AGENT_PERSONALITY_KEY,
    L::SK_AGENT_PERSONALITY_SYNC_ID, L::SK_PERSON_VAULT_CARRIER_KEY,
    L::SK_AWARENESS_ROOM_ID,        L::SK_AWARENESS_FRAME_KEY,
    L::SK_PERSONAL_DICTIONARY_SYNC_ID,
};
static_assert(std::size(kVaultLabels) == VAULT_PURPOSE_COUNT);

// Indexed by GroupPurpose, whose numbering departs from the vault list: SK_EXTRACTED_TEXT_KEY is
// entry 8 here but entry 10 there. Never cast one purpose enum to another; go through
// group_purpose_for.
constexpr std::string_view kGroupLabels[] = {
    L::SK_ITEMS_KEY_WRAP,          L::SK_PREFS_KEY,
    L::SK_SEARCH_INDEX_KEY,        L::SK_ATTACHMENTS_CATALOG_KEY,
    L::SK_ATTACHMENT_HMAC_KEY,     L::SK_SESSION_STATE_KEY,
    L::SK_PERSONAL_DICTIONARY_KEY, L::SK_VAULT_INDICES_KEY,
    L::SK_EXTRACTED_TEXT_KEY,      L::SK_CATALOG_SYNC_ID,
    L::SK_PREFS_SYNC_ID,           L::SK_CUSTOM_THEMES_KEY,
    L::SK_THEMES_SYNC_ID,          L::SK_GRAPH_LAYOUT_KEY,
    L::SK_GROUP_ROSTER_KEY,        L::SK_AWARENESS_ROOM_ID,
    L::SK_AWARENESS_FRAME_KEY,     L::SK_MEMBER_NAMES_KEY,
    L::SK_MEMBER_NAMES_SYNC_ID,    L::SK_DEVICE_BINDING_KEY,
    L::SK_DEVICE_BINDING_SYNC_ID,  L::SK_PERSONAL_DICTIONARY_SYNC_ID,
};
static_assert(std::size(kGroupLabels) == GROUP_PURPOSE_COUNT);

// Indexed by OwnerPurpose. Labels shared with the vault table are the same constants at other
// positions, such as SK_SERVER_AUTH at 1 here and 9 there.
constexpr std::string_view kOwnerLabels[] = {
    L::SK_GROUP_KEY_WRAP,         L::SK_SERVER_AUTH,
    L::SK_MEMBERSHIP_KEY,         L::SK_VAULT_HEAD_MAC,
    L::SK_CHATS_CATALOG_KEY,      L::SK_CHATS_CATALOG_SYNC_ID,
    L::SK_CHATS_KEY,              L::SK_AGENT_MEMORY_CATALOG_KEY,
    L::SK_AGENT_MEMORY_CATALOG_SYNC_ID, L::SK_AGENT_MEMORY_KEY,
    L::SK_AGENT_PERSONALITY_KEY,  L::SK_AGENT_PERSONALITY_SYNC_ID,
    L::SK_PERSON_VAULT_CARRIER_KEY,
};
static_assert(std::size(kOwnerLabels) == OWNER_PURPOSE_COUNT);

// The info is the text followed by the label, with no separator. The enum type is not part of it,
// so a vault purpose and an owner purpose with the same label, text and key bytes give the same
// subkey; separation between those families comes from using different keys.
Subkey derive(KeySpan key, std::string_view text, std::string_view label) {
  std::vector<std::uint8_t> info;
  info.reserve(text.size() + label.size());
  info.insert(info.end(), text.begin(), text.end());
  info.insert(info.end(), label.begin(), label.end());
  return derive_with_context(key, info);
}

}  // namespace

std::string_view purpose_label(VaultPurpose p) {
  // The cast to an unsigned type lets one upper-bound check also catch negative values, which
  // become very large.
  const auto i = static_cast<std::size_t>(p);
  if (i >= std::size(kVaultLabels)) bad_purpose();
  return kVaultLabels[i];
}
std::string_view purpose_label(GroupPurpose p) {
  const auto i = static_cast<std::size_t>(p);
  if (i >= std::size(kGroupLabels)) bad_purpose();
  return kGroupLabels[i];
}
std::string_view purpose_label(OwnerPurpose p) {
  const auto i = static_cast<std::size_t>(p);
  if (i >= std::size(kOwnerLabels)) bad_purpose();
  return kOwnerLabels[i];
}

// Uses the caller's info bytes as they are, with no version text or label added. Callers that use
// it directly must keep their info distinct from the text and label strings built above, or two
// uses of one key would share a subkey.
Subkey derive_with_context(KeySpan key, std::span<const std::uint8_t> info) {
  Subkey out;
  detail::hkdf_sha256_zero_salt(key, info, out.span());
  return out;
}

Subkey derive_subkey(KeySpan root_key, VaultPurpose purpose) {
  return derive(root_key, labels::SUBKEY_TEXT_V0_1, purpose_label(purpose));
}
Subkey derive_subkey_v0_2(KeySpan root_key, VaultPurpose purpose) {
  return derive(root_key, labels::SUBKEY_TEXT_V0_2, purpose_label(purpose));
}
// Any version other than V0_2 takes the V0_1 derivation, so a newly added version needs its own
// branch here.
Subkey derive_subkey_versioned(KeySpan root_key, aead::AadVersion version, VaultPurpose purpose) {
  return version == aead::AadVersion::V0_2 ? derive_subkey_v0_2(root_key, purpose) : derive_subkey(root_key, purpose);
}
Subkey derive_group_subkey_v0_2(const GroupKey& group_key, GroupPurpose purpose) {
  return derive(group_key.span(), labels::SUBKEY_TEXT_V0_2, purpose_label(purpose));
}
Subkey derive_owner_subkey_v0_2(KeySpan owner_key, OwnerPurpose purpose) {
  return derive(owner_key, labels::SUBKEY_TEXT_V0_2, purpose_label(purpose));
}

// Translates by name because the two enums number their entries differently. An empty result means
// the caller must not derive from the group key for that purpose. The switch has no default, which
// lets compilers warn when a new VaultPurpose is not handled.
std::optional<GroupPurpose> group_purpose_for(VaultPurpose purpose) noexcept {
  switch (purpose) {
    case VaultPurpose::ItemsKeyWrap: return GroupPurpose::ItemsKeyWrap;
    case VaultPurpose::PrefsKey: return GroupPurpose::PrefsKey;
    case VaultPurpose::SearchIndexKey: return GroupPurpose::SearchIndexKey;
    case VaultPurpose::AttachmentsCatalogKey: return GroupPurpose::AttachmentsCatalogKey;
    case VaultPurpose::SessionStateKey: return GroupPurpose::SessionStateKey;
    case VaultPurpose::PersonalDictionaryKey: return GroupPurpose::PersonalDictionaryKey;
    case VaultPurpose::VaultIndicesKey: return GroupPurpose::VaultIndicesKey;
    case VaultPurpose::ExtractedTextKey: return GroupPurpose::ExtractedTextKey;
    case VaultPurpose::CatalogSyncId: return GroupPurpose::CatalogSyncId;
    case VaultPurpose::PrefsSyncId: return GroupPurpose::PrefsSyncId;
    case VaultPurpose::CustomThemesKey: return GroupPurpose::CustomThemesKey;
    case VaultPurpose::ThemesSyncId: return GroupPurpose::ThemesSyncId;
    case VaultPurpose::GraphLayoutKey: return GroupPurpose::GraphLayoutKey;
    case VaultPurpose::AwarenessRoomId: return GroupPurpose::AwarenessRoomId;
    case VaultPurpose::AwarenessFrameKey: return GroupPurpose::AwarenessFrameKey;
    case VaultPurpose::PersonalDictionarySyncId: return GroupPurpose::PersonalDictionarySyncId;
    // Owner only: keys a member must never be able to derive.
    case VaultPurpose::AttachmentHmacKey:
    case VaultPurpose::VaultHeadMacKey:
    case VaultPurpose::ServerAuthSecret:
    case VaultPurpose::ChatsCatalogKey:
    case VaultPurpose::ChatsCatalogSyncId:
    case VaultPurpose::ChatsKey:
    case VaultPurpose::MembershipKey:
    case VaultPurpose::AgentMemoryCatalogKey:
    case VaultPurpose::AgentMemoryCatalogSyncId:
    case VaultPurpose::AgentMemoryKey:
    case VaultPurpose::AgentPersonalityKey:
    case VaultPurpose::AgentPersonalitySyncId:
    case VaultPurpose::PersonVaultCarrierKey:
      return std::nullopt;
  }
  // Reached only for a value outside the enumerators; it yields no group purpose, whereas
  // purpose_label aborts on such a value.
  return std::nullopt;
}

}  // namespace protocol::subkey
