// Interoperability with the reference implementation (@automerge/automerge
// through node): the same edit scripts run on both sides must give the same
// change chunks, uncompressed documents, heads and texts, and each side must
// load the other's saved documents.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "automerge/automerge.hpp"
#include "testkit/oracle.hpp"

namespace interop_test {

using namespace automerge;
using nlohmann::json;

namespace {

std::string hexs(const Bytes& b) { return to_hex(ByteView(b)); }

// Keeps the order of heads(), so comparing two results also compares the order of the heads.
std::vector<std::string> heads_hex(const Document& d) {
  std::vector<std::string> out;
  for (const auto& h : d.heads()) out.push_back(to_hex(h));
  return out;
}

// One sequence of edits in the JSON form that both sides understand. Every op names its kind in
// "op" and its target in "doc"; the remaining keys depend on the kind.
struct Script {
  std::string name;
  json ops = json::array();
  bool js_only = false;  // uses what our writer never produces; we only load
  bool refused = false;  // JS-only, and our loader refuses it as Unsupported
};

// Runs a script on our side; returns the documents by name and the change
// written by each create/edit step (empty when the step made no change).
struct OurRun {
  std::map<std::string, Document> docs;
  // Gets one entry per op, as does step_heads, so index k lines up with step k of the oracle's
  // reply. Steps that write no change store an empty string.
  std::vector<std::string> step_last;
  std::vector<std::vector<std::string>> step_heads;
};

// Replays the ops in order. Documents are looked up with at(), which throws if an op names one
// that no earlier op made. The function returns a value, so failures are recorded with EXPECT and
// the run goes on.
OurRun run_ours(const Script& s) {
  OurRun r;
  for (const json& op : s.ops) {
    // Kinds without a branch below, such as put, inc and mark, would be passed over silently, and
    // a "message" key is not read. Scripts that use them must set js_only.
    const std::string kind = op["op"];
    const std::string name = op["doc"];
    std::string last;
    if (kind == "new") {
      Document d;
      EXPECT_TRUE(d.set_actor(*bytes_from_hex(op["actor"].get<std::string>())));
      r.docs.insert_or_assign(name, std::move(d));
    } else if (kind == "create") {
      Document& d = r.docs.at(name);
      EXPECT_TRUE(d.put_text_object());
      EXPECT_TRUE(d.splice(0, 0, op["text"].get<std::string>()));
      auto h = d.commit(op["time"].get<std::int64_t>());
      // Left empty when commit wrote nothing; otherwise last_local_change() could return an
      // earlier change and credit it to this step.
      if (h) last = hexs(*d.last_local_change());
    } else if (kind == "edit") {
      Document& d = r.docs.at(name);
      // All splices of one edit go into a single commit, and each position refers to the text left
      // by the splice before it.
      for (const json& sp : op["splices"]) {
        auto res = d.splice(sp[0].get<std::size_t>(), sp[1].get<std::size_t>(), sp[2].get<std::string>());
        EXPECT_TRUE(res) << s.name << ": " << (res ? "" : res.error().detail);
      }
      auto h = d.commit(op["time"].get<std::int64_t>());
      if (h) last = hexs(*d.last_local_change());
    } else if (kind == "fork") {
      Document d = r.docs.at(op["from"].get<std::string>()).fork();
      // The copy needs an actor of its own: two documents that continue under one actor would
      // write different changes with the same sequence number.
      EXPECT_TRUE(d.set_actor(*bytes_from_hex(op["actor"].get<std::string>())));
      r.docs.insert_or_assign(name, std::move(d));
    } else if (kind == "merge") {
      EXPECT_TRUE(r.docs.at(name).merge(r.docs.at(op["from"].get<std::string>())));
    } else if (kind == "applyChange") {
      const Document& from = r.docs.at(op["from"].get<std::string>());
      auto all = from.changes();
      // Delivers a single change, picked by its place in the source's history. If the target lacks
      // its dependencies the change is held back, and the call is still expected to succeed.
      EXPECT_TRUE(r.docs.at(name).apply_change(*from.change_bytes(all.at(op["index"].get<std::size_t>()).hash)));
    } else if (kind == "apply") {
      const Document& from = r.docs.at(op["from"].get<std::string>());
      std::vector<Bytes> chunks;
      for (const auto& c : from.changes()) chunks.push_back(*from.change_bytes(c.hash));
      // Newest first, so in a linear history every change arrives before the one it depends on and
      // nothing can be applied until the oldest is read.
      std::reverse(chunks.begin(), chunks.end());
      EXPECT_TRUE(r.docs.at(name).apply_changes(chunks));
    }
    r.step_last.push_back(last);
    r.step_heads.push_back(heads_hex(r.docs.at(name)));
  }
  return r;
}

// Our view of a document in the oracle's report shape.
void expect_matches_report(const Document& d, const json& rep, const std::string& what,
                           bool exact_bytes) {
  SCOPED_TRACE(what);
  // An ASSERT returns from this function only; the caller continues with its next document.
  ASSERT_FALSE(rep.contains("error")) << rep.dump();
  EXPECT_EQ(heads_hex(d), rep["heads"].get<std::vector<std::string>>());
  auto text = d.text();
  // Null stands for a document without a text, which is different from an empty text.
  if (rep["text"].is_null()) {
    EXPECT_FALSE(text);
  } else {
    ASSERT_TRUE(text);
    EXPECT_EQ(text->view(), rep["text"].get<std::string>());
  }
  auto changes = d.changes();
  const json& jc = rep["changes"];
  // changes, jc and textAt are walked by one index, so the counts must match first.
  ASSERT_EQ(changes.size(), jc.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(to_hex(changes[i].hash), jc[i]["hash"].get<std::string>()) << i;
    EXPECT_EQ(to_hex(changes[i].actor), jc[i]["actor"].get<std::string>()) << i;
    EXPECT_EQ(changes[i].seq, jc[i]["seq"].get<std::uint64_t>()) << i;
    EXPECT_EQ(changes[i].time, jc[i]["time"].get<std::int64_t>()) << i;
    EXPECT_EQ(changes[i].size, jc[i]["size"].get<std::size_t>()) << i;
    if (exact_bytes) {
      EXPECT_EQ(hexs(*d.change_bytes(changes[i].hash)), jc[i]["hex"].get<std::string>()) << i;
    }
    // Reads the text as of this one change and its ancestors, so concurrent edits are left out.
    // This checks historical reads at every point, not just the final state.
    auto at = d.text_at(std::vector<ChangeHash>{changes[i].hash});
    if (rep["textAt"][i].is_null()) {
      EXPECT_FALSE(at) << i;
    } else {
      ASSERT_TRUE(at) << i;
      EXPECT_EQ(at->view(), rep["textAt"][i].get<std::string>()) << "text at change " << i;
    }
  }
  if (exact_bytes) {
    // Only the uncompressed save is compared byte by byte: two deflate encoders may produce
    // different output for the same data.
    EXPECT_EQ(hexs(*d.save(false)), rep["nocompress"].get<std::string>());
  }
}

// Runs our side first, sends all scripts to the oracle in one request, then compares case by case.
// Our saves have to exist before the call because the request carries them for JS to load.
void check_scripts(const std::vector<Script>& scripts) {
  // Without the oracle this fails; it does not skip.
  ASSERT_TRUE(testkit::oracles_available());
  std::vector<OurRun> ours;
  json req = {{"cases", json::array()}};
  for (const Script& s : scripts) {
    json c = {{"name", s.name}, {"ops", s.ops}, {"load", json::object()}};
    if (!s.js_only) {
      ours.push_back(run_ours(s));
      // Compressed on purpose: the uncompressed bytes are compared directly later, so this is
      // where JS has to read our compressed form.
      for (auto& [name, d] : ours.back().docs) c["load"][name] = hexs(*d.save(true));
    } else {
      // An empty placeholder keeps ours[i] in step with scripts[i].
      ours.emplace_back();
    }
    req["cases"].push_back(c);
  }
  auto run = testkit::run_oracle("automerge_replay.mjs", req.dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  json res = json::parse(run.out);
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    const Script& s = scripts[i];
    SCOPED_TRACE(s.name);
    // Matched by position, so the reply must list the cases in request order.
    const json& jr = res["cases"][i];
    if (!s.js_only) {
      // Every change we wrote is the change JS wrote.
      for (std::size_t k = 0; k < s.ops.size(); ++k) {
        const json& st = jr["steps"][k];
        // Compared after every step, so the first differing step shows where the two sides parted,
        // not merely that they ended differently.
        EXPECT_EQ(ours[i].step_heads[k], st["heads"].get<std::vector<std::string>>()) << "step " << k;
        // An empty entry means a step that wrote no change, such as a merge or a no-op edit; there
        // the heads alone are compared.
        if (!ours[i].step_last[k].empty()) {
          EXPECT_EQ(ours[i].step_last[k], st["last"].get<std::string>()) << "step " << k;
        }
      }
      for (auto& [name, d] : ours[i].docs) {
        // Indexes the report by our document names, so both sides must know the same ones.
        expect_matches_report(d, jr["docs"][name], name + " (ours vs JS)", true);
        // JS loads our compressed save to the same state.
        const json& back = jr["loaded"][name];
        ASSERT_FALSE(back.contains("error")) << back.dump();
        EXPECT_EQ(back["heads"], jr["docs"][name]["heads"]);
        EXPECT_EQ(back["text"], jr["docs"][name]["text"]);
        EXPECT_EQ(back["changes"].size(), jr["docs"][name]["changes"].size());
      }
    }
    if (s.refused) {
      // Every document in the script must be refused, so such a script cannot also hold a document
      // that we can load.
      for (auto& [name, rep] : jr["docs"].items()) {
        auto d = Document::load(*bytes_from_hex(rep["save"].get<std::string>()));
        ASSERT_FALSE(d) << name;
        EXPECT_EQ(d.error().kind, ErrorKind::Unsupported) << name << ": " << d.error().detail;
      }
      // A refused document has no state to compare with the report.
      continue;
    }
    // We load JS's saves, compressed and not, to the same state.
    for (auto& [name, rep] : jr["docs"].items()) {
      for (const char* form : {"save", "nocompress"}) {
        auto d = Document::load(*bytes_from_hex(rep[form].get<std::string>()));
        ASSERT_TRUE(d) << name << " " << form << ": " << d.error().detail;
        // Saving what we loaded must reproduce JS's uncompressed bytes exactly, including content
        // that our own writer never creates.
        expect_matches_report(*d, rep, name + " loaded from JS " + form, true);
        // Reading only the text gives the same.
        auto text = Document::load_text(*bytes_from_hex(rep[form].get<std::string>()));
        if (rep["text"].is_null()) {
          EXPECT_FALSE(text) << name << " " << form;
        } else {
          ASSERT_TRUE(text) << name << " " << form << ": " << text.error().detail;
          EXPECT_EQ(text->view(), rep["text"].get<std::string>()) << name << " " << form;
        }
      }
    }
  }
}

// Gives [position, units to delete, text to insert], the order in which run_ours reads it.
// Position and count are in UTF-16 units, while the text is UTF-8.
json splice(std::size_t pos, std::size_t del, const std::string& ins) { return json::array({pos, del, ins}); }

// The three actors are in ascending byte order, kA, kB, kC. Automerge orders concurrent ops with
// equal counters by actor, so swapping the values changes merge results.
const char* kA = "00112233445566778899aabbccddeeff";
const char* kB = "0123456789abcdef0123456789abcdef";
const char* kC = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

}  // namespace

TEST(AutomergeInterop, ScriptedEditsMatchJavaScript) {
  std::vector<Script> s;
  // The two flags are positional: js_only first, then refused. A refused script must set both,
  // since run_ours cannot replay its ops.
  auto add = [&](std::string name, std::vector<json> ops, bool js_only = false, bool refused = false) {
    Script sc{std::move(name), json::array(), js_only, refused};
    for (auto& o : ops) sc.ops.push_back(o);
    s.push_back(sc);
  };
  // Same actor, times and edits as the fixed change vectors in format_test.cpp.
  add("hello",
      {{{"op", "new"}, {"doc", "a"}, {"actor", kA}},
       {{"op", "create"}, {"doc", "a"}, {"time", 1700000000000}, {"text", "hello"}},
       {{"op", "edit"}, {"doc", "a"}, {"time", 1700000001000}, {"splices", {splice(1, 1, "a")}}}});
  // The edit at time 6 writes nothing, so the one at time 7 must become the second change and not
  // the third.
  add("empty text and no-op edit",
      {{{"op", "new"}, {"doc", "a"}, {"actor", kA}},
       {{"op", "create"}, {"doc", "a"}, {"time", 5}, {"text", ""}},
       {{"op", "edit"}, {"doc", "a"}, {"time", 6}, {"splices", {splice(0, 0, "")}}},
       {{"op", "edit"}, {"doc", "a"}, {"time", 7}, {"splices", {splice(0, 0, "x")}}}});
  // The first edit replaces the emoji at units 3 and 4, after é, e and the accent with one unit
  // each. The second inserts z at 5, right behind the two-unit replacement, and then deletes é at
  // 0. Counting bytes or code points would hit other places.
  add("unicode",
      {{{"op", "new"}, {"doc", "a"}, {"actor", kA}},
       // é, e + combining acute, emoji, a ZWJ family, CJK
       {{"op", "create"}, {"doc", "a"}, {"time", 10},
        {"text", "\xC3\xA9" "e\xCC\x81" "\xF0\x9F\x98\x80" "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7" "\xE6\xBC\xA2\xE5\xAD\x97"}},
       {{"op", "edit"}, {"doc", "a"}, {"time", 11}, {"splices", {splice(3, 2, "\xF0\x9F\x8E\x89")}}},
       {{"op", "edit"}, {"doc", "a"}, {"time", 12}, {"splices", {splice(5, 0, "z"), splice(0, 1, "")}}}});
  // Inserts land among deleted characters: abcdef becomes aef, then aXYef. The last edit goes
  // through SaXYef and SaQQef to SaQQe, each splice counting only visible text.
  add("tombstones",
      {{{"op", "new"}, {"doc", "a"}, {"actor", kA}},
       {{"op", "create"}, {"doc", "a"}, {"time", 1}, {"text", "abcdef"}},
       {{"op", "edit"}, {"doc", "a"}, {"time", 2}, {"splices", {splice(1, 3, "")}}},
       {{"op", "edit"}, {"doc", "a"}, {"time", 3}, {"splices", {splice(1, 0, "XY")}}},
       {{"op", "edit"}, {"doc", "a"}, {"time", 4}, {"splices", {splice(0, 0, "S"), splice(2, 2, "QQ"), splice(5, 1, "")}}}});
  // Both a and b insert at the same place and delete the same first letter. Since c forks after
  // a's edit, merging c into b already brings that edit along, and the later merge of a adds
  // nothing. The final edit therefore depends on two heads, b's change and c's.
  add("concurrent inserts and deletes",
      {{{"op", "new"}, {"doc", "a"}, {"actor", kA}},
       {{"op", "create"}, {"doc", "a"}, {"time", 1}, {"text", "base"}},
       {{"op", "fork"}, {"doc", "b"}, {"from", "a"}, {"actor", kB}},
       {{"op", "edit"}, {"doc", "a"}, {"time", 2}, {"splices", {splice(2, 0, "AA"), splice(0, 1, "")}}},
       {{"op", "edit"}, {"doc", "b"}, {"time", 3}, {"splices", {splice(2, 0, "BB"), splice(0, 1, "")}}},
       {{"op", "fork"}, {"doc", "c"}, {"from", "a"}, {"actor", kC}},
       {{"op", "edit"}, {"doc", "c"}, {"time", 4}, {"splices", {splice(2, 0, "CC")}}},
       {{"op", "merge"}, {"doc", "a"}, {"from", "b"}},
       {{"op", "merge"}, {"doc", "b"}, {"from", "c"}},
       {{"op", "merge"}, {"doc", "b"}, {"from", "a"}},
       {{"op", "edit"}, {"doc", "b"}, {"time", 5}, {"splices", {splice(1, 2, "-")}}}});
  // Both documents create their own object under the same root key. Each object has op counter 1,
  // so actor order picks the winner, and the last edit must go into that object on both sides.
  add("two fresh documents merged",
      {{{"op", "new"}, {"doc", "a"}, {"actor", kA}},
       {{"op", "new"}, {"doc", "b"}, {"actor", kB}},
       {{"op", "create"}, {"doc", "a"}, {"time", 1}, {"text", "mine"}},
       {{"op", "create"}, {"doc", "b"}, {"time", 1}, {"text", "theirs"}},
       {{"op", "merge"}, {"doc", "a"}, {"from", "b"}},
       {{"op", "edit"}, {"doc", "a"}, {"time", 2}, {"splices", {splice(0, 0, ">")}}}});
  {
    std::vector<json> ops = {{{"op", "new"}, {"doc", "a"}, {"actor", kA}},
                             {{"op", "create"}, {"doc", "a"}, {"time", 100}, {"text", std::string(300, 'x')}}};
    // Every splice stays in range: the highest position is 39 * 7 = 273, and deletions of 0, 1 and
    // 2 against one inserted letter keep the length at 300 or 301.
    for (int i = 0; i < 40; ++i)
      ops.push_back({{"op", "edit"}, {"doc", "a"}, {"time", 101 + i},
                     {"splices", {splice(static_cast<std::size_t>(i * 7 % 300), i % 3, std::string(1, char('a' + i % 26)))}}});
    ops.push_back({{"op", "new"}, {"doc", "z"}, {"actor", kC}});
    // All 41 changes arrive in reverse, so 40 wait until the last chunk, the oldest change,
    // releases them.
    ops.push_back({{"op", "apply"}, {"doc", "z"}, {"from", "a"}});
    add("long history, large columns, changes applied newest first", ops);
  }
  // JS only, because run_ours ignores messages. The time of -5 has to survive as a signed value,
  // and an empty message is tried beside a real one.
  add("foreign message and negative time",
      {{{"op", "new"}, {"doc", "a"}, {"actor", kA}},
       {{"op", "create"}, {"doc", "a"}, {"time", -5}, {"text", "m"}, {"message", "first"}},
       {{"op", "edit"}, {"doc", "a"}, {"time", 7}, {"splices", {splice(1, 0, "n")}}, {"message", ""}}},
      true);
  // Here c copies a document with two concurrent changes, so its history and saved bytes depend on
  // the order in which the fork keeps them.
  add("fork after a merge keeps the document order",
      {{{"op", "new"}, {"doc", "a"}, {"actor", kA}},
       {{"op", "create"}, {"doc", "a"}, {"time", 1}, {"text", "base"}},
       {{"op", "fork"}, {"doc", "b"}, {"from", "a"}, {"actor", kB}},
       {{"op", "edit"}, {"doc", "a"}, {"time", 2}, {"splices", {splice(4, 0, "A")}}},
       {{"op", "edit"}, {"doc", "b"}, {"time", 3}, {"splices", {splice(0, 0, "B")}}},
       {{"op", "merge"}, {"doc", "a"}, {"from", "b"}},
       {{"op", "fork"}, {"doc", "c"}, {"from", "a"}, {"actor", kC}}});
  // A held-back change by the actor that then commits is dropped; one by
  // another actor stays and is saved after the document, uncompressed.
  for (const char* who : {kA, kB})
    add(std::string("held-back change, then ") + (who == kA ? "its author" : "another actor") + " commits",
        {{{"op", "new"}, {"doc", "a"}, {"actor", kA}},
         {{"op", "create"}, {"doc", "a"}, {"time", 1}, {"text", "one"}},
         {{"op", "edit"}, {"doc", "a"}, {"time", 2}, {"splices", {splice(3, 0, std::string(300, 'x'))}}},
         {{"op", "new"}, {"doc", "b"}, {"actor", who}},
         {{"op", "applyChange"}, {"doc", "b"}, {"from", "a"}, {"index", 1}},
         {{"op", "create"}, {"doc", "b"}, {"time", 3}, {"text", "mine"}}});
  // What a newer peer may write: loaded with the reference's text, heads
  // and bytes, or refused as unsupported.
  const json start = {{"op", "new"}, {"doc", "a"}, {"actor", kA}};
  const json text = {{"op", "create"}, {"doc", "a"}, {"time", 1}, {"text", "hello"}};
  // Builds an op that sets one key at the root; the path is an array even for a single key.
  auto put = [](int time, const char* key, json value) {
    return json{{"op", "put"}, {"doc", "a"}, {"time", time}, {"path", json::array({key})}, {"value", value}};
  };
  add("nested maps", {start, text, put(2, "m", {{"n", {{"k", 1}}}, {"s", 2.5}})}, true);
  // The key "text" sits under m and not at the root, so matching on the key name alone would find
  // the wrong value.
  add("text inside a nested map", {start, put(2, "m", {{"text", "inner"}})}, true);
  // The opposite case: the right key at the root, holding a map and not a text.
  add("map under text", {start, put(2, "text", {{"a", 1}})}, true);
  // A plain counter loads, while the increment further down is refused.
  add("counter value", {start, text, put(2, "c", {{"$counter", 5}})}, true);
  add("list", {start, text, put(2, "l", json::array({1, 2}))}, true, true);
  add("counter increment",
      {start, text, put(2, "c", {{"$counter", 5}}),
       {{"op", "inc"}, {"doc", "a"}, {"time", 3}, {"path", json::array({"c"})}, {"by", 2}}},
      true, true);
  // Marks the range 1 to 3 of an ordinary text. The refusal covers the whole document; the text is
  // not returned without its mark.
  add("mark",
      {start, text,
       {{"op", "mark"}, {"doc", "a"}, {"time", 2}, {"path", json::array({"text"})}, {"start", 1}, {"end", 3},
        {"name", "bold"}, {"value", true}}},
      true, true);
  check_scripts(s);
}

namespace {

// UTF-16 offsets of the code point boundaries of a UTF-8 text.
std::vector<std::size_t> boundaries(const std::string& t) {
  // Starts with 0 and ends with the total length, so the result is never empty, even for an empty
  // text. For a, é and an emoji it is 0, 1, 2, 4.
  std::vector<std::size_t> out{0};
  std::size_t u = 0;
  for (std::size_t i = 0; i < t.size();) {
    auto c = static_cast<unsigned char>(t[i]);
    // Takes the length from the lead byte, so the input must be valid UTF-8 and the loop must
    // begin on a boundary.
    std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    // Four-byte sequences lie above U+FFFF and need a surrogate pair in UTF-16; all shorter ones
    // take one unit.
    u += len == 4 ? 2 : 1;
    out.push_back(u);
    i += len;
  }
  return out;
}

}  // namespace

TEST(AutomergeInterop, RandomThreeActorTracesMatchJavaScript) {
  // Mixes one to four byte characters with a combining accent and a joiner, so random cuts also
  // fall inside visible clusters, though never inside a code point.
  const std::vector<std::string> alphabet = {"a", "b", "c", " ", "\n", "\xC3\xA9", "\xCC\x81",
                                             "\xF0\x9F\x98\x80", "\xE6\xBC\xA2", "\xE2\x80\x8D"};
  const char* actors[3] = {kA, kB, kC};
  std::vector<Script> scripts;
  for (unsigned seed = 1; seed <= 6; ++seed) {
    // The standard fixes the mt19937 sequence, and the code takes plain remainders, not library
    // distributions, so each seed gives the same script on every platform.
    std::mt19937 rng(seed);
    Script s{"seed " + std::to_string(seed)};
    // Keep a model of each document's text to pick valid positions.
    std::map<std::string, Document> model;
    auto push = [&](json op) { s.ops.push_back(op); };
    push({{"op", "new"}, {"doc", "d0"}, {"actor", actors[0]}});
    push({{"op", "create"}, {"doc", "d0"}, {"time", 1000}, {"text", "start"}});
    push({{"op", "fork"}, {"doc", "d1"}, {"from", "d0"}, {"actor", actors[1]}});
    push({{"op", "fork"}, {"doc", "d2"}, {"from", "d0"}, {"actor", actors[2]}});
    // Replays the four setup ops, then serves as the live model: every later op is applied here as
    // well as recorded, because valid positions depend on the current text.
    OurRun sim = run_ours(s);
    std::int64_t time = 2000;
    for (int step = 0; step < 50; ++step) {
      std::string doc = "d" + std::to_string(rng() % 3);
      json op;
      if (rng() % 6 == 0) {
        std::string from = "d" + std::to_string(rng() % 3);
        // Merging a document with itself is skipped, so a script may end up with fewer than 50
        // random steps.
        if (from == doc) continue;
        op = {{"op", "merge"}, {"doc", doc}, {"from", from}};
        EXPECT_TRUE(sim.docs.at(doc).merge(sim.docs.at(from)));
      } else {
        json sp = json::array();
        int n = 1 + static_cast<int>(rng() % 2);
        for (int k = 0; k < n; ++k) {
          std::string text(sim.docs.at(doc).text()->view());
          // Measured again for each splice, because the previous one has already changed the text.
          auto b = boundaries(text);
          std::size_t pi = rng() % b.size();
          // One time in three this deletes up to three code points. The limit b.size() - pi is at
          // least 1, so the remainder is defined and di stays inside b. With 6 boundaries and pi
          // at 5 the limit is 1 and nothing is deleted; with pi at 3 at most two are.
          std::size_t di = pi + (rng() % 3 == 0 ? rng() % std::min<std::size_t>(4, b.size() - pi) : 0);
          std::string ins;
          for (unsigned m = rng() % 4; m > 0; --m) ins += alphabet[rng() % alphabet.size()];
          sp.push_back(splice(b[pi], b[di] - b[pi], ins));
          EXPECT_TRUE(sim.docs.at(doc).splice(b[pi], b[di] - b[pi], ins));
        }
        op = {{"op", "edit"}, {"doc", doc}, {"time", time}, {"splices", sp}};
        // The result is ignored since splices that neither insert nor delete leave nothing to
        // commit. The op is still recorded, and both sides must agree that it writes no change.
        sim.docs.at(doc).commit(time);
        time += 1 + static_cast<std::int64_t>(rng() % 5000);
      }
      push(op);
    }
    // Brings all three histories together in d0. The model is not updated, as check_scripts
    // replays each script from the start.
    push({{"op", "merge"}, {"doc", "d0"}, {"from", "d1"}});
    push({{"op", "merge"}, {"doc", "d0"}, {"from", "d2"}});
    scripts.push_back(std::move(s));
  }
  check_scripts(scripts);
}

}  // namespace interop_test
