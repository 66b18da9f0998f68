// Every program-made domain label of the protocol: associated-data version
// and purpose labels, subkey texts and purpose labels, Argon2id salt labels,
// identity labels. Each is fixed ASCII of a fixed width, and each width is
// asserted below.
//
// NEVER change a value here: every label is baked into stored vaults, and a
// changed byte makes every sealed value that used it unopenable. Golden-byte
// tests freeze them. New formats append their labels at the end of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace protocol::labels {

// The label's bytes, for APIs that take byte spans.
inline std::span<const std::uint8_t> bytes_of(std::string_view label) noexcept {
  // The span borrows the label's storage and copies nothing, so a view of a temporary string would
  // dangle; the constants below live as long as the program. The length is the view's size,
  // without the literal's terminating zero: "kelo-v0.1:" gives 10 bytes. The reinterpret_cast is
  // why this function is inline and not constexpr.
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

// ---- Associated data: version labels (10 bytes each) ----------------------
inline constexpr std::string_view AAD_VERSION_V0_1 = "kelo-v0.1:";
// The closing colon is part of the label and of its 10 bytes. The two versions differ only in the
// digit at index 8, so whatever follows the version label starts at the same offset in both.
inline constexpr std::string_view AAD_VERSION_V0_2 = "kelo-v0.2:";
// The asserts compare widths, not text. A dropped or added character stops the build, but one
// letter exchanged for another still compiles and is left to the golden-byte tests.
static_assert(AAD_VERSION_V0_1.size() == 10);
static_assert(AAD_VERSION_V0_2.size() == 10);

// ---- Associated data: purpose labels (shared by the v0.1 and v0.2 builders)
inline constexpr std::string_view AAD_PASSWORD_WRAP = "password-wrap";
// As wide as "password-wrap", 13 bytes, so only the text tells the two wraps apart. Exchanging the
// two values would pass the asserts.
inline constexpr std::string_view AAD_RECOVERY_WRAP = "recovery-wrap";
// The same text as SK_GROUP_KEY_WRAP. The two stay apart by what precedes them: a version label
// such as "kelo-v0.2:" in associated data, a subkey text such as "kelo-sk0.2" in HKDF info.
inline constexpr std::string_view AAD_GROUP_KEY_WRAP = "group-key-wrap";
inline constexpr std::string_view AAD_VAULT_LABEL = "vault-label-blob";
inline constexpr std::string_view AAD_QUICK_UNLOCK = "quick-unlock-blob";
inline constexpr std::string_view AAD_AWARENESS_FRAME = "awareness-frame";
inline constexpr std::string_view AAD_ATTACHMENT_TEXT = "attachment-text-blob";
// Ends in "-blob", while the subkey label SK_PERSON_VAULT_CARRIER_KEY is the same text without
// that ending. They are two constants for two uses and can't stand in for each other.
inline constexpr std::string_view AAD_PERSON_VAULT_CARRIER = "person-vault-carrier-blob";
inline constexpr std::string_view AAD_MEMBER_UNLOCK_STORE = "person-member-unlock-store";
// Distinct from AAD_SEARCH_INDEX ("search-index-blob") further down, so a delta record and a whole
// index don't share associated data even under the same key.
inline constexpr std::string_view AAD_SEARCH_DELTA_RECORD = "search-index-delta-record";
static_assert(AAD_PASSWORD_WRAP.size() == 13);
static_assert(AAD_RECOVERY_WRAP.size() == 13);
static_assert(AAD_GROUP_KEY_WRAP.size() == 14);
static_assert(AAD_VAULT_LABEL.size() == 16);
static_assert(AAD_QUICK_UNLOCK.size() == 17);
static_assert(AAD_AWARENESS_FRAME.size() == 15);
static_assert(AAD_ATTACHMENT_TEXT.size() == 20);
static_assert(AAD_PERSON_VAULT_CARRIER.size() == 25);
static_assert(AAD_MEMBER_UNLOCK_STORE.size() == 26);
static_assert(AAD_SEARCH_DELTA_RECORD.size() == 25);

// ---- Subkey texts: the HKDF info prefix (10 bytes each) -------------------
// Distinct from the associated-data version labels.
inline constexpr std::string_view SUBKEY_TEXT_V0_1 = "kelo-sk0.1";
// Info is this text followed directly by the purpose label, with no separator. The fixed width of
// 10 keeps the split unambiguous: "kelo-sk0.2" and "prefs-key" make the 19 bytes
// "kelo-sk0.2prefs-key". The versions differ in the last byte alone, which is enough for HKDF to
// give unrelated keys from one input key.
inline constexpr std::string_view SUBKEY_TEXT_V0_2 = "kelo-sk0.2";
static_assert(SUBKEY_TEXT_V0_1.size() == 10);
static_assert(SUBKEY_TEXT_V0_2.size() == 10);

// ---- Subkey purpose labels --------------------------------------------------
// One label per purpose, whichever list (vault, group, owner) it appears in.
inline constexpr std::string_view SK_ITEMS_KEY_WRAP = "itemskey-wrap";
inline constexpr std::string_view SK_GROUP_KEY_WRAP = "group-key-wrap";
inline constexpr std::string_view SK_PREFS_KEY = "prefs-key";
inline constexpr std::string_view SK_SEARCH_INDEX_KEY = "search-index-key";
// Plural "attachments" here, singular "attachment" in the HMAC and text labels below. The spelling
// is part of the derived key, so it can't be made uniform.
inline constexpr std::string_view SK_ATTACHMENTS_CATALOG_KEY = "attachments-catalog-key";
inline constexpr std::string_view SK_ATTACHMENT_HMAC_KEY = "attachment-hmac-key";
inline constexpr std::string_view SK_SESSION_STATE_KEY = "session-state-key";
inline constexpr std::string_view SK_PERSONAL_DICTIONARY_KEY = "personal-dictionary-key";
inline constexpr std::string_view SK_VAULT_INDICES_KEY = "vault-indices-key";
// Has no "-key" ending although the purpose lists call it VaultHeadMacKey. The text, not the
// enumerator's name, goes into the derivation.
inline constexpr std::string_view SK_VAULT_HEAD_MAC = "vault-head-mac";
inline constexpr std::string_view SK_SERVER_AUTH = "server-auth";
// The constant speaks of extracted text, the label of attachment text. Renaming the constant is
// harmless; matching the string to it would derive another key.
inline constexpr std::string_view SK_EXTRACTED_TEXT_KEY = "attachment-text-key";
// A sync id has its own label beside the one for the key of the same data. HKDF outputs for
// different info strings are independent, so an id the server sees tells nothing about the key
// derived under "attachments-catalog-key".
inline constexpr std::string_view SK_CATALOG_SYNC_ID = "catalog-sync-id";
inline constexpr std::string_view SK_PREFS_SYNC_ID = "prefs-sync-id";
inline constexpr std::string_view SK_CUSTOM_THEMES_KEY = "custom-themes-key";
inline constexpr std::string_view SK_THEMES_SYNC_ID = "themes-sync-id";
inline constexpr std::string_view SK_GRAPH_LAYOUT_KEY = "graph-layout-key";
inline constexpr std::string_view SK_CHATS_CATALOG_KEY = "chats-catalog-key";
inline constexpr std::string_view SK_CHATS_CATALOG_SYNC_ID = "chats-catalog-sync-id";
inline constexpr std::string_view SK_CHATS_KEY = "chats-key";
// MembershipKey is in the vault and owner lists but not in the group list, as is true of the chats
// and agent labels around it.
inline constexpr std::string_view SK_MEMBERSHIP_KEY = "membership-key";
inline constexpr std::string_view SK_AGENT_MEMORY_CATALOG_KEY = "agent-memory-catalog-key";
inline constexpr std::string_view SK_AGENT_MEMORY_CATALOG_SYNC_ID = "agent-memory-catalog-sync-id";
inline constexpr std::string_view SK_AGENT_MEMORY_KEY = "agent-memory-key";
inline constexpr std::string_view SK_AGENT_PERSONALITY_KEY = "agent-personality-key";
inline constexpr std::string_view SK_AGENT_PERSONALITY_SYNC_ID = "agent-personality-sync-id";
inline constexpr std::string_view SK_PERSON_VAULT_CARRIER_KEY = "person-vault-carrier";
// The subkey under this label is not itself a room id: it keys the HMAC over a note id, whose
// first 16 bytes name the room. Each note thus gets a room of its own from one subkey.
inline constexpr std::string_view SK_AWARENESS_ROOM_ID = "awareness-room-id";
inline constexpr std::string_view SK_AWARENESS_FRAME_KEY = "awareness-key";
inline constexpr std::string_view SK_PERSONAL_DICTIONARY_SYNC_ID = "personal-dictionary-sync-id";
// This label and the four after it, for member names and device bindings, serve purposes found in
// the group list only.
inline constexpr std::string_view SK_GROUP_ROSTER_KEY = "group-roster-key";
inline constexpr std::string_view SK_MEMBER_NAMES_KEY = "member-names-key";
inline constexpr std::string_view SK_MEMBER_NAMES_SYNC_ID = "member-names-sync-id";
inline constexpr std::string_view SK_DEVICE_BINDING_KEY = "device-binding-key";
inline constexpr std::string_view SK_DEVICE_BINDING_SYNC_ID = "device-binding-sync-id";
// "itemskey" is one word here. Written as "items-key-wrap" the label would be 14 bytes and this
// assert would fail.
static_assert(SK_ITEMS_KEY_WRAP.size() == 13);
static_assert(SK_GROUP_KEY_WRAP.size() == 14);
static_assert(SK_PREFS_KEY.size() == 9);
static_assert(SK_SEARCH_INDEX_KEY.size() == 16);
static_assert(SK_ATTACHMENTS_CATALOG_KEY.size() == 23);
static_assert(SK_ATTACHMENT_HMAC_KEY.size() == 19);
static_assert(SK_SESSION_STATE_KEY.size() == 17);
static_assert(SK_PERSONAL_DICTIONARY_KEY.size() == 23);
static_assert(SK_VAULT_INDICES_KEY.size() == 17);
static_assert(SK_VAULT_HEAD_MAC.size() == 14);
static_assert(SK_SERVER_AUTH.size() == 11);
static_assert(SK_EXTRACTED_TEXT_KEY.size() == 19);
static_assert(SK_CATALOG_SYNC_ID.size() == 15);
static_assert(SK_PREFS_SYNC_ID.size() == 13);
static_assert(SK_CUSTOM_THEMES_KEY.size() == 17);
static_assert(SK_THEMES_SYNC_ID.size() == 14);
static_assert(SK_GRAPH_LAYOUT_KEY.size() == 16);
static_assert(SK_CHATS_CATALOG_KEY.size() == 17);
static_assert(SK_CHATS_CATALOG_SYNC_ID.size() == 21);
static_assert(SK_CHATS_KEY.size() == 9);
static_assert(SK_MEMBERSHIP_KEY.size() == 14);
static_assert(SK_AGENT_MEMORY_CATALOG_KEY.size() == 24);
static_assert(SK_AGENT_MEMORY_CATALOG_SYNC_ID.size() == 28);
static_assert(SK_AGENT_MEMORY_KEY.size() == 16);
static_assert(SK_AGENT_PERSONALITY_KEY.size() == 21);
static_assert(SK_AGENT_PERSONALITY_SYNC_ID.size() == 25);
static_assert(SK_PERSON_VAULT_CARRIER_KEY.size() == 20);
static_assert(SK_AWARENESS_ROOM_ID.size() == 17);
static_assert(SK_AWARENESS_FRAME_KEY.size() == 13);
static_assert(SK_PERSONAL_DICTIONARY_SYNC_ID.size() == 27);
static_assert(SK_GROUP_ROSTER_KEY.size() == 16);
static_assert(SK_MEMBER_NAMES_KEY.size() == 16);
static_assert(SK_MEMBER_NAMES_SYNC_ID.size() == 20);
static_assert(SK_DEVICE_BINDING_KEY.size() == 18);
static_assert(SK_DEVICE_BINDING_SYNC_ID.size() == 22);

// ---- Argon2id salt labels ---------------------------------------------------
// The v0.1 and v0.2 label of one purpose have the same width.
inline constexpr std::string_view SALT_PASSWORD_V0_1 = "kelo-v0.1-password-wrap-salt";
inline constexpr std::string_view SALT_PASSWORD_V0_2 = "kelo-v0.2-password-wrap-salt";
inline constexpr std::string_view SALT_RECOVERY_V0_1 = "kelo-v0.1-recovery-wrap-salt";
inline constexpr std::string_view SALT_RECOVERY_V0_2 = "kelo-v0.2-recovery-wrap-salt";
inline constexpr std::string_view SALT_QUICK_UNLOCK_PIN = "kelo-v0.1-quick-unlock-pin-kek-salt";
inline constexpr std::string_view SALT_PERSON_IDENTITY = "kelo-v0.2-person-identity-seed-salt";
// The identity seed and the server-auth key are both derived from the person secret, person id and
// parameters. Their salt labels are what separates the results; with one shared label the
// server-auth key would equal the identity seed.
inline constexpr std::string_view SALT_PERSON_SERVER_AUTH = "kelo-v0.2-person-server-login-key-salt";
inline constexpr std::string_view SALT_PERSON_VAULT_PROFILE = "kelo-v0.2-person-vault-profile-seed-salt";
inline constexpr std::string_view SALT_PERSON_MEMBER_UNLOCK =
    "kelo-v0.2-person-vault-member-unlock-wrap-salt";
inline constexpr std::string_view SALT_PERSON_KEYPAIR_WRAP = "kelo-v0.2-person-keypair-wrap-salt";
static_assert(SALT_PASSWORD_V0_1.size() == 28);
static_assert(SALT_PASSWORD_V0_2.size() == 28);
static_assert(SALT_RECOVERY_V0_1.size() == 28);
static_assert(SALT_RECOVERY_V0_2.size() == 28);
static_assert(SALT_QUICK_UNLOCK_PIN.size() == 35);
static_assert(SALT_PERSON_IDENTITY.size() == 35);
static_assert(SALT_PERSON_SERVER_AUTH.size() == 38);
static_assert(SALT_PERSON_VAULT_PROFILE.size() == 40);
static_assert(SALT_PERSON_MEMBER_UNLOCK.size() == 46);
static_assert(SALT_PERSON_KEYPAIR_WRAP.size() == 34);

// ---- Person identity: id hashes, seed expansion, profile gate ---------------
inline constexpr std::string_view PERSON_ID = "kelo2-person-id";
// Hashed before two 16-byte ids, 26 + 16 + 16 = 58 bytes. With fixed widths no length fields are
// needed to tell where each part begins.
inline constexpr std::string_view PERSON_PROFILE_ID = "kelo-v0.2-vault-profile-id";
inline constexpr std::string_view SEED_ML_KEM = "kelo-v0.2-id-kem-dk";
// The Ed25519 and ML-DSA seeds are both 32-byte expansions of one identity seed. HKDF output
// depends on the info, so under a common label the two would be the same bytes, and the 64-byte
// ML-KEM seed would begin with them.
inline constexpr std::string_view SEED_ED25519 = "kelo-v0.2-id-ed25519-sk";
inline constexpr std::string_view SEED_ML_DSA = "kelo-v0.2-id-mldsa-sk";
// The info for the gate path is this label and a 16-byte id, 50 bytes in all. It is separate from
// SALT_PERSON_VAULT_PROFILE, which belongs to the Argon2id path from the person secret.
inline constexpr std::string_view PROFILE_GATE = "kelo-v0.2-person-vault-profile-key";
static_assert(PERSON_ID.size() == 15);
static_assert(PERSON_PROFILE_ID.size() == 26);
static_assert(SEED_ML_KEM.size() == 19);
static_assert(SEED_ED25519.size() == 23);
static_assert(SEED_ML_DSA.size() == 21);
static_assert(PROFILE_GATE.size() == 34);

// ---- Labels of other formats: append below, each with its width asserted ----

// ---- Person and device identities, vault heads, manifest ---------------------
inline constexpr std::string_view PERSON_FINGERPRINT = "kelo-person-fingerprint-v01";
inline constexpr std::string_view AAD_PERSON_KEYPAIR_SEAL = "person-keypair-seal";
inline constexpr std::string_view AAD_PERSON_WRAP = "person-wrapped-secret";
inline constexpr std::string_view HYBRID_WRAP_SALT = "kelo-hybrid-wrap-key-v1";
inline constexpr std::string_view AAD_PERSON_WRAPPED_ROOT_KEY = "person-root-key-wrap";
inline constexpr std::string_view MANIFEST_DIGEST = "kelo-v0.1-manifest-digest";
inline constexpr std::string_view HEAD_SIG_PERSON = "kelo-head-sig-person-v1";
// "person" and "device" both have six letters, so the two head signature labels are equally wide
// at 23 bytes. The width asserts can't notice if they are exchanged.
inline constexpr std::string_view HEAD_SIG_DEVICE = "kelo-head-sig-device-v1";
inline constexpr std::string_view HEAD_AUTHOR = "kelo-head-author-v01";
// The version is written "v001" here, "v01" in the author label and "v1" in the signature labels.
// The zeros count towards the width, 32 bytes in this case.
inline constexpr std::string_view HEAD_FINGERPRINT = "kelo-vault-head-fingerprint-v001";
static_assert(PERSON_FINGERPRINT.size() == 27);
static_assert(AAD_PERSON_KEYPAIR_SEAL.size() == 19);
static_assert(AAD_PERSON_WRAP.size() == 21);
static_assert(HYBRID_WRAP_SALT.size() == 23);
static_assert(AAD_PERSON_WRAPPED_ROOT_KEY.size() == 20);
static_assert(MANIFEST_DIGEST.size() == 25);
static_assert(HEAD_SIG_PERSON.size() == 23);
static_assert(HEAD_SIG_DEVICE.size() == 23);
static_assert(HEAD_AUTHOR.size() == 20);
static_assert(HEAD_FINGERPRINT.size() == 32);


// ---- Vault file formats: metadata sections, attachments, catalogs, singletons
inline constexpr std::string_view AAD_MEMBERSHIP_BLOB = "membership-blob";
inline constexpr std::string_view AAD_PERSON_BINDING = "person-binding-blob";
inline constexpr std::string_view AAD_MEMBERSHIP_ROSTER = "membership-roster-blob";
// Carries its own "kelo-v0.1-" prefix instead of a SUBKEY_TEXT, and has no enumerator of its own
// in the purpose lists.
inline constexpr std::string_view ATTACHMENT_ID_SUBKEY = "kelo-v0.1-attachment-id-deriv";
inline constexpr std::string_view AAD_ATTACHMENTS_CATALOG = "attachments-catalog";
inline constexpr std::string_view AAD_CHATS_CATALOG = "chats-catalog";
inline constexpr std::string_view AAD_AGENT_MEMORY_CATALOG = "agent-memory-catalog";
// Shorter than its subkey counterpart: "personality-blob" without "agent-", while
// SK_AGENT_PERSONALITY_KEY has it.
inline constexpr std::string_view AAD_AGENT_PERSONALITY = "personality-blob";
inline constexpr std::string_view AAD_PERSONAL_DICTIONARY = "personal-dictionary-blob";
inline constexpr std::string_view AAD_CUSTOM_THEMES = "custom-themes-blob";
// An abbreviated text of 10 bytes; "chat-conversation" would be 17 and fail the assert below.
inline constexpr std::string_view AAD_CHAT_CONVERSATION = "chat-convo";
inline constexpr std::string_view AAD_AGENT_MEMORY_ENTRY = "agent-memory-item";
inline constexpr std::string_view AAD_GRAPH_LAYOUT = "graph-layout-blob";
inline constexpr std::string_view AAD_SEARCH_INDEX = "search-index-blob";
inline constexpr std::string_view AAD_WORKSPACE = "workspace-blob";
inline constexpr std::string_view AAD_VAULT_INDICES = "vault-indices-blob";
inline constexpr std::string_view AAD_PERSON_PROFILE = "person-profile-blob";
inline constexpr std::string_view AAD_ATTACHMENT_REFS = "attachment-refs-blob";
static_assert(AAD_MEMBERSHIP_BLOB.size() == 15);
static_assert(AAD_PERSON_BINDING.size() == 19);
static_assert(AAD_MEMBERSHIP_ROSTER.size() == 22);
static_assert(ATTACHMENT_ID_SUBKEY.size() == 29);
static_assert(AAD_ATTACHMENTS_CATALOG.size() == 19);
static_assert(AAD_CHATS_CATALOG.size() == 13);
static_assert(AAD_AGENT_MEMORY_CATALOG.size() == 20);
static_assert(AAD_AGENT_PERSONALITY.size() == 16);
static_assert(AAD_PERSONAL_DICTIONARY.size() == 24);
static_assert(AAD_CUSTOM_THEMES.size() == 18);
static_assert(AAD_CHAT_CONVERSATION.size() == 10);
// This label, the graph layout and the search index are all 17 bytes wide, so a mix-up among the
// three gets past these checks.
static_assert(AAD_AGENT_MEMORY_ENTRY.size() == 17);
static_assert(AAD_GRAPH_LAYOUT.size() == 17);
static_assert(AAD_SEARCH_INDEX.size() == 17);
static_assert(AAD_WORKSPACE.size() == 14);
static_assert(AAD_VAULT_INDICES.size() == 18);
static_assert(AAD_PERSON_PROFILE.size() == 19);
static_assert(AAD_ATTACHMENT_REFS.size() == 20);

// ---- Shared-vault identity records: invites, packages, rosters, bindings, names
inline constexpr std::string_view AAD_VAULT_INVITE = "vault-invite-blob";
// In the signature labels of this section the closing bar belongs to the value and is counted: 20
// characters and the bar make 21. It marks the end of the label in the bytes that follow.
inline constexpr std::string_view VAULT_INVITE_SIG = "kelo-vault-invite-v1|";
inline constexpr std::string_view GROUP_PACKAGE_SIG = "kelo-group-package-v1|";
inline constexpr std::string_view GROUP_ROSTER_SIG_PERSON = "kelo-group-roster-v1|";
// Differs from the person form only in the digit, v2 against v1. Here the number also tells which
// kind of signer the label is for, so it isn't a plain format revision.
inline constexpr std::string_view GROUP_ROSTER_SIG_DEVICE = "kelo-group-roster-v2|";
inline constexpr std::string_view AAD_GROUP_ROSTER = "group-roster-blob";
inline constexpr std::string_view GROUP_RETIREMENT_SIG = "kelo-group-retirement-v1|";
inline constexpr std::string_view PERSON_KEY_TRANSITION_SIG = "kelo-person-key-transition-v1|";
inline constexpr std::string_view DEVICE_BINDING_SIG_V1 = "kelo-device-binding-v1|";
inline constexpr std::string_view DEVICE_BINDING_SIG_V2 = "kelo-device-binding-v2|";
// Singular "device-binding" in the text, plural in the constant's name.
inline constexpr std::string_view AAD_DEVICE_BINDINGS = "device-binding-blob";
inline constexpr std::string_view MEMBER_NAME_SIG = "kelo-member-name-v1|";
inline constexpr std::string_view AAD_MEMBER_NAMES = "member-names-blob";
static_assert(AAD_VAULT_INVITE.size() == 17);
static_assert(VAULT_INVITE_SIG.size() == 21);
static_assert(GROUP_PACKAGE_SIG.size() == 22);
static_assert(GROUP_ROSTER_SIG_PERSON.size() == 21);
static_assert(GROUP_ROSTER_SIG_DEVICE.size() == 21);
static_assert(AAD_GROUP_ROSTER.size() == 17);
static_assert(GROUP_RETIREMENT_SIG.size() == 25);
static_assert(PERSON_KEY_TRANSITION_SIG.size() == 30);
static_assert(DEVICE_BINDING_SIG_V1.size() == 23);
static_assert(DEVICE_BINDING_SIG_V2.size() == 23);
static_assert(AAD_DEVICE_BINDINGS.size() == 19);
static_assert(MEMBER_NAME_SIG.size() == 20);
static_assert(AAD_MEMBER_NAMES.size() == 17);

// ---- Device-wide records of the app config directory ------------------------
// The whole associated data of "account.json": version and purpose, nothing else.
inline constexpr std::string_view AAD_ACCOUNT_RECORD = "kelo-v0.1-account-record";
// One complete string, not a version label joined to a purpose: the tenth character is a hyphen
// where AAD_VERSION_V0_1 has a colon. Building it from that constant would give different bytes of
// the same width, which this assert would accept.
static_assert(AAD_ACCOUNT_RECORD.size() == 24);

}  // namespace protocol::labels
