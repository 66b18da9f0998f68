// Re-wrapping note and attachment blobs under a new items key.
#include <gtest/gtest.h>

#include "protocol/vault/attachment_blob.hpp"
#include "protocol/vault/blob.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "protocol/vault/person_rekey.hpp"
#include "vault_fixtures.hpp"

namespace person_rekey_test {

using protocol::aead::AadVersion;

namespace pr = protocol::person_rekey;
using fixtures::Bytes;
using pr::RekeyError;

namespace {

// Old and new items keys; every blob below is first encoded under kOld, so passing kNew as the old
// key stands for the wrong key.
const auto kOld = fixtures::filled<32>(0x01);
const auto kNew = fixtures::filled<32>(0x02);
const auto kKeyId = fixtures::filled<16>(0x03);
const auto kNoteId = fixtures::filled<16>(0x04);
const auto kAttachmentId = fixtures::filled<32>(0x05);
const auto kNonce = fixtures::filled<24>(0x06);
// Needed to encode and decode an attachment but not passed to rekey_attachment_blob, which
// therefore works without knowing the type.
const Bytes kType = fixtures::bytes_of("application/pdf");

// Only the wrap nonce and the wrapped key may differ.
void expect_only_wrap_changed(const Bytes& before, const Bytes& after) {
  // Stops here on unequal sizes, because the comparisons below index both blobs by fixed offsets.
  // The layout they rely on is 22 bytes of header, a 24-byte wrap nonce at 22, two bytes at 46, 64
  // bytes of wrapped key at 48, and content from 112 on.
  ASSERT_EQ(before.size(), after.size());
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 22, after.begin()));
  EXPECT_TRUE(std::equal(after.begin() + 22, after.begin() + 46, kNonce.begin()));
  EXPECT_TRUE(std::equal(before.begin() + 46, before.begin() + 48, after.begin() + 46));
  // The same content key wrapped under another key and nonce has to give other bytes; equality
  // would mean that nothing was re-wrapped.
  EXPECT_FALSE(std::equal(before.begin() + 48, before.begin() + 112, after.begin() + 48));
  EXPECT_TRUE(std::equal(before.begin() + 112, before.end(), after.begin() + 112));
}

}  // namespace

TEST(PersonRekey, NotesOfBothGenerations) {
  const Bytes text = fixtures::bytes_of("# note");
  const Bytes kl01 = *protocol::blob::encode_new_note(kOld, kKeyId, kNoteId, text);
  const Bytes nc05 = *protocol::crdt_note_blob::encode_crdt_note_blob(kOld, kKeyId, kNoteId, text);
  // One loop covers both formats, since rekey_note_blob takes either without being told which.
  for (const Bytes& blob : {kl01, nc05}) {
    auto r = pr::rekey_note_blob(blob, kNoteId, kKeyId, kOld, kNew, kNonce);
    ASSERT_TRUE(r);
    expect_only_wrap_changed(blob, r->blob);
    EXPECT_EQ(r->note_id, kNoteId);
    EXPECT_EQ(r->wrap_nonce, kNonce);
    // The list holds copies, so the format is recognised by content, not by address.
    const bool crdt = blob == nc05;
    auto opens = [&](const std::array<std::uint8_t, 32>& key) {
      return crdt ? bool(protocol::crdt_note_blob::decode_crdt_note_blob(r->blob, kNoteId, key, kKeyId))
                  : bool(protocol::blob::decode_note(r->blob, kNoteId, key, kKeyId));
    };
    EXPECT_TRUE(opens(kNew));
    // The old key must stop working, otherwise replacing it would gain nothing.
    EXPECT_FALSE(opens(kOld));
    // An interrupted earlier run is recognised by re-wrapping with the new key
    // as both old and new.
    auto same = pr::rekey_note_blob(r->blob, kNoteId, kKeyId, kNew, kNew, kNonce);
    ASSERT_TRUE(same);
    // Only the content is compared, as the success above is already the answer: unwrapping with
    // kNew works only on a blob that was re-wrapped before.
    EXPECT_TRUE(std::equal(same->blob.begin() + 112, same->blob.end(), r->blob.begin() + 112));
  }
}

TEST(PersonRekey, NoteFailures) {
  const Bytes kl01 = *protocol::blob::encode_new_note(kOld, kKeyId, kNoteId, fixtures::bytes_of("x"));
  const Bytes nc05 = *protocol::crdt_note_blob::encode_crdt_note_blob(kOld, kKeyId, kNoteId, fixtures::bytes_of("x"));
  auto other_note = kNoteId;
  other_note[0] ^= 1;
  // The counterpart of the interrupted-run check: a blob still under kOld is refused when kNew is
  // given as the old key, so a resumed run can tell the two states apart.
  EXPECT_EQ(pr::rekey_note_blob(kl01, kNoteId, kKeyId, kNew, kNew, kNonce).error(), RekeyError::Unwrap);
  // The wrap is bound to the note id, so a blob can't be re-wrapped as belonging to another note.
  EXPECT_EQ(pr::rekey_note_blob(nc05, other_note, kKeyId, kOld, kNew, kNonce).error(), RekeyError::Unwrap);
  // KL01 content is authenticated; NC05 content is not looked at.
  EXPECT_EQ(pr::rekey_note_blob(fixtures::flip(kl01, kl01.size() - 1), kNoteId, kKeyId, kOld, kNew, kNonce).error(),
            RekeyError::Unwrap);
  EXPECT_TRUE(pr::rekey_note_blob(fixtures::flip(nc05, nc05.size() - 1), kNoteId, kKeyId, kOld, kNew, kNonce));
  // 112 bytes is the shortest NC05 input accepted, the wrap with no content after it; at 111 the
  // wrapped key has lost its last byte.
  EXPECT_TRUE(pr::rekey_note_blob(std::span(nc05).first(112), kNoteId, kKeyId, kOld, kNew, kNonce));
  EXPECT_EQ(pr::rekey_note_blob(std::span(nc05).first(111), kNoteId, kKeyId, kOld, kNew, kNonce).error(), RekeyError::Unwrap);
  // Byte 47 lies between nonce and wrapped key, the stretch that is copied unchanged, yet altering
  // it must still be refused.
  EXPECT_EQ(pr::rekey_note_blob(fixtures::flip(nc05, 47), kNoteId, kKeyId, kOld, kNew, kNonce).error(), RekeyError::Unwrap);
}

TEST(PersonRekey, AttachmentsOfBothGenerations) {
  namespace ab = protocol::attachment_blob;
  const Bytes content = fixtures::pattern(500);
  // Both versions go through the same call, and the blob itself has to tell which one it is.
  for (const AadVersion version : {AadVersion::V0_1, AadVersion::V0_2}) {
    const Bytes blob = *ab::encode_attachment_blob_versioned(version, kOld, kKeyId, kAttachmentId, kType, content);
    auto r = pr::rekey_attachment_blob(blob, kAttachmentId, kKeyId, kOld, kNew, kNonce);
    ASSERT_TRUE(r);
    expect_only_wrap_changed(blob, *r);
    // Decoding in full shows that the content key survived the new wrap, which comparing bytes
    // alone would not.
    auto opened = ab::decode_attachment_blob(*r, kAttachmentId, kType, kNew, kKeyId);
    ASSERT_TRUE(opened);
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), content);
    EXPECT_FALSE(ab::decode_attachment_blob(*r, kAttachmentId, kType, kOld, kKeyId));
    EXPECT_EQ(pr::rekey_attachment_blob(std::span(blob).first(111), kAttachmentId, kKeyId, kOld, kNew, kNonce).error(),
              RekeyError::Unwrap);
    EXPECT_EQ(pr::rekey_attachment_blob(blob, fixtures::filled<32>(9), kKeyId, kOld, kNew, kNonce).error(),
              RekeyError::Unwrap);
  }
  const Bytes note = *protocol::blob::encode_new_note(kOld, kKeyId, kNoteId, fixtures::bytes_of("x"));
  // A well-formed note under the right keys is still no attachment.
  EXPECT_EQ(pr::rekey_attachment_blob(note, kAttachmentId, kKeyId, kOld, kNew, kNonce).error(), RekeyError::Unwrap);
  // Three bytes, shorter than the header, so the length has to be checked before any field is
  // read.
  EXPECT_EQ(pr::rekey_attachment_blob(fixtures::bytes_of("KLA"), kAttachmentId, kKeyId, kOld, kNew, kNonce).error(),
            RekeyError::Unwrap);
}

}  // namespace person_rekey_test
