#include "kelo_core/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "kelo/runtime/runtime.hpp"
#include "compact.hpp"
#include "testkit/address_space_cap.hpp"
#include "kelo_core/plugins/search/index_steps.hpp"

namespace search_persistence_test {

namespace {

using namespace kelo_core::search;
using Bytes = std::vector<std::uint8_t>;

std::vector<std::string> ids_of_hits(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.doc_id);
  return out;
}

PostingList list(const InvertedIndex& ix, std::string_view term) {
  const auto p = ix.postings(term);
  return PostingList(p.begin(), p.end());
}

Bytes plain(const kelo::SecretBytes& b) { return Bytes(b.begin(), b.end()); }

ContentNonce nonce(std::uint8_t v) {
  ContentNonce n{};
  n.fill(v);
  return n;
}

const std::string kA = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2a";
const std::string kB = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
const std::string kHex(64, 'c');

TEST(CompactEncoding, ByteVectors) {
  struct Uint {
    std::uint64_t v;
    Bytes bytes;
  } uints[] = {{0, {0x00}}, {127, {0x7F}}, {128, {0x80, 0x01}}, {300, {0xAC, 0x02}}};
  for (const Uint& c : uints) {
    compact::Writer w;
    w.uleb(c.v);
    EXPECT_EQ(plain(std::move(w).take()), c.bytes) << c.v;
    compact::Reader r(c.bytes);
    EXPECT_EQ(r.u64(), c.v);
  }
  struct Sint {
    std::int64_t v;
    Bytes bytes;
  } sints[] = {{0, {0x00}}, {-1, {0x01}}, {1, {0x02}}, {-2, {0x03}}, {INT64_MIN, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}};
  for (const Sint& c : sints) {
    compact::Writer w;
    w.i64(c.v);
    EXPECT_EQ(plain(std::move(w).take()), c.bytes) << c.v;
    compact::Reader r(c.bytes);
    EXPECT_EQ(r.i64(), c.v);
  }
  compact::Writer w;
  w.text("");
  w.present(false);
  w.present(true);
  w.text("");
  EXPECT_EQ(plain(std::move(w).take()), (Bytes{0x00, 0x00, 0x01, 0x00}));
}

TEST(CompactEncoding, DecodingRefusals) {
  const Bytes five_max{0x80, 0x80, 0x80, 0x80, 0x0F};
  EXPECT_EQ(compact::Reader(five_max).u32(), 4026531840u);
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
  } u32s[] = {
      {"fifth byte over 0x0F", {0x80, 0x80, 0x80, 0x80, 0x10}, false},
      {"six bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false},
      {"cut short", {0x80}, false},
      {"empty", {}, false},
      {"extra bytes ignored", {0x05, 0xFF, 0xFF}, true},
  };
  for (const Case& c : u32s) EXPECT_EQ(compact::Reader(c.bytes).u32().has_value(), c.ok) << c.name;
  EXPECT_FALSE(compact::Reader(Bytes{0x02}).boolean());
  EXPECT_FALSE(compact::Reader(Bytes{0x02}).present());
  EXPECT_FALSE(compact::Reader(Bytes{0x01, 0xFF}).text());
  EXPECT_FALSE(compact::Reader(Bytes{0x05, 'a'}).text());
  Bytes eleven(10, 0x80);
  eleven.push_back(0x00);
  EXPECT_FALSE(compact::Reader(eleven).u64());
  EXPECT_FALSE(compact::Reader(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}).u64());
  // The writer refuses what the reader refuses.
  compact::Writer w;
  w.text("\xC3");
  EXPECT_FALSE(w.ok());
}

// A posting's three numbers read at once give what three single reads
// give, in the usual shapes read in line and in every other.
TEST(CompactEncoding, ThreeNumbersAsThreeReads) {
  const Bytes cases[] = {
      {0x05, 0x01, 0x02, 0x09},                    // one byte each, more after
      {0x05, 0x01, 0x02},                          // one byte each, nothing after
      {0xAC, 0x02, 0x01, 0x00},                    // a two-byte doc number, nothing after
      {0xAC, 0x02, 0x01, 0x00, 0x07},              // the same, more after
      {0x80, 0x80, 0x01, 0x03, 0x04, 0x00},        // a three-byte doc number
      {0x05, 0x80, 0x01, 0x02, 0x00},              // a two-byte count
      {0x05, 0x01, 0x80, 0x01},                    // a last count of two bytes
      {0x80, 0x80, 0x80, 0x80, 0x0F, 0x00, 0x00},  // the largest doc number
      {0x80, 0x80, 0x80, 0x80, 0x10, 0x00, 0x00},  // beyond 32 bits
      {0x05, 0x01},                                // cut short
      {0xAC, 0x02, 0x01},                          // cut short after two
      {0x80},                                      // cut inside the first
      {},
  };
  for (const Bytes& bytes : cases) {
    compact::Reader one(bytes);
    const auto a = one.u32();
    const auto b = one.u32();
    const auto c = one.u32();
    const bool ok = a && b && c;
    compact::Reader three(bytes);
    std::uint32_t x = 0, y = 0, z = 0;
    ASSERT_EQ(three.u32x3(x, y, z), ok) << testing::PrintToString(bytes);
    if (ok) {
      EXPECT_EQ((std::array{x, y, z}), (std::array{*a, *b, *c})) << testing::PrintToString(bytes);
      EXPECT_EQ(three.remaining(), one.remaining()) << testing::PrintToString(bytes);
    }
  }
}

TEST(SearchSnapshotPayload, EmptyIndexVectorAndTrailer) {
  const auto empty = encode_snapshot_payload({}, InvertedIndex());
  ASSERT_TRUE(empty);
  EXPECT_EQ(plain(*empty), (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x02}));
  EXPECT_TRUE(decode_snapshot_payload(plain(*empty)));
  EXPECT_FALSE(decode_snapshot_payload(Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01}));
  EXPECT_FALSE(decode_snapshot_payload(Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}));
  // A doc number at or past next_doc would collide with the next add.
  EXPECT_FALSE(decode_snapshot_payload(Bytes{0x00, 0x00, 0x01, 0x00, 0x01, 'x', 0x00, 0x00, 0x00, 0x01, 0x01,
                                             'x', 0x00, 0x00, 0x00, 0x03, 0x02}));
}

// A snapshot payload of one document "a" (number 0, one body word "x")
// with the given next doc number.
Bytes one_doc_payload(std::uint32_t next_doc) {
  compact::Writer w;
  w.uleb(0);  // covered manifest
  w.uleb(next_doc);
  w.uleb(1);
  w.uleb(0);
  w.text("a");
  w.text("");
  w.uleb(1);
  w.present(false);
  w.uleb(1);
  w.text("a");
  w.uleb(0);
  w.uleb(1);
  w.text("x");
  w.uleb(1);
  w.uleb(0);
  w.uleb(0);
  w.uleb(1);
  w.uleb(1);  // total_len
  w.fixed(std::array<std::uint8_t, 2>{0x03, 0x02});
  return plain(std::move(w).take());
}

// An index filled in runs, each in an index of its own then absorbed in
// order, persists as the same bytes as one filled note by note, over an
// empty index and over one holding notes (one removed, its term numbers
// free), whatever the runs.
// Filled by shards of its terms on the pool, an index holds what adding its
// notes one at a time gives: the same bytes stored, the same answers, and
// later writes find the notes. Sizes on both sides of the point where the
// fill spreads; a held index takes the notes after its own; a repeated id
// is handled as one at a time handles it (the later note wins).
TEST(SearchSnapshotPayload, IndexFilledByShardsPersistsAsOneFilledNoteByNote) {
  const std::vector<std::string> words = {"apple", "pear",   "Äpfel", "Birne", "ılık",  "café",
                                          "résumé", "plum", "İzmir", "Straße", "naïve", "fig"};
  const auto make = [&](std::size_t count) {
    std::vector<Document> notes;
    for (std::size_t i = 0; i < count; ++i) {
      char id[64];
      std::snprintf(id, sizeof id, "0190a1b2-c3d4-7e5f-8a6b-%012zu", i);
      std::string body;
      for (std::size_t k = 0; k <= i % 7; ++k) body += words[(i * 5 + k * 3) % words.size()] + " ";
      body += "only" + std::to_string(i) + " shared" + std::to_string(i % 3);
      notes.push_back({id, words[i % words.size()] + " title", body});
    }
    return notes;
  };
  const auto payload = [](const InvertedIndex& ix) {
    const auto p = encode_snapshot_payload({}, ix);
    EXPECT_TRUE(p.has_value());
    return p ? Bytes(p->data(), p->data() + p->size()) : Bytes{};
  };
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 4}};
  struct Case {
    const char* name;
    std::size_t count;
    bool holding;
    std::size_t repeat;  // when non-zero, the note at this place comes again at the end
  };
  for (const Case& c : {Case{"one note", 1, false, 0}, Case{"under the spread", 40, false, 0},
                        Case{"spread", 70, false, 0}, Case{"many runs", 600, false, 0},
                        Case{"over held notes", 300, true, 0}, Case{"an id twice", 300, false, 17}}) {
    SCOPED_TRACE(c.name);
    std::vector<Document> notes = make(c.count);
    if (c.repeat != 0) notes.push_back({notes[c.repeat].id, "Again", "again fig straße"});
    const auto base = [&] {
      InvertedIndex ix;
      if (!c.holding) return ix;
      ix.add({"held-a", "Apple", "apple orchard gone"});
      ix.add({"held-b", "Pear", "pear tree only7"});
      ix.remove("held-a");
      return ix;
    };
    InvertedIndex one_by_one = base();
    for (const Document& d : notes) one_by_one.add(d);

    InvertedIndex filled = base();
    std::vector<DocumentTerms> terms;
    for (const Document& d : notes) terms.push_back(document_terms(d));
    // Half of them hashed beforehand, as the rebuild does; the rest by the fill.
    for (std::size_t i = 0; i < terms.size(); i += 2) filled.hash_terms(terms[i]);
    std::vector<InvertedIndex::PreparedDoc> docs;
    for (std::size_t i = 0; i < notes.size(); ++i) docs.push_back({notes[i].id, notes[i].title, &terms[i]});
    filled.add_prepared_sharded(rt, docs);

    EXPECT_EQ(payload(filled), payload(one_by_one));
    EXPECT_EQ(filled.next_doc(), one_by_one.next_doc());
    EXPECT_EQ(filled.term_count(), one_by_one.term_count());
    for (const char* q : {"apple", "straße", "izmir", "shared1", "on", "cafe", "again"})
      EXPECT_EQ(ids_of_hits(filled.query_exact(q)), ids_of_hits(one_by_one.query_exact(q))) << q;
    for (const auto& t : terms) EXPECT_TRUE(std::all_of(t.terms.begin(), t.terms.end(), [](const auto& e) {
      return std::all_of(e.first.begin(), e.first.end(), [](char ch) { return ch == 0; });
    })) << "term texts wiped";
    // Later writes find the notes filled: one removed alone, one replaced,
    // a new one sharing their terms.
    for (InvertedIndex* ix : {&filled, &one_by_one}) {
      ix->remove(notes[0].id);
      ix->add({notes[notes.size() / 2].id, "Plum", "plum only3 apple"});
      ix->add({"late", "Fig", "fig shared2 café"});
    }
    EXPECT_EQ(payload(filled), payload(one_by_one));
    EXPECT_EQ(ids_of_hits(filled.query_exact("fig")), ids_of_hits(one_by_one.query_exact("fig")));
  }
}

// The sharded fill carries a short term's text in place and a longer one's
// where its document holds it: texts of every length around that bound,
// texts alike but for one byte or for their length, and texts sharing their
// first eight bytes come out with the texts and postings the batch gives.
TEST(SearchSnapshotPayload, ShardedFillKeepsTextsOfEveryLength) {
  std::vector<std::string> texts;
  texts.push_back("q");
  for (std::size_t n = 1; n <= 18; ++n) {
    texts.push_back(std::string(n, 'k'));
    if (n == 1) continue;
    texts.push_back(std::string(n - 1, 'k') + 'q');  // but for its last byte
    texts.push_back('q' + std::string(n - 1, 'k'));  // but for its first
  }
  for (const std::string& t :
       {std::string("abcdefgh"), std::string("abcdefghi"), std::string("abcdefghj"), std::string("abcdefgh\x01", 9),
        std::string("a\0", 2), std::string("\0a", 2), std::string("a\0\0", 3), std::string("é"), std::string("straße"),
        std::string("İzmirlik"), std::string("~çağdaş")})
    texts.push_back(t);
  const auto make = [&] {
    std::vector<DocumentTerms> terms(80);
    for (std::size_t i = 0; i < terms.size(); ++i) {
      const std::size_t count = 1 + i % 11;
      for (std::size_t k = 0; k < count; ++k)
        terms[i].terms.append(texts[(i * 7 + k) % texts.size()],
                              FieldFreq{static_cast<std::uint32_t>(i % 3), static_cast<std::uint32_t>(k + 1)});
      terms[i].len = static_cast<std::uint32_t>(count);
    }
    return terms;
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 80; ++i) ids.push_back("doc-" + std::to_string(i));
  const auto fill = [&](bool sharded) {
    kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 4}};
    std::vector<DocumentTerms> terms = make();
    std::vector<InvertedIndex::PreparedDoc> docs;
    for (std::size_t i = 0; i < terms.size(); ++i) docs.push_back({ids[i], "t", &terms[i]});
    InvertedIndex ix;
    if (sharded) {
      ix.add_prepared_sharded(rt, docs);
    } else {
      ix.add_prepared_many(docs);
    }
    std::vector<std::pair<std::string, std::vector<Posting>>> out;
    ix.for_each_term([&](std::string_view text, std::span<const Posting> list) {
      out.emplace_back(std::string(text), std::vector<Posting>(list.begin(), list.end()));
    });
    return out;
  };
  const auto sharded = fill(true);
  EXPECT_EQ(sharded.size(), texts.size());
  EXPECT_EQ(sharded, fill(false));
}

TEST(SearchSnapshotPayload, IndexFilledInPartsPersistsAsOneFilledNoteByNote) {
  const std::vector<std::string> words = {"apple", "pear", "Äpfel", "Birne", "ılık", "café", "résumé", "plum"};
  std::vector<Document> notes;
  for (int i = 0; i < 40; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "0190a1b2-c3d4-7e5f-8a6b-%012d", i);
    std::string body;
    for (int k = 0; k <= i % 5; ++k) body += words[static_cast<std::size_t>(i * 3 + k) % words.size()] + " ";
    body += "only" + std::to_string(i);
    notes.push_back({id, words[static_cast<std::size_t>(i) % words.size()] + " title", body});
  }
  const auto base = [&](bool holding) {
    InvertedIndex ix;
    if (!holding) return ix;
    ix.add({"held-a", "Apple", "apple orchard gone"});
    ix.add({"held-b", "Pear", "pear tree only7"});
    ix.remove("held-a");
    return ix;
  };
  const auto payload = [](const InvertedIndex& ix) {
    const auto p = encode_snapshot_payload({}, ix);
    EXPECT_TRUE(p.has_value());
    return p ? Bytes(p->data(), p->data() + p->size()) : Bytes{};
  };
  struct Case {
    bool holding;
    std::vector<std::size_t> cuts;  // where each run after the first begins
  };
  for (const Case& c : {Case{false, {}}, Case{false, {1}}, Case{false, {13, 26}}, Case{true, {7, 8, 30}},
                        Case{true, {39}}}) {
    SCOPED_TRACE(::testing::Message() << "holding=" << c.holding << " runs=" << c.cuts.size() + 1);
    InvertedIndex one_by_one = base(c.holding);
    for (const Document& d : notes) one_by_one.add(d);

    InvertedIndex filled = base(c.holding);
    std::vector<std::size_t> starts = {0};
    starts.insert(starts.end(), c.cuts.begin(), c.cuts.end());
    starts.push_back(notes.size());
    for (std::size_t r = 0; r + 1 < starts.size(); ++r) {
      InvertedIndex part = filled.empty_part();
      std::vector<DocumentTerms> terms;
      for (std::size_t i = starts[r]; i < starts[r + 1]; ++i) terms.push_back(document_terms(notes[i]));
      InvertedIndex::Batch batch(part);
      for (std::size_t i = starts[r]; i < starts[r + 1]; ++i)
        batch.add({notes[i].id, notes[i].title, &terms[i - starts[r]]});
      batch.finish();
      filled.absorb(part);
      EXPECT_TRUE(part.docs().empty());
    }
    EXPECT_EQ(payload(filled), payload(one_by_one));
    EXPECT_EQ(filled.next_doc(), one_by_one.next_doc());
    EXPECT_EQ(ids_of_hits(filled.query_exact("apple")), ids_of_hits(one_by_one.query_exact("apple")));
    // Later writes find the absorbed notes' terms.
    filled.remove(notes[3].id);
    one_by_one.remove(notes[3].id);
    filled.add({"late", "Plum", "plum only3"});
    one_by_one.add({"late", "Plum", "plum only3"});
    EXPECT_EQ(payload(filled), payload(one_by_one));
  }
}

TEST(SearchSnapshotPayload, NextDocNumberIsNotTrusted) {
  // A counter at its top cannot hand out another number.
  EXPECT_FALSE(decode_snapshot_payload(one_doc_payload(UINT32_MAX)));

  // A counter far above the documents held: a search costs what the
  // documents do, and adds past the top renumber instead of wrapping onto
  // a number in use.
  auto loaded = decode_snapshot_payload(one_doc_payload(UINT32_MAX - 2));
  ASSERT_TRUE(loaded);
  InvertedIndex& ix = loaded->index;
  {
    const testkit::AddressSpaceCap cap(512u << 20);
    ASSERT_TRUE(cap.set() || !testkit::kAddressSpaceCapUsable);
    std::vector<SearchHit> hits;
    EXPECT_NO_THROW(hits = ix.query_exact("x"));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].doc_id, "a");
  }
  ix.add({kA, "", "x one"});
  ix.add({kB, "", "x two"});
  ix.add({"c", "", "x three"});
  EXPECT_EQ(ix.docs().size(), 4u);
  ASSERT_EQ(ix.doc_numbers().size(), 4u);
  for (const auto& [id, n] : ix.doc_numbers()) {
    ASSERT_TRUE(ix.docs().contains(n)) << id;
    EXPECT_EQ(ix.docs().at(n).id, id);
    EXPECT_LT(n, ix.next_doc()) << id;
  }
  const auto hits = ix.query_exact("x");
  std::vector<std::string> ids;
  for (const SearchHit& h : hits) ids.push_back(h.doc_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{kA, kB, "a", "c"}));
  EXPECT_EQ(ix.query_exact("three").size(), 1u);
}

TEST(SearchSnapshotPayload, RoundTripRecomputesFoldedTerms) {
  InvertedIndex ix;
  ix.add({kA, "Résumé", "résumé resumé café and more words here"});
  ix.add({"att:" + kHex + ":" + kA, "scan", "Ünïcode text"});
  ix.add({kB, "", ""});
  ix.remove(kB);
  const CoveredManifest covered{{kA, nonce(1)}};
  const auto payload = encode_snapshot_payload(covered, ix);
  ASSERT_TRUE(payload);
  const auto back = decode_snapshot_payload(plain(*payload));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->covered, covered);
  EXPECT_EQ(back->index.next_doc(), ix.next_doc());
  EXPECT_EQ(back->index.total_len(), ix.total_len());
  EXPECT_EQ(back->index.docs(), ix.docs());
  EXPECT_EQ(back->index.term_count(), ix.term_count());
  for (const std::string_view t : ix.terms()) EXPECT_EQ(list(back->index, t), list(ix, t)) << t;

  // Sealed: only the right key and account-number hash open it.
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  protocol::types::AccountNumberHash anh{};
  anh.bytes.fill(9);
  const auto blob = encode_snapshot(key, anh, covered, ix);
  ASSERT_TRUE(blob);
  EXPECT_TRUE(decode_snapshot(key, anh, *blob));
  anh.bytes[0] ^= 1;
  EXPECT_FALSE(decode_snapshot(key, anh, *blob));
}

TEST(SearchDeltaRecord, RoundTripAndUnknownVariant) {
  const std::vector<DeltaOp> ops = {
      DeltaUpsert{kA, nonce(2), "T", "body", {{kHex, "a.pdf", "text"}}},
      DeltaRemove{kB},
  };
  const auto payload = encode_delta_record(ops);
  ASSERT_TRUE(payload);
  EXPECT_EQ(decode_delta_record(plain(*payload)), ops);
  const Bytes remove_vector{0x01, 0x01, 0x01, 'x'};
  EXPECT_EQ(decode_delta_record(remove_vector), (std::vector<DeltaOp>{DeltaRemove{"x"}}));
  EXPECT_FALSE(decode_delta_record(Bytes{0x01, 0x02, 0x01, 'x'}));
}

TEST(SearchDeltaPlan, TableOfDirtyInputs) {
  InvertedIndex with_att;
  with_att.add({kA, "", "a"});
  with_att.set_note_attachments(kA, {{kHex, "t", "x"}});
  const InvertedIndex plain_ix;
  const NoteContent content{"T", "B"};
  struct Case {
    const char* name;
    std::vector<DirtyInput> inputs;
    CoveredManifest covered;
    const InvertedIndex* index;
    std::optional<std::vector<DeltaOp>> plan;
  } cases[] = {
      {"nothing", {}, {}, &plain_ix, std::vector<DeltaOp>{}},
      {"removed only, empty manifest",
       {{kA, {std::nullopt, std::nullopt, true}}, {kB, {std::nullopt, std::nullopt, true}}},
       {},
       &plain_ix,
       std::vector<DeltaOp>{DeltaRemove{kA}, DeltaRemove{kB}}},
      {"upsert not on disk", {{kA, {content, std::nullopt, false}}}, {}, &plain_ix, std::vector<DeltaOp>{}},
      {"attachments only", {{kA, {std::nullopt, std::vector<AttachmentDoc>{}, false}}}, {{kA, nonce(1)}}, &plain_ix,
       std::nullopt},
      {"content, no recorded attachments, none indexed",
       {{kA, {content, std::nullopt, false}}},
       {{kA, nonce(1)}},
       &plain_ix,
       std::vector<DeltaOp>{DeltaUpsert{kA, nonce(1), "T", "B", {}}}},
      {"content, no recorded attachments, some indexed",
       {{kA, {content, std::nullopt, false}}},
       {{kA, nonce(1)}},
       &with_att,
       std::nullopt},
      {"content, no recorded attachments, only another note's indexed",
       {{kB, {content, std::nullopt, false}}, {kA, {std::nullopt, std::nullopt, true}}},
       {{kB, nonce(1)}},
       &with_att,
       std::vector<DeltaOp>{DeltaUpsert{kB, nonce(1), "T", "B", {}}, DeltaRemove{kA}}},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_delta_ops(c.inputs, c.covered, *c.index), c.plan) << c.name;
}

// What a query can see of an index: each document by id with its title,
// length and language, and each term with the ids holding it and their
// counts. Doc numbers differ between the paths and are left out.
std::map<std::string, std::vector<std::string>> visible(const InvertedIndex& ix) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [n, e] : ix.docs())
    out["doc " + e.id].push_back(e.title + "|" + std::to_string(e.len) + "|" + e.lang.value_or("-"));
  for (const std::string_view term : ix.terms()) {
    auto& row = out["term " + std::string(term)];
    for (const auto& [n, f] : list(ix, term))
      row.push_back(ix.docs().at(n).id + ":" + std::to_string(f.title) + "/" + std::to_string(f.body));
    std::sort(row.begin(), row.end());
  }
  return out;
}

// Each operation on its own, as the index's single-document calls do it.
void apply_one_by_one(InvertedIndex& ix, CoveredManifest& covered, const std::vector<std::vector<DeltaOp>>& records) {
  for (const auto& r : records)
    for (const DeltaOp& op : r) {
      if (const auto* up = std::get_if<DeltaUpsert>(&op)) {
        ix.add({up->note_id, up->title, up->body});
        ix.set_note_attachments(up->note_id, up->attachments);
        covered.insert_or_assign(up->note_id, up->nonce);
      } else {
        const std::string& id = std::get<DeltaRemove>(op).note_id;
        ix.remove(id);
        ix.remove_note_attachments(id);
        covered.erase(id);
      }
    }
}

// A log replayed as one batch leaves what its records leave applied one by
// one, through repeated upserts, removals, re-adds, attachments replaced and
// dropped, and notes the snapshot held before.
TEST(SearchDeltaApply, ABatchLeavesWhatOneByOneLeaves) {
  const std::string kC = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2c";
  const std::string kHex2(64, 'd');
  const std::vector<std::vector<DeltaOp>> records = {
      {DeltaUpsert{kA, nonce(1), "Alpha", "connection pools and threads", {{kHex, "a.pdf", "invoice total"}}},
       DeltaUpsert{kB, nonce(2), "Beta", "café crème brûlée", {}}},
      {DeltaRemove{kA}},
      {DeltaUpsert{kA, nonce(3), "Alpha again", "the pool came back", {{kHex2, "b.png", "receipt"}}},
       DeltaUpsert{kB, nonce(4), "Beta", "only threads now", {}}},
      {DeltaRemove{kC}, DeltaUpsert{kB, nonce(5), "Beta", "final beta words here", {}}},
  };
  const auto seeded = [&] {
    InvertedIndex ix;
    ix.add({kC, "Gamma", "an older note the snapshot held with words"});
    ix.set_note_attachments(kC, {{kHex, "c.txt", "old attachment text"}});
    ix.add({"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2d", "Kept", "untouched words stay"});
    return ix;
  };
  InvertedIndex one_by_one = seeded(), batch = seeded();
  CoveredManifest covered_one{{kC, nonce(9)}}, covered_batch{{kC, nonce(9)}};
  apply_one_by_one(one_by_one, covered_one, records);
  apply_delta_records(batch, covered_batch, records);
  EXPECT_EQ(visible(batch), visible(one_by_one));
  EXPECT_EQ(covered_batch, covered_one);
  EXPECT_EQ(batch.total_len(), one_by_one.total_len());
  EXPECT_FALSE(batch.has_attachment_docs(kC));
  EXPECT_EQ(batch.query_exact("receipt").size(), 1u);
  EXPECT_TRUE(batch.query_exact("invoice").empty());
}

// A replay tokenising on the blocking pool, as it goes or all ahead of the
// index, leaves the index a replay on the calling thread leaves, doc numbers
// included, over enough notes that the pool's threads take part.
TEST(SearchDeltaApply, OnThePoolLeavesWhatInPlaceLeaves) {
  const std::vector<std::string> bodies = {"connection pools and threads", "café crème brûlée",
                                           "Die Früchte wachsen im Garten", "Işık ve ılık bir akşam", ""};
  const auto id = [](int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "0190a1b2-c3d4-7e5f-8a6b-%012d", i);
    return std::string(buf);
  };
  std::vector<std::vector<DeltaOp>> records(4);
  for (int i = 0; i < 200; ++i) {
    auto& r = records[static_cast<std::size_t>(i % 4)];
    if (i % 7 == 3) {
      r.push_back(DeltaRemove{id(i / 2)});
    } else {
      std::vector<AttachmentDoc> atts;
      if (i % 11 == 5) atts.push_back({kHex, "scan", "gamma g" + std::to_string(i)});
      r.push_back(DeltaUpsert{id(i / 2), nonce(static_cast<std::uint8_t>(i)), "T" + std::to_string(i),
                              bodies[static_cast<std::size_t>(i) % bodies.size()] + " w" + std::to_string(i),
                              std::move(atts)});
    }
  }
  const auto seeded = [&] {
    InvertedIndex ix;
    for (int i = 0; i < 60; i += 3) ix.add({id(i), "Old", "older words " + std::to_string(i)});
    return ix;
  };
  InvertedIndex in_place = seeded(), pooled = seeded(), ahead = seeded();
  CoveredManifest covered_in_place, covered_pooled, covered_ahead;
  apply_delta_records(in_place, covered_in_place, records);
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 4}};
  apply_delta_records(pooled, covered_pooled, records, rt);
  {
    PreparedDelta delta = prepare_delta_records(records, rt);
    apply_prepared_delta(ahead, covered_ahead, delta);
    EXPECT_TRUE(delta.prepared.empty());
  }
  ASSERT_TRUE(in_place.has_attachment_docs(id(5 / 2)) || in_place.has_attachment_docs(id(16 / 2)));
  const struct {
    const char* way;
    const InvertedIndex& ix;
    const CoveredManifest& covered;
  } ways[] = {{"pooled", pooled, covered_pooled}, {"ahead", ahead, covered_ahead}};
  for (const auto& w : ways) {
    EXPECT_EQ(w.covered, covered_in_place) << w.way;
    EXPECT_EQ(w.ix.next_doc(), in_place.next_doc()) << w.way;
    EXPECT_EQ(w.ix.docs(), in_place.docs()) << w.way;
    EXPECT_EQ(w.ix.total_len(), in_place.total_len()) << w.way;
    ASSERT_EQ(std::vector<std::string_view>(w.ix.terms().begin(), w.ix.terms().end()),
              std::vector<std::string_view>(in_place.terms().begin(), in_place.terms().end()))
        << w.way;
    for (const std::string_view term : in_place.terms())
      EXPECT_EQ(list(w.ix, term), list(in_place, term)) << w.way << " " << term;
  }
}

// Everything a ranked query gives back, the score to the bit.
std::vector<std::string> answers(const InvertedIndex& ix, const std::vector<std::string>& queries) {
  std::vector<std::string> out;
  for (const std::string& q : queries) {
    for (const bool folded : {false, true}) {
      const auto hits = folded ? ix.query_folded(q) : ix.query_exact(q);
      std::string row = (folded ? "folded " : "exact ") + q + ":";
      for (const SearchHit& h : hits) {
        char score[16];
        std::snprintf(score, sizeof score, "%a", static_cast<double>(h.score));
        row += " " + h.doc_id + "|" + h.title + "|" + score + "|" + (h.matched_in.title ? "t" : "") +
               (h.matched_in.body ? "b" : "");
        for (const std::string& t : h.terms) row += "," + t;
      }
      out.push_back(row);
    }
  }
  return out;
}

// Terms, postings and documents as stored, doc numbers included.
std::vector<std::string> stored_form(const InvertedIndex& ix) {
  std::vector<std::string> out;
  for (const std::string_view term : ix.terms()) {
    std::string row(term);
    for (const auto& [n, f] : ix.postings(term))
      row += " " + std::to_string(n) + ":" + std::to_string(f.title) + "/" + std::to_string(f.body);
    out.push_back(row);
  }
  out.push_back("terms " + std::to_string(ix.term_count()) + " next " + std::to_string(ix.next_doc()) + " len " +
                std::to_string(ix.total_len()));
  std::map<std::uint32_t, std::string> docs;
  for (const auto& [n, e] : ix.docs()) docs[n] = e.id + "|" + e.title + "|" + std::to_string(e.len) + "|" + e.lang.value_or("-");
  for (const auto& [n, d] : docs) out.push_back(std::to_string(n) + " " + d);
  return out;
}

std::string filler_id(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0190a1b2-c3d4-7e5f-8a6b-%012d", i);
  return buf;
}

// A decoded snapshot is the index that wrote it: the same terms with the
// same postings, the same documents and the same answers; and both go on
// alike through later adds and removals (the decoded one finding its terms
// and its documents' terms anew).
TEST(SearchSnapshotPayload, DecodedIndexAnswersAsTheWriter) {
  struct Doc {
    std::string id, title, body;
  };
  const std::vector<Doc> table = {
      {kA, "Résumé", "Résumé, resumé and RESUME: the same word three ways, café crème"},
      {kB, "Connection pools", "Pooling connections keeps threads busy; the pool grows and shrinks"},
      {"att:" + kHex + ":" + kA, "scan.pdf", "Invoice total für Café Müller, naïve façade"},
      {"de", "Früchte", "Die Früchte wachsen im Garten und die Kinder spielen draußen im Sommer"},
      {"tr", "Şehir", "Istanbul bu yıl çok güzel bir şehir olarak kaldı ve biz orada yaşamaktan mutluyuz"},
      {"empty", "", "!!"},
      {"title only", "Quarterly planning", ""},
      {"digits", "", "version 2026 build 42 r2d2 c3po"},
      {"removed", "gone", "words that leave the index before it is written"},
      {"marks", "", "e\u0301te\u0301 combining marks and precomposed été"},
  };
  const std::vector<std::string> queries = {"resume",  "résumé", "cafe", "café",     "pool",  "connection pool",
                                            "fruchte", "früchte", "istanbul", "sehir", "şehir", "2026",
                                            "r2",      "quarter", "inv",  "naive",    "the",   "words", "e"};
  InvertedIndex ix;
  for (const Doc& d : table) ix.add({d.id, d.title, d.body});
  // Enough other documents that a single removal goes by the document's
  // own terms.
  for (int i = 0; i < 100; ++i)
    ix.add({filler_id(i), "Filler " + std::to_string(i), "pool words number " + std::to_string(i % 7) + " café"});
  ix.remove("removed");  // leaves a gap in the doc numbers
  ix.add({kB, "Connection pools", "Pooling connections again, the pool came back"});

  const auto payload = encode_snapshot_payload({}, ix);
  ASSERT_TRUE(payload);
  auto back = decode_snapshot_payload(plain(*payload));
  ASSERT_TRUE(back);
  InvertedIndex& decoded = back->index;
  EXPECT_EQ(stored_form(decoded), stored_form(ix));
  EXPECT_EQ(answers(decoded, queries), answers(ix, queries));

  for (InvertedIndex* side : {&ix, &decoded}) {
    side->remove(filler_id(3));
    side->add({"de", "Früchte", "Neue Früchte im Herbst, Äpfel und Birnen"});
    side->set_note_attachments(kA, {{std::string(64, 'e'), "note.txt", "résumé attached café"}});
    side->remove_many({filler_id(5), filler_id(6), "tr"}, true);
    side->add({"new", "Brand new", "pool résumé fresh words"});
  }
  EXPECT_EQ(stored_form(decoded), stored_form(ix));
  EXPECT_EQ(answers(decoded, queries), answers(ix, queries));
  // And written again, it reads back the same.
  const auto again = decode_snapshot_payload(plain(*encode_snapshot_payload({}, decoded)));
  ASSERT_TRUE(again);
  EXPECT_EQ(stored_form(again->index), stored_form(ix));
}

// A replay of many edits over a decoded snapshot leaves what the edits
// applied one by one leave: notes edited over and over, removed and
// re-added, their attachments replaced, across several records.
TEST(SearchDeltaApply, LargeEditSetOverADecodedSnapshot) {
  const std::vector<std::string> words = {"alpha", "beta",   "gamma",  "café",  "résumé", "pool",  "thread",
                                          "früchte", "şehir", "naïve", "delta", "omega", "sigma", "kappa"};
  const auto body = [&](int i, int version) {
    std::string b;
    for (int k = 0; k < 12; ++k) b += words[static_cast<std::size_t>((i * 7 + k * 3 + version) % 14)] + " ";
    return b + "v" + std::to_string(version) + " n" + std::to_string(i);
  };
  InvertedIndex seeded;
  CoveredManifest covered_seed;
  for (int i = 0; i < 400; ++i) {
    seeded.add({filler_id(i), "Note " + std::to_string(i), body(i, 0)});
    if (i % 10 == 0) seeded.set_note_attachments(filler_id(i), {{std::string(64, 'a'), "a.pdf", body(i, 100)}});
    covered_seed.emplace(filler_id(i), nonce(0));
  }
  std::vector<std::vector<DeltaOp>> records(6);
  for (int e = 0; e < 1500; ++e) {
    const int i = (e * 37) % 450;  // some notes the snapshot does not hold
    auto& r = records[static_cast<std::size_t>(e % 6)];
    if (e % 11 == 5) {
      r.push_back(DeltaRemove{filler_id(i)});
    } else {
      std::vector<AttachmentDoc> atts;
      if (e % 4 == 0) atts.push_back({std::string(64, 'b'), "b.txt", body(i, e + 1000)});
      r.push_back(DeltaUpsert{filler_id(i), nonce(static_cast<std::uint8_t>(e)), "Note " + std::to_string(i),
                              body(i, e), atts});
    }
  }
  auto decoded = decode_snapshot_payload(plain(*encode_snapshot_payload(covered_seed, seeded)));
  ASSERT_TRUE(decoded);
  InvertedIndex one_by_one = seeded;
  CoveredManifest covered_one = covered_seed;
  apply_one_by_one(one_by_one, covered_one, records);
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 4}};
  apply_delta_records(decoded->index, decoded->covered, records, rt);
  EXPECT_EQ(decoded->covered, covered_one);
  EXPECT_EQ(visible(decoded->index), visible(one_by_one));
  EXPECT_EQ(decoded->index.total_len(), one_by_one.total_len());
  EXPECT_EQ(decoded->index.term_count(), one_by_one.term_count());
  const std::vector<std::string> queries = {"cafe", "café", "pool thread", "v1499", "n44", "resume", "sig"};
  EXPECT_EQ(answers(decoded->index, queries), answers(one_by_one, queries));
}

TEST(SearchDeltaApply, ApplyTwiceAndReconcile) {
  InvertedIndex ix;
  CoveredManifest covered;
  const std::vector<DeltaOp> ops = {DeltaUpsert{kA, nonce(1), "T", "alpha beta", {{kHex, "s", "gamma"}}},
                                    DeltaRemove{kB}};
  apply_delta_ops(ix, covered, ops);
  apply_delta_ops(ix, covered, ops);
  EXPECT_EQ(ix.docs().size(), 2u);
  EXPECT_EQ(covered, (CoveredManifest{{kA, nonce(1)}}));
  EXPECT_EQ(ix.query_exact("gamma").size(), 1u);

  // kA changed on disk without a fresh read: old document and nonce stay;
  // kB is new and read; a vanished covered note goes (not its attachments).
  covered["gone"] = nonce(5);
  ix.add({"gone", "", "old"});
  kelo_core::note_nonce::NonceManifest disk{{kA, nonce(2)}, {kB, nonce(3)}};
  FreshDocuments fresh{{kB, {"New", "fresh text"}}};
  reconcile(ix, covered, disk, fresh);
  EXPECT_EQ(covered, (CoveredManifest{{kA, nonce(1)}, {kB, nonce(3)}}));
  EXPECT_TRUE(fresh.empty());
  EXPECT_FALSE(ix.contains_doc("gone"));
  EXPECT_TRUE(ix.contains_doc(kB));
  EXPECT_TRUE(ix.has_attachment_docs(kA));
}

// The notes on disk and those covered, interleaved every way: vanished
// before the first note on disk, between two and after the last; unchanged,
// changed with and without a fresh read, covered but not held, and new.
TEST(SearchReconcile, InterleavedNotesEveryWay) {
  const auto id = [](char c) { return "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2" + std::string(1, c); };
  InvertedIndex ix;
  CoveredManifest covered;
  for (const char c : {'0', '2', '3', '4', '6', '8', '9'}) {
    ix.add({id(c), "", std::string("old") + c});
    covered[id(c)] = nonce(1);
  }
  covered[id('5')] = nonce(1);  // covered, yet its document is gone
  kelo_core::note_nonce::NonceManifest disk{{id('2'), nonce(1)}, {id('3'), nonce(2)}, {id('4'), nonce(2)},
                                             {id('5'), nonce(1)}, {id('7'), nonce(1)}, {id('8'), nonce(1)},
                                             {id('a'), nonce(1)}};
  FreshDocuments fresh{{id('3'), {"", "new3"}}, {id('5'), {"", "new5"}}, {id('7'), {"", "new7"}}};
  reconcile(ix, covered, disk, fresh);
  EXPECT_EQ(covered, (CoveredManifest{{id('2'), nonce(1)}, {id('3'), nonce(2)}, {id('4'), nonce(1)},
                                      {id('5'), nonce(1)}, {id('7'), nonce(1)}, {id('8'), nonce(1)}}));
  EXPECT_TRUE(fresh.empty());
  struct Held {
    char note;
    const char* word;
    bool found;
  } held[] = {{'0', "old0", false}, {'2', "old2", true},  {'3', "old3", false}, {'3', "new3", true},
              {'4', "old4", true},  {'5', "new5", true},  {'6', "old6", false}, {'7', "new7", true},
              {'8', "old8", true},  {'9', "old9", false}};
  for (const Held& h : held) {
    const auto hits = ix.query_exact(h.word);
    EXPECT_EQ(hits.size() == 1 && hits[0].doc_id == id(h.note), h.found) << h.note << " " << h.word;
  }
  EXPECT_EQ(ix.docs().size(), 6u);
}

}  // namespace

}  // namespace search_persistence_test
