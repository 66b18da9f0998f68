/*
 * Pins the byte layout and the hash of the vault manifest, a list of id and nonce pairs. The
 * encoder writes a fixed prefix with an entry count, then the entries in id order, so input order
 * does not affect the bytes or the hash. Hashing refuses what encoding refuses, and a repeated id
 * is such a case. The literal digests hold the format still: a change to prefix, order or entry
 * layout shows up as a mismatch.
 */
#include "protocol/vault/manifest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelo/hex.hpp"

namespace manifest_test {

namespace {

using protocol::manifest::compute_manifest_hash;
using protocol::manifest::encode_manifest;
using protocol::manifest::ManifestEntry;
using protocol::manifest::ManifestError;

// The fill must come before the first byte is set, or it would overwrite it. For example, entry(5,
// 9, 1) has the id 05 09 09 and so on.
ManifestEntry entry(std::uint8_t id0, std::uint8_t id_fill, std::uint8_t nonce_fill) {
  ManifestEntry e;
  e.id.fill(id_fill);
  e.id[0] = id0;
  e.nonce.fill(nonce_fill);
  return e;
}

std::string hash_hex(const std::vector<ManifestEntry>& entries) {
  auto h = compute_manifest_hash(entries);
  EXPECT_TRUE(h.has_value());
  // A fatal assertion cannot be used in a function that returns a value, so a refused list is
  // recorded as a failure and gives an empty string.
  return h ? kelo::hex::encode_lower(*h) : std::string();
}

TEST(Manifest, EmptyListIsThePrefixWithZeroCount) {
  auto enc = encode_manifest({});
  ASSERT_TRUE(enc.has_value());
  ASSERT_EQ(enc->size(), 31u);
  EXPECT_EQ(std::string(enc->begin(), enc->begin() + 25), "kelo-v0.1-manifest-digest");
  EXPECT_EQ(kelo::hex::encode_lower(std::span(*enc).subspan(25)), "010100000000");
  // Frozen: every device must agree on this digest.
  EXPECT_EQ(hash_hex({}), "ef8bf4b21329253a3be6197b5798293a92331ef5f0c127b322b13ae1cc142fff");
}

TEST(Manifest, EntriesSortByUnsignedIdWhateverTheInputOrder) {
  // Only an unsigned comparison from the first byte puts this entry first. As signed bytes 0x80 is
  // -128 and would precede 0x7f, and the later id bytes (01 against 00) and the nonces point the
  // other way too.
  ManifestEntry low = entry(0x7f, 0x01, 0xaa);
  ManifestEntry high = entry(0x80, 0x00, 0x00);
  for (std::uint8_t i = 0; i < 24; ++i) high.nonce[i] = i;

  auto a = encode_manifest(std::vector{low, high});
  auto b = encode_manifest(std::vector{high, low});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Each entry takes 40 bytes, a 16-byte id and a 24-byte nonce, so the two start at 31 and 31 +
  // 40 = 71.
  ASSERT_EQ(a->size(), 31u + 80u);
  EXPECT_EQ((*a)[31], 0x7f);  // 0x7f.. before 0x80..
  EXPECT_EQ((*a)[71], 0x80);
  EXPECT_EQ(hash_hex({high, low}), "2e8938c48de6d5d4232bfbd5d70035a4bfa8f836797e093bc1076f3e3b154143");
}

TEST(Manifest, NonceChangesAndSwapsChangeTheHash) {
  const std::vector<ManifestEntry> base{entry(1, 0, 0x11), entry(2, 0, 0x22)};
  const std::string h = hash_hex(base);

  auto one_byte = base;
  one_byte[1].nonce[23] ^= 0x01;
  auto swapped = base;
  // Both lists hold the same ids and the same nonces, so only the pairing differs. The hash must
  // tie each nonce to its id.
  std::swap(swapped[0].nonce, swapped[1].nonce);

  EXPECT_NE(hash_hex(one_byte), h);
  EXPECT_NE(hash_hex(swapped), h);
}

TEST(Manifest, DuplicateIdIsRefusedEvenWithDifferentNonces) {
  // A list already in id order is encoded without sorting; its duplicates
  // are refused all the same.
  const struct {
    const char* name;
    std::vector<ManifestEntry> entries;
  } rows[] = {
      {"out of order", {entry(5, 9, 0x01), entry(1, 0, 0), entry(5, 9, 0x02)}},
      {"in order", {entry(1, 0, 0), entry(5, 9, 0x01), entry(5, 9, 0x02)}},
      {"in order, same nonce", {entry(1, 0, 0), entry(5, 9, 0x01), entry(5, 9, 0x01), entry(7, 0, 0)}},
  };
  // In the first row the equal ids are apart in the input and meet only once sorted; in the others
  // they are already neighbours.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto enc = encode_manifest(row.entries);
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(enc.error(), ManifestError::DuplicateId);
    EXPECT_FALSE(compute_manifest_hash(row.entries).has_value());
  }
}

}  // namespace

}  // namespace manifest_test
