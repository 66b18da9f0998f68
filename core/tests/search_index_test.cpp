#include "kelo_core/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kelo_core/text.hpp"

namespace search_index_test {

namespace {

using namespace kelo_core::search;
using Terms = std::map<std::string, FieldFreq>;

Terms sorted(const TermList& t) { return Terms(t.begin(), t.end()); }

Terms terms_of(const std::string& id, const std::string& title, const std::string& body) {
  return sorted(document_terms(Document{id, title, body}).terms);
}

const std::string kNote = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
const std::string kHex(64, 'a');

PostingList list(const InvertedIndex& ix, std::string_view term) {
  const auto p = ix.postings(term);
  return PostingList(p.begin(), p.end());
}

std::vector<std::string> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.doc_id);
  return out;
}

// Snowball's published vocabularies, a few words per language: the stem
// function must run the right algorithm for each.
TEST(SearchStem, PerLanguageStemsFollowSnowballVocabularies) {
  using kelo_core::text::StemLanguage;
  struct Case {
    StemLanguage lang;
    const char* word;
    const char* stem;
  } cases[] = {
      {StemLanguage::English, "consign", "consign"},     {StemLanguage::English, "consigned", "consign"},
      {StemLanguage::English, "consistency", "consist"}, {StemLanguage::English, "knightly", "knight"},
      {StemLanguage::English, "running", "run"},         {StemLanguage::English, "shoes", "shoe"},
      {StemLanguage::German, "aufeinander", "aufeinand"}, {StemLanguage::German, "häuser", "haus"},
      {StemLanguage::Turkish, "kitaplar", "kitap"},      {StemLanguage::Turkish, "ıstanbul", "ıstanbul"},
  };
  for (const Case& c : cases) EXPECT_EQ(kelo_core::text::stem(c.lang, c.word), c.stem) << c.word;
}

TEST(SearchDocId, AttachmentIdsAndLookalikes) {
  const std::string upper(64, 'A');
  struct Case {
    std::string id;
    SearchDocId parsed;
  } cases[] = {
      {kNote, NoteDoc{kNote}},
      {"att:" + kHex + ":" + kNote, AttachmentDocId{kHex, kNote}},
      {"att:" + upper + ":" + kNote, NoteDoc{"att:" + upper + ":" + kNote}},
      {"att:" + kHex + ":", NoteDoc{"att:" + kHex + ":"}},
      {"att:" + kHex + ":a:b", AttachmentDocId{kHex, "a:b"}},
      {"att:" + kHex.substr(1) + ":" + kNote, NoteDoc{"att:" + kHex.substr(1) + ":" + kNote}},
      {"att:", NoteDoc{"att:"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_search_doc_id(c.id), c.parsed) << c.id;
}

TEST(SearchTokenise, TermsOfTheDocumentRules) {
  // English body of five tokens: stems before exact terms, counts per field.
  const auto shoes = document_terms(Document{kNote, "", "Running shoes were running fast"});
  EXPECT_EQ(shoes.len, 5u);
  EXPECT_EQ(shoes.lang, "en");
  EXPECT_EQ(sorted(shoes.terms), (Terms{{"fast", {0, 1}},
                                        {"run", {0, 2}},
                                        {"running", {0, 2}},
                                        {"shoe", {0, 1}},
                                        {"shoes", {0, 1}},
                                        {"were", {0, 1}}}));

  // Four tokens in all: no detector, no stem, no language.
  const auto four = document_terms(Document{kNote, "Running shoes", "were running"});
  EXPECT_EQ(four.len, 4u);
  EXPECT_EQ(four.lang, std::nullopt);
  EXPECT_EQ(sorted(four.terms),
            (Terms{{"running", {1, 1}}, {"shoes", {1, 0}}, {"were", {0, 1}}}));

  // Ten title tokens and a one-token body: the detector reads the body only
  // and has nothing to place.
  const auto title_heavy =
      document_terms(Document{kNote, "the runners were running through the running shoes shop today", "zzq"});
  EXPECT_EQ(title_heavy.len, 11u);
  EXPECT_EQ(title_heavy.lang, std::nullopt);

  // Diacritics: folded key in notes; plain fold too in attachment text.
  EXPECT_EQ(terms_of(kNote, "", "Café"), (Terms{{"café", {0, 1}}, {"~cafe", {0, 1}}}));
  EXPECT_EQ(terms_of("att:" + kHex + ":" + kNote, "ignored title", "Café"),
            (Terms{{"cafe", {0, 1}}, {"café", {0, 1}}, {"~cafe", {0, 1}}}));
  EXPECT_EQ(terms_of(kNote, "", "cafe"), (Terms{{"cafe", {0, 1}}}));
}

TEST(SearchTokenise, LanguageIsThatOfTheWholeBody) {
  // An English note that opens with a table of addresses and ports longer
  // than the first 2 KB of its body.
  std::string table = "| | | |\n|---|---|---|\n";
  for (int i = 0; table.size() < 2600; ++i)
    table += "| 10.0." + std::to_string(i % 7) + "." + std::to_string(i) + " | " + std::to_string(5432 + i) + " | " +
             std::to_string(16 + i % 8) + " |\n";
  const std::string prose =
      "\nThe service keeps its database connections in a pool. When all the connections are taken, new "
      "requests wait until one is returned, so a slow query holds up everything behind it. We should watch "
      "how long requests wait and raise the limit when the waiting grows.\n";
  InvertedIndex ix;
  ix.add({kNote, "Database notes", table + prose});
  EXPECT_EQ(ix.docs().begin()->second.lang, "en");
  EXPECT_EQ(ids_of(ix.query_exact("connection pool")), (std::vector<std::string>{kNote}));

  // A body long enough to be sampled: the prose lies past a long table
  // and between more of it, and still places the note.
  std::string long_body = table;
  while (long_body.size() < 200 * 1024) long_body += prose + table;
  const auto sampled = document_terms(Document{kNote, "", long_body});
  EXPECT_EQ(sampled.lang, "en");
  EXPECT_TRUE(sampled.terms.contains("connect"));
}

TEST(SearchTokenise, TurkishStemComesFromTurkishLowerForm) {
  const std::string body =
      "Istanbul bu yıl çok güzel bir şehir olarak kaldı ve biz orada yaşamaktan mutluyuz, "
      "çocuklarımız okullarına gidiyorlar ve akşamları evlerimize dönüyoruz";
  const auto t = document_terms(Document{kNote, "", body});
  ASSERT_EQ(t.lang, "tr");
  // The exact term is "istanbul"; the stem input is "ıstanbul".
  EXPECT_TRUE(t.terms.contains("istanbul"));
  const std::string stem = kelo_core::text::stem(kelo_core::text::StemLanguage::Turkish, "ıstanbul");
  EXPECT_NE(stem, "istanbul");
  EXPECT_TRUE(t.terms.contains(stem));
  EXPECT_TRUE(t.terms.contains("~" + kelo_core::text::fold_text(stem)));
}

TEST(SearchIndex, ReplaceRemoveAndAttachments) {
  InvertedIndex ix;
  ix.add({kNote, "Alpha", "one two"});
  ix.add({kNote, "Beta", "three"});
  EXPECT_EQ(ix.docs().size(), 1u);
  EXPECT_EQ(ix.next_doc(), 2u);
  EXPECT_EQ(ix.docs().at(1).title, "Beta");
  EXPECT_TRUE(ix.postings("alpha").empty());
  EXPECT_EQ(ix.total_len(), 2u);

  ix.set_note_attachments(kNote, {{kHex, "scan.pdf", "invoice total"}, {std::string(64, 'b'), "b", "x"}});
  EXPECT_TRUE(ix.has_attachment_docs(kNote));
  EXPECT_TRUE(ix.contains_doc("att:" + kHex + ":" + kNote));
  // The attachment's title is stored, not indexed.
  EXPECT_TRUE(ix.postings("scan").empty());
  EXPECT_EQ(ix.total_len(), 5u);

  ix.set_note_attachments(kNote, {});
  EXPECT_FALSE(ix.has_attachment_docs(kNote));
  EXPECT_TRUE(ix.postings("invoice").empty());
  ix.remove("not indexed");
  ix.remove(kNote);
  EXPECT_EQ(ix.term_count(), 0u);
  EXPECT_EQ(ix.total_len(), 0u);
  EXPECT_TRUE(ix.docs().empty());

  // A document without tokens is still a document.
  ix.add({"empty", "", "!!"});
  EXPECT_TRUE(ix.contains_doc("empty"));
  EXPECT_EQ(ix.term_count(), 0u);
}

// Terms come and go in numbers that make the term table grow, reuse the
// numbers of dead terms and close gaps in its probe runs: every live term
// is still found, in order, and no dead one.
TEST(SearchIndex, TermsComeAndGoThroughTheTable) {
  InvertedIndex ix;
  const auto word = [](int i) {
    std::string w = "w";
    for (int k = i; k > 0; k /= 26) w.push_back(static_cast<char>('a' + k % 26));
    return w;
  };
  const auto id = [](int i) { return "n" + std::to_string(i); };
  for (int i = 0; i < 3000; ++i) ix.add({id(i), "", word(i) + " shared"});
  for (int i = 0; i < 3000; i += 2) ix.remove(id(i));
  for (int i = 3000; i < 4000; ++i) ix.add({id(i), "", word(i) + " shared"});
  ix.remove_many({id(1), id(3), id(5), id(3001)}, false);
  std::vector<std::string> want;
  for (int i = 0; i < 4000; ++i) {
    const bool held = i >= 3000 ? i != 3001 : i % 2 == 1 && i != 1 && i != 3 && i != 5;
    EXPECT_EQ(ix.postings(word(i)).size(), held ? 1u : 0u) << word(i);
    if (held) want.push_back(word(i));
  }
  want.push_back("shared");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(std::vector<std::string>(ix.terms().begin(), ix.terms().end()), want);
  EXPECT_EQ(ix.term_count(), want.size());
  EXPECT_EQ(ix.postings("shared").size(), want.size() - 1);
}

// Terms hashed ahead under one index's key go into another index (whose
// key differs) and into their own, singly and in a batch: each term is one
// entry, found by its text, either way.
TEST(SearchIndex, TermsHashedAheadFindTheirEntries) {
  InvertedIndex a;
  InvertedIndex b;
  for (InvertedIndex* ix : {&a, &b}) ix->add({"held", "", "shared lantern"});
  const auto prepared = [&a](const std::string& id) {
    DocumentTerms t = document_terms({id, "", "shared lantern harbour"});
    a.hash_terms(t);
    return t;
  };
  a.add_prepared({"one", "", ""}, prepared("one"));
  b.add_prepared({"one", "", ""}, prepared("one"));
  DocumentTerms two = prepared("two");
  DocumentTerms three = prepared("three");
  std::vector<InvertedIndex::PreparedDoc> batch = {{"two", "", &two}, {"three", "", &three}};
  b.add_prepared_many(batch);
  for (const auto& [ix, docs] : {std::pair{&a, 2u}, std::pair{&b, 4u}}) {
    EXPECT_EQ(ix->postings("shared").size(), docs);
    EXPECT_EQ(ix->postings("harbour").size(), docs - 1);
    EXPECT_EQ(ix->term_count(), 3u);
    EXPECT_EQ(ids_of(ix->query_exact("lantern harbour")).size(), docs - 1);
  }
}

// A batch naming a held id, or one id twice, ends as the same documents
// added one by one: the same numbers, postings and entries.
TEST(SearchIndex, ABatchWithRepeatedIdsEndsAsAddsInTurn) {
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"x", "alpha beta"}, {"y", "gamma delta"}, {"x", "delta alpha epsilon"}, {"held", "beta gamma"}};
  InvertedIndex one;
  InvertedIndex many;
  for (InvertedIndex* ix : {&one, &many}) ix->add({"held", "", "old words"});
  std::vector<DocumentTerms> terms;
  for (const auto& [id, body] : docs) {
    one.add({id, "", body});
    terms.push_back(document_terms({id, "", body}));
  }
  {
    InvertedIndex::Batch batch(many);
    for (std::size_t i = 0; i < docs.size(); ++i) batch.add({docs[i].first, "", &terms[i]});
  }
  EXPECT_EQ(many.next_doc(), one.next_doc());
  EXPECT_EQ(many.docs(), one.docs());
  ASSERT_EQ(std::vector<std::string>(many.terms().begin(), many.terms().end()),
            std::vector<std::string>(one.terms().begin(), one.terms().end()));
  for (const std::string_view t : one.terms()) EXPECT_EQ(list(many, t), list(one, t)) << t;
}

TEST(SearchIndex, RebuildFoldedPostingsSumsEveryPlainForm) {
  InvertedIndex ix;
  ix.add({kNote, "", "résumé resumé Café"});
  ix.add({"other", "Über", "plain words"});
  InvertedIndex rebuilt = ix;
  rebuilt.rebuild_folded_postings();
  for (const std::string_view t : ix.terms()) {
    ASSERT_FALSE(rebuilt.postings(t).empty()) << t;
    EXPECT_EQ(list(rebuilt, t), list(ix, t)) << t;
  }
  EXPECT_EQ(rebuilt.term_count(), ix.term_count());
  EXPECT_EQ(list(ix, "~resume"), (PostingList{{0, {0, 2}}}));
}

// Two documents of four tokens; the word occurs once, in the title or in
// the body of the first. The title score is 1.0892315, the value of the
// stated order of float operations (one unit in the last place above the
// commonly quoted 1.0892314).
TEST(SearchRank, Bm25Vectors) {
  struct Case {
    const char* title;
    const char* body;
    float score;
    MatchedIn matched;
  } cases[] = {
      {"zebra", "aaa bbb ccc", 1.0892315f, {true, false}},
      {"", "zebra aaa bbb ccc", 0.6931472f, {false, true}},
  };
  for (const Case& c : cases) {
    InvertedIndex ix;
    ix.add({"d1", c.title, c.body});
    ix.add({"d2", "", "ddd eee fff ggg"});
    const auto hits = ix.query_exact("zebra");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].doc_id, "d1");
    EXPECT_EQ(hits[0].score, c.score);
    EXPECT_EQ(hits[0].matched_in, c.matched);
    EXPECT_EQ(hits[0].terms, std::vector<std::string>{"zebra"});
  }
}

TEST(SearchRank, PrefixAndAndSemantics) {
  InvertedIndex ix;
  ix.add({"a", "", "run"});
  ix.add({"b", "", "running shoes"});
  ix.add({"c", "", "runner"});
  ix.add({"d", "", "shoes only"});
  ix.add({"e", "", "café au lait"});
  ix.add({"f", "", "cafe noir"});

  EXPECT_TRUE(ix.query_exact("").empty());
  EXPECT_TRUE(ix.query_exact("?!").empty());
  EXPECT_TRUE(InvertedIndex().query_exact("run").empty());

  auto run = ids_of(ix.query_exact("run"));
  std::sort(run.begin(), run.end());
  EXPECT_EQ(run, (std::vector<std::string>{"a", "b", "c"}));
  // The first word must match exactly (by any expansion); the last as a prefix.
  EXPECT_EQ(ids_of(ix.query_exact("running sho")), std::vector<std::string>{"b"});
  EXPECT_TRUE(ix.query_exact("runn shoes").empty());
  // A repeated word adds both contributions.
  const auto once = ix.query_exact("shoes");
  const auto twice = ix.query_exact("shoes shoes");
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0].score, once[0].score + once[0].score);
  // Equal scores come in id order.
  EXPECT_EQ(ids_of(once), (std::vector<std::string>{"b", "d"}));

  // The exact pass for "café" reaches "cafe" through its fold; the folded
  // pass for "cafe" reaches "café" through "~cafe" and reports "cafe".
  auto cafe = ids_of(ix.query_exact("café"));
  std::sort(cafe.begin(), cafe.end());
  EXPECT_EQ(cafe, (std::vector<std::string>{"e", "f"}));
  const auto folded = ix.query_folded("cafe");
  ASSERT_EQ(folded.size(), 2u);
  for (const auto& h : folded) {
    EXPECT_NE(std::find(h.terms.begin(), h.terms.end(), "cafe"), h.terms.end()) << h.doc_id;
    for (const auto& t : h.terms) EXPECT_FALSE(t.starts_with('~')) << h.doc_id;
  }
  // A token of combining marks only has an empty folded group.
  EXPECT_TRUE(ix.query_folded("\xCC\x81").empty());
}

TEST(SearchRank, TermsAreCutToEightWithoutFoldMarks) {
  InvertedIndex ix;
  ix.add({"d", "", "ab abc abd abe abf abg abh abi abj abk abl ábm"});
  ix.add({"e", "", "zz"});
  const auto hits = ix.query_exact("ab");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_LE(hits[0].terms.size(), 8u);
  for (const auto& t : hits[0].terms) EXPECT_FALSE(t.starts_with('~')) << t;
  // Equal scores sort by term.
  EXPECT_EQ(hits[0].terms.front(), "ab");
}

// Ranking reads candidates through scratch indexed by doc number while the
// numbers stay near the documents held, and by search once they run far
// ahead (thousands of notes added and removed): both must give the same
// hits, scores, fields and terms.
TEST(SearchRank, SparseDocNumbersRankAsDenseOnes) {
  const std::vector<Document> docs = {
      {"a", "Running notes", "run runner running runs café"},    {"b", "", "runway rung shoes cafe"},
      {"c", "Shoes", "running shoes for the runway"},             {"d", "", "ab abc abd abe abf abg abh abi abj"},
      {"e", "Rune", "rune runes ruin café au lait cafes"},        {"f", "", "shoes shoes shoes run"},
  };
  InvertedIndex dense;
  for (const Document& d : docs) dense.add(d);
  InvertedIndex sparse;
  for (int i = 0; i < 5000; ++i) sparse.add({"gone" + std::to_string(i), "", "run shoes ab"});
  for (const Document& d : docs) sparse.add(d);
  for (int i = 0; i < 5000; ++i) sparse.remove("gone" + std::to_string(i));

  for (const char* q : {"run", "ru", "r", "shoes ru", "running sho", "ab", "caf", "café", "shoes run runway"}) {
    for (const bool folded : {false, true}) {
      const auto want = folded ? dense.query_folded(q) : dense.query_exact(q);
      const auto got = folded ? sparse.query_folded(q) : sparse.query_exact(q);
      ASSERT_EQ(got.size(), want.size()) << q;
      EXPECT_FALSE(want.empty()) << q;
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].doc_id, want[i].doc_id) << q;
        EXPECT_EQ(got[i].score, want[i].score) << q;
        EXPECT_EQ(got[i].terms, want[i].terms) << q;
        EXPECT_EQ(got[i].matched_in, want[i].matched_in) << q;
      }
    }
  }
}

// Postings as the documents held give them: for every term of every
// document, its number and counts.
using Model = std::map<std::string, std::map<std::uint32_t, FieldFreq>>;

void expect_holds(const InvertedIndex& ix, const Model& model, const std::string& when) {
  std::size_t live = 0;
  for (const auto& [term, docs] : model) {
    if (docs.empty()) continue;
    ++live;
    const PostingList want(docs.begin(), docs.end());
    ASSERT_EQ(list(ix, term), want) << term << ", " << when;
  }
  EXPECT_EQ(ix.term_count(), live) << when;
}

// Notes sharing words at every rate, added one at a time, a third removed
// (their terms' runs let go), more added, then a batch: runs grow, move and
// take the room others left, and every posting list stays that of the
// documents held.
TEST(SearchIndex, PostingRunsThatMoveAndReuseRoomKeepTheirLists) {
  std::mt19937 rng(20261231);
  const auto word = [](unsigned i) {
    std::string w = "q";
    for (unsigned k = i + 1; k > 0; k /= 26) w.push_back(static_cast<char>('a' + k % 26));
    return w;
  };
  // A skewed draw: a few words in nearly every note, most in a few.
  const auto body = [&] {
    std::string b;
    for (int k = 0; k < 24; ++k) {
      const unsigned r = rng() % 1000;
      b += word(r * r / 1000 % 997) + " ";
    }
    return b;
  };
  InvertedIndex ix;
  Model model;
  // Each held note's number and terms.
  std::map<std::string, std::pair<std::uint32_t, std::vector<std::string>>> held;
  const auto forget = [&](const std::string& id) {
    const auto it = held.find(id);
    if (it == held.end()) return;
    for (const std::string& term : it->second.second) model[term].erase(it->second.first);
    held.erase(it);
  };
  const auto add = [&](const std::string& id, const std::string& text) {
    forget(id);
    const std::uint32_t n = ix.next_doc();
    auto& [number, terms] = held[id];
    number = n;
    for (const auto& [term, freq] : document_terms(Document{id, "", text}).terms) {
      model[std::string(term)][n] = freq;
      terms.emplace_back(term);
    }
    ix.add({id, "", text});
  };
  for (int i = 0; i < 3000; ++i) add("n" + std::to_string(i), body());
  expect_holds(ix, model, "after the first adds");
  for (int i = 0; i < 3000; i += 3) {
    forget("n" + std::to_string(i));
    ix.remove("n" + std::to_string(i));
  }
  expect_holds(ix, model, "after the removals");
  for (int i = 3000; i < 5000; ++i) add("n" + std::to_string(i % 5 == 0 ? i - 3000 : i), body());
  expect_holds(ix, model, "after the second adds");
  std::vector<std::string> ids, texts;
  for (int i = 5000; i < 5200; ++i) {
    ids.push_back("n" + std::to_string(i));
    texts.push_back(body());
  }
  std::vector<DocumentTerms> terms;
  std::vector<InvertedIndex::PreparedDoc> batch;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::uint32_t n = ix.next_doc() + static_cast<std::uint32_t>(i);
    terms.push_back(document_terms(Document{ids[i], "", texts[i]}));
    for (const auto& [term, freq] : terms.back().terms) model[std::string(term)][n] = freq;
  }
  for (std::size_t i = 0; i < ids.size(); ++i) batch.push_back({ids[i], "", &terms[i]});
  ix.add_prepared_many(batch);
  expect_holds(ix, model, "after the batch");
}

// An index adding notes one at a time keeps the stems it worked out from
// one add to the next; given another key (by an assignment) or after a
// removal it works them out afresh. Each note's terms are those it has
// alone, whatever the index went through before.
TEST(SearchIndex, AddsInTurnGiveEachNoteItsOwnTerms) {
  const std::vector<std::pair<std::string, std::string>> notes = {
      {"Running", "The runners were running through the running shoes shop, running late again"},
      {"Häuser", "Die Häuser der Straße waren größer als die Übergänge im Süden der Stadt und die Bürger"},
      {"", "İstanbul bu yıl çok güzel bir şehir olarak kaldı ve biz orada yaşamaktan mutluyuz akşamları"},
      {"Runs", "Runners run; the running connections keep running while the runner waits for them"},
  };
  const auto id = [](std::size_t i) { return "0190a1b2-c3d4-7e5f-8a6b-" + std::to_string(100000000000 + i); };
  const auto check = [&](const InvertedIndex& ix, std::size_t i, const char* when) {
    const auto want = terms_of(id(i), notes[i].first, notes[i].second);
    ASSERT_FALSE(want.empty());
    const std::uint32_t n = ix.doc_numbers().at(id(i));
    for (const auto& [term, freq] : want) {
      const auto p = ix.postings(term);
      const auto at = std::find_if(p.begin(), p.end(), [n](const Posting& x) { return x.first == n; });
      ASSERT_NE(at, p.end()) << term << ", " << when;
      EXPECT_EQ(at->second, freq) << term << ", " << when;
    }
  };
  InvertedIndex ix;
  for (std::size_t i = 0; i < notes.size(); ++i) ix.add({id(i), notes[i].first, notes[i].second});
  for (std::size_t i = 0; i < notes.size(); ++i) check(ix, i, "first adds");
  // Once more, each stem from what the first adds kept.
  for (std::size_t i = 0; i < notes.size(); ++i) ix.add({id(i), notes[i].first, notes[i].second});
  for (std::size_t i = 0; i < notes.size(); ++i) check(ix, i, "adds again");
  InvertedIndex other;
  other.add({id(0), notes[0].first, notes[0].second});
  InvertedIndex copy = ix;
  for (InvertedIndex* into : {&ix, &copy}) {
    *into = other;
    for (std::size_t i = 1; i < notes.size(); ++i) into->add({id(i), notes[i].first, notes[i].second});
    for (std::size_t i = 0; i < notes.size(); ++i) check(*into, i, "after a copy");
  }
  InvertedIndex moved;
  moved.add({id(3), notes[3].first, notes[3].second});
  moved = std::move(ix);
  moved.add({id(0), notes[0].first, notes[0].second});
  for (std::size_t i = 0; i < notes.size(); ++i) check(moved, i, "after a move");
  EXPECT_EQ(moved.docs().size(), notes.size());
}

TEST(SearchIndex, ClearWipesAndEmpties) {
  InvertedIndex ix;
  ix.add({kNote, "Secret", "secret words"});
  ix.clear();
  EXPECT_EQ(ix.term_count(), 0u);
  EXPECT_EQ(ix.next_doc(), 0u);
  EXPECT_TRUE(ix.query_exact("secret").empty());
}

}  // namespace

}  // namespace search_index_test
