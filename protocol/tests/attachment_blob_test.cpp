// Attachment ids, attachment blobs (KLA1, KLA5) and the extracted-text blob (KLE1).
#include <gtest/gtest.h>

#include "protocol/vault/attachment_blob.hpp"
#include "protocol/vault/attachment_text_blob.hpp"
#include "vault_fixtures.hpp"

namespace attachment_blob_test {

using protocol::aead::AadVersion;

namespace ab = protocol::attachment_blob;
namespace at = protocol::attachment_text_blob;
using ab::AttachmentBlobError;
using at::AttachmentTextBlobError;
using fixtures::Bytes;

namespace {

// A full set of encoder inputs, each filled with its own byte value, so a mix-up between the two
// keys or the two nonces makes opening fail. The raw encoders take the file key and both nonces
// from here, which lets a test open the parts of a blob by itself.
struct Keys {
  std::array<std::uint8_t, 32> items_key = fixtures::filled<32>(0x12);
  std::array<std::uint8_t, 16> items_key_id = fixtures::filled<16>(0x23);
  std::array<std::uint8_t, 32> attachment_id = fixtures::filled<32>(0x34);
  std::array<std::uint8_t, 32> file_key = fixtures::filled<32>(0x45);
  std::array<std::uint8_t, 24> wrap_nonce = fixtures::filled<24>(0x56);
  std::array<std::uint8_t, 24> content_nonce = fixtures::filled<24>(0x67);
  Bytes type = fixtures::bytes_of("image/png");
};

}  // namespace

// The id depends on the key as well as the content. The same content gives the same id again under
// one key and a different id under another, so ids made with different keys cannot be compared.
TEST(AttachmentId, KeyedAndDeterministic) {
  const auto k1 = fixtures::filled<32>(1);
  const auto k2 = fixtures::filled<32>(2);
  const Bytes content = fixtures::pattern(1000);
  EXPECT_EQ(ab::compute_attachment_id(k1, content), ab::compute_attachment_id(k1, content));
  EXPECT_NE(ab::compute_attachment_id(k1, content), ab::compute_attachment_id(k2, content));
  // Changes the last of the 1000 bytes, which shows that the id covers the content to its end and
  // not just a leading part.
  EXPECT_NE(ab::compute_attachment_id(k1, content), ab::compute_attachment_id(k1, fixtures::flip(content, 999)));
  // Empty content is valid input, and its id still depends on the key.
  EXPECT_NE(ab::compute_attachment_id(k1, {}), ab::compute_attachment_id(k2, {}));
}

// Builds a blob of each generation from fixed keys and nonces, checks the header, then opens both
// seals by hand with the matching associated data. The decoders come last, so a failure shows
// whether the layout or the reader is at fault.
TEST(AttachmentBlob, LayoutAndAssociatedDataOfBothGenerations) {
  const Keys k;
  const Bytes content = fixtures::pattern(300);
  struct Gen {
    AadVersion generation;
    const char* magic;
    std::uint8_t version;
  };
  for (const Gen g : {Gen{AadVersion::V0_1, "KLA1", 0x01}, Gen{AadVersion::V0_2, "KLA5", 0x02}}) {
    // Encoder and associated-data builders must belong to the same generation. The version is part
    // of the associated data, so a seal made for one generation does not open with the data of the
    // other.
    auto blob = g.generation == AadVersion::V0_2 ? ab::encode_attachment_blob_v0_2_raw(k.items_key, k.items_key_id, k.attachment_id, k.type,
                                                             content, k.file_key, k.wrap_nonce, k.content_nonce)
                       : ab::encode_attachment_blob_raw(k.items_key, k.items_key_id, k.attachment_id, k.type, content,
                                                        k.file_key, k.wrap_nonce, k.content_nonce);
    ASSERT_TRUE(blob);
    // 140 bytes come before the sealed content, and sealing adds 32 to the plaintext. With 300
    // bytes of content the blob has 140 + 300 + 32 = 472 bytes.
    EXPECT_EQ(blob->size(), 140 + content.size() + 32);
    EXPECT_EQ(fixtures::text_of(std::span(*blob).first(4)), g.magic);
    // The version byte follows the generation here, 01 in KLA1 and 02 in KLA5.
    EXPECT_EQ((*blob)[4], g.version);
    EXPECT_EQ((*blob)[5], 0);
    // Wrapped key and content open with the builders' associated data.
    const auto wrap_aad = g.generation == AadVersion::V0_2 ? ab::aad_wrap_attachment_key_v0_2(k.items_key_id, k.attachment_id)
                                 : ab::aad_wrap_attachment_key(k.items_key_id, k.attachment_id);
    const auto content_aad = g.generation == AadVersion::V0_2 ? ab::aad_encrypt_attachment_v0_2(k.items_key_id, k.attachment_id, k.type)
                                    : ab::aad_encrypt_attachment(k.items_key_id, k.attachment_id, k.type);
    // 59 bytes fit the 11-byte prefix, the 16-byte key id and the 32-byte attachment id. The
    // content seal adds a two-byte length and the type, hence 61 + 9 = 70 for "image/png".
    EXPECT_EQ(wrap_aad.size(), 59u);
    EXPECT_EQ(content_aad.size(), 61u + k.type.size());
    EXPECT_EQ(wrap_aad[10], g.version);
    // The wrapped file key takes bytes 48..111: 32 bytes of key and 32 that the seal adds. It
    // opens with the items key, and the key it yields is the one that opens the content.
    auto file_key = protocol::aead::aead_open_ctx(k.items_key, k.wrap_nonce, std::span(*blob).subspan(48, 64), wrap_aad);
    ASSERT_TRUE(file_key);
    EXPECT_TRUE(std::equal(file_key->begin(), file_key->end(), k.file_key.begin()));
    // The content seal runs from 140 to the end of the blob, so no length is needed to find its
    // end.
    EXPECT_TRUE(protocol::aead::aead_open_ctx(k.file_key, k.content_nonce, std::span(*blob).subspan(140), content_aad));
    // decode_attachment_blob reads both generations.
    auto back = ab::decode_attachment_blob(*blob, k.attachment_id, k.type, k.items_key, k.items_key_id);
    ASSERT_TRUE(back);
    EXPECT_EQ(Bytes(back->begin(), back->end()), content);
    // The v0.2 decoder accepts KLA5 and refuses KLA1, while the general decoder above takes both.
    // Code that must not accept the older generation has to call the narrower one.
    EXPECT_EQ(bool(ab::decode_attachment_blob_v0_2(*blob, k.attachment_id, k.type, k.items_key, k.items_key_id)),
              g.generation == AadVersion::V0_2);
  }
}

TEST(AttachmentBlob, EmptyAndCap) {
  const Keys k;
  auto empty = ab::encode_attachment_blob_versioned(AadVersion::V0_2, k.items_key, k.items_key_id, k.attachment_id, k.type, {});
  ASSERT_TRUE(empty);
  // The 140 bytes before the content and the 32 added by the seal remain when there is no content.
  // A blob of this size is a valid empty attachment, not an error.
  EXPECT_EQ(empty->size(), 172u);
  auto back = ab::decode_attachment_blob(*empty, k.attachment_id, k.type, k.items_key, k.items_key_id);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
  // The limit is inclusive: exactly kMaxContentLen bytes still encode, and one byte more is
  // refused.
  const Bytes cap(ab::kMaxContentLen, 0xAB);
  EXPECT_TRUE(ab::encode_attachment_blob(k.items_key, k.items_key_id, k.attachment_id, k.type, cap));
  const Bytes over(ab::kMaxContentLen + 1, 0xAB);
  EXPECT_EQ(ab::encode_attachment_blob_v0_2(k.items_key, k.items_key_id, k.attachment_id, k.type, over).error(),
            AttachmentBlobError::TooLarge);
  const Bytes long_type(ab::kMaxContentTypeLen + 1, 'a');
  // An over-long content type is reported as Crypto even though the content is empty. TooLarge is
  // about the content alone, so a caller cannot learn from the error that the type was too long.
  EXPECT_EQ(ab::encode_attachment_blob(k.items_key, k.items_key_id, k.attachment_id, long_type, {}).error(),
            AttachmentBlobError::Crypto);
}

// Decoding reports the same error for a wrong input, a damaged length and a wrong version. A new
// check in the decoder should return Crypto too, or callers could tell the causes apart.
TEST(AttachmentBlob, EveryFaultIsCrypto) {
  const Keys k;
  const Bytes blob = *ab::encode_attachment_blob_raw(k.items_key, k.items_key_id, k.attachment_id, k.type,
                                                     fixtures::pattern(50), k.file_key, k.wrap_nonce, k.content_nonce);
  const Bytes v2 = *ab::encode_attachment_blob_v0_2(k.items_key, k.items_key_id, k.attachment_id, k.type,
                                                    fixtures::pattern(50));
  auto other_type = k.type;
  // Turns "image/png" into "image/pnf", a type of the same length, so the failure comes from the
  // text being bound and not from a changed length field.
  other_type.back() ^= 1;
  auto other_attachment = k.attachment_id;
  other_attachment[0] ^= 1;
  auto other_key_id = k.items_key_id;
  other_key_id[0] ^= 1;
  Bytes n_plus_one = blob;
  // Byte 139 is the low byte of the big-endian length N that ends the 140-byte header. With 50
  // bytes of content N is small, so adding 1 does not carry into byte 138.
  n_plus_one[139] += 1;
  Bytes longer = blob;
  // One extra byte is enough for a refusal. The extracted-text blob and the attachments catalog
  // behave differently and ignore bytes after the sealed part.
  longer.push_back(0);
  // Every case changes one thing against a blob that decodes. The items key stays the same
  // throughout, so a refusal comes from the changed field or the chosen reader.
  struct Case {
    const char* name;
    Bytes blob;
    Bytes type;
    std::array<std::uint8_t, 32> attachment;
    std::array<std::uint8_t, 16> key_id;
    bool v0_2_reader;
  };
  const std::vector<Case> cases = {
      {"content type one byte off", blob, other_type, k.attachment_id, k.items_key_id, false},
      {"other attachment id", blob, k.type, other_attachment, k.items_key_id, false},
      {"other items key id", blob, k.type, k.attachment_id, other_key_id, false},
      {"N one larger", n_plus_one, k.type, k.attachment_id, k.items_key_id, false},
      {"trailing byte", longer, k.type, k.attachment_id, k.items_key_id, false},
      {"3 bytes", Bytes(blob.begin(), blob.begin() + 3), k.type, k.attachment_id, k.items_key_id, false},
      {"KLA1 to the v0.2 reader", blob, k.type, k.attachment_id, k.items_key_id, true},
      {"KLA5 version byte", fixtures::flip(v2, 4, 0x03), k.type, k.attachment_id, k.items_key_id, false},
  };
  for (const auto& c : cases) {
    auto r = c.v0_2_reader ? ab::decode_attachment_blob_v0_2(c.blob, c.attachment, c.type, k.items_key, c.key_id)
                           : ab::decode_attachment_blob(c.blob, c.attachment, c.type, k.items_key, c.key_id);
    // Must stop on a success, because the next line reads the error of the result.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), AttachmentBlobError::Crypto) << c.name;
  }
  // A changed content type still unwraps the per-file key: only the content
  // seal binds it.
  const auto wrap_aad = ab::aad_wrap_attachment_key(k.items_key_id, k.attachment_id);
  // Opens with the untouched items key and a wrap_aad that contains no type. A blob with the wrong
  // type therefore gets past the first seal and fails at the second, so success in unwrapping the
  // key says nothing about the type.
  EXPECT_TRUE(protocol::aead::aead_open_ctx(k.items_key, k.wrap_nonce, std::span(blob).subspan(48, 64), wrap_aad));
}

// ---- KLE1 ----

TEST(AttachmentTextBlob, LayoutAndRoundTrip) {
  // The key, vault id and attachment id come from the caller and the blob is opened against them.
  // The nonce is fixed through the raw encoder so that the seal can also be opened directly below.
  const auto key = fixtures::filled<32>(9);
  const auto vid = fixtures::vault_id();
  const auto aid = fixtures::filled<32>(0x34);
  const Bytes text = fixtures::bytes_of("{\"text\":\"extracted\"}");
  auto blob = at::encode_attachment_text_blob_raw(key, vid, aid, text, fixtures::filled<24>(5));
  ASSERT_TRUE(blob);
  // The header has 34 bytes: magic, version, extractor, a 24-byte nonce and the four-byte length.
  // The text has 20 bytes, so the blob has 34 + 20 + 32 = 86.
  ASSERT_EQ(blob->size(), 34 + text.size() + 32);
  EXPECT_EQ(fixtures::text_of(std::span(*blob).first(4)), "KLE1");
  EXPECT_EQ((*blob)[4], 0x01);
  // Byte 5 holds the extractor number. The same 3 goes into the associated data below, so it is
  // checked in the header and bound by the seal.
  EXPECT_EQ((*blob)[5], 0x03);
  // Sealed under the 82-byte associated data of the vault, attachment and extractor.
  const auto aad = protocol::aead::aad_attachment_text_blob(vid, aid, 3);
  EXPECT_EQ(aad.size(), 82u);
  EXPECT_TRUE(protocol::aead::aead_open_ctx(key, fixtures::filled<24>(5), std::span(*blob).subspan(34), aad));
  Bytes trailing = *blob;
  // The reader takes the sealed length from the header, not from the size of the input, so the
  // three extra bytes do not disturb it.
  trailing.insert(trailing.end(), {1, 2, 3});
  auto back = at::decode_attachment_text_blob(key, vid, aid, trailing);
  ASSERT_TRUE(back);
  EXPECT_EQ(Bytes(back->begin(), back->end()), text);
  // An intact blob does not open under another vault id, because that id is part of the associated
  // data.
  EXPECT_FALSE(at::decode_attachment_text_blob(key, fixtures::vault_id(1), aid, *blob));
}

// Unlike the attachment blob, this reader names the cause. The table also fixes the order of the
// checks where one input breaks two rules.
TEST(AttachmentTextBlob, ErrorCodesAndTexts) {
  const auto key = fixtures::filled<32>(9);
  const auto vid = fixtures::vault_id();
  const auto aid = fixtures::filled<32>(0x34);
  const Bytes blob = *at::encode_attachment_text_blob(key, vid, aid, fixtures::bytes_of("t"));
  // Writes N big-endian into bytes 30..33: i = 0 stores the top eight bits and i = 3 the lowest.
  // 4194337 becomes 00 40 00 21. The parameter is a copy, so the shared blob stays intact.
  auto set_n = [](Bytes b, std::uint32_t n) {
    for (int i = 0; i < 4; ++i) b[30 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return b;
  };
  using E = AttachmentTextBlobError;
  struct Case {
    const char* name;
    Bytes blob;
    E error;
  };
  // The two cap cases differ by one and fix the order of the checks. N = 4194337 is over the 4 MiB
  // cap plus 32 and is refused as too large, although the 67-byte blob is also truncated. N =
  // 4194336 passes that check and fails only for the missing bytes. N = 31 has enough bytes behind
  // it but cannot hold the 32 the seal adds, and counts as a failed seal.
  const std::vector<Case> cases = {
      {"33 bytes", Bytes(blob.begin(), blob.begin() + 33), E::TooShort},
      {"magic", fixtures::flip(blob, 3), E::MagicMismatch},
      {"version", fixtures::flip(blob, 4), E::VersionMismatch},
      {"extractor 2", [&] { auto b = blob; b[5] = 2; return b; }(), E::ExtractorVersionUnsupported},
      {"N = cap + 33, short blob", set_n(blob, 4194337), E::CiphertextTooLarge},
      {"N = cap + 32, short blob", set_n(blob, 4194336), E::Truncated},
      {"N below 32", set_n(blob, 31), E::AeadFailure},
      {"tag", fixtures::flip(blob, blob.size() - 1), E::AeadFailure},
  };
  for (const auto& c : cases) {
    auto r = at::decode_attachment_text_blob(key, vid, aid, c.blob);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  const Bytes cap(at::kPlaintextCap, 'x');
  // A text of exactly the cap gives N = 4194336, the largest value the reader lets through, so the
  // writer and the reader share one limit.
  EXPECT_TRUE(at::encode_attachment_text_blob(key, vid, aid, cap));
  const Bytes over(at::kPlaintextCap + 1, 'x');
  EXPECT_EQ(at::encode_attachment_text_blob(key, vid, aid, over).error(), E::PlaintextTooLarge);
  // The message texts are compared exactly, so rewording one breaks this test.
  EXPECT_EQ(at::to_string(E::MagicMismatch), "attachment-text blob magic mismatch (expected KLE1)");
  EXPECT_EQ(at::to_string(E::Csprng), "OS CSPRNG unavailable for attachment-text nonce generation");
}

}  // namespace attachment_blob_test
