// The vault label blob (KLL1) and the quick-unlock blob (KLQ1).
#include <gtest/gtest.h>

#include "protocol/vault/quick_unlock_blob.hpp"
#include "protocol/vault/vault_label_blob.hpp"
#include "vault_fixtures.hpp"

namespace label_quick_unlock_test {

namespace vl = protocol::vault_label_blob;
namespace qu = protocol::quick_unlock_blob;
using fixtures::Bytes;

namespace {
// Shared by the label tests below. Rows that need a wrong key or vault build their own value, so
// these constants stay the correct pair.
const auto kLabelKey = fixtures::filled<32>(0x0C);
const kelo::Uuid kVault{fixtures::filled<16>(0x1D)};
}  // namespace

TEST(VaultLabelBlob, SizesAndRoundTrip) {
  const Bytes label = fixtures::bytes_of("Work \xF0\x9F\x93\x81");
  auto blob = vl::encode_vault_label_blob_raw(kLabelKey, kVault, label, fixtures::filled<24>(3));
  ASSERT_TRUE(blob);
  // The fixed header is 49 bytes: magic 4, version 1, vault id 16, nonce 24, ciphertext length 4.
  // Sealing adds 32 bytes to the label, so this 9-byte label gives 49 + 9 + 32 = 90.
  EXPECT_EQ(blob->size(), 49 + label.size() + 32);
  // The vault id sits in the clear right after magic and version (4 + 1 = 5), which lets the
  // decoder compare it before it decrypts.
  EXPECT_TRUE(std::equal(kVault.bytes.begin(), kVault.bytes.end(), blob->begin() + 5));
  auto back = vl::decode_vault_label_blob(kLabelKey, kVault, *blob);
  ASSERT_TRUE(back);
  EXPECT_EQ(Bytes(back->begin(), back->end()), label);

  // An empty label is legal and still carries the sealing overhead: 49 + 0 + 32 = 81. This encoder
  // takes no nonce, so the checks rest on size and decoding, not on exact bytes.
  auto empty = vl::encode_vault_label_blob(kLabelKey, kVault, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 81u);
  EXPECT_TRUE(vl::decode_vault_label_blob(kLabelKey, kVault, *empty)->empty());
  // 4096 bytes is the longest label: 49 + 4096 + 32 = 4177. One byte more is refused when
  // encoding, with the same error the decoder gives for an oversized declared length.
  auto max = vl::encode_vault_label_blob(kLabelKey, kVault, Bytes(4096, 'a'));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->size(), 4177u);
  EXPECT_TRUE(vl::decode_vault_label_blob(kLabelKey, kVault, *max));
  EXPECT_EQ(vl::encode_vault_label_blob(kLabelKey, kVault, Bytes(4097, 'a')).error(),
            vl::VaultLabelBlobError::CiphertextLenOverflow);
}

TEST(VaultLabelBlob, DecodeErrorsInOrder) {
  const Bytes blob = *vl::encode_vault_label_blob(kLabelKey, kVault, fixtures::bytes_of("Notes"));
  using E = vl::VaultLabelBlobError;
  // Overwrites the big-endian length at bytes 45 to 48. For 4129, which is 0x1021, they become 00
  // 00 10 21. The blob is taken by value, so the caller's copy stays intact.
  auto set_l = [](Bytes b, std::uint32_t l) {
    for (int i = 0; i < 4; ++i) b[45 + i] = static_cast<std::uint8_t>(l >> (24 - 8 * i));
    return b;
  };
  Bytes longer = blob;
  longer.push_back(0);
  auto other_key = kLabelKey;
  other_key[0] ^= 1;
  const kelo::Uuid other_vault{fixtures::filled<16>(0x2E)};
  struct Case {
    const char* name;
    Bytes blob;
    std::array<std::uint8_t, 32> key;
    kelo::Uuid vault;
    E error;
  };
  // Rows that break two things pin the order of the checks. A wrong vault with a wrong key must
  // report the vault id, and a 49-byte blob claiming L = 4129 must report overflow, not
  // truncation. L counts the sealing overhead too, so its largest legal value is 4096 + 32 = 4128.
  const std::vector<Case> cases = {
      {"48 bytes", Bytes(blob.begin(), blob.begin() + 48), kLabelKey, kVault, E::HeaderTooShort},
      {"magic", fixtures::flip(blob, 0), kLabelKey, kVault, E::MagicMismatch},
      {"version", fixtures::flip(blob, 4, 0x02), kLabelKey, kVault, E::ProtocolVersionMismatch},
      {"other vault, before any decryption", blob, other_key, other_vault, E::VaultIdMismatch},
      {"L = 4129", set_l(blob, 4129), kLabelKey, kVault, E::CiphertextLenOverflow},
      {"L = 4129, short blob", set_l(Bytes(blob.begin(), blob.begin() + 49), 4129), kLabelKey, kVault, E::CiphertextLenOverflow},
      {"one byte short", Bytes(blob.begin(), blob.end() - 1), kLabelKey, kVault, E::CiphertextTruncated},
      {"one byte extra", longer, kLabelKey, kVault, E::TrailingBytes},
      {"wrong key", blob, other_key, kVault, E::AeadFail},
      {"altered label", fixtures::flip(blob, 50), kLabelKey, kVault, E::AeadFail},
  };
  for (const auto& c : cases) {
    auto r = vl::decode_vault_label_blob(c.key, c.vault, c.blob);
    // Stops here on an unexpected success, because the next line reads an error that a successful
    // result does not hold.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_EQ(vl::to_string(E::HeaderTooShort), "header_too_short");
  EXPECT_EQ(vl::to_string(E::TrailingBytes), "trailing_bytes");
  EXPECT_EQ(vl::to_string(E::RandomnessUnavailable), "randomness_unavailable");
}

namespace {
// These four values have different fill bytes, so a field written in another one's place cannot
// compare equal.
const auto kPinKey = fixtures::filled<32>(0x3F);
const auto kVaultHash = fixtures::filled<16>(0x4A);
const auto kSalt = fixtures::filled<16>(0x5B);
const auto kRoot = fixtures::filled<32>(0x6C);
}  // namespace

TEST(QuickUnlockBlob, LayoutAndRoundTrip) {
  auto blob = qu::encode_quick_unlock_blob_raw(kPinKey, kVaultHash, qu::kKindPin, kSalt, kRoot, fixtures::filled<24>(7));
  ASSERT_TRUE(blob);
  // A 50-byte header and 64 bytes of ciphertext. The header is magic 4, version 1, kind 1, salt
  // 16, nonce 24 and length 4; the ciphertext is the 32-byte root plus 32 bytes of overhead.
  ASSERT_EQ(blob->size(), 114u);
  EXPECT_EQ(fixtures::text_of(std::span(*blob).first(4)), "KLQ1");
  EXPECT_EQ((*blob)[5], 2);
  EXPECT_TRUE(std::equal(kSalt.begin(), kSalt.end(), blob->begin() + 6));
  EXPECT_EQ((*blob)[49], 64);
  // The account-number hash is bound, not stored.
  EXPECT_EQ(std::search(blob->begin(), blob->end(), kVaultHash.begin(), kVaultHash.end()), blob->end());
  auto root = qu::decode_quick_unlock_blob(kPinKey, kVaultHash, *blob);
  ASSERT_TRUE(root);
  EXPECT_TRUE(std::equal(root->begin(), root->end(), kRoot.begin()));
  // Parsing takes no key and needs only the 50 header bytes, so kind and salt can be read before
  // the key is at hand.
  auto header = qu::parse_quick_unlock_header(std::span(*blob).first(50));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->kind, 2);
  EXPECT_EQ(header->credential_salt, kSalt);
  EXPECT_EQ(qu::encode_quick_unlock_blob(kPinKey, kVaultHash, 3, kSalt, kRoot).error(), qu::QuickUnlockBlobError::InvalidKind);
}

TEST(QuickUnlockBlob, DecodeErrorsInOrder) {
  const Bytes blob = *qu::encode_quick_unlock_blob(kPinKey, kVaultHash, qu::kKindPin, kSalt, kRoot);
  using E = qu::QuickUnlockBlobError;
  Bytes longer = blob;
  longer.push_back(0xFF);
  auto other_hash = kVaultHash;
  other_hash[0] ^= 1;
  struct Case {
    const char* name;
    Bytes blob;
    std::array<std::uint8_t, 16> id;
    // Empty means that decoding must succeed.
    std::optional<E> error;
  };
  // The kind is authenticated as well as range-checked: 3 fails the range check, while 1 passes it
  // and fails only at decryption. A different hash also ends in AeadFail, since the blob holds no
  // copy to compare. Unlike the label blob, a blob with an extra byte at the end still decodes.
  const std::vector<Case> cases = {
      {"49 bytes", Bytes(blob.begin(), blob.begin() + 49), kVaultHash, E::HeaderTooShort},
      {"magic", fixtures::flip(blob, 1), kVaultHash, E::MagicMismatch},
      {"version", fixtures::flip(blob, 4, 0x02), kVaultHash, E::ProtocolVersionMismatch},
      {"kind 3", [&] { auto b = blob; b[5] = 3; return b; }(), kVaultHash, E::InvalidKind},
      {"length 63", fixtures::flip(blob, 49), kVaultHash, E::CiphertextLenMismatch},
      {"113 bytes", Bytes(blob.begin(), blob.end() - 1), kVaultHash, E::CiphertextTruncated},
      {"first 50 bytes", Bytes(blob.begin(), blob.begin() + 50), kVaultHash, E::CiphertextTruncated},
      {"kind 2 changed to 1", [&] { auto b = blob; b[5] = 1; return b; }(), kVaultHash, E::AeadFail},
      {"another vault", blob, other_hash, E::AeadFail},
      {"115 bytes", longer, kVaultHash, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = qu::decode_quick_unlock_blob(kPinKey, c.id, c.blob);
    if (!c.error) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), *c.error) << c.name;
  }
}

}  // namespace label_quick_unlock_test
