/*
 * Compares the associated data that the aad_ builders return with frozen bytes, and pins the label
 * texts that go into it. The first test checks whole outputs for fixed inputs, the second takes
 * the layout apart by offset, and a death test covers the limit of the 16-bit label length. The
 * last test reads the label constants directly and calls no builder. The constants at the top are
 * shared by the builder tests and never modified, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelo/hex.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/labels.hpp"

namespace associated_data_test {

using namespace protocol::aead;
namespace labels = protocol::labels;

namespace {

// Sixteen bytes counting up from the start value: seq16(0x10) gives 10, 11 and so on to 1f.
// Neighbouring bytes differ, so an id written backwards or one position off no longer matches the
// frozen hex. An id filled with one repeated byte would hide a reversal.
std::array<std::uint8_t, 16> seq16(std::uint8_t from) {
  std::array<std::uint8_t, 16> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(from + i);
  return a;
}

// The ids cover separate byte ranges: 00..0f here, then 10..1f, 20..2f and 50..5f, with 30..4f for
// the attachment id. A byte in a failing hex dump therefore tells which id it came from, and two
// ids passed in the wrong order show up at once. Changing a start value invalidates every golden
// string that embeds that id.
const auto kItemsKeyId = seq16(0x00);
const auto kNoteId = seq16(0x10);
const protocol::types::AccountNumberHash kVaultId{seq16(0x20)};
const kelo::Uuid kRegistryId{seq16(0x50)};
// Built in place because seq16 yields 16 bytes and an attachment id has 32. It runs from 0x30 to
// 0x4f, which is why the vault id range stops at 2f and the registry id starts at 50.
const std::array<std::uint8_t, 32> kAttachmentId = [] {
  std::array<std::uint8_t, 32> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(0x30 + i);
  return a;
}();
// Four different values, so a swapped field or a wrong width changes the bytes. In the wrap
// strings they end the hex as 00040000 (262144), 00000003, 02 and 13: two big-endian 32-bit
// numbers and two single bytes, after a leading 01. That makes the 11 bytes of the parameter
// record.
const protocol::types::KdfParams kParams{262144, 3, 2, 0x13};

// One row of the golden table. The builder text is used only in failure messages. The output is
// computed while the table is being built, so every builder has run before the first comparison.
struct Golden {
  const char* builder;
  std::vector<std::uint8_t> actual;
  std::size_t total;
  const char* hex;
};

}  // namespace

// Frozen bytes of every builder: the labels and layout are part of every
// stored vault. Expected values were computed outside this code base.
TEST(AssociatedData, GoldenBytesOfEveryBuilder) {
  // Every row starts with an 11-byte prefix: the 10-character version text and one version byte,
  // 01 or 02. Rows with a label follow it with a two-byte big-endian length and the label, then
  // the ids and numbers. The key wraps for items and notes have no label, so 11 + 16 gives 27 and
  // 11 + 16 + 16 gives 43. The note content rows append a length-prefixed "text/markdown" to that:
  // 43 + 2 + 13 = 58.
  const Golden cases[] = {
      {"aad_password_wrap(kParams)", aad_password_wrap(kParams), 37,
       "6b656c6f2d76302e313a01000d70617373776f72642d777261700100040000000000030213"},
      {"aad_recovery_wrap(kParams)", aad_recovery_wrap(kParams), 37,
       "6b656c6f2d76302e313a01000d7265636f766572792d777261700100040000000000030213"},
      {"build_wrap_aad(labels::AAD_RECOVERY_WRAP, kParams)", build_wrap_aad(labels::AAD_RECOVERY_WRAP, kParams), 37,
       "6b656c6f2d76302e313a01000d7265636f766572792d777261700100040000000000030213"},
      {"aad_password_wrap_v0_2(kParams)", aad_password_wrap_v0_2(kParams), 37,
       "6b656c6f2d76302e323a02000d70617373776f72642d777261700100040000000000030213"},
      {"aad_recovery_wrap_v0_2(kParams)", aad_recovery_wrap_v0_2(kParams), 37,
       "6b656c6f2d76302e323a02000d7265636f766572792d777261700100040000000000030213"},
      {"aad_vault_items_key_wrap(kItemsKeyId)", aad_vault_items_key_wrap(kItemsKeyId), 27,
       "6b656c6f2d76302e313a01000102030405060708090a0b0c0d0e0f"},
      {"aad_vault_items_key_wrap_v0_2(kItemsKeyId)", aad_vault_items_key_wrap_v0_2(kItemsKeyId), 27,
       "6b656c6f2d76302e323a02000102030405060708090a0b0c0d0e0f"},
      {"aad_vault_group_key_wrap_v0_2(kVaultId, 1)", aad_vault_group_key_wrap_v0_2(kVaultId, 1), 51,
       "6b656c6f2d76302e323a02000e67726f75702d6b65792d777261700000000000000001202122232425262728292a2b2c2d2e2f"},
      {"aad_singleton_blob(\"chats-catalog\", kVaultId)", aad_singleton_blob("chats-catalog", kVaultId), 42,
       "6b656c6f2d76302e313a01000d63686174732d636174616c6f67202122232425262728292a2b2c2d2e2f"},
      {"aad_singleton_blob_v0_2(\"chats-catalog\", kVaultId)", aad_singleton_blob_v0_2("chats-catalog", kVaultId), 42,
       "6b656c6f2d76302e323a02000d63686174732d636174616c6f67202122232425262728292a2b2c2d2e2f"},
      {"aad_vault_label_blob(kRegistryId)", aad_vault_label_blob(kRegistryId), 45,
       "6b656c6f2d76302e313a0100107661756c742d6c6162656c2d626c6f62505152535455565758595a5b5c5d5e5f"},
      {"aad_quick_unlock_blob(kItemsKeyId, 2)", aad_quick_unlock_blob(kItemsKeyId, 2), 47,
       "6b656c6f2d76302e313a010011717569636b2d756e6c6f636b2d626c6f62000102030405060708090a0b0c0d0e0f02"},
      {"aad_awareness_frame(kVaultId, std::nullopt)", aad_awareness_frame(kVaultId, std::nullopt), 44,
       "6b656c6f2d76302e323a02000f61776172656e6573732d6672616d65202122232425262728292a2b2c2d2e2f"},
      {"aad_awareness_frame(kVaultId, 0x0102030405060708ull)", aad_awareness_frame(kVaultId, 0x0102030405060708ull), 52,
       "6b656c6f2d76302e323a02000f61776172656e6573732d6672616d65202122232425262728292a2b2c2d2e2f0102030405060708"},
      {"aad_attachment_text_blob(kVaultId, kAttachmentId, 3)", aad_attachment_text_blob(kVaultId, kAttachmentId, 3), 82,
       "6b656c6f2d76302e313a0100146174746163686d656e742d746578742d626c6f62202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f03"},
      {"aad_note_item_key_wrap(kItemsKeyId, kNoteId)", aad_note_item_key_wrap(kItemsKeyId, kNoteId), 43,
       "6b656c6f2d76302e313a01000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
      {"aad_nc05_item_key_wrap(kItemsKeyId, kNoteId)", aad_nc05_item_key_wrap(kItemsKeyId, kNoteId), 43,
       "6b656c6f2d76302e323a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
      {"aad_note_content_encrypt(kItemsKeyId, kNoteId)", aad_note_content_encrypt(kItemsKeyId, kNoteId), 58,
       "6b656c6f2d76302e313a01000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f000d746578742f6d61726b646f776e"},
      {"aad_nc05_content_encrypt(kItemsKeyId, kNoteId)", aad_nc05_content_encrypt(kItemsKeyId, kNoteId), 58,
       "6b656c6f2d76302e323a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f000d746578742f6d61726b646f776e"},
      {"aad_person_vault_carrier(kItemsKeyId, kNoteId)", aad_person_vault_carrier(kItemsKeyId, kNoteId), 70,
       "6b656c6f2d76302e323a020019706572736f6e2d7661756c742d636172726965722d626c6f62000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
      {"aad_person_member_unlock_store(kItemsKeyId, kNoteId)", aad_person_member_unlock_store(kItemsKeyId, kNoteId), 71,
       "6b656c6f2d76302e323a02001a706572736f6e2d6d656d6265722d756e6c6f636b2d73746f7265000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
      {"aad_search_index_delta_record(kVaultId, 7, kNoteId)", aad_search_index_delta_record(kVaultId, 7, kNoteId), 78,
       "6b656c6f2d76302e313a0100197365617263682d696e6465782d64656c74612d7265636f7264202122232425262728292a2b2c2d2e2f0000000000000007101112131415161718191a1b1c1d1e1f"},
  };
  // The expectations do not stop the loop, so one run lists every builder whose bytes have
  // changed.
  for (const auto& c : cases) {
    // The length is checked apart from the bytes, so a field that was dropped or added shows as a
    // plain number. For the group-key wrap that number is 11 + 2 + 14 + 8 + 16 = 51.
    EXPECT_EQ(c.actual.size(), c.total) << c.builder;
    // The encoder emits lower-case digits, so a new row needs lower-case hex; the comparison is by
    // characters and "3A" would not match "3a".
    EXPECT_EQ(kelo::hex::encode_lower(c.actual), c.hex) << c.builder;
  }
}

TEST(AssociatedData, LayoutRules) {
  // Singleton: 29 + L, big-endian label length at 11..12, vault id last.
  const std::string label(300, 'x');
  // The 300-character label needs both length bytes: 300 is 0x012C, so 01 comes first and 2C
  // second. A label under 256 characters would leave the high byte zero and could not tell a lost
  // high byte from a correct one.
  const auto s1 = aad_singleton_blob(label, kVaultId);
  // 29 is the 11-byte prefix, the 2 length bytes and the 16-byte vault id. This is an ASSERT
  // because the lines below index into the vector and step back 16 bytes from its end.
  ASSERT_EQ(s1.size(), 29u + 300u);
  EXPECT_EQ(s1[11], 0x01);
  EXPECT_EQ(s1[12], 0x2C);
  EXPECT_TRUE(std::equal(kVaultId.bytes.begin(), kVaultId.bytes.end(), s1.end() - 16));

  // v0.1 and v0.2 differ only in the version label's digit and byte 10.
  const auto s2 = aad_singleton_blob_v0_2(label, kVaultId);
  // Equal sizes are required before the loop, which indexes both vectors with the bounds of the
  // first.
  ASSERT_EQ(s1.size(), s2.size());
  std::vector<std::size_t> diffs;
  for (std::size_t i = 0; i < s1.size(); ++i)
    if (s1[i] != s2[i]) diffs.push_back(i);
  // Offset 8 is the last digit in "kelo-v0.1:", and offset 10 is the version byte right after that
  // text. A third difference would mean that the layout itself had changed between the two
  // versions.
  EXPECT_EQ(diffs, (std::vector<std::size_t>{8, 10}));

  // Group-key wrap: epoch big-endian at 27..34, then the id at 35..50.
  const auto g = aad_vault_group_key_wrap_v0_2(kVaultId, 1);
  // 27 is 11 + 2 + 14, the end of the label "group-key-wrap". The epoch takes eight bytes, so
  // epoch 1 reads as seven zeros and a 1; in little-endian order the 1 would come first.
  EXPECT_EQ(std::vector<std::uint8_t>(g.begin() + 27, g.begin() + 35),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_TRUE(std::equal(kVaultId.bytes.begin(), kVaultId.bytes.end(), g.begin() + 35));

  // Wraps embed the 11-byte parameter record at 26..36.
  const auto w = aad_password_wrap(kParams);
  // Both wrap labels have 13 characters, so the record starts at 11 + 2 + 13 = 26 for the password
  // wrap and the recovery wrap alike. A label of another length would move it.
  const auto ser = protocol::types::serialize_kdf_params(kParams);
  EXPECT_TRUE(std::equal(ser.begin(), ser.end(), w.begin() + 26));

  // Generic builders reproduce the fixed ones.
  auto own = aad_begin(AadVersion::V0_2, labels::AAD_AWARENESS_FRAME);
  // aad_begin has already written the prefix and the length-prefixed label, while this call adds
  // the raw id without a length. The order of the two pushes is part of the format: the id comes
  // first, then the number as eight big-endian bytes.
  aad_push_bytes(own, kVaultId.bytes);
  aad_push_u64_be(own, 9);
  EXPECT_EQ(own, aad_awareness_frame(kVaultId, 9));
  // Without a label aad_begin stops after the prefix and writes no zero length. The label-free key
  // wraps rely on this, since two extra bytes would turn their 27 into 29.
  EXPECT_EQ(aad_begin(AadVersion::V0_1).size(), AAD_PREFIX_LEN);
}

// The largest length two bytes can hold is 65535. One more character must end the process instead
// of wrapping to length 0, which would give a label field that no longer describes its content.
TEST(AssociatedDataDeathTest, LabelLongerThanSixteenBitsAborts) {
  const std::string label(65536, 'x');
  // The statement runs in a child process, so the abort does not end the test run. The text is
  // matched against what the child prints to stderr, which makes the message part of the test.
  EXPECT_DEATH(aad_singleton_blob(label, kVaultId),
               "length-prefixed bytes longer than u16 length-prefix can encode");
  // The boundary itself still works: a 65535-character label is encoded as FF FF and kept whole.
  EXPECT_EQ(aad_singleton_blob(std::string(65535, 'x'), kVaultId).size(), 29u + 65535u);
}

// Every program-made label, frozen. Changing one makes stored vaults
// unopenable: this table must never be edited, only appended to.
TEST(Labels, FrozenValues) {
  // Two constants may hold the same text: AAD_GROUP_KEY_WRAP and SK_GROUP_KEY_WRAP are both
  // "group-key-wrap". They are separate rows because each is frozen on its own, and equal text is
  // no reason to merge them.
  const std::pair<std::string_view, const char*> cases[] = {
      {labels::AAD_VERSION_V0_1, "kelo-v0.1:"},
      {labels::AAD_VERSION_V0_2, "kelo-v0.2:"},
      {labels::AAD_PASSWORD_WRAP, "password-wrap"},
      {labels::AAD_RECOVERY_WRAP, "recovery-wrap"},
      {labels::AAD_GROUP_KEY_WRAP, "group-key-wrap"},
      {labels::AAD_VAULT_LABEL, "vault-label-blob"},
      {labels::AAD_QUICK_UNLOCK, "quick-unlock-blob"},
      {labels::AAD_AWARENESS_FRAME, "awareness-frame"},
      {labels::AAD_ATTACHMENT_TEXT, "attachment-text-blob"},
      {labels::AAD_PERSON_VAULT_CARRIER, "person-vault-carrier-blob"},
      {labels::AAD_MEMBER_UNLOCK_STORE, "person-member-unlock-store"},
      {labels::AAD_SEARCH_DELTA_RECORD, "search-index-delta-record"},
      {labels::SUBKEY_TEXT_V0_1, "kelo-sk0.1"},
      {labels::SUBKEY_TEXT_V0_2, "kelo-sk0.2"},
      {labels::SK_ITEMS_KEY_WRAP, "itemskey-wrap"},
      {labels::SK_GROUP_KEY_WRAP, "group-key-wrap"},
      {labels::SK_PREFS_KEY, "prefs-key"},
      {labels::SK_SEARCH_INDEX_KEY, "search-index-key"},
      {labels::SK_ATTACHMENTS_CATALOG_KEY, "attachments-catalog-key"},
      {labels::SK_ATTACHMENT_HMAC_KEY, "attachment-hmac-key"},
      {labels::SK_SESSION_STATE_KEY, "session-state-key"},
      {labels::SK_PERSONAL_DICTIONARY_KEY, "personal-dictionary-key"},
      {labels::SK_VAULT_INDICES_KEY, "vault-indices-key"},
      {labels::SK_VAULT_HEAD_MAC, "vault-head-mac"},
      {labels::SK_SERVER_AUTH, "server-auth"},
      {labels::SK_EXTRACTED_TEXT_KEY, "attachment-text-key"},
      {labels::SK_CATALOG_SYNC_ID, "catalog-sync-id"},
      {labels::SK_PREFS_SYNC_ID, "prefs-sync-id"},
      {labels::SK_CUSTOM_THEMES_KEY, "custom-themes-key"},
      {labels::SK_THEMES_SYNC_ID, "themes-sync-id"},
      {labels::SK_GRAPH_LAYOUT_KEY, "graph-layout-key"},
      {labels::SK_CHATS_CATALOG_KEY, "chats-catalog-key"},
      {labels::SK_CHATS_CATALOG_SYNC_ID, "chats-catalog-sync-id"},
      {labels::SK_CHATS_KEY, "chats-key"},
      {labels::SK_MEMBERSHIP_KEY, "membership-key"},
      {labels::SK_AGENT_MEMORY_CATALOG_KEY, "agent-memory-catalog-key"},
      {labels::SK_AGENT_MEMORY_CATALOG_SYNC_ID, "agent-memory-catalog-sync-id"},
      {labels::SK_AGENT_MEMORY_KEY, "agent-memory-key"},
      {labels::SK_AGENT_PERSONALITY_KEY, "agent-personality-key"},
      {labels::SK_AGENT_PERSONALITY_SYNC_ID, "agent-personality-sync-id"},
      {labels::SK_PERSON_VAULT_CARRIER_KEY, "person-vault-carrier"},
      {labels::SK_AWARENESS_ROOM_ID, "awareness-room-id"},
      {labels::SK_AWARENESS_FRAME_KEY, "awareness-key"},
      {labels::SK_PERSONAL_DICTIONARY_SYNC_ID, "personal-dictionary-sync-id"},
      {labels::SK_GROUP_ROSTER_KEY, "group-roster-key"},
      {labels::SK_MEMBER_NAMES_KEY, "member-names-key"},
      {labels::SK_MEMBER_NAMES_SYNC_ID, "member-names-sync-id"},
      {labels::SK_DEVICE_BINDING_KEY, "device-binding-key"},
      {labels::SK_DEVICE_BINDING_SYNC_ID, "device-binding-sync-id"},
      {labels::SALT_PASSWORD_V0_1, "kelo-v0.1-password-wrap-salt"},
      {labels::SALT_PASSWORD_V0_2, "kelo-v0.2-password-wrap-salt"},
      {labels::SALT_RECOVERY_V0_1, "kelo-v0.1-recovery-wrap-salt"},
      {labels::SALT_RECOVERY_V0_2, "kelo-v0.2-recovery-wrap-salt"},
      {labels::SALT_QUICK_UNLOCK_PIN, "kelo-v0.1-quick-unlock-pin-kek-salt"},
      {labels::SALT_PERSON_IDENTITY, "kelo-v0.2-person-identity-seed-salt"},
      {labels::SALT_PERSON_SERVER_AUTH, "kelo-v0.2-person-server-login-key-salt"},
      {labels::SALT_PERSON_VAULT_PROFILE, "kelo-v0.2-person-vault-profile-seed-salt"},
      {labels::SALT_PERSON_MEMBER_UNLOCK, "kelo-v0.2-person-vault-member-unlock-wrap-salt"},
      {labels::SALT_PERSON_KEYPAIR_WRAP, "kelo-v0.2-person-keypair-wrap-salt"},
      {labels::PERSON_ID, "kelo2-person-id"},
      {labels::PERSON_PROFILE_ID, "kelo-v0.2-vault-profile-id"},
      {labels::SEED_ML_KEM, "kelo-v0.2-id-kem-dk"},
      {labels::SEED_ED25519, "kelo-v0.2-id-ed25519-sk"},
      {labels::SEED_ML_DSA, "kelo-v0.2-id-mldsa-sk"},
      {labels::PROFILE_GATE, "kelo-v0.2-person-vault-profile-key"},
      {labels::AAD_ACCOUNT_RECORD, "kelo-v0.1-account-record"},
  };
  // Compares contents, not pointers, since the left side is a string_view. No row name is printed;
  // the frozen text in the failure output identifies the label.
  for (auto [label, frozen] : cases) EXPECT_EQ(label, frozen);
}

}  // namespace associated_data_test
