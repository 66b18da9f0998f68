// Reading a note's text as runs of typed characters must give what the full
// load gives, refuse what it refuses, and leave every other document to it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>

#include "../src/codec.hpp"
#include "../src/doc_impl.hpp"
#include "automerge/automerge.hpp"
#include "chunk_edit.hpp"
#include "kelo/utf8.hpp"
#include "testkit/oracle.hpp"

namespace text_runs_test {

using automerge::ActorId;
using automerge::Bytes;
using automerge::ByteView;
using automerge::Document;

ActorId actor(std::uint8_t b) { return ActorId(16, b); }

Document fresh(std::uint8_t a) {
  Document d;
  EXPECT_TRUE(d.set_actor(actor(a)));
  return d;
}

Document created(std::uint8_t a, const std::string& text, std::int64_t time = 1000) {
  Document d = fresh(a);
  EXPECT_TRUE(d.put_text_object());
  EXPECT_TRUE(d.splice(0, 0, text));
  d.commit(time);
  return d;
}

void edit(Document& d, std::size_t pos, std::size_t del, const std::string& ins, std::int64_t time) {
  ASSERT_TRUE(d.splice(pos, del, ins));
  d.commit(time);
}

Document forked(const Document& d, std::uint8_t a) {
  Document f = d.fork();
  EXPECT_TRUE(f.set_actor(actor(a)));
  return f;
}

std::string repeated(std::string_view c, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += c;
  return s;
}

std::string typed(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// An uncompressed document with the first `from` in its body replaced by
// `to`, its checksum made good again (its change hashes are not).
Bytes patched_values(const Bytes& doc, std::string_view from, std::string_view to) {
  auto hex = [](std::string_view s) { return automerge::to_hex(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())); };
  return chunk_edit::rechunk(automerge::detail::kChunkDocument, chunk_edit::patch(chunk_edit::body_of(doc), hex(from), hex(to)));
}

// The full load's answer: the text, or the error kind.
std::string full_read(const Bytes& bytes) {
  auto d = Document::load(bytes);
  if (!d) return "error " + std::to_string(static_cast<int>(d.error().kind));
  auto t = d->text();
  if (!t) return "error " + std::to_string(static_cast<int>(t.error().kind));
  return std::string(t->view());
}

std::string text_read(const Bytes& bytes) {
  auto t = Document::load_text(bytes);
  if (!t) return "error " + std::to_string(static_cast<int>(t.error().kind));
  return std::string(t->view());
}

// Whether the runs took the file (rather than leaving it to the full load).
bool as_runs(const Bytes& bytes) {
  bool told = false;
  return automerge::detail::read_text_runs(bytes, {}, told).has_value();
}

struct Case {
  std::string name;
  std::function<Bytes()> make;
  bool runs;  // read as runs
};

// Texts the runs take, or leave to the full load, and files no load takes.
std::vector<Case> text_cases() {
  return {
      {"one typed run", [] { return *created(1, typed(5000)).save(); }, true},
      {"accents, CJK and emoji", [] { return *created(1, "h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80!").save(); }, true},
      {"empty text", [] { return *created(1, "").save(); }, true},
      {"a run split by an insert",
       [] {
         Document d = created(1, typed(300));
         edit(d, 150, 0, "INSERTED", 2000);
         return *d.save();
       },
       true},
      {"deletions inside a run",
       [] {
         Document d = created(1, typed(300));
         edit(d, 100, 20, "", 2000);
         edit(d, 10, 1, "", 3000);
         edit(d, 200, 5, "x", 4000);
         return *d.save();
       },
       true},
      {"everything deleted",
       [] {
         Document d = created(1, typed(40));
         edit(d, 0, 40, "", 2000);
         return *d.save();
       },
       true},
      {"typing on across commits",
       [] {
         Document d = created(1, "abc");
         edit(d, 3, 0, "def", 2000);
         edit(d, 6, 0, "ghi", 3000);
         edit(d, 0, 0, "<", 4000);
         edit(d, 2, 0, "inside the first commit's part", 5000);
         return *d.save();
       },
       true},
      {"concurrent inserts inside a run",
       [] {
         Document a = created(1, typed(100));
         Document b = forked(a, 2);
         Document c = forked(a, 3);
         edit(a, 50, 0, "AAAA", 2000);
         edit(b, 50, 0, "BBBB", 2001);
         edit(c, 50, 2, "CC", 2002);
         EXPECT_TRUE(a.merge(b));
         EXPECT_TRUE(a.merge(c));
         edit(a, 52, 0, "after merge", 3000);
         return *a.save();
       },
       true},
      {"two actors deleting one character",
       [] {
         Document a = created(1, typed(20));
         Document b = forked(a, 2);
         edit(a, 5, 1, "", 2000);
         edit(b, 5, 1, "", 2001);
         EXPECT_TRUE(a.merge(b));
         return *a.save();
       },
       true},
      {"uncompressed save", [] { return *created(1, typed(2000)).save(false); }, true},
      // Long runs of one width of character, and widths changing inside a run.
      {"a long text of two-byte characters", [] { return *created(1, repeated("\xd0\xb4", 3000)).save(); }, true},
      {"a long text of three-byte characters", [] { return *created(1, repeated("\xe6\x97\xa5", 3000)).save(); }, true},
      {"a long text of four-byte characters", [] { return *created(1, repeated("\xf0\x9f\x98\x80", 2000)).save(); }, true},
      {"widths changing inside long runs",
       [] {
         return *created(1, typed(700) + "\xc3\xa9" + typed(3) + repeated("\xd0\xb4", 500) + "x" +
                                repeated("\xf0\x9f\x98\x80", 300) + typed(900))
                     .save();
       },
       true},
      {"deletions and inserts spread over a long run",
       [] {
         Document d = created(1, typed(4000) + repeated("\xe6\x97\xa5", 1000));
         for (std::size_t k = 0; k < 10; ++k) {
           const std::size_t at = 4500 - 431 * k;
           edit(d, at, at % 3, at % 2 ? "" : "ins", static_cast<std::int64_t>(2000 + k));
         }
         return *d.save();
       },
       true},
      {"a run typed on by a second actor",
       [] {
         Document a = created(1, typed(1500));
         Document b = forked(a, 2);
         edit(b, 1500, 0, typed(1500), 2000);
         edit(b, 700, 0, typed(800), 3000);
         EXPECT_TRUE(a.merge(b));
         edit(a, 3000, 0, repeated("\xd0\xb4", 600), 4000);
         return *a.save();
       },
       true},
      // Stored bytes changed inside a long run: the change hashes no longer
      // match, and both reads must refuse alike.
      {"a bad byte inside a long run",
       [] { return patched_values(*created(1, typed(3000)).save(false), typed(26), "abcdefghijkl\xffnopqrstuvwxyz"); },
       false},
      {"two characters where one two-byte one stood",
       [] { return patched_values(*created(1, repeated("\xd0\xb4", 2000)).save(false), "\xd0\xb4\xd0\xb4", "ab\xd0\xb4"); },
       false},
      // Left to the full load.
      {"text replaced by a new text",
       [] {
         Document d = created(1, "old");
         EXPECT_TRUE(d.put_text_object());
         EXPECT_TRUE(d.splice(0, 0, "new"));
         d.commit(2000);
         return *d.save();
       },
       false},
      {"two devices' texts merged",
       [] {
         Document a = created(1, "one");
         Document b = created(2, "two");
         EXPECT_TRUE(a.merge(b));
         return *a.save();
       },
       false},
      {"a change beside the document",
       [] {
         Document d = created(1, "abc");
         Bytes saved = *d.save();
         edit(d, 1, 0, "x", 2000);
         Bytes change = *d.last_local_change();
         saved.insert(saved.end(), change.begin(), change.end());
         return saved;
       },
       false},
      {"a held-back change",
       [] {
         Document a = created(1, "abc");
         Document b = forked(a, 2);
         edit(b, 1, 0, "x", 2000);
         edit(b, 1, 0, "y", 3000);
         EXPECT_TRUE(a.apply_change(*b.last_local_change()));
         return *a.save();
       },
       false},
      {"a history of keystrokes",
       [] {
         Document d = created(1, "");
         for (int i = 0; i < 100; ++i) edit(d, static_cast<std::size_t>(i), 0, "k", 2000 + i);
         return *d.save();
       },
       false},
      {"no text", [] { return *Document().save(); }, false},
      {"empty input", [] { return Bytes{}; }, false},
  };
}

TEST(TextRuns, ReadsWhatTheFullLoadReads) {
  for (const Case& c : text_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = c.make();
    EXPECT_EQ(as_runs(bytes), c.runs);
    EXPECT_EQ(text_read(bytes), full_read(bytes));
    // Readers of a note take its text as valid UTF-8 without checking again.
    if (auto t = Document::load_text(bytes)) {
      EXPECT_TRUE(kelo::utf8::is_valid(t->view()));
    }
  }
}

// A thread reads note after note in the tables the note before left: every
// text above, with a history of three actors with deletes and a text too
// large for its tables to be kept among them. In either order each is taken
// as runs or not as when read alone, and reads as the full load reads it.
TEST(TextRuns, ReadsInTurnAsEachAlone) {
  std::vector<Case> cases = text_cases();
  cases.push_back({"three actors inserting and deleting",
                   [] {
                     Document a = created(1, typed(400));
                     Document b = forked(a, 2);
                     Document c = forked(a, 3);
                     edit(a, 50, 10, "AAAA", 2000);
                     edit(b, 300, 0, repeated("\xd0\xb4", 40), 2001);
                     edit(c, 120, 30, "", 2002);
                     EXPECT_TRUE(a.merge(b));
                     EXPECT_TRUE(a.merge(c));
                     return *a.save();
                   },
                   true});
  cases.insert(cases.begin() + static_cast<std::ptrdiff_t>(cases.size() / 2),
               Case{"a long text edited here and there",
                   [] {
                     Document d = created(5, typed(100000));
                     for (std::size_t k = 0; k < 40; ++k)
                       edit(d, 97 + 2400 * k, k % 3, "ins", static_cast<std::int64_t>(2000 + k));
                     return *d.save();
                   },
                   true});
  std::vector<Bytes> docs;
  std::vector<std::string> alone;
  for (const Case& c : cases) {
    docs.push_back(c.make());
    alone.push_back(full_read(docs.back()));
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const std::size_t i = pass == 0 ? k : cases.size() - 1 - k;
      SCOPED_TRACE(testing::Message() << "pass " << pass << ", " << cases[i].name);
      // Read once each: a second read would start from what the first left.
      bool told = false;
      const auto runs = automerge::detail::read_text_runs(docs[i], {}, told);
      EXPECT_EQ(runs.has_value(), cases[i].runs);
      if (runs) {
        EXPECT_EQ(std::string(runs->view()), alone[i]);
      }
    }
  }
}

// Seeded edit and merge traces of three actors: every state read as runs.
TEST(TextRuns, RandomTracesReadAsTheFullLoad) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<Document> docs;
    docs.push_back(created(1, typed(60)));
    docs.push_back(forked(docs[0], 2));
    docs.push_back(forked(docs[0], 3));
    std::int64_t time = 2000;
    for (int step = 0; step < 40; ++step) {
      Document& d = docs[rng() % 3];
      if (rng() % 5 == 0) {
        ASSERT_TRUE(d.merge(docs[rng() % 3]));
        continue;
      }
      const std::size_t len = *d.text_length(automerge::TextUnit::CodePoint);
      const std::size_t pos = rng() % (len + 1);
      const std::size_t del = std::min<std::size_t>(rng() % 4, len - pos);
      std::string ins = rng() % 3 == 0 ? "" : typed(1 + rng() % 6);
      if (rng() % 4 == 0) ins += "\xc3\xa9\xf0\x9f\x98\x80";
      ASSERT_TRUE(d.splice(pos, del, ins, automerge::TextUnit::CodePoint));
      d.commit(++time);
      const Bytes bytes = *d.save();
      ASSERT_TRUE(as_runs(bytes)) << "step " << step;
      ASSERT_EQ(text_read(bytes), full_read(bytes)) << "step " << step;
    }
  }
}

// Documents the reference implementation wrote, with its typed runs split
// by edits, deleted inside, inserted into concurrently and written by
// several actors: read as runs, to its text.
TEST(TextRuns, ReadsTheReferenceImplementationsDocuments) {
  using nlohmann::json;
  ASSERT_TRUE(testkit::oracles_available());
  const char* kA = "00112233445566778899aabbccddeeff";
  const char* kB = "0123456789abcdef0123456789abcdef";
  const char* kC = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
  auto op = [](json o) { return o; };
  auto edit_op = [](const char* doc, int time, json splices) {
    return json{{"op", "edit"}, {"doc", doc}, {"time", time}, {"splices", splices}};
  };
  auto sp = [](std::size_t pos, std::size_t del, const std::string& ins) { return json::array({pos, del, ins}); };
  const std::string base = typed(400);
  json cases = json::array();
  auto add = [&](const std::string& name, json ops) { cases.push_back({{"name", name}, {"ops", ops}, {"load", json::object()}}); };
  const json start = op({{"op", "new"}, {"doc", "a"}, {"actor", kA}});
  const json create = op({{"op", "create"}, {"doc", "a"}, {"time", 1}, {"text", base}});
  add("runs split by edits", json::array({start, create, edit_op("a", 2, json::array({sp(100, 0, "one")})),
                                           edit_op("a", 3, json::array({sp(300, 0, "two"), sp(5, 0, "three")}))}));
  add("deletions inside runs", json::array({start, create, edit_op("a", 2, json::array({sp(50, 30, "")})),
                                             edit_op("a", 3, json::array({sp(200, 1, ""), sp(10, 2, "xy")}))}));
  add("concurrent inserts inside a run",
      json::array({start, create, op({{"op", "fork"}, {"doc", "b"}, {"from", "a"}, {"actor", kB}}),
                   op({{"op", "fork"}, {"doc", "c"}, {"from", "a"}, {"actor", kC}}),
                   edit_op("a", 2, json::array({sp(200, 0, "from a")})),
                   edit_op("b", 3, json::array({sp(200, 0, "from b"), sp(201, 3, "")})),
                   edit_op("c", 4, json::array({sp(199, 0, "from c")})),
                   op({{"op", "merge"}, {"doc", "a"}, {"from", "b"}}), op({{"op", "merge"}, {"doc", "a"}, {"from", "c"}}),
                   edit_op("a", 5, json::array({sp(205, 0, "after")}))}));
  add("multiple actors typing on",
      json::array({start, create, op({{"op", "fork"}, {"doc", "b"}, {"from", "a"}, {"actor", kB}}),
                   edit_op("b", 2, json::array({sp(400, 0, "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80")})),
                   op({{"op", "merge"}, {"doc", "a"}, {"from", "b"}}),
                   edit_op("a", 3, json::array({sp(0, 0, "\xe6\x97\xa5\xe6\x9c\xac")})),
                   op({{"op", "merge"}, {"doc", "b"}, {"from", "a"}}),
                   edit_op("b", 4, json::array({sp(3, 0, "typed on by b")}))}));
  auto run = testkit::run_oracle("automerge_replay.mjs", json{{"cases", cases}}.dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json res = json::parse(run.out);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i]["name"].get<std::string>());
    for (auto& [name, rep] : res["cases"][i]["docs"].items()) {
      for (const char* form : {"save", "nocompress"}) {
        SCOPED_TRACE(name + " " + form);
        const Bytes bytes = *automerge::bytes_from_hex(rep[form].get<std::string>());
        EXPECT_TRUE(as_runs(bytes));
        auto text = Document::load_text(bytes);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->view(), rep["text"].get<std::string>());
      }
    }
  }
}

// Runs appended whole give the bytes their values appended one by one give:
// seeded sequences of runs (of nulls too), of every length from one up.
TEST(TextRuns, RunAppendsEncodeAsSingleAppends) {
  namespace ad = automerge::detail;
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    ad::RleEncoder<std::uint64_t> rle_runs, rle_one;
    ad::DeltaEncoder delta_runs, delta_one;
    ad::BoolEncoder bool_runs, bool_one;
    ad::ValueEncoder value_runs, value_one;
    const std::string scalars[] = {"a", "b", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80"};
    std::int64_t counter = 1 + rng() % 100;
    for (int k = 0, runs = 1 + static_cast<int>(rng() % 12); k < runs; ++k) {
      const std::uint64_t n = 1 + rng() % (rng() % 2 ? 3 : 40);
      std::optional<std::uint64_t> v;
      if (rng() % 4 != 0) v = rng() % 3;
      rle_runs.append_run(v, n);
      for (std::uint64_t i = 0; i < n; ++i) rle_one.append(v);
      if (rng() % 5 == 0) {
        delta_runs.append(std::nullopt);
        delta_one.append(std::nullopt);
      } else {
        counter += static_cast<std::int64_t>(rng() % 7) - 2;
        delta_runs.append_consecutive(counter, n);
        for (std::uint64_t i = 0; i < n; ++i) delta_one.append_value(counter + static_cast<std::int64_t>(i));
        counter += static_cast<std::int64_t>(n);
      }
      const bool b = rng() % 2;
      bool_runs.append_run(b, n);
      for (std::uint64_t i = 0; i < n; ++i) bool_one.append(b);
      std::string text;
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::string& c = scalars[rng() % (rng() % 2 ? 1 : 5)];
        text += c;
        value_one.append(6, reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
      }
      value_runs.append_scalars(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    EXPECT_EQ(rle_runs.finish(), rle_one.finish());
    EXPECT_EQ(delta_runs.finish(), delta_one.finish());
    EXPECT_EQ(bool_runs.finish(), bool_one.finish());
    EXPECT_EQ(value_runs.finish_meta(), value_one.finish_meta());
    EXPECT_EQ(value_runs.raw(), value_one.raw());
  }
}

// Passing over the rest of a run gives what reading it value by value
// gives: seeded columns of repeats, literals, nulls and counters stepping
// by one, skipped over at random wherever a decoder says the next values
// are sure.
TEST(TextRuns, SkippingRunsReadsAsReadingThem) {
  namespace ad = automerge::detail;
  std::size_t skipped = 0;  // the skips were taken at all
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<std::optional<std::uint64_t>> vals;
    std::vector<std::optional<std::int64_t>> ctrs;
    std::vector<bool> flags;
    std::int64_t counter = 1 + rng() % 50;
    for (int k = 0, runs = 1 + static_cast<int>(rng() % 12); k < runs; ++k) {
      const std::uint64_t n = 1 + rng() % (rng() % 2 ? 3 : 60);
      std::optional<std::uint64_t> v;
      if (rng() % 4 != 0) v = rng() % 3;
      const bool b = rng() % 2;
      const bool null_ctr = rng() % 6 == 0;
      if (!null_ctr && rng() % 3 == 0) counter += static_cast<std::int64_t>(rng() % 9) - 4;
      // Mostly consecutive counters; some stretches step by another amount.
      const std::int64_t steps[] = {1, 1, 1, 0, 2, -1};
      const std::int64_t step = steps[rng() % 6];
      for (std::uint64_t i = 0; i < n; ++i) {
        vals.push_back(rng() % 8 == 0 ? std::optional<std::uint64_t>(rng() % 3) : v);
        flags.push_back(rng() % 10 == 0 ? !b : b);
        ctrs.push_back(null_ctr ? std::nullopt : std::optional<std::int64_t>(counter));
        if (!null_ctr) counter += step;
      }
    }
    ad::RleEncoder<std::uint64_t> ve;
    ad::DeltaEncoder ce;
    ad::BoolEncoder fe;
    for (std::size_t i = 0; i < vals.size(); ++i) {
      ve.append(vals[i]);
      ce.append(ctrs[i]);
      fe.append(flags[i]);
    }
    const Bytes vb = ve.finish(), cb = ce.finish(), fb = fe.finish();
    ad::RleDecoder<std::uint64_t> vd{ByteView(vb)};
    ad::DeltaDecoder cd{ByteView(cb)};
    ad::BoolDecoder fd{ByteView(fb)};
    const std::size_t n = vals.size();
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(vd.next(), vals[i]) << i;
      ASSERT_EQ(cd.next(), ctrs[i]) << i;
      ASSERT_EQ(fd.next(), flags[i]) << i;
      const std::size_t rest = n - i - 1;
      const std::uint64_t sure = std::min<std::uint64_t>(
          {vd.repeats_left(), cd.steps_left(1), fd.repeats_left(), static_cast<std::uint64_t>(rest)});
      if (sure == 0 || rng() % 3 == 0) continue;
      const std::size_t k = 1 + rng() % sure;
      for (std::size_t j = 1; j <= k; ++j) {
        ASSERT_EQ(vals[i + j], vals[i]) << i + j;
        ASSERT_EQ(ctrs[i + j], *ctrs[i] + static_cast<std::int64_t>(j)) << i + j;
        ASSERT_EQ(flags[i + j], flags[i]) << i + j;
      }
      vd.skip_repeats(k);
      cd.skip_steps(k, 1);
      fd.skip_repeats(k);
      i += k;
      skipped += k;
      ASSERT_EQ(cd.last(), *ctrs[i]);
    }
    EXPECT_TRUE(vd.finished());
    EXPECT_TRUE(cd.finished());
    EXPECT_TRUE(fd.finished());
  }
  EXPECT_GT(skipped, 0u);
}

// The ASCII count the readers and the encoder take typed text by: every
// length around the 32- and 8-byte steps, with one non-ASCII byte at each
// place or none, counts as byte by byte.
TEST(TextRuns, AsciiPrefixCountsAsByteByByte) {
  for (std::size_t n = 0; n <= 72; ++n) {
    for (std::size_t high = 0; high <= n; ++high) {  // high == n: none
      std::vector<std::uint8_t> bytes(n, 'a');
      if (high < n) bytes[high] = 0xc3;
      // Past the end: a byte that must not be counted.
      bytes.push_back('z');
      EXPECT_EQ(automerge::detail::ascii_prefix(bytes.data(), n), high) << n << " " << high;
    }
  }
}

// The op bound and the caller's hook hold as in the full load: the caller
// hears once, of the same count, and past the bound the read is refused
// before anything is built.
TEST(TextRuns, KeepsTheLoadsBoundAndHook) {
  struct Told {
    int calls = 0;
    std::size_t ops = 0;
  };
  void (*hook)(void*, std::size_t) = [](void* c, std::size_t ops) {
    auto* t = static_cast<Told*>(c);
    ++t->calls;
    t->ops = ops;
  };
  Document edited = created(1, typed(300));
  edit(edited, 20, 30, "new", 2000);
  Document replaced = created(1, "old");
  ASSERT_TRUE(replaced.put_text_object());
  ASSERT_TRUE(replaced.splice(0, 0, "new"));
  replaced.commit(2000);
  for (const Bytes& bytes : {*edited.save(), *replaced.save()}) {
    SCOPED_TRACE(as_runs(bytes) ? "runs" : "full load");
    Told full, runs, none;
    automerge::LoadOptions o;
    o.before_build = hook;
    o.context = &full;
    ASSERT_TRUE(Document::load(bytes, o));
    o.context = &runs;
    ASSERT_TRUE(Document::load_text(bytes, o));
    EXPECT_EQ(runs.calls, 1);
    EXPECT_EQ(runs.ops, full.ops);
    o.context = &none;
    o.max_ops = full.ops - 1;
    auto t = Document::load_text(bytes, o);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, automerge::ErrorKind::TooLarge);
    EXPECT_EQ(none.calls, 0);
  }
}

// An uncompressed document whose op rows are reordered: rows[i] is the old
// row written at place i. Documents without deletes only (no successor
// rows to move along). Change hashes do not cover the stored order, so the
// result passes the hash check.
Bytes reorder_ops(const Bytes& doc, const std::vector<std::size_t>& rows) {
  namespace ad = automerge::detail;
  const Bytes body = chunk_edit::body_of(doc);
  ad::Reader r(body);
  const std::uint64_t n_actors = r.uleb();
  for (std::uint64_t i = 0; i < n_actors; ++i) r.take(static_cast<std::size_t>(r.uleb()));
  r.take(static_cast<std::size_t>(r.uleb() * 32));
  auto metas = [&] {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m(static_cast<std::size_t>(r.uleb()));
    for (auto& [spec, len] : m) spec = r.uleb(), len = r.uleb();
    return m;
  };
  const auto change_metas = metas();
  const std::size_t op_metas_at = body.size() - r.left();
  const auto op_metas = metas();
  std::size_t change_len = 0;
  for (const auto& m : change_metas) change_len += static_cast<std::size_t>(m.second);
  const std::size_t change_at = body.size() - r.left();
  r.take(change_len);
  // Each op column as rows of raw encodings, reordered, then encoded again.
  std::vector<std::vector<std::optional<std::int64_t>>> ints;
  std::vector<std::vector<std::optional<std::string_view>>> strs;
  std::vector<Bytes> out_cols;
  std::vector<std::uint64_t> lens;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> meta_rows;  // value metadata, for the value column
  for (const auto& [spec, len] : op_metas) {
    EXPECT_EQ(spec & 8, 0u) << "compressed column";
    const ByteView data(r.take(static_cast<std::size_t>(len)), static_cast<std::size_t>(len));
    const std::uint64_t type = spec & 7;
    Bytes out;
    if (type == 3) {
      ad::DeltaDecoder dec(data);
      std::vector<std::optional<std::int64_t>> v;
      while (!dec.finished()) v.push_back(dec.next());
      ad::DeltaEncoder enc;
      for (std::size_t i : rows) enc.append(v.at(i));
      out = enc.finish();
    } else if (type == 4) {
      ad::BoolDecoder dec(data);
      std::vector<bool> v;
      while (!dec.finished()) v.push_back(dec.next());
      ad::BoolEncoder enc;
      for (std::size_t i : rows) enc.append(v.at(i));
      out = enc.finish();
    } else if (type == 5) {
      ad::RleDecoder<std::string_view> dec(data);
      std::vector<std::optional<std::string_view>> v;
      while (!dec.finished()) v.push_back(dec.next());
      ad::RleEncoder<std::string_view> enc;
      for (std::size_t i : rows) enc.append(v.at(i));
      out = enc.finish();
    } else if (type == 7) {
      // The value bytes of each row, by the metadata column read just before.
      std::vector<ByteView> v;
      std::size_t at = 0;
      for (const auto& [len_, unused] : meta_rows) {
        v.push_back(data.subspan(at, static_cast<std::size_t>(len_)));
        at += static_cast<std::size_t>(len_);
      }
      for (std::size_t i : rows) out.insert(out.end(), v.at(i).begin(), v.at(i).end());
    } else {
      ad::RleDecoder<std::uint64_t> dec(data);
      std::vector<std::optional<std::uint64_t>> v;
      while (!dec.finished()) v.push_back(dec.next());
      if (type == 6) {
        meta_rows.clear();
        for (const auto& m : v) meta_rows.emplace_back(m.value_or(0) >> 4, 0);
      }
      ad::RleEncoder<std::uint64_t> enc;
      for (std::size_t i : rows) enc.append(v.at(i));
      out = enc.finish();
    }
    out_cols.push_back(out);
  }
  Bytes result(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(op_metas_at));
  chunk_edit::put_uleb(result, op_metas.size());
  for (std::size_t i = 0; i < op_metas.size(); ++i) {
    chunk_edit::put_uleb(result, op_metas[i].first);
    chunk_edit::put_uleb(result, out_cols[i].size());
  }
  result.insert(result.end(), body.begin() + static_cast<std::ptrdiff_t>(change_at),
                body.begin() + static_cast<std::ptrdiff_t>(change_at + change_len));
  for (const Bytes& c : out_cols) result.insert(result.end(), c.begin(), c.end());
  const std::size_t rest = body.size() - r.left();
  result.insert(result.end(), body.begin() + static_cast<std::ptrdiff_t>(rest), body.end());
  return chunk_edit::rechunk(0, result);
}

// A stored order other than the one the elements' keys give: the full load
// places elements by their keys, and so must a read of the text.
TEST(TextRuns, StoredOrderIsCheckedAgainstTheKeys) {
  Document a = created(1, "abcdefgh");
  Document b = forked(a, 2);
  edit(a, 4, 0, "XX", 2000);
  edit(b, 4, 0, "YY", 2001);
  ASSERT_TRUE(a.merge(b));
  const Bytes doc = *a.save(false);
  ASSERT_EQ(full_read(doc), "abcdYYXXefgh");
  // Rows: the text object, then a b c d, then YY, XX, then e f g h.
  std::vector<std::size_t> same(13);
  for (std::size_t i = 0; i < same.size(); ++i) same[i] = i;
  ASSERT_EQ(reorder_ops(doc, same), doc);
  auto moved = [&](std::vector<std::size_t> order) { return reorder_ops(doc, order); };
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"concurrent runs swapped", moved({0, 1, 2, 3, 4, 7, 8, 5, 6, 9, 10, 11, 12})},
      {"two typed characters swapped", moved({0, 2, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
      {"a run moved to the end", moved({0, 1, 2, 3, 4, 9, 10, 11, 12, 5, 6, 7, 8})},
      {"a character moved before what it follows", moved({0, 5, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12})},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(as_runs(bytes));
    EXPECT_EQ(text_read(bytes), full_read(bytes));
  }
}

// Every document fixture and every byte-level damage of a small note: the
// runs give the full load's text or its error, never another.
TEST(TextRuns, AgreesWithTheFullLoadOnDamagedAndForeignFiles) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(KELO_TEST_DATA_DIR))
    if (e.is_regular_file() && e.path().extension() != ".md") {
      std::ifstream f(e.path(), std::ios::binary);
      files.emplace_back(e.path().filename().string(), Bytes((std::istreambuf_iterator<char>(f)), {}));
    }
  Document d = created(1, "abcdef");
  edit(d, 2, 2, "XY", 2000);
  Document b = forked(d, 2);
  edit(b, 3, 0, "q", 2001);
  ASSERT_TRUE(d.merge(b));
  const Bytes plain = *d.save(false);
  const Bytes body = chunk_edit::body_of(plain);
  // Each byte of the body changed, the checksum made right again: most
  // changes are refused, some read differently; both sides must agree.
  for (std::size_t i = 0; i < body.size(); ++i)
    for (std::uint8_t x : {0x01, 0x80, 0xff}) {
      Bytes changed = body;
      changed[i] ^= x;
      files.emplace_back("byte " + std::to_string(i) + " ^ " + std::to_string(x), chunk_edit::rechunk(0, changed));
    }
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(text_read(bytes), full_read(bytes));
  }
}

}  // namespace text_runs_test
