// Note blobs: KL01 (markdown text) and NC05 (CRDT document).
#include <gtest/gtest.h>

#include <functional>

#include "protocol/vault/blob.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "vault_fixtures.hpp"

namespace note_blob_test {

namespace nb = protocol::blob;
namespace cn = protocol::crdt_note_blob;
using fixtures::Bytes;
using nb::DecodeStage;
using protocol::ProtocolError;

namespace {

// Fixed inputs make a seal repeatable. Each field has its own fill byte, so two fields swapped in
// the header would fail the layout checks.
struct NoteKeys {
  std::array<std::uint8_t, 32> items_key = fixtures::filled<32>(0x21);
  std::array<std::uint8_t, 16> items_key_id = fixtures::filled<16>(0x31);
  std::array<std::uint8_t, 16> note_id = fixtures::filled<16>(0x41);
  std::array<std::uint8_t, 32> item_key = fixtures::filled<32>(0x51);
  std::array<std::uint8_t, 24> wrap_nonce = fixtures::filled<24>(0x61);
  std::array<std::uint8_t, 24> content_nonce = fixtures::filled<24>(0x71);
};

// Both generations behind one shape so the structural cases run for each.
struct Generation {
  // Doubles as the expected first four bytes of the blob, so it must match the magic exactly.
  const char* name;
  // Takes both nonces and the item key from NoteKeys instead of drawing them, which lets the tests
  // look for them at known offsets.
  std::function<kelo::Result<Bytes, ProtocolError>(const NoteKeys&, std::span<const std::uint8_t>)> seal_raw;
  // Note id, items key and key id are passed apart from NoteKeys so that a case can open a blob
  // with one of them wrong. A refusal gives nullopt, and the stage pointer receives the step that
  // failed.
  std::function<std::optional<Bytes>(const NoteKeys&, std::span<const std::uint8_t>, DecodeStage*,
                                     std::span<const std::uint8_t, 16>, std::span<const std::uint8_t, 32>,
                                     std::span<const std::uint8_t, 16>)>
      open;
};

std::vector<Generation> generations() {
  return {
      {"KL01",
       [](const NoteKeys& k, std::span<const std::uint8_t> text) {
         return nb::encode_new_note_blob_raw(k.items_key, k.items_key_id, k.note_id, k.item_key, k.wrap_nonce,
                                             k.content_nonce, text);
       },
       [](const NoteKeys&, std::span<const std::uint8_t> blob, DecodeStage* st, std::span<const std::uint8_t, 16> note,
          std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> id) -> std::optional<Bytes> {
         // The decoded note is local to this lambda, so its text is copied out before returning.
         auto r = nb::decode_note(blob, note, key, id, st);
         if (!r) return std::nullopt;
         return Bytes(r->text().begin(), r->text().end());
       }},
      {"NC05",
       [](const NoteKeys& k, std::span<const std::uint8_t> doc) {
         return cn::encode_crdt_note_blob_raw(k.items_key, k.items_key_id, k.note_id, k.item_key, k.wrap_nonce,
                                              k.content_nonce, doc);
       },
       [](const NoteKeys&, std::span<const std::uint8_t> blob, DecodeStage* st, std::span<const std::uint8_t, 16> note,
          std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> id) -> std::optional<Bytes> {
         // This reader yields the document bytes directly, with no note object around them.
         auto r = cn::decode_crdt_note_blob(blob, note, key, id, st);
         if (!r) return std::nullopt;
         return Bytes(r->begin(), r->end());
       }},
  };
}

}  // namespace

// Offsets: magic 0, version 4, reserved 5, items key id 6, wrap nonce 22, wrapped length 46,
// wrapped key 48, content nonce 112, content length N 136, content 140. The other tests here cut
// and flip at these same offsets.
TEST(NoteBlob, HeaderLayoutOfBothGenerations) {
  const NoteKeys k;
  const Bytes text = fixtures::bytes_of("# Title\nbody");
  for (const auto& g : generations()) {
    auto blob = g.seal_raw(k, text);
    ASSERT_TRUE(blob) << g.name;
    const Bytes& b = *blob;
    // The text has 12 bytes, so the blob has 140 + 12 + 32 = 184. The asserted size also keeps the
    // fixed indexes below in range.
    ASSERT_EQ(b.size(), 140 + text.size() + 32) << g.name;
    EXPECT_EQ(fixtures::text_of(std::span(b).first(4)), g.name);
    EXPECT_EQ(b[4], std::string_view(g.name) == "KL01" ? 0x01 : 0x02);
    EXPECT_EQ(b[5], 0x00);
    EXPECT_TRUE(std::equal(k.items_key_id.begin(), k.items_key_id.end(), b.begin() + 6));
    EXPECT_TRUE(std::equal(k.wrap_nonce.begin(), k.wrap_nonce.end(), b.begin() + 22));
    EXPECT_EQ(b[46], 0x00);
    // The two length bytes read 0x0040, big-endian, so the wrapped key takes 64 bytes and ends at
    // 112, where the content nonce starts.
    EXPECT_EQ(b[47], 0x40);
    EXPECT_TRUE(std::equal(k.content_nonce.begin(), k.content_nonce.end(), b.begin() + 112));
    // N counts the 32 bytes of overhead as well as the text: 12 + 32 = 44 here.
    EXPECT_EQ((b[136] << 24) | (b[137] << 16) | (b[138] << 8) | b[139], int(text.size() + 32));
    // The note id is bound, never stored.
    EXPECT_EQ(std::search(b.begin(), b.end(), k.note_id.begin(), k.note_id.end()), b.end());
    DecodeStage st{};
    EXPECT_EQ(g.open(k, b, &st, k.note_id, k.items_key, k.items_key_id), text) << g.name;
  }
}

TEST(NoteBlob, EmptyAndCapSizedContent) {
  const NoteKeys k;
  for (const auto& g : generations()) {
    auto empty = g.seal_raw(k, {});
    ASSERT_TRUE(empty);
    // Empty content is valid and leaves just the header and the overhead, 140 + 32.
    EXPECT_EQ(empty->size(), 172u);
    // Passing no stage pointer is allowed.
    EXPECT_EQ(g.open(k, *empty, nullptr, k.note_id, k.items_key, k.items_key_id), Bytes{});
  }
  // The limit is inclusive and applies to the plaintext, not to the blob: exactly
  // MAX_PLAINTEXT_LEN bytes seal, one more is refused by both generations.
  const Bytes cap(nb::MAX_PLAINTEXT_LEN, 'x');
  const Bytes over(nb::MAX_PLAINTEXT_LEN + 1, 'x');
  auto at_cap = nb::encode_new_note(k.items_key, k.items_key_id, k.note_id, cap);
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->size(), 140 + cap.size() + 32);
  EXPECT_TRUE(nb::decode_note(*at_cap, k.note_id, k.items_key, k.items_key_id));
  EXPECT_EQ(nb::encode_new_note(k.items_key, k.items_key_id, k.note_id, over).error(), ProtocolError::PlaintextTooLarge);
  EXPECT_EQ(cn::encode_crdt_note_blob(k.items_key, k.items_key_id, k.note_id, over).error(),
            ProtocolError::PlaintextTooLarge);
  EXPECT_TRUE(cn::encode_crdt_note_blob(k.items_key, k.items_key_id, k.note_id, cap));
}

TEST(NoteBlob, DecodeStagesInOrder) {
  const NoteKeys k;
  const Bytes text = fixtures::bytes_of("hello");
  // Writes N big-endian into a copy, leaving the caller's blob alone. For n = 31 the four bytes
  // become 00 00 00 1f.
  auto set_n = [](Bytes b, std::uint32_t n) {
    for (int i = 0; i < 4; ++i) b[136 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return b;
  };
  for (const auto& g : generations()) {
    const Bytes blob = *g.seal_raw(k, text);
    // Each wrong value differs from the right one in a single bit.
    auto other_id = k.items_key_id;
    other_id[0] ^= 1;
    auto other_note = k.note_id;
    other_note[15] ^= 1;
    auto other_key = k.items_key;
    other_key[7] ^= 1;
    // N still describes the shorter blob, so the extra byte breaks the match between N and the
    // total length.
    Bytes longer = blob;
    longer.push_back(0);
    struct Case {
      const char* name;
      Bytes blob;
      std::array<std::uint8_t, 16> note;
      std::array<std::uint8_t, 32> key;
      std::array<std::uint8_t, 16> id;
      DecodeStage stage;
    };
    // The cases follow the order of the checks: structure, key id, wrapped key, content. For "N
    // below 32" the blob is cut to 171 bytes so that N = 31 agrees with its length and just the
    // minimum can refuse it. "N one larger" claims 38 where "hello" gives 5 + 32 = 37. The 0x03
    // for the version byte is the XOR of the two versions. A wrong note id fails at the outer
    // step, since the id is bound to the wrapped key, while damage from offset 112 on is noticed
    // at the inner step.
    const std::vector<Case> cases = {
        {"trailing byte", longer, k.note_id, k.items_key, k.items_key_id, DecodeStage::Parse},
        {"one byte missing", Bytes(blob.begin(), blob.end() - 1), k.note_id, k.items_key, k.items_key_id, DecodeStage::Parse},
        {"139 bytes", Bytes(blob.begin(), blob.begin() + 139), k.note_id, k.items_key, k.items_key_id, DecodeStage::Parse},
        {"reserved byte", fixtures::flip(blob, 5), k.note_id, k.items_key, k.items_key_id, DecodeStage::Parse},
        {"version byte", fixtures::flip(blob, 4, 0x03), k.note_id, k.items_key, k.items_key_id, DecodeStage::Parse},
        {"wrapped length", fixtures::flip(blob, 47), k.note_id, k.items_key, k.items_key_id, DecodeStage::Parse},
        {"N below 32", set_n(Bytes(blob.begin(), blob.begin() + 140 + 31), 31), k.note_id, k.items_key, k.items_key_id, DecodeStage::Parse},
        {"N one larger", set_n(blob, std::uint32_t(blob.size() - 140 + 1)), k.note_id, k.items_key, k.items_key_id, DecodeStage::Parse},
        {"expected id", blob, k.note_id, k.items_key, other_id, DecodeStage::ItemsKeyIdMismatch},
        {"stored id", fixtures::flip(blob, 6), k.note_id, k.items_key, k.items_key_id, DecodeStage::ItemsKeyIdMismatch},
        {"other note id", blob, other_note, k.items_key, k.items_key_id, DecodeStage::OuterAead},
        {"other items key", blob, k.note_id, other_key, k.items_key_id, DecodeStage::OuterAead},
        {"wrap nonce", fixtures::flip(blob, 30), k.note_id, k.items_key, k.items_key_id, DecodeStage::OuterAead},
        {"content nonce", fixtures::flip(blob, 120), k.note_id, k.items_key, k.items_key_id, DecodeStage::InnerAead},
        {"ciphertext", fixtures::flip(blob, 141), k.note_id, k.items_key, k.items_key_id, DecodeStage::InnerAead},
        {"commitment", fixtures::flip(blob, blob.size() - 1), k.note_id, k.items_key, k.items_key_id, DecodeStage::InnerAead},
    };
    for (const auto& c : cases) {
      // The stage starts at a value other than the expected one, so a decoder that never wrote it
      // would fail the comparison below.
      DecodeStage st = DecodeStage::InnerAead;
      if (c.stage == DecodeStage::InnerAead) st = DecodeStage::Parse;
      EXPECT_FALSE(g.open(k, c.blob, &st, c.note, c.key, c.id)) << g.name << ": " << c.name;
      EXPECT_EQ(st, c.stage) << g.name << ": " << c.name;
    }
  }
}

TEST(NoteBlob, GenerationsDoNotCrossReaders) {
  const NoteKeys k;
  // Both blobs share keys, ids and content, so the generation is what sets them apart for the
  // readers.
  const Bytes kl01 = *nb::encode_new_note(k.items_key, k.items_key_id, k.note_id, fixtures::bytes_of("x"));
  const Bytes nc05 = *cn::encode_crdt_note_blob(k.items_key, k.items_key_id, k.note_id, fixtures::bytes_of("x"));
  DecodeStage st{};
  EXPECT_FALSE(cn::decode_crdt_note_blob(kl01, k.note_id, k.items_key, k.items_key_id, &st));
  EXPECT_EQ(st, DecodeStage::Parse);
  // Reset, because the check above left Parse here and the next one expects Parse again.
  st = DecodeStage::InnerAead;
  EXPECT_FALSE(nb::decode_note(nc05, k.note_id, k.items_key, k.items_key_id, &st));
  EXPECT_EQ(st, DecodeStage::Parse);
}

TEST(NoteBlob, UpdateKeepsTheHeadAndReplacesTheContent) {
  const NoteKeys k;
  const Bytes first = *nb::encode_new_note(k.items_key, k.items_key_id, k.note_id, fixtures::bytes_of("first"));
  auto note = nb::decode_note(first, k.note_id, k.items_key, k.items_key_id);
  ASSERT_TRUE(note);
  // Cloned now because the note is moved into encode_update below, and the key is needed
  // afterwards for comparison.
  const kelo::SecretArray<32> item_key = note->item_key().clone();
  EXPECT_EQ(fixtures::text_of(note->text()), "first");
  EXPECT_TRUE(std::equal(note->head().begin(), note->head().end(), first.begin()));
  auto second = nb::encode_update(std::move(*note), fixtures::bytes_of("second, longer"));
  ASSERT_TRUE(second);
  // The first 112 bytes, up to and including the wrapped key, carry over unchanged, so the item
  // key is not wrapped again.
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + 112, second->begin()));
  // The item key stays the same across updates, so the content nonce must change: reusing it would
  // encrypt two texts under one key and nonce.
  EXPECT_FALSE(std::equal(first.begin() + 112, first.begin() + 136, second->begin() + 112));
  auto reopened = nb::decode_note(*second, k.note_id, k.items_key, k.items_key_id);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(fixtures::text_of(reopened->text()), "second, longer");
  EXPECT_TRUE(std::equal(item_key.begin(), item_key.end(), reopened->item_key().begin()));

  // The earlier note was consumed by the update, so a new one is decoded for the oversized case.
  auto again = nb::decode_note(first, k.note_id, k.items_key, k.items_key_id);
  const Bytes over(nb::MAX_PLAINTEXT_LEN + 1, 'y');
  EXPECT_EQ(nb::encode_update(std::move(*again), over).error(), ProtocolError::PlaintextTooLarge);
}

TEST(NoteBlob, FreshSealsDiffer) {
  const NoteKeys k;
  const Bytes doc = fixtures::bytes_of("crdt bytes");
  // Unlike the raw encoder, this one takes no item key or nonces from the caller, so equal inputs
  // must still give different blobs.
  const Bytes a = *cn::encode_crdt_note_blob(k.items_key, k.items_key_id, k.note_id, doc);
  const Bytes b = *cn::encode_crdt_note_blob(k.items_key, k.items_key_id, k.note_id, doc);
  EXPECT_FALSE(std::equal(a.begin() + 22, a.begin() + 46, b.begin() + 22));    // wrap nonce
  EXPECT_FALSE(std::equal(a.begin() + 48, a.begin() + 112, b.begin() + 48));   // wrapped key
  EXPECT_FALSE(std::equal(a.begin() + 112, a.begin() + 136, b.begin() + 112)); // content nonce
  // Different bytes must still open to the same document.
  for (const auto& blob : {a, b}) {
    auto r = cn::decode_crdt_note_blob(blob, k.note_id, k.items_key, k.items_key_id);
    ASSERT_TRUE(r);
    EXPECT_EQ(Bytes(r->begin(), r->end()), doc);
  }
}

}  // namespace note_blob_test
