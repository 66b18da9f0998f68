// Fixed byte vectors of the Automerge formats and the reference fixture
// files: our writer must emit exactly these bytes, our reader must accept
// what the reference accepts and refuse what it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "automerge/automerge.hpp"
#include "chunk_edit.hpp"

namespace format_test {

using namespace automerge;

namespace {

// Sixteen bytes written as 32 hex digits. The actor is part of the hashed bytes, so changing it
// would invalidate every fixed vector and hash built on it.
const char* kActor = "00112233445566778899aabbccddeeff";

using chunk_edit::unhex;

// Opens in binary mode so that no byte is translated. A file that cannot be opened gives an empty
// buffer, not an error, and empty input loads as an empty document; the table loops below
// therefore assert that the buffer is not empty before they load it.
Bytes read_file(const std::string& rel) {
  std::ifstream f(std::string(KELO_TEST_DATA_DIR) + "/" + rel, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Builds the document behind the fixed vectors: one commit holding the text object and five
// characters, six ops in all. Actor, text and time all end up in the bytes, so none can change
// without new vectors. It returns a value, which rules out ASSERT macros, hence EXPECT throughout.
Document hello_doc() {
  Document d;
  EXPECT_TRUE(d.set_actor(unhex(kActor)).has_value());
  EXPECT_TRUE(d.put_text_object().has_value());
  EXPECT_TRUE(d.splice(0, 0, "hello").has_value());
  EXPECT_TRUE(d.commit(1700000000000).has_value());
  return d;
}

// Four magic bytes, four checksum bytes, type 01, then the body length 5d, which is 93: 10 + 93
// gives the 103 bytes expected below. The checksum c5167194 is also the start of this change's
// hash.
const char* kChangeA =
    "856f4a83c51671940" "15d00"
    "1000112233445566778899aabbccddeeff"
    "010180d095ffbc310000"
    "0a010402041104130715083402420456045705" "7002"
    "00010500" "00010501" "00020400" "00017e00020301" "7f047465787400" "05"
    "0105" "7f040501" "7f000516" "68656c6c6f" "0600";

// The body opens with one dependency, the full hash of the change above, so any change to that
// vector breaks this one too. Length 6d is 109, and with the 10 header bytes that makes 119. The
// time differs only in its low bytes, 80d0 against e8d7, because 1000 ms is 7 * 128 + 104.
const char* kChangeC =
    "856f4a83a884718f016d"
    "01c516719419101d42ee67126101629b3831f7de7920b9ef68142d18fcd8b5e790"
    "1000112233445566778899aabbccddeeff"
    "0207e8d795ffbc310000"
    "0b010202021102130334034203560357017003710273" "02"
    "0200" "0201" "0200" "7e0201" "000101" "7e0103" "7e1600" "61" "7e0001" "7f00" "7f03";

}  // namespace

TEST(AutomergeFormat, GoldenChangesAndDocument) {
  Document d = hello_doc();
  auto c1 = d.last_local_change();
  ASSERT_TRUE(c1);
  EXPECT_EQ(to_hex(*c1), kChangeA);
  ASSERT_EQ(d.heads().size(), 1u);
  EXPECT_EQ(to_hex(d.heads()[0]), "c516719419101d42ee67126101629b3831f7de7920b9ef68142d18fcd8b5e790");

  // False asks for the uncompressed form, whose bytes do not depend on a deflate encoder and can
  // therefore be pinned.
  auto saved = d.save(false);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 167u);
  EXPECT_EQ(to_hex(ByteView(saved->data(), 8)), "856f4a838c810dce");

  ASSERT_TRUE(d.splice(1, 1, "a"));
  auto h2 = d.commit(1700000001000);
  ASSERT_TRUE(h2);
  EXPECT_EQ(to_hex(*h2), "a884718f000fded2cf33c2cfde7d4c0faf82738ef591a84dc741e5ea7b3fa79c");
  EXPECT_EQ(to_hex(*d.last_local_change()), kChangeC);
  EXPECT_EQ(d.text()->view(), "hallo");

  auto hist = d.changes();
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[0].size, 103u);
  EXPECT_EQ(hist[1].size, 119u);
  EXPECT_EQ(hist[1].seq, 2u);
  // The first change used op 1 for the text object and ops 2 to 6 for the five letters, so the
  // second starts at 7.
  EXPECT_EQ(hist[1].start_op, 7u);
  // Reading at the first change's hash must ignore the later edit, although the document itself
  // now says "hallo".
  EXPECT_EQ(d.text_at(std::vector<ChangeHash>{hist[0].hash})->view(), "hello");

  // Reload both forms: same history, heads and text.
  for (bool compress : {false, true}) {
    auto bytes = d.save(compress);
    ASSERT_TRUE(bytes);
    auto back = Document::load(*bytes);
    ASSERT_TRUE(back) << back.error().detail;
    EXPECT_EQ(back->text()->view(), "hallo");
    EXPECT_EQ(back->heads(), d.heads());
    auto bh = back->changes();
    ASSERT_EQ(bh.size(), 2u);
    EXPECT_EQ(bh[1].hash, hist[1].hash);
    // Whichever form was loaded, saving again without compression must give identical bytes, so
    // loading loses nothing that the writer needs.
    EXPECT_EQ(*back->save(false), *d.save(false));
  }
}

TEST(AutomergeFormat, EmptyDocumentAndEmptyCommit) {
  Document d;
  // Type 00 and length 04, then a body of four zero counts: an empty document still writes a
  // complete chunk.
  EXPECT_EQ(to_hex(*d.save(false)), "856f4a83b81a954400040000" "0000");
  // With no pending ops, commit returns no hash and the history stays empty.
  EXPECT_FALSE(d.commit(5));
  EXPECT_EQ(d.change_count(), 0u);
  // Zero bytes are valid input and mean a document without changes. Asking it for text is a
  // separate error, NoText.
  auto e = Document::load(Bytes{});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->change_count(), 0u);
  EXPECT_EQ(e->text().error().kind, ErrorKind::NoText);
  auto again = Document::load(*d.save(false));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->heads().empty());

  // A document with an empty text holds one change.
  Document n;
  ASSERT_TRUE(n.put_text_object());
  ASSERT_TRUE(n.splice(0, 0, ""));
  // The empty splice adds no op, but creating the text object does, so this commit has something
  // to write.
  ASSERT_TRUE(n.commit(1));
  EXPECT_EQ(n.change_count(), 1u);
  EXPECT_EQ(n.text()->view(), "");
  // Editing to nothing new makes no change.
  ASSERT_TRUE(n.splice(0, 0, ""));
  EXPECT_FALSE(n.commit(2));
  EXPECT_EQ(n.change_count(), 1u);
}

TEST(AutomergeFormat, ReferenceFixtures) {
  struct Case {
    const char* file;
    bool loads;
    // Read only for rows that must be refused; rows that load carry a filler value.
    ErrorKind kind;
    std::vector<std::string> history;  // hash prefixes
    std::vector<std::size_t> sizes;
    // Points into two_head for some rows, so that string must outlive the table. It is null in
    // refused rows, which leave the loop before it is read.
    const char* head;
  };
  const std::string two_head = "a7e727d50d6fdc1419e018cdce333683f48b609bf30f5b4b3a613ba35d6b1dc9";
  const std::vector<Case> cases = {
      {"counter_value_is_ok.automerge", true, ErrorKind::Malformed,
       {"d473daa6f553b778"}, {63},
       "d473daa6f553b7786d5ff0e300b2d64b7fb2f043e2e177f26408a589705e1547"},
      {"counter_value_is_overlong.automerge", false, ErrorKind::Malformed, {}, {}, nullptr},
      {"counter_value_has_incorrect_meta.automerge", false, ErrorKind::Malformed, {}, {}, nullptr},
      {"two_change_chunks.automerge", true, ErrorKind::Malformed,
       {"9ac3d730f262da35", "a7e727d50d6fdc14"}, {67, 110}, two_head.c_str()},
      {"two_change_chunks_compressed.automerge", true, ErrorKind::Malformed,
       {"9ac3d730f262da35", "a7e727d50d6fdc14"}, {67, 110}, two_head.c_str()},
      {"two_change_chunks_out_of_order.automerge", true, ErrorKind::Malformed,
       {"9ac3d730f262da35", "a7e727d50d6fdc14"}, {67, 110}, two_head.c_str()},
      {"64bit_obj_id_change.automerge", false, ErrorKind::Malformed, {}, {}, nullptr},
      {"64bit_obj_id_doc.automerge", false, ErrorKind::Malformed, {}, {}, nullptr},
      {"broken_zero_width_mark.automerge", false, ErrorKind::Unsupported, {}, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Bytes bytes = read_file(std::string("reference/") + c.file);
    ASSERT_FALSE(bytes.empty());
    auto d = Document::load(bytes);
    if (!c.loads) {
      // An ASSERT here ends the whole test, so the rows after a wrongly accepted file are not
      // tried.
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().kind, c.kind) << d.error().detail;
      continue;
    }
    ASSERT_TRUE(d) << d.error().detail;
    auto hist = d->changes();
    // The sizes must agree before the loop indexes the expected vectors. The out-of-order fixture
    // expects the same order as the in-order one, since a change comes after the one it depends
    // on.
    ASSERT_EQ(hist.size(), c.history.size());
    for (std::size_t i = 0; i < hist.size(); ++i) {
      EXPECT_EQ(to_hex(hist[i].hash).substr(0, 16), c.history[i]);
      EXPECT_EQ(hist[i].size, c.sizes[i]);
    }
    ASSERT_EQ(d->heads().size(), 1u);
    EXPECT_EQ(to_hex(d->heads()[0]), c.head);
    // These fixtures hold other data but no text, which must not stop them from loading.
    EXPECT_EQ(d->text().error().kind, ErrorKind::NoText);
    // An entry left here would mean that a change is still waiting for a dependency.
    EXPECT_TRUE(d->queued_changes().empty());
    // Save and reload keep the history.
    auto again = Document::load(*d->save());
    ASSERT_TRUE(again) << again.error().detail;
    EXPECT_EQ(again->heads(), d->heads());
    EXPECT_EQ(again->change_count(), hist.size());
  }
  auto ok = Document::load(read_file("reference/counter_value_is_ok.automerge"));
  EXPECT_EQ(ok->changes()[0].time, 1675743230910);
  auto two = Document::load(read_file("reference/two_change_chunks.automerge"));
  EXPECT_EQ(two->changes()[0].message, "change 1");
}

using chunk_edit::body_of;
using chunk_edit::patch;
using chunk_edit::rechunk;

// Two kinds of damage are tried. Edits to the finished chunk test the framing and checksum; edits
// to a body that rechunk wraps again must get past those checks, so that the refusal comes from
// the column or head rules.
TEST(AutomergeFormat, RefusesDamagedAndNonCanonicalInput) {
  Document d = hello_doc();
  const Bytes change = *d.last_local_change();
  const Bytes doc = *d.save(false);
  const Bytes cbody = body_of(change);
  const Bytes dbody = body_of(doc);
  Bytes wrong_magic = doc;
  wrong_magic[0] ^= 1;
  Bytes bad_sum_doc = doc;
  bad_sum_doc[4] ^= 0x01;
  Bytes bad_sum_change = change;
  bad_sum_change[7] ^= 0x80;
  Bytes truncated(doc.begin(), doc.end() - 1);
  Bytes trailing = doc;
  // Input may hold several chunks in a row, so a leftover byte is read as the start of another
  // chunk and fails for lack of the magic.
  trailing.push_back(0);
  Bytes unknown_type = doc;
  unknown_type[8] = 9;
  Bytes bundle = doc;
  // The checksum is left as it was, yet this row expects Unsupported, so the type has to be judged
  // before a checksum mismatch is reported.
  bundle[8] = 3;
  Bytes head_changed = dbody;
  // Skips one actor count byte, one length byte, 16 actor bytes and one head count byte: 1 + 1 +
  // 16 + 1 = 19.
  head_changed[19] ^= 0xff;  // inside the stored head hash
  Bytes length_past_end = change;
  // Claims 127 body bytes where 93 follow.
  length_past_end[9] = 0x7f;

  struct Case {
    const char* what;
    Bytes bytes;
    ErrorKind kind;
  };
  // In the run-length columns 7f is -1, a literal run of one value, while 01 would be a repeat of
  // one, which is not canonical. Both take one byte, so the column lengths still hold. In the
  // insert column 0105 means one false and five true; 0106 describes seven rows against six
  // actions.
  const std::vector<Case> cases = {
      {"wrong magic", wrong_magic, ErrorKind::Malformed},
      {"document checksum off by one bit", bad_sum_doc, ErrorKind::Malformed},
      {"change checksum off by one bit", bad_sum_change, ErrorKind::Malformed},
      {"truncated chunk", truncated, ErrorKind::Malformed},
      {"length running past the end", length_past_end, ErrorKind::Malformed},
      {"stray byte after the chunk", trailing, ErrorKind::Malformed},
      {"unknown chunk type", unknown_type, ErrorKind::Malformed},
      {"bundle chunk", bundle, ErrorKind::Unsupported},
      {"only the magic", unhex("856f4a83"), ErrorKind::Malformed},
      {"deflate bit in a change column", rechunk(1, patch(cbody, "0a0104", "0a0904")), ErrorKind::Malformed},
      {"over-long seq in a change", rechunk(1, patch(cbody, "eeff0101", "eeff818001")), ErrorKind::Malformed},
      {"repeat of one in a change column", rechunk(1, patch(cbody, "7f0474657874", "010474657874")),
       ErrorKind::Malformed},
      {"repeat of one in a document op column", rechunk(0, patch(dbody, "7f040501", "01040501")),
       ErrorKind::Malformed},
      {"stored head altered", rechunk(0, head_changed), ErrorKind::Malformed},
      {"ops and actions of different lengths", rechunk(1, patch(cbody, "0105" "7f040501", "0106" "7f040501")),
       ErrorKind::Malformed},
      {"list object", rechunk(1, patch(cbody, "7f040501", "7f020501")), ErrorKind::Unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Document::load(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().detail;
  }
  // The untouched inputs load, so the refusals above are the edits' doing.
  EXPECT_TRUE(Document::load(doc));
  EXPECT_TRUE(Document::load(change));
  // Shows that taking a change apart and wrapping it again is harmless in itself, which the
  // patched rows rely on.
  EXPECT_TRUE(Document::load(rechunk(1, cbody)));
}

// Inputs the fuzzer once broke us with: each is refused, or loads to a
// document whose saves reload to the same heads.
TEST(AutomergeFormat, FuzzFindingsStayFixed) {
  struct Case {
    const char* file;
    bool loads;
  };
  const Case cases[] = {
      {"fuzz/change_message_not_utf8.bin", false},  // saved documents re-checked it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Bytes bytes = read_file(c.file);
    ASSERT_FALSE(bytes.empty());
    auto d = Document::load(bytes);
    ASSERT_EQ(d.has_value(), c.loads);
    // A row marked as refused is finished here; only loaded input goes on to the save and reload
    // check.
    if (!d) continue;
    for (bool compress : {false, true}) {
      auto again = Document::load(*d->save(compress));
      ASSERT_TRUE(again) << again.error().detail;
      EXPECT_EQ(again->heads(), d->heads());
    }
  }
}

}  // namespace format_test
