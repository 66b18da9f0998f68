/*
 * Seals notes in the two blob generations, KL01 holding Markdown directly and NC05 holding a saved
 * Automerge document, then opens them again through note_decode. The helpers make the blobs from
 * fixed keys and nonces, so a test can change one byte, key or id and know which stage must fail.
 * Other tests skip the sealing and give documents straight to crdt_decode. The last two cover the
 * budget of ops that concurrent loads share.
 */
#include "kelo_format/note_decode.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "automerge/document.hpp"
#include "kelo/log/log.hpp"
#include "kelo_format/crdt_decode.hpp"
#include "protocol/vault/blob.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "testkit/oracle.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"

namespace note_decode_test {

namespace {

using kelo_format::testing::bytes_of;

namespace nd = kelo_format::note_decode;
using Bytes = std::vector<std::uint8_t>;
using kelo_format::NoteId;

// Fixed filler for keys and nonces makes each blob the same on every run. The helpers use a
// different value for each role, so mixing two of them up would show.
std::array<std::uint8_t, 32> filled32(std::uint8_t v) {
  std::array<std::uint8_t, 32> a{};
  a.fill(v);
  return a;
}
std::array<std::uint8_t, 24> filled24(std::uint8_t v) {
  std::array<std::uint8_t, 24> a{};
  a.fill(v);
  return a;
}

// Copies can be altered one bit at a time to stand for a vault with the wrong key or the wrong key
// id.
struct Vault {
  std::array<std::uint8_t, 32> items_key = filled32(0x11);
  std::array<std::uint8_t, 16> items_key_id{0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22,
                                             0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};
  nd::NoteKeys keys() const { return {items_key_id, items_key}; }
};

const NoteId kNote = *NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");
// Differs from kNote in the last digit only, so a decode that accepts it did not bind the blob to
// the whole id.
const NoteId kOther = *NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2c");

std::string text(const kelo::SecretBytes& b) { return std::string(b.begin(), b.end()); }

Bytes kl01(const Vault& v, const NoteId& id, std::string_view md) {
  const auto item = filled32(0x33);
  const auto wn = filled24(0x44), cn = filled24(0x55);
  auto blob = protocol::blob::encode_new_note_blob_raw(v.items_key, v.items_key_id, id.bytes(), item, wn, cn,
                                                       bytes_of(md));
  EXPECT_TRUE(blob.has_value());
  return *blob;
}

// Takes document bytes as they are, without checking them, so a test can also seal something that
// is no document.
Bytes nc05(const Vault& v, const NoteId& id, std::span<const std::uint8_t> doc) {
  const auto item = filled32(0x66);
  const auto wn = filled24(0x77), cn = filled24(0x88);
  auto blob = protocol::crdt_note_blob::encode_crdt_note_blob_raw(v.items_key, v.items_key_id, id.bytes(), item,
                                                                  wn, cn, doc);
  EXPECT_TRUE(blob.has_value());
  return *blob;
}

// The text object must exist before the splice, and the commit closes the change before it is
// saved.
Bytes note_document(std::string_view md) {
  automerge::Document doc;
  EXPECT_TRUE(doc.put_text_object().has_value());
  EXPECT_TRUE(doc.splice(0, 0, md).has_value());
  doc.commit(1'700'000'000'000);
  auto saved = doc.save();
  EXPECT_TRUE(saved.has_value());
  return *saved;
}

// Reads two digits per byte. A lone last character, such as a newline after the digits, is
// dropped: "0aff" and a newline give 0x0a and 0xff.
Bytes from_hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(NoteDecode, IsNc05Blob) {
  EXPECT_TRUE(nd::is_nc05_blob(bytes_of("NC05")));
  EXPECT_TRUE(nd::is_nc05_blob(bytes_of("NC05rest")));
  // Three bytes are shorter than the marker and must give false rather than a read past the end.
  EXPECT_FALSE(nd::is_nc05_blob(bytes_of("NC0")));
  EXPECT_FALSE(nd::is_nc05_blob(bytes_of("KL01....")));
  EXPECT_FALSE(nd::is_nc05_blob({}));
}

TEST(NoteDecode, BothGenerationsGiveTheMarkdown) {
  const Vault v;
  const std::string md = "---\ntitle: T\n---\n# Heading\nbody \xE2\x9C\x93\n";
  const Bytes doc = note_document(md);
  for (const Bytes& blob : {kl01(v, kNote, md), nc05(v, kNote, doc)}) {
    auto r = nd::decode_note_any(blob, v.keys(), kNote);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(text(*r), md);
  }
  // The NC05 decoder called directly must agree with the one that picks the generation itself.
  auto direct = nd::decode_note_blob(nc05(v, kNote, doc), v.keys(), kNote);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(text(*direct), md);
}

TEST(NoteDecode, Kl01TextIsReturnedWithoutUtf8Check) {
  const Vault v;
  // Neither 0xFF nor 0xFE can occur in valid UTF-8, so a check on this path would reject the note.
  const std::string md = "bad \xFF\xFE bytes";
  auto r = nd::decode_note_any(kl01(v, kNote, md), v.keys(), kNote);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(text(*r), md);
  // An empty note is a success with no bytes, distinct from a failed decode.
  auto empty = nd::decode_note_any(kl01(v, kNote, ""), v.keys(), kNote);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(NoteDecode, EveryFailureIsTheSameError) {
  const Vault v;
  Vault wrong_key = v;
  // Flipping a single bit is enough to make authentication fail. In wrong_id the key itself is
  // right, so only the comparison of ids can reject it.
  wrong_key.items_key[0] ^= 1;
  Vault wrong_id = v;
  wrong_id.items_key_id[0] ^= 1;
  const Bytes good_kl01 = kl01(v, kNote, "text");
  const Bytes good_nc05 = nc05(v, kNote, note_document("text"));
  Bytes damaged = good_kl01;
  // The last byte belongs to the inner ciphertext, so the outer layer still opens and the failure
  // comes at InnerAead.
  damaged.back() ^= 1;
  Bytes truncated = good_nc05;
  truncated.pop_back();
  // Properly sealed, so both layers open and only the document stage can fail.
  const Bytes not_a_doc = nc05(v, kNote, bytes_of("not an automerge document"));

  // Without the NC05 marker a blob goes to the KL01 decoder, which is why its failure is logged as
  // decode_note.
  const Bytes garbage = bytes_of("neither generation");

  // The caller learns nothing more; the log line names the failed stage.
  struct Case {
    const char* name;
    const Bytes* blob;
    const Vault* vault;
    const NoteId* id;
    const char* logged;
  } cases[] = {
      {"kl01 other note id", &good_kl01, &v, &kOther, "decode_note failed stage=OuterAead"},
      {"kl01 wrong items key", &good_kl01, &wrong_key, &kNote, "decode_note failed stage=OuterAead"},
      {"kl01 wrong items key id", &good_kl01, &wrong_id, &kNote, "decode_note failed stage=ItemsKeyIdMismatch"},
      {"kl01 damaged ciphertext", &damaged, &v, &kNote, "decode_note failed stage=InnerAead"},
      {"nc05 other note id", &good_nc05, &v, &kOther, "decode_crdt_note_blob failed stage=OuterAead"},
      {"nc05 wrong items key", &good_nc05, &wrong_key, &kNote, "decode_crdt_note_blob failed stage=OuterAead"},
      {"nc05 truncated", &truncated, &v, &kNote, "decode_crdt_note_blob failed stage=Parse"},
      {"nc05 unreadable document", &not_a_doc, &v, &kNote, "decode_crdt_note_blob failed stage=Document"},
      {"neither generation", &garbage, &v, &kNote, "decode_note failed stage=Parse"},
  };
  for (const Case& c : cases) {
    auto lines = std::make_shared<std::vector<std::string>>();
    // Made anew for each case, so the count of one line below covers that decode alone. The filter
    // lets everything through, as the expected line is at DEBUG.
    kelo::log::ScopedSubscriber scope(std::make_shared<kelo::log::Subscriber>(std::vector<kelo::log::Output>{
        {kelo::log::TargetFilter(kelo::log::LevelFilter::Trace), false,
         [lines](std::string_view l) { lines->emplace_back(l); }, {}}}));
    auto r = nd::decode_note_any(*c.blob, c.vault->keys(), *c.id);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), nd::NoteDecodeError{}) << c.name;
    ASSERT_EQ(lines->size(), 1u) << c.name;
    // Only the end is compared, which leaves out whatever the logger puts before the level.
    EXPECT_TRUE(lines->front().ends_with(std::string("DEBUG kelo_format::note_decode: ") + c.logged + "\n"))
        << c.name << ": " << lines->front();
  }
}

// Documents written by the reference Automerge implementation: a text object
// under "text" reads back; a plain string value there gives nothing.
TEST(CrdtDecode, ReferenceDocuments) {
  ASSERT_TRUE(testkit::oracles_available());
  // The escaped bytes are the UTF-8 form of the accented letter and the emoji in the JSON below,
  // so characters of two and four bytes are both covered.
  const std::string md = "# Title\n\nline with \xC3\xA9 and \xF0\x9F\x98\x80\n";
  auto as_text = testkit::run_oracle("note_text_doc.mjs", R"({"text":"# Title\n\nline with é and 😀\n","plain":false})");
  ASSERT_EQ(as_text.exit_code, 0) << as_text.err;
  auto decoded = kelo_format::crdt_decode::decode_note(from_hex(as_text.out));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(text(*decoded), md);

  auto plain = testkit::run_oracle("note_text_doc.mjs", R"({"text":"# Title","plain":true})");
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_FALSE(kelo_format::crdt_decode::decode_note(from_hex(plain.out)).has_value());

  // Through the sealed path as well.
  const Vault v;
  // The blob opens, but a document without a text object is still an error to the caller, not an
  // empty note.
  auto r = nd::decode_note_any(nc05(v, kNote, from_hex(plain.out)), v.keys(), kNote);
  EXPECT_FALSE(r.has_value());
}

TEST(CrdtDecode, EmptyInputIsADocumentWithoutText) {
  EXPECT_FALSE(kelo_format::crdt_decode::decode_note({}).has_value());
}

}  // namespace

// Many notes read at once (a title batch opens twelve) share one budget of
// ops: a load waits while others hold it, so their memory adds up to what
// the budget allows, whatever each note declares.
TEST(CrdtDecode, LoadsWaitForTheSharedBudget) {
  automerge::Document d;
  ASSERT_TRUE(d.put_text_object());
  // Gives 1001 ops with the one that makes the text object, the number the last check leaves free.
  ASSERT_TRUE(d.splice(0, 0, std::string(1000, 'a')));
  d.commit(1);
  const Bytes saved = *d.save();
  std::atomic<bool> done{false};
  // Declared outside the block so that it can be joined after the held share is gone.
  std::thread reader;
  {
    // Another load holds the whole budget.
    const kelo_format::crdt_decode::SharedLoadOps held(kelo_format::crdt_decode::kSharedLoadOps);
    reader = std::thread([&] {
      auto text = kelo_format::crdt_decode::decode_note_text(saved);
      EXPECT_TRUE(text && text->size() == 1000);
      done = true;
    });
    // Time enough for an unhindered load to finish. A thread that starts late cannot fail the
    // check, since done then stays false as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load());
  }
  // Must come after the block: joining while the whole budget is held would wait for ever.
  reader.join();
  EXPECT_TRUE(done.load());
  // Its share was given back: a load on its own runs at once.
  const kelo_format::crdt_decode::SharedLoadOps most(kelo_format::crdt_decode::kSharedLoadOps - 1001);
  EXPECT_TRUE(kelo_format::crdt_decode::decode_note_text(saved));
}

// Shares of just over half the budget, taken and given back over and over
// by several threads: never two held at once, and every one that waits is
// woken (a lost wake-up hangs here).
TEST(CrdtDecode, SharesOfTheBudgetAreNeverOvertaken) {
  namespace cd = kelo_format::crdt_decode;
  std::atomic<int> holders{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Two such shares never fit together: with a budget of 10 each would be 6, and 12 is too
        // many.
        const cd::SharedLoadOps share(cd::kSharedLoadOps / 2 + 1);
        // fetch_add returns the count before this thread, so anything but 0 means another thread
        // holds a share now.
        if (holders.fetch_add(1) != 0) overlapped = true;
        // Runs before the share is given back at the end of the loop body. The other way round,
        // the next holder could still see this one counted and report an overlap that never was.
        holders.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped.load());
  // All given back: the whole budget is free.
  const cd::SharedLoadOps all(cd::kSharedLoadOps);
}

}  // namespace note_decode_test
