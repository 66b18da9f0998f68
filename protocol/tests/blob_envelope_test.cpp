/*
 * Tests the blob envelope, a 34-byte header followed by the cipher's output, and the versioned
 * singleton form built on it. The header holds a 4-byte magic, a version, a format byte, a 24-byte
 * nonce and a 4-byte big-endian length of the sealed part. Most tests encode with a fixed key and
 * nonce, edit the bytes, and decode through a helper that fixes the associated data and accepted
 * formats. The error expected for each edit also pins the order in which the decoder makes its
 * checks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/blob_envelope.hpp"

namespace blob_envelope_test {

using protocol::aead::AadVersion;

using namespace protocol::blob_envelope;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

const std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> k{};
  // Gives bytes that vary along the key, for example 0x11 * 1 + 8 = 25 at index 8, so a shifted or
  // partial copy would not go unnoticed. The largest value is 129, so nothing is cut by the cast.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x11 * (i % 7) + i);
  return k;
}();
const std::array<std::uint8_t, 24> kNonce = [] {
  std::array<std::uint8_t, 24> n{};
  // Counts down from 200 to 177, which makes the nonce easy to find in the blob and its order
  // checkable.
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(200 - i);
  return n;
}();
constexpr Magic kMagic = make_magic("KLT1");
// Differs from the first magic in the last character alone, so a decoder comparing fewer than four
// bytes would mix them up.
constexpr Magic kMagicV2 = make_magic("KLT5");
const protocol::types::AccountNumberHash kVault{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
// Leaves out 0x02, which the header test uses as the refused format.
const std::uint8_t kFormats[] = {0x01, 0x03};

// Fails without writing to the buffer, to reach the error path a working random source would not
// show.
struct FailingRng final : kelo_core::rng::RandomSource {
  kelo::Result<void, kelo_core::rng::OsRngError> try_fill_bytes(std::span<std::uint8_t>) override {
    return kelo::err(kelo_core::rng::OsRngError{});
  }
};

// Overwrites the declared length at offsets 30 to 33, highest byte first; 133 becomes 0, 0, 0,
// 0x85. The blob must already have at least 34 bytes.
void put_be32(std::vector<std::uint8_t>& blob, std::uint32_t v) {
  blob[30] = static_cast<std::uint8_t>(v >> 24);
  blob[31] = static_cast<std::uint8_t>(v >> 16);
  blob[32] = static_cast<std::uint8_t>(v >> 8);
  blob[33] = static_cast<std::uint8_t>(v);
}

// Opens with the associated data "aad", so a blob sealed with something else would fail here in
// decryption. The cap counts plaintext bytes.
kelo::Result<kelo::SecretBytes, EnvelopeError> open(std::span<const std::uint8_t> blob,
                                                    std::size_t cap = 100) {
  return decode_blob_envelope_formats(kKey, kMagic, kFormats, bytes("aad"), cap, blob);
}

}  // namespace

TEST(BlobEnvelope, LayoutAndRoundTrip) {
  const auto pt = bytes("hello envelope");
  auto blob = encode_blob_envelope_raw(kKey, kMagic, 0x03, bytes("aad"), 100, pt, kNonce);
  ASSERT_TRUE(blob.has_value());
  // 66 is the 34-byte header plus the 32 bytes that sealing adds, so the 14-byte text gives 80
  // bytes in all.
  ASSERT_EQ(blob->size(), 66 + pt.size());
  EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), "KLT1");
  EXPECT_EQ((*blob)[4], 0x01);
  EXPECT_EQ((*blob)[5], 0x03);
  EXPECT_TRUE(std::equal(kNonce.begin(), kNonce.end(), blob->begin() + 6));
  // The length field counts the sealed bytes, not the plaintext: 14 + 32 = 46 here.
  EXPECT_EQ((std::vector<std::uint8_t>(blob->begin() + 30, blob->begin() + 34)),
            (std::vector<std::uint8_t>{0, 0, 0, static_cast<std::uint8_t>(pt.size() + 32)}));
  // The sealed part is exactly the cipher's output; the header is not aad.
  const auto sealed = *protocol::aead::aead_seal_ctx(kKey, kNonce, pt, bytes("aad"));
  EXPECT_TRUE(std::equal(sealed.begin(), sealed.end(), blob->begin() + 34));

  auto opened = open(*blob);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), pt.begin(), pt.end()));

  // Trailing bytes are the caller's business.
  auto longer = *blob;
  // The decoder takes its end from the declared length, so extra bytes neither reach the cipher
  // nor cause an error.
  longer.insert(longer.end(), {9, 9, 9});
  EXPECT_TRUE(open(longer).has_value());
  // Another accepted format byte still opens: it is compared, not bound.
  auto other_format = *blob;
  other_format[5] = 0x01;
  EXPECT_TRUE(open(other_format).has_value());
}

TEST(BlobEnvelope, CapBoundaries) {
  const std::vector<std::uint8_t> at_cap(100, 'a'), over(101, 'a');
  EXPECT_TRUE(encode_blob_envelope_raw(kKey, kMagic, 1, {}, 100, at_cap, kNonce).has_value());
  EXPECT_EQ(encode_blob_envelope_raw(kKey, kMagic, 1, {}, 100, over, kNonce).error(),
            EnvelopeError::PlaintextTooLarge);
  const auto blob = *encode_blob_envelope_raw(kKey, kMagic, 1, bytes("aad"), 100, at_cap, kNonce);
  EXPECT_TRUE(open(blob, 100).has_value());  // declared = cap + 32
  // Declared length is 132 and a cap of 99 allows 131. Decoding reports this as a ciphertext
  // error, while encoding reports the plaintext.
  EXPECT_EQ(open(blob, 99).error(), EnvelopeError::CiphertextTooLarge);
}

TEST(BlobEnvelope, HeaderChecksInOrder) {
  // One byte of plaintext makes a 67-byte blob with a declared length of 33, the number the length
  // cases move away from.
  const auto good = *encode_blob_envelope_raw(kKey, kMagic, 1, bytes("aad"), 100, bytes("x"), kNonce);
  // Hands a fresh copy to each edit, so the cases do not affect one another.
  auto with = [&](auto edit) {
    auto b = good;
    edit(b);
    return b;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> blob;
    EnvelopeError err;
  };
  // Several cases break two rules at once to show which check comes first. A length of 133 exceeds
  // both the cap's 132 and the bytes present, and must be reported as too large, not truncated.
  // Shortening the length to 32 passes the size checks and fails in the cipher.
  const Case cases[] = {
      {"33 bytes of a correct header", std::vector<std::uint8_t>(good.begin(), good.begin() + 33),
       EnvelopeError::TooShort},
      {"empty", {}, EnvelopeError::TooShort},
      {"magic", with([](auto& b) { b[3] = '5'; }), EnvelopeError::MagicMismatch},
      {"magic before version", with([](auto& b) { b[0] = 'X'; b[4] = 2; }), EnvelopeError::MagicMismatch},
      {"version", with([](auto& b) { b[4] = 0x02; }), EnvelopeError::VersionMismatch},
      {"format", with([](auto& b) { b[5] = 0x02; }), EnvelopeError::FormatNotAllowed},
      {"cap + 33 and short", with([](auto& b) { put_be32(b, 133); }), EnvelopeError::CiphertextTooLarge},
      {"huge length", with([](auto& b) { put_be32(b, 0xFFFFFFFF); }), EnvelopeError::CiphertextTooLarge},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 1), EnvelopeError::Truncated},
      {"length + 1", with([](auto& b) { put_be32(b, 34); }), EnvelopeError::Truncated},
      {"length - 1", with([](auto& b) { put_be32(b, 32); }), EnvelopeError::AeadFailure},
      {"length 0, 34 bytes", with([](auto& b) { b.resize(34); put_be32(b, 0); }), EnvelopeError::AeadFailure},
      {"nonce", with([](auto& b) { b[6] ^= 1; }), EnvelopeError::AeadFailure},
      {"ciphertext", with([](auto& b) { b[34] ^= 1; }), EnvelopeError::AeadFailure},
      {"tag", with([](auto& b) { b.back() ^= 0x80; }), EnvelopeError::AeadFailure},
  };
  for (const auto& c : cases) {
    auto r = open(c.blob);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.err) << c.what << " got " << to_string(r.error());
  }
  // An empty list of formats accepts nothing, rather than meaning that any format will do.
  EXPECT_EQ(decode_blob_envelope_formats(kKey, kMagic, {}, bytes("aad"), 100, good).error(),
            EnvelopeError::FormatNotAllowed);
  EXPECT_EQ(decode_blob_envelope_formats(kKey, kMagic, kFormats, bytes("aaX"), 100, good).error(),
            EnvelopeError::AeadFailure);
}

TEST(BlobEnvelope, EmptyPlaintextOpens) {
  // A cap of 0 still admits an empty plaintext: the declared length is 32, exactly 0 + 32.
  const auto blob = *encode_blob_envelope_raw(kKey, kMagic, 1, bytes("aad"), 0, {}, kNonce);
  ASSERT_EQ(blob.size(), 66u);
  auto r = open(blob, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST(BlobEnvelope, FreshNoncesAndRandomFailure) {
  const auto pt = bytes("same plaintext");
  auto a = encode_blob_envelope(kKey, kMagic, 1, bytes("aad"), 100, pt);
  auto b = encode_blob_envelope(kKey, kMagic, 1, bytes("aad"), 100, pt);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Compares bytes 6 to 29, the nonce. A repeated nonce under one key would undermine the
  // encryption.
  EXPECT_FALSE(std::equal(a->begin() + 6, a->begin() + 30, b->begin() + 6));
  EXPECT_FALSE(std::equal(a->begin() + 34, a->end(), b->begin() + 34));
  EXPECT_TRUE(open(*a).has_value());

  FailingRng bad;
  EXPECT_EQ(encode_blob_envelope(bad, kKey, kMagic, 1, bytes("aad"), 100, pt).error(),
            EnvelopeError::Csprng);
  // The random source is consulted before the cap.
  EXPECT_EQ(encode_blob_envelope(bad, kKey, kMagic, 1, {}, 0, pt).error(), EnvelopeError::Csprng);
  // The singleton encoder must pass the random source's error on as well.
  EXPECT_EQ(encode_singleton_versioned(bad, AadVersion::V0_2, kKey, kMagic, kMagicV2, 1, "label", kVault, 100, pt)
                .error(),
            EnvelopeError::Csprng);
}

TEST(BlobEnvelope, SingletonVersionsDoNotCrossOpen) {
  const auto pt = bytes("{\"v\":1}");
  // The version picks both the magic and the associated data; everything else in the two calls is
  // the same.
  const auto v1 = *encode_singleton_versioned(AadVersion::V0_1, kKey, kMagic, kMagicV2, 2, "chats-catalog", kVault, 100, pt);
  const auto v2 = *encode_singleton_versioned(AadVersion::V0_2, kKey, kMagic, kMagicV2, 2, "chats-catalog", kVault, 100, pt);
  EXPECT_EQ(std::string(v1.begin(), v1.begin() + 4), "KLT1");
  EXPECT_EQ(std::string(v2.begin(), v2.begin() + 4), "KLT5");

  // The defaults match the encoding calls, so a check below changes just the argument it names.
  auto dec = [&](AadVersion version, const std::vector<std::uint8_t>& blob, std::string_view label = "chats-catalog",
                 std::uint8_t format = 2) {
    return decode_singleton_versioned(version, kKey, kMagic, kMagicV2, format, label, kVault, 100, blob);
  };
  ASSERT_TRUE(dec(AadVersion::V0_1, v1).has_value());
  ASSERT_TRUE(dec(AadVersion::V0_2, v2).has_value());
  EXPECT_EQ(dec(AadVersion::V0_2, v1).error(), EnvelopeError::MagicMismatch);
  EXPECT_EQ(dec(AadVersion::V0_1, v2).error(), EnvelopeError::MagicMismatch);
  // Right magic, other version's associated data.
  auto v1_as_v2 = v1;
  // With the magic replaced, the blob gets past the header and is stopped by the cipher, since the
  // two versions use different associated data.
  std::copy(kMagicV2.begin(), kMagicV2.end(), v1_as_v2.begin());
  EXPECT_EQ(dec(AadVersion::V0_2, v1_as_v2).error(), EnvelopeError::AeadFailure);
  EXPECT_EQ(dec(AadVersion::V0_1, v1, "other-label").error(), EnvelopeError::AeadFailure);
  // The singleton decoder accepts just the format it is given, so a blob written with 2 is refused
  // before decryption when 3 is asked for.
  EXPECT_EQ(dec(AadVersion::V0_1, v1, "chats-catalog", 3).error(), EnvelopeError::FormatNotAllowed);

  // The associated data is the singleton builder's.
  const auto aad = protocol::aead::aad_singleton_blob_v0_2("chats-catalog", kVault);
  const std::uint8_t f[] = {2};
  // Opening with the general decoder shows that the singleton form adds no framing of its own.
  EXPECT_TRUE(decode_blob_envelope_formats(kKey, kMagicV2, f, aad, 100, v2).has_value());
}

}  // namespace blob_envelope_test
