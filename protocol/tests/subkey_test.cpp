/*
 * Checks that subkeys derived from one 32-byte key stay fixed and separate. Golden values pin the
 * exact output, and further tests compare the vault, group and owner lists with each other and
 * across both versions. Every comparison works on the hex text of a key, so equal text means equal
 * key bytes.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kelo/hex.hpp"
#include "protocol/crypto/subkey.hpp"

namespace subkey_test {

using protocol::aead::AadVersion;

using namespace protocol::subkey;

namespace {

// The bytes 00 to 1f, the input key behind all the golden values; changing it invalidates them.
std::array<std::uint8_t, 32> seq32() {
  std::array<std::uint8_t, 32> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i);
  return a;
}

std::string hex(const Subkey& k) { return kelo::hex::encode_lower(k.span()); }

}  // namespace

// Expected values: HKDF-SHA256 computed with Python's hmac module over the
// frozen subkey texts and labels.
TEST(Subkey, GoldenDerivations) {
  const auto key = seq32();
  // The same key and purpose give unrelated results under the two versions, so data sealed under
  // one needs that version's function again.
  EXPECT_EQ(hex(derive_subkey(key, VaultPurpose::PrefsKey)),
            "7484ed78a2053e17b6f8f9cae4fd82b21414cd491ef037b72ad146602ff6ddd5");
  EXPECT_EQ(hex(derive_subkey_v0_2(key, VaultPurpose::PrefsKey)),
            "1beadc3dbe432b8fe052d53edbb95068007621c483d2eb82aadc41fdc47df383");
  EXPECT_EQ(hex(derive_subkey_v0_2(key, VaultPurpose::SearchIndexKey)),
            "3e1670b793f9be591e28828b4450e6bf4cadc1f6203b7e98bfd903eab034447a");
  EXPECT_EQ(hex(derive_owner_subkey_v0_2(key, OwnerPurpose::GroupKeyWrap)),
            "23e529764e6112b5cf531c2525120c093e736e22411a49187d747bb85c01472d");
}

TEST(Subkey, VersionsAndListsAgreeOnlyWhereTheyShareALabel) {
  const auto key = seq32();
  EXPECT_NE(hex(derive_subkey(key, VaultPurpose::SearchIndexKey)),
            hex(derive_subkey_v0_2(key, VaultPurpose::SearchIndexKey)));
  // The versioned form only selects between the two functions and adds nothing to the derivation.
  EXPECT_EQ(hex(derive_subkey_versioned(key, AadVersion::V0_2, VaultPurpose::ChatsKey)),
            hex(derive_subkey_v0_2(key, VaultPurpose::ChatsKey)));
  EXPECT_EQ(hex(derive_subkey_versioned(key, AadVersion::V0_1, VaultPurpose::ChatsKey)),
            hex(derive_subkey(key, VaultPurpose::ChatsKey)));

  // Holds the same bytes as key, so any difference between the lists would come from the
  // derivation and not from the input.
  const GroupKey group(key);
  // Same label, different numbers in the two lists.
  const std::pair<VaultPurpose, GroupPurpose> shared[] = {
      {VaultPurpose::SearchIndexKey, GroupPurpose::SearchIndexKey},
      {VaultPurpose::ExtractedTextKey, GroupPurpose::ExtractedTextKey},
      {VaultPurpose::AwarenessFrameKey, GroupPurpose::AwarenessFrameKey},
      {VaultPurpose::PersonalDictionarySyncId, GroupPurpose::PersonalDictionarySyncId},
  };
  for (auto [v, g] : shared) {
    // Equal keys show that the label enters the derivation, not the list or the enum number.
    // Renaming a label on one side would split the pair.
    EXPECT_EQ(hex(derive_subkey_v0_2(key, v)), hex(derive_group_subkey_v0_2(group, g)));
    EXPECT_EQ(purpose_label(v), purpose_label(g));
  }
  const std::pair<VaultPurpose, OwnerPurpose> owner_shared[] = {
      {VaultPurpose::ServerAuthSecret, OwnerPurpose::ServerAuthSecret},
      {VaultPurpose::PersonVaultCarrierKey, OwnerPurpose::PersonVaultCarrierKey},
  };
  for (auto [v, o] : owner_shared)
    EXPECT_EQ(hex(derive_subkey_v0_2(key, v)), hex(derive_owner_subkey_v0_2(key, o)));
}

// Two purposes with the same result would collapse into one set entry, leaving the set smaller
// than its count. The three sets stay separate because some labels are shared between lists.
TEST(Subkey, EveryPurposeOfAListGivesItsOwnKey) {
  const auto key = seq32();
  std::set<std::string> vault, group, owner;
  // The cast relies on purposes being numbered from 0 to the count minus 1 without gaps.
  for (std::uint8_t i = 0; i < VAULT_PURPOSE_COUNT; ++i)
    vault.insert(hex(derive_subkey(key, static_cast<VaultPurpose>(i))));
  const GroupKey gk(key);
  for (std::uint8_t i = 0; i < GROUP_PURPOSE_COUNT; ++i)
    group.insert(hex(derive_group_subkey_v0_2(gk, static_cast<GroupPurpose>(i))));
  for (std::uint8_t i = 0; i < OWNER_PURPOSE_COUNT; ++i)
    owner.insert(hex(derive_owner_subkey_v0_2(key, static_cast<OwnerPurpose>(i))));
  EXPECT_EQ(vault.size(), VAULT_PURPOSE_COUNT);
  EXPECT_EQ(group.size(), GROUP_PURPOSE_COUNT);
  EXPECT_EQ(owner.size(), OWNER_PURPOSE_COUNT);
}

// The count itself is the first number outside the list, and 200 lies far beyond. EXPECT_DEATH
// runs the call in a child process and matches "purpose" against its error output.
TEST(SubkeyDeathTest, PurposeOutsideItsListAborts) {
  const auto key = seq32();
  EXPECT_DEATH(derive_subkey(key, static_cast<VaultPurpose>(VAULT_PURPOSE_COUNT)), "purpose");
  EXPECT_DEATH(derive_owner_subkey_v0_2(key, static_cast<OwnerPurpose>(200)), "purpose");
}

}  // namespace subkey_test
