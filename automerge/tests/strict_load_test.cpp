// Loading is as strict as the reference implementation: documents it
// refuses, we refuse (each verdict checked against @automerge/automerge
// through the oracle in the same run), and what it accepts we load and save
// back unchanged.
#include <gtest/gtest.h>
#include <sodium.h>
#include <limits>
#include <tuple>
#include <nlohmann/json.hpp>

#include "automerge/automerge.hpp"
#include "chunk_edit.hpp"
#include "testkit/oracle.hpp"

namespace strict_load_test {

using namespace automerge;
using nlohmann::json;

namespace {

using chunk_edit::get_uleb;
using chunk_edit::put_uleb;
using chunk_edit::unhex;

Bytes chunk(std::uint8_t type, const Bytes& body) { return chunk_edit::rechunk(type, body); }

// A document chunk taken apart into its fields and columns, to be edited
// and put back together with a valid checksum.
struct DocParts {
  std::vector<Bytes> actors;
  std::vector<Bytes> heads;
  std::vector<std::pair<std::uint32_t, Bytes>> changes, ops;  // (spec, data)
  Bytes tail;                                                  // head indexes and anything after

  explicit DocParts(const Bytes& doc) {
    std::size_t at = 8;
    EXPECT_EQ(doc.at(at++), 0);
    std::size_t len = get_uleb(doc, at);
    EXPECT_EQ(at + len, doc.size());
    auto bytes = [&](std::size_t n) {
      Bytes v(doc.begin() + static_cast<std::ptrdiff_t>(at), doc.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
      return v;
    };
    for (std::uint64_t n = get_uleb(doc, at); n > 0; --n) actors.push_back(bytes(get_uleb(doc, at)));
    for (std::uint64_t n = get_uleb(doc, at); n > 0; --n) heads.push_back(bytes(32));
    std::vector<std::pair<std::uint32_t, std::size_t>> cm, om;
    for (std::uint64_t n = get_uleb(doc, at); n > 0; --n) {
      auto spec = static_cast<std::uint32_t>(get_uleb(doc, at));
      cm.emplace_back(spec, get_uleb(doc, at));
    }
    for (std::uint64_t n = get_uleb(doc, at); n > 0; --n) {
      auto spec = static_cast<std::uint32_t>(get_uleb(doc, at));
      om.emplace_back(spec, get_uleb(doc, at));
    }
    for (auto [s, n] : cm) changes.emplace_back(s, bytes(n));
    for (auto [s, n] : om) ops.emplace_back(s, bytes(n));
    tail = bytes(doc.size() - at);
  }

  Bytes build() const {
    Bytes body;
    put_uleb(body, actors.size());
    for (const Bytes& a : actors) {
      put_uleb(body, a.size());
      body.insert(body.end(), a.begin(), a.end());
    }
    put_uleb(body, heads.size());
    for (const Bytes& h : heads) body.insert(body.end(), h.begin(), h.end());
    for (const auto* cols : {&changes, &ops}) {
      put_uleb(body, cols->size());
      for (const auto& [s, d] : *cols) {
        put_uleb(body, s);
        put_uleb(body, d.size());
      }
    }
    for (const auto* cols : {&changes, &ops})
      for (const auto& [s, d] : *cols) body.insert(body.end(), d.begin(), d.end());
    body.insert(body.end(), tail.begin(), tail.end());
    return chunk(0, body);
  }

  Bytes& col(std::vector<std::pair<std::uint32_t, Bytes>>& cols, std::uint32_t spec) {
    for (auto& [s, d] : cols)
      if (s == spec) return d;
    ADD_FAILURE() << "no column " << spec;
    static Bytes none;
    return none;
  }
  void drop(std::vector<std::pair<std::uint32_t, Bytes>>& cols, std::uint32_t spec) {
    std::erase_if(cols, [&](const auto& c) { return c.first == spec; });
  }
};

Document hello(std::int64_t time = 1700000000000) {
  Document d;
  EXPECT_TRUE(d.set_actor(unhex("00112233445566778899aabbccddeeff")));
  EXPECT_TRUE(d.put_text_object());
  EXPECT_TRUE(d.splice(0, 0, "hello"));
  EXPECT_TRUE(d.commit(time));
  return d;
}

// A change chunk that makes the root "text" (empty), with an empty column
// of spec `extra` after its own when given.
Bytes text_making_change(std::uint32_t extra) {
  Bytes body = {0, 16};
  body.insert(body.end(), 16, 0xcd);
  body.insert(body.end(), {1, 1, 1, 0, 0});  // seq, startOp, time, no message, no other actors
  std::vector<std::pair<std::uint32_t, Bytes>> cols = {
      {21, unhex("7f0474657874")}, {52, unhex("01")}, {66, unhex("7f04")}, {86, unhex("7f00")}, {112, unhex("7f00")}};
  if (extra) cols.emplace_back(extra, Bytes{});
  put_uleb(body, cols.size());
  for (const auto& [spec, data] : cols) {
    put_uleb(body, spec);
    put_uleb(body, data.size());
  }
  for (const auto& [spec, data] : cols) body.insert(body.end(), data.begin(), data.end());
  return chunk(1, body);
}

// The reference's verdict on each file: loaded (true) or refused.
std::vector<bool> reference_loads(const std::vector<Bytes>& files) {
  json req = {{"docs", json::object()}};
  for (std::size_t i = 0; i < files.size(); ++i)
    req["docs"][std::to_string(i)] = {{"hex", to_hex(ByteView(files[i]))}, {"history", false}};
  auto run = testkit::run_oracle("automerge_inspect.mjs", req.dump());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  json res = json::parse(run.out);
  std::vector<bool> out;
  for (std::size_t i = 0; i < files.size(); ++i) out.push_back(!res[std::to_string(i)].contains("error"));
  return out;
}

// Column specifications used below (see the format notes).
constexpr std::uint32_t kChangeActor = 1, kChangeSeq = 3, kChangeMaxOp = 19, kChangeTime = 35,
                        kDepsNum = 64, kExtraMeta = 86;
constexpr std::uint32_t kKeyActor = 17, kKeyCtr = 19, kIdActor = 33, kIdCtr = 35, kInsert = 52,
                        kAction = 66, kValMeta = 86, kSuccNum = 128;

struct Case {
  std::string what;
  Bytes bytes;
};

// Cases made by editing one base document.
struct Cases : std::vector<Case> {
  const Bytes& base;
  explicit Cases(const Bytes& b) : base(b) {}
  template <class F>
  void edit(std::string what, F&& f) {
    DocParts p(base);
    f(p);
    push_back({std::move(what), p.build()});
  }
};

}  // namespace

TEST(AutomergeStrictLoad, RefusesWhatTheReferenceRefuses) {
  ASSERT_TRUE(testkit::oracles_available());
  const Bytes doc = *hello().save(false);
  Cases cases(doc);
  auto edit = [&](std::string what, auto&& f) { cases.edit(std::move(what), f); };
  // Run-length forms the canonical encoder never writes (same values).
  edit("two literal runs in a row", [](DocParts& p) {
    Bytes& c = p.col(p.ops, kKeyCtr);
    ASSERT_EQ(to_hex(c), "00017e00020301");
    c = unhex("00017f007f020301");
  });
  edit("equal values inside a literal run", [](DocParts& p) {
    Bytes& c = p.col(p.ops, kAction);
    ASSERT_EQ(to_hex(c), "7f040501");
    c = unhex("7a040101010101");
  });
  edit("two null runs in a row", [](DocParts& p) {
    Bytes& c = p.col(p.ops, kKeyActor);
    ASSERT_EQ(to_hex(c), "00020400");
    c = unhex("000100010400");
  });
  // Columns always written; their absence is not read as nulls.
  for (std::uint32_t spec : {kChangeActor, kChangeSeq, kChangeMaxOp, kChangeTime, kDepsNum, kExtraMeta})
    edit("change column " + std::to_string(spec) + " missing", [&](DocParts& p) { p.drop(p.changes, spec); });
  for (std::uint32_t spec : {kIdActor, kIdCtr, kInsert, kAction, kValMeta, kSuccNum})
    edit("op column " + std::to_string(spec) + " missing", [&](DocParts& p) { p.drop(p.ops, spec); });
  // A deflated column whose stream has no final block (one stored block
  // without BFINAL).
  edit("deflate stream without a final block", [](DocParts& p) {
    for (auto& [s, d] : p.ops)
      if (s == kAction) {
        d = chunk_edit::stored_deflate(d, /*final_block=*/false);
        s |= 8;
      }
  });
  edit("byte after the head indexes", [](DocParts& p) { p.tail.push_back(0); });
  edit("null extra metadata", [](DocParts& p) {
    Bytes& c = p.col(p.changes, kExtraMeta);
    ASSERT_EQ(to_hex(c), "7f07");
    c = unhex("0001");
  });
  // The one actor named twice: ops and changes may refer to either place.
  edit("actor listed twice", [](DocParts& p) { p.actors.push_back(p.actors.front()); });
  edit("unknown column out of order", [](DocParts& p) {
    p.ops.insert(p.ops.begin() + 2, {0xf6, unhex("7f00")});
  });
  // After the known columns, but lower in the low byte of its spec (0x44)
  // than the column before it.
  edit("unknown op column 324 last", [](DocParts& p) { p.ops.push_back({324, unhex("00")}); });
  edit("unknown change column 324 last", [](DocParts& p) { p.changes.push_back({324, unhex("00")}); });
  cases.push_back({"change with an unknown column 324 last", text_making_change(324)});
  {
    // Only change chunks, the second's dependency never arriving.
    Document d = hello();
    ASSERT_TRUE(d.splice(0, 1, "j"));
    ASSERT_TRUE(d.commit(1700000001000));
    cases.push_back({"bare change whose dependency never arrives", *d.last_local_change()});
  }
  cases.push_back({"zeros after the columns", chunk(0, Bytes(64, 0))});
  {
    // Times whose running sum overflows: the second change's difference
    // one below the smallest that fits.
    Document d = hello();
    ASSERT_TRUE(d.splice(0, 1, "j"));
    ASSERT_TRUE(d.commit(std::numeric_limits<std::int64_t>::min()));
    DocParts p(*d.save(false));
    Bytes& t = p.col(p.changes, kChangeTime);
    ASSERT_EQ(to_hex(ByteView(t)).substr(16), "80808080808080807f");  // the smallest difference
    t = chunk_edit::patch(t, "80808080808080807f", "ffffffffffffffff7e");
    cases.push_back({"time differences overflowing", p.build()});
  }

  std::vector<Bytes> files;
  for (const Case& c : cases) files.push_back(c.bytes);
  files.push_back(doc);  // the control: both load it
  const auto ref = reference_loads(files);
  EXPECT_TRUE(ref.back());
  EXPECT_TRUE(Document::load(doc));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_FALSE(ref[i]) << "the reference loads it";
    auto r = Document::load(cases[i].bytes);
    EXPECT_FALSE(r);
  }
}

// Faults found once the ops are given to their changes and applied: each
// refused with its own reason. The base's one change holds ops 1..6 (the
// text object, then "hello", each letter typed after the one before).
TEST(AutomergeStrictLoad, RefusesFaultyRowsForTheirReason) {
  const Bytes doc = *hello().save(false);
  struct Fault {
    std::string what;
    std::vector<std::tuple<bool, std::uint32_t, std::string, std::string>> edits;  // (change column?, spec, from, to)
    std::string detail;
  };
  const Fault faults[] = {
      {"maxOp past the last op", {{true, kChangeMaxOp, "7f06", "7f07"}}, "maxOp does not match the ops"},
      {"an op past maxOp", {{false, kIdCtr, "0601", "05017f02"}}, "op outside every change"},
      {"a gap in the op counters",
       {{false, kIdCtr, "0601", "05017f02"}, {true, kChangeMaxOp, "7f06", "7f07"}},
       "op counters of a change not consecutive"},
      // "e" typed after the first "l", which comes later in the change.
      {"an element applied later", {{false, kKeyCtr, "00017e00020301", "00017d00047f0201"}}, "unknown element"},
      // "e" typed after the text object itself.
      {"an element that is no insert", {{false, kKeyCtr, "00017e00020301", "00017d0001020201"}}, "unknown element"},
      {"an element never made", {{false, kKeyCtr, "00017e00020301", "00017d00097a0201"}}, "unknown element"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    DocParts p(doc);
    for (const auto& [in_changes, spec, from, to] : f.edits) {
      Bytes& c = p.col(in_changes ? p.changes : p.ops, spec);
      ASSERT_EQ(to_hex(ByteView(c)), from);
      c = unhex(to);
    }
    auto r = Document::load(p.build());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail, f.detail);
  }
}

TEST(AutomergeStrictLoad, AcceptsWhatTheReferenceAcceptsAndKeepsItsBytes) {
  ASSERT_TRUE(testkit::oracles_available());
  const Bytes doc = *hello().save(false);
  Cases cases(doc);
  auto edit = [&](std::string what, auto&& f) { cases.edit(std::move(what), f); };
  edit("extra metadata typed as a string", [](DocParts& p) { p.col(p.changes, kExtraMeta) = unhex("7f06"); });
  edit("extra metadata typed as null", [](DocParts& p) { p.col(p.changes, kExtraMeta) = unhex("7f00"); });
  edit("no head indexes", [](DocParts& p) { p.tail.clear(); });
  edit("deflate stream ending in a final stored block", [](DocParts& p) {
    for (auto& [s, d] : p.ops)
      if (s == kAction) {
        d = chunk_edit::stored_deflate(d);
        s |= 8;
      }
  });
  {
    // A commit time clamped so the document stays loadable.
    Document d = hello();
    ASSERT_TRUE(d.splice(0, 1, "j"));
    ASSERT_TRUE(d.commit(std::numeric_limits<std::int64_t>::min()));
    ASSERT_TRUE(d.splice(0, 1, "h"));
    ASSERT_TRUE(d.commit(std::numeric_limits<std::int64_t>::max()));
    cases.push_back({"commit times clamped", *d.save(false)});
  }
  cases.push_back({"change making the text", text_making_change(0)});
  std::vector<Bytes> files;
  for (const Case& c : cases) files.push_back(c.bytes);
  const auto ref = reference_loads(files);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(ref[i]) << "the reference refuses it";
    if (cases[i].what.starts_with("change")) {
      EXPECT_TRUE(Document::load(cases[i].bytes));
      continue;
    }
    auto r = Document::load(cases[i].bytes);
    ASSERT_TRUE(r) << r.error().detail;
    EXPECT_EQ(r->text()->view(), "hello");
    // Saved again as it came, except where the writer's own form differs
    // (head indexes written, columns not deflated).
    if (!cases[i].what.starts_with("no head") && !cases[i].what.starts_with("deflate")) {
      EXPECT_EQ(*r->save(false), cases[i].bytes);
    }
  }
}

// A document whose rows make a map each, written in a few bytes of runs:
// no more objects than its bytes could name, as for a change.
TEST(AutomergeStrictLoad, ADocumentMakesNoMoreObjectsThanItsBytesCouldName) {
  // A change of `n` makeMap ops on the root key "k" (`n` in run-length hex).
  auto change = [](const std::string& n) {
    Bytes body = {0, 16};
    body.insert(body.end(), 16, 0xcd);
    body.insert(body.end(), {1, 1, 1, 0, 0});  // seq, startOp, time, no message, no other actors
    const std::pair<std::uint32_t, Bytes> cols[] = {{21, unhex(n + "016b")}, {52, unhex(n)}, {66, unhex(n + "00")},
                                                    {86, unhex(n + "00")},   {112, unhex(n + "00")}};
    put_uleb(body, std::size(cols));
    for (const auto& [spec, data] : cols) {
      put_uleb(body, spec);
      put_uleb(body, data.size());
    }
    for (const auto& [spec, data] : cols) body.insert(body.end(), data.begin(), data.end());
    return chunk(1, body);
  };
  auto three = Document::load(change("03"));
  ASSERT_TRUE(three) << three.error().detail;
  const Bytes doc = *three->save(false);
  ASSERT_TRUE(Document::load(doc));

  // The same rows, two million of them: every run of three made 2^21 long,
  // and the head the hash of the change they now rebuild.
  DocParts p(doc);
  const std::string n = "80808001";  // 2^21, the same bytes as a uleb and an sleb
  const std::tuple<bool, std::uint32_t, std::string, std::string> edits[] = {
      {true, kChangeMaxOp, "7f03", "7f" + n}, {false, 21, "03016b", n + "016b"}, {false, kIdActor, "0300", n + "00"},
      {false, kIdCtr, "0301", n + "01"},     {false, kInsert, "03", n},         {false, kAction, "0300", n + "00"},
      {false, kValMeta, "0300", n + "00"},   {false, kSuccNum, "0300", n + "00"}};
  for (const auto& [in_changes, spec, from, to] : edits) {
    Bytes& c = p.col(in_changes ? p.changes : p.ops, spec);
    ASSERT_EQ(to_hex(ByteView(c)), from) << spec;
    c = unhex(to);
  }
  const Bytes big = change(n);
  ASSERT_EQ(p.heads.size(), 1u);
  crypto_hash_sha256(p.heads[0].data(), big.data() + 8, big.size() - 8);
  const Bytes crafted = p.build();
  EXPECT_LT(crafted.size(), 200u);
  auto r = Document::load(crafted);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Malformed);
}

}  // namespace strict_load_test
