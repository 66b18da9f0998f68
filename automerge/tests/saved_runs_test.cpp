// An edit saved straight from a note's runs must give the bytes the loaded
// document gives for the same edit (and so what the reference
// implementation writes), and leave to the document what the runs cannot
// hold.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "automerge/automerge.hpp"
#include "testkit/oracle.hpp"

namespace saved_runs_test {

using automerge::ActorId;
using automerge::Bytes;
using automerge::CharSplice;
using automerge::Document;
using automerge::SavedRuns;

ActorId actor(std::uint8_t b) { return ActorId(16, b); }

std::string typed(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

Document created(std::uint8_t a, const std::string& text, std::int64_t time = 1000) {
  Document d;
  EXPECT_TRUE(d.set_actor(actor(a)));
  EXPECT_TRUE(d.put_text_object());
  EXPECT_TRUE(d.splice(0, 0, text, automerge::TextUnit::CodePoint));
  d.commit(time);
  return d;
}

void edit(Document& d, std::size_t pos, std::size_t del, const std::string& ins, std::int64_t time) {
  ASSERT_TRUE(d.splice(pos, del, ins, automerge::TextUnit::CodePoint));
  d.commit(time);
}

struct Spl {
  std::size_t pos, del;
  std::string insert;
};

// The document's answer: load, set the actor, splice, commit, save; none
// when it refuses the edit.
std::optional<Bytes> by_document(const Bytes& saved, const ActorId& writer, const std::vector<Spl>& splices,
                                 std::int64_t time, bool compress, Bytes* change = nullptr) {
  auto d = Document::load(saved);
  if (!d || !d->set_actor(writer)) return std::nullopt;
  for (const Spl& s : splices)
    if (!d->splice(s.pos, s.del, s.insert, automerge::TextUnit::CodePoint)) return std::nullopt;
  d->commit(time);
  auto out = d->save(compress);
  if (!out) return std::nullopt;
  if (change) *change = d->last_local_change().value_or(Bytes{});
  return *out;
}

std::optional<SavedRuns::Saved> by_runs(const Bytes& saved, const ActorId& writer, const std::vector<Spl>& splices,
                                        std::int64_t time, bool compress) {
  auto runs = SavedRuns::read(saved);
  EXPECT_TRUE(runs) << "the note does not read as runs";
  if (!runs) return std::nullopt;
  std::vector<CharSplice> cs;
  for (const Spl& s : splices) cs.push_back({s.pos, s.del, s.insert});
  return runs->save_edited(writer, cs, time, compress);
}

// Both ways, both forms; the heads are the saved document's.
void expect_same(const Bytes& saved, const ActorId& writer, const std::vector<Spl>& splices, std::int64_t time) {
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    Bytes change;
    const auto want = by_document(saved, writer, splices, time, compress, &change);
    ASSERT_TRUE(want) << "the document refuses the edit";
    const auto got = by_runs(saved, writer, splices, time, compress);
    ASSERT_TRUE(got) << "the runs left the edit to the document";
    EXPECT_EQ(got->bytes, *want);
    EXPECT_EQ(got->change, change);
    auto reloaded = Document::load(got->bytes);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(got->heads, reloaded->heads());
  }
}

// Notes as the program writes them: typed once, then edited in place by
// one or two writers, with deletions and several characters' widths.
std::vector<std::pair<std::string, Bytes>> notes() {
  std::vector<std::pair<std::string, Bytes>> out;
  out.emplace_back("typed once", *created(1, typed(500)).save());
  {
    Document d = created(1, "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 " + typed(300));
    edit(d, 40, 25, "", 1001);
    edit(d, 100, 1, "replaced", 1002);
    edit(d, 0, 3, "", 1003);
    out.emplace_back("wide characters and deletions", *d.save());
  }
  {
    Document d = created(1, typed(400));
    Document b = d.fork();
    EXPECT_TRUE(b.set_actor(actor(0x09)));
    edit(b, 200, 10, "from an actor sorted first", 1001);
    edit(d, 50, 0, "concurrent", 1002);
    EXPECT_TRUE(d.merge(b));
    edit(d, 210, 2, "after the merge", 1003);
    out.emplace_back("two writers merged", *d.save());
  }
  {
    Document d = created(1, "");
    edit(d, 0, 0, typed(20), 1001);
    edit(d, 0, 20, "", 1002);
    out.emplace_back("emptied", *d.save());
  }
  return out;
}

struct EditCase {
  std::string name;
  std::vector<Spl> splices;
};

TEST(SavedRuns, EditsSaveAsTheLoadedDocumentWould) {
  for (const auto& [note, saved] : notes()) {
    SCOPED_TRACE(note);
    const std::size_t len = *Document::load(saved)->text_length(automerge::TextUnit::CodePoint);
    std::vector<EditCase> cases = {
        {"nothing changed", {}},
        {"insert at the start", {{0, 0, "# Title\n"}}},
        {"append at the end", {{len, 0, "\nlast line \xc3\xa9"}}},
    };
    if (len >= 40) {
      cases.push_back({"one line replaced", {{len / 2, 12, "a rewritten line with \xf0\x9f\x98\x80"}}});
      cases.push_back({"a deletion alone", {{10, 7, ""}}});
      cases.push_back({"one character in front", {{1, 0, "x"}}});
      cases.push_back({"several splices in one edit", {{5, 2, "ab"}, {30, 0, "cd"}, {len - 10, 3, ""}, {0, 1, "\xe6\x97\xa5"}}});
      cases.push_back({"a splice inside what the edit inserted", {{20, 0, "0123456789"}, {25, 0, "inside"}}});
      cases.push_back({"everything replaced", {{0, len, "all new"}}});
      cases.push_back({"everything deleted", {{0, len, ""}}});
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      for (const ActorId& writer : {actor(1), actor(0x05), actor(0xf0), ActorId{0x33, 0x44}}) {
        SCOPED_TRACE(automerge::to_hex(writer));
        expect_same(saved, writer, c.splices, 5000);
      }
    }
  }
}

// An edit of more ops than one change may hold (a pasted or rewritten
// large note) is saved as the document commits it, as several changes in
// a row, rather than left to the document and its op table.
TEST(SavedRuns, AnEditPastOneChangesOpsSavesAsSeveralChanges) {
  const Bytes saved = *created(1, typed(500)).save();
  const std::size_t n = automerge::kMaxChangeOps;
  std::string wide;
  for (std::size_t i = 0; i < 40; ++i) wide += "\xc3\xa9";
  const struct {
    const char* name;
    std::vector<Spl> splices;
  } cases[] = {
      {"one insertion just past a change", {{250, 0, typed(n + 1)}}},
      {"a rewrite of two changes and more", {{0, 500, typed(2 * n + 7) + wide}}},
      {"a deletion and a long insertion elsewhere", {{10, 100, ""}, {300, 0, typed(n)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same(saved, actor(2), c.splices, 5000);
  }
}

// "abc" typed by 01..01 at time 1000, then "b" replaced by "X\u00e9" by
// 02..02 at time 2000: the plain saves before and after, and the new
// head, as the reference implementation wrote them.
TEST(SavedRuns, AFixedEditSavesTheseBytes) {
  const Bytes before = *automerge::bytes_from_hex(
      "856f4a833674d0db00950101100101010101010101010101010101010101c7bb83417a3ed0e1cd48fa3ddbe9e5c06c21a219edeee5afe4"
      "9383bd994d0cc8060102030213022303400256020c010402041104130615082102230234024204560457038001027f007f017f047fe8"
      "077f007f0700010300000103010002020000017d0002017f047465787400030400040101037f0403017f000316616263040000");
  const std::string after =
      "856f4a83c20d034500d001021001010101010101010101010101010101100202020202020202020202020202020201ea5016894f4730d7"
      "73d4e465e060ea35b558cab86827fcceb071e454ebd89e160701030303130323034003430256020e010402041107130815082106230734"
      "024204560857068001058101028301027e00017e01007e040302e8077e00017f000207000105000001050100027e0001020000017b0002"
      "037d017f0474657874000502000201020002017c03017d0101057f0405017f0002167f2602166158c3a9626304007e01007f017f0701";
  const auto got = by_runs(before, actor(2), {{1, 1, "X\xc3\xa9"}}, 2000, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(automerge::to_hex(got->bytes), after);
  ASSERT_EQ(got->heads.size(), 1u);
  EXPECT_EQ(automerge::to_hex(got->heads[0]), "ea5016894f4730d773d4e465e060ea35b558cab86827fcceb071e454ebd89e16");
}

// A time whose difference from the last change's does not fit is clamped
// as commit clamps it.
TEST(SavedRuns, TimesAreClampedAsACommitClampsThem) {
  const Bytes saved = *created(1, typed(100), 1'700'000'000'000).save();
  for (std::int64_t t : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-5}, std::int64_t{0}})
    expect_same(saved, actor(2), {{3, 1, "t"}}, t);
}

// What the runs cannot stand for is left to the document, which then
// decides (refusing the edit, or saving it).
TEST(SavedRuns, LeavesToTheDocumentWhatTheRunsCannotHold) {
  const Bytes saved = *created(1, typed(100)).save();
  auto runs = SavedRuns::read(saved);
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->text().view(), typed(100));
  EXPECT_EQ(runs->authors(), std::vector<ActorId>{actor(1)});
  const struct {
    const char* name;
    std::vector<CharSplice> splices;
    ActorId writer;
  } cases[] = {
      {"a position past the end", {{101, 0, "x"}}, actor(2)},
      {"a deletion past the end", {{90, 11, ""}}, actor(2)},
      {"inserted text that is not UTF-8", {{0, 0, "\xff"}}, actor(2)},
      {"a deletion of what the edit inserted", {{10, 0, "new"}, {9, 3, ""}}, actor(2)},
      {"an empty actor", {{0, 0, "x"}}, ActorId{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(runs->save_edited(c.writer, c.splices, 5000));
  }
  // The document saves the one it can take.
  EXPECT_TRUE(by_document(saved, actor(2), {{10, 0, "new"}, {9, 3, ""}}, 5000, true));
  // A file that is not one document of typed text is not read as runs.
  Document two = created(1, "x");
  ASSERT_TRUE(two.put_text_object());
  two.commit(2000);
  EXPECT_FALSE(SavedRuns::read(*two.save()));
  EXPECT_FALSE(SavedRuns::read(Bytes{}));
}

// Seeded histories of several writers, then a random edit of several
// splices by one of them or by a newcomer.
TEST(SavedRuns, RandomHistoriesAndEditsSaveAsTheDocument) {
  for (std::uint32_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<Document> docs;
    docs.push_back(created(1, typed(300)));
    for (std::uint8_t a : {2, 3}) {
      docs.push_back(docs[0].fork());
      ASSERT_TRUE(docs.back().set_actor(actor(a)));
    }
    std::int64_t time = 2000;
    for (int step = 0; step < 12; ++step) {
      Document& d = docs[rng() % 3];
      if (rng() % 4 == 0) {
        ASSERT_TRUE(d.merge(docs[rng() % 3]));
        continue;
      }
      const std::size_t len = *d.text_length(automerge::TextUnit::CodePoint);
      const std::size_t pos = rng() % (len + 1);
      std::string ins = rng() % 3 == 0 ? "" : typed(1 + rng() % 30);
      if (rng() % 3 == 0) ins += "\xc3\xa9\xf0\x9f\x98\x80";
      edit(d, pos, std::min<std::size_t>(rng() % 20, len - pos), ins, ++time);
    }
    Document& d = docs[rng() % 3];
    const Bytes saved = *d.save();
    std::size_t len = *d.text_length(automerge::TextUnit::CodePoint);
    std::vector<Spl> splices;
    std::size_t from = 0;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n && from <= len; ++k) {
      const std::size_t pos = from + rng() % (len - from + 1);
      const std::size_t del = std::min<std::size_t>(rng() % 15, len - pos);
      std::string ins = rng() % 4 == 0 ? "" : typed(1 + rng() % 12);
      splices.push_back({pos, del, ins});
      len = len - del + ins.size();
      from = pos + ins.size();
    }
    const ActorId writer = rng() % 2 ? actor(static_cast<std::uint8_t>(1 + rng() % 3)) : actor(0x07);
    expect_same(saved, writer, splices, ++time);
  }
}

// The reference implementation's own bytes: its note before an edit, read
// as runs and edited the same way, saves to what it saved after the edit
// (columns deflated by another compressor hold the same bytes).
TEST(SavedRuns, EditsSaveAsTheReferenceImplementationSaves) {
  using nlohmann::json;
  ASSERT_TRUE(testkit::oracles_available());
  const char* kA = "00112233445566778899aabbccddeeff";
  const char* kB = "0123456789abcdef0123456789abcdef";
  const char* kZ = "000102030405060708090a0b0c0d0e0f";
  auto sp = [](std::size_t pos, std::size_t del, const std::string& ins) { return json::array({pos, del, ins}); };
  const std::string base = typed(600);
  struct Ref {
    std::string name;
    const char* writer;
    json splices;
  };
  const std::vector<Ref> edits = {
      {"its own writer replaces a line", kA, json::array({sp(300, 40, "a line rewritten \xc3\xa9")})},
      {"a second writer deletes and inserts", kB, json::array({sp(10, 5, ""), sp(200, 0, "typed by b")})},
      {"a writer sorted first inserts at the start", kZ, json::array({sp(0, 0, "# Heading\n"), sp(500, 3, "")})},
  };
  json cases = json::array();
  for (const Ref& e : edits) {
    json ops = json::array({json{{"op", "new"}, {"doc", "a"}, {"actor", kA}},
                            json{{"op", "create"}, {"doc", "a"}, {"time", 1}, {"text", base}},
                            json{{"op", "edit"}, {"doc", "a"}, {"time", 2}, {"splices", json::array({sp(100, 20, "x")})}},
                            json{{"op", "fork"}, {"doc", "b"}, {"from", "a"}, {"actor", e.writer}},
                            json{{"op", "edit"}, {"doc", "b"}, {"time", 3}, {"splices", e.splices}}});
    cases.push_back({{"name", e.name}, {"ops", ops}, {"load", json::object()}});
  }
  auto run = testkit::run_oracle("automerge_replay.mjs", json{{"cases", cases}}.dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json res = json::parse(run.out);
  for (std::size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(edits[i].name);
    const json& docs = res["cases"][i]["docs"];
    std::vector<Spl> splices;
    for (const json& s : edits[i].splices) splices.push_back({s[0].get<std::size_t>(), s[1].get<std::size_t>(), s[2].get<std::string>()});
    const ActorId writer = *automerge::bytes_from_hex(edits[i].writer);
    for (const char* form : {"save", "nocompress"}) {
      SCOPED_TRACE(form);
      const Bytes before = *automerge::bytes_from_hex(docs["a"][form].get<std::string>());
      const bool compress = std::string(form) == "save";
      const auto got = by_runs(before, writer, splices, 3, compress);
      ASSERT_TRUE(got);
      if (!compress) {
        EXPECT_EQ(automerge::to_hex(got->bytes), docs["b"][form].get<std::string>());
        continue;
      }
      // Deflate streams differ between compressors: what they hold must not.
      auto ours = Document::load(got->bytes);
      ASSERT_TRUE(ours);
      EXPECT_EQ(automerge::to_hex(*ours->save(false)), docs["b"]["nocompress"].get<std::string>());
    }
  }
}

// The changes read from the runs are the loaded document's, field by
// field: the history of a note is listed from them.
TEST(SavedRuns, ItsChangesAreTheLoadedDocumentsChanges) {
  for (const auto& [name, saved] : notes()) {
    SCOPED_TRACE(name);
    auto runs = SavedRuns::read(saved);
    ASSERT_TRUE(runs);
    auto doc = Document::load(saved);
    ASSERT_TRUE(doc);
    const auto got = runs->changes();
    const auto want = doc->changes();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].hash, want[i].hash);
      EXPECT_EQ(got[i].actor, want[i].actor);
      EXPECT_EQ(got[i].seq, want[i].seq);
      EXPECT_EQ(got[i].start_op, want[i].start_op);
      EXPECT_EQ(got[i].time, want[i].time);
      EXPECT_EQ(got[i].message, want[i].message);
      EXPECT_EQ(got[i].deps, want[i].deps);
      EXPECT_EQ(got[i].op_count, want[i].op_count);
      EXPECT_EQ(got[i].size, want[i].size);
    }
  }
}

// The text at any version read from the runs is the loaded document's: at
// each change alone and at each two together (concurrent ones among them),
// and an unknown change is refused as the document refuses it.
TEST(SavedRuns, ItsTextAtEveryVersionIsTheLoadedDocuments) {
  auto cases = notes();
  {
    // Typed on at the end over several saves: one run of characters made
    // by three changes, each part shown from its own change on.
    Document d = created(1, typed(30));
    edit(d, 30, 0, "typed on \xc3\xa9\xe6\x97\xa5", 1001);
    edit(d, 41, 0, "\xf0\x9f\x98\x80 and on", 1002);
    cases.emplace_back("typed on over saves", *d.save());
  }
  for (const auto& [name, saved] : cases) {
    SCOPED_TRACE(name);
    auto runs = SavedRuns::read(saved);
    ASSERT_TRUE(runs);
    auto doc = Document::load(saved);
    ASSERT_TRUE(doc);
    std::vector<std::vector<automerge::ChangeHash>> versions;
    const auto changes = doc->changes();
    for (std::size_t i = 0; i < changes.size(); ++i) {
      versions.push_back({changes[i].hash});
      for (std::size_t j = i + 1; j < changes.size(); ++j) versions.push_back({changes[i].hash, changes[j].hash});
    }
    for (const auto& heads : versions) {
      SCOPED_TRACE(automerge::to_hex(heads[0]));
      const auto want = doc->text_at(heads);
      ASSERT_TRUE(want);
      const auto got = runs->text_at(heads);
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->view() == want->view());
    }
    automerge::ChangeHash unknown{};
    unknown[0] = 1;
    const automerge::ChangeHash heads[] = {unknown};
    ASSERT_FALSE(runs->text_at(heads));
    EXPECT_EQ(runs->text_at(heads).error().kind, automerge::ErrorKind::UnknownChange);
  }
}

}  // namespace saved_runs_test
