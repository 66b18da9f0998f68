// The one-op change encoder against the general one, over the shapes it
// takes; and documents whose changes it does not take still load to the
// changes they were saved from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/change_data.hpp"
#include "automerge/automerge.hpp"
#include "test_executors.hpp"

namespace change_encoder_test {

using namespace automerge;
using namespace automerge::detail;

namespace {

// Actor bytes out of index order, so the local actor table has to be sorted.
const std::vector<Bytes> kActors = {Bytes(16, 0x50), Bytes(16, 0xa0), Bytes(16, 0x10), Bytes(3, 0x70)};

ChangeHash hash_of(std::uint8_t b) {
  ChangeHash h{};
  h.fill(b);
  return h;
}

struct Shape {
  const char* name;
  std::optional<SmallChange::Op> op;
  std::optional<RawId> pred;
  std::uint32_t author = 0;
  std::vector<ChangeHash> deps;
  std::optional<std::string> message;
  std::string extra;
  std::uint64_t seq = 1, start_op = 1;
  std::int64_t time = 0;
};

SmallChange::Op op(std::uint64_t action, std::uint64_t obj, std::uint32_t obj_actor, std::uint64_t key,
                   std::uint32_t key_actor, bool insert, std::uint8_t type = kNull,
                   std::string_view value = {}) {
  SmallChange::Op o;
  o.obj_counter = obj;
  o.obj_actor = obj_actor;
  o.key_counter = key;
  o.key_actor = key_actor;
  o.insert = insert;
  o.action = action;
  o.value_type = type;
  o.value = value;
  return o;
}

SmallChange::Op map_op(std::uint64_t action, std::string_view key, std::uint8_t type = kNull,
                       std::string_view value = {}) {
  SmallChange::Op o = op(action, 0, 0, 0, 0, false, type, value);
  o.key_is_string = true;
  o.key_str = key;
  return o;
}

}  // namespace

TEST(AutomergeChangeEncoder, OneOpChangesMatchTheGeneralEncoder) {
  const std::string long_value(200, 'v');  // length and meta over one LEB byte
  const std::string long_key(130, 'k');
  const std::string big_uint = "\xff\xff\x03";
  const std::string float_bytes(8, '\x01');
  std::vector<Shape> shapes;
  auto add = [&](const char* name, std::optional<SmallChange::Op> o) -> Shape& {
    shapes.push_back({name, o, std::nullopt, 0, {}, std::nullopt, {}, 1, 1, 0});
    return shapes.back();
  };
  add("no op", std::nullopt);
  {
    Shape& s = add("no op, deps, message, extra", std::nullopt);
    s.deps = {hash_of(1), hash_of(2)};
    s.message = "m";
    s.extra = "xyz";
  }
  add("makeMap at a root key", map_op(kMakeMap, "m"));
  add("set a root key", map_op(kSet, "title", kString, "hello"));
  add("set a long key to a long value", map_op(kSet, long_key, kString, long_value));
  add("makeList", map_op(kMakeList, "l"));
  add("del a root key", map_op(kDel, "title")).pred = RawId{3, 0};
  add("makeText overwriting another actor's", map_op(kMakeText, "text")).pred = RawId{1, 1};
  add("inc a counter", map_op(kInc, "n", kInt, "\x7f")).pred = RawId{2, 2};
  add("makeTable", map_op(kMakeTable, "t"));
  add("uint value", map_op(kSet, "u", kUint, big_uint));
  add("float value", map_op(kSet, "f", kFloat, float_bytes));
  add("true value", map_op(kSet, "b", kTrue));
  add("insert at HEAD", op(kSet, 1, 0, 0, 0, true, kString, "a"));
  add("insert after an element", op(kSet, 1, 0, 5, 0, true, kString, "b"));
  add("delete an element", op(kDel, 1, 0, 5, 0, false)).pred = RawId{5, 0};
  // Object, key and pred each by another actor, none in index order by bytes.
  add("three other actors", op(kDel, 1, 1, 300, 2, false)).pred = RawId{300, 3};
  {
    Shape& s = add("others repeat, author named", op(kDel, 200, 2, 9, 0, false));
    s.pred = RawId{9, 2};
    s.author = 1;
  }
  {
    Shape& s = add("deps, message, extra, large numbers", op(kSet, 1, 3, 70000, 1, true, kString, "\xc3\xa9"));
    s.author = 3;
    s.deps = {hash_of(3)};
    s.message = "a message";
    s.extra = std::string("\x00\x01", 2);
    s.seq = 1000;
    s.start_op = 70001;
    s.time = -1700000000000;
  }
  {
    Shape& s = add("empty message", op(kSet, 1, 0, 0, 0, true, kString, "c"));
    s.message = "";
    s.time = 1700000000000;
  }
  for (Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    if (s.op && s.pred) s.op->pred = &*s.pred;
    SmallChange small;
    small.author = s.author;
    small.seq = s.seq;
    small.start_op = s.start_op;
    small.time = s.time;
    small.message = s.message ? &*s.message : nullptr;
    small.deps = s.deps;
    small.op = s.op ? &*s.op : nullptr;
    small.extra = s.extra;

    RowChange general;
    general.author = s.author;
    general.seq = s.seq;
    general.start_op = s.start_op;
    general.time = s.time;
    general.message = small.message;
    general.deps = s.deps;
    general.extra = s.extra;
    general.op_count = s.op ? 1 : 0;
    general.context = &s;
    general.op_at = [](const void* context, std::size_t, SmallChange::Op& o, std::vector<RawId>& pred) {
      const Shape& sh = *static_cast<const Shape*>(context);
      o = *sh.op;
      pred.clear();
      if (sh.pred) pred.push_back(*sh.pred);
    };

    // Appended after bytes already there, as rows are in a slice.
    BodyBuffer got, want;
    for (BodyBuffer* b : {&got, &want}) {
      std::uint8_t* w = b->room(1);
      *w = 0xee;
      b->set_end(w + 1);
    }
    append_small_change_body(small, kActors, got);
    append_row_change_body(general, kActors, want);
    EXPECT_EQ(Bytes(got.data(), got.data() + got.size()), Bytes(want.data(), want.data() + want.size()));

    // The general encoder's output is a canonical chunk its decoder takes back.
    Bytes chunk;
    write_chunk(chunk, kChunkChange, ByteView(want.data() + 1, want.size() - 1));
    Reader r(chunk);
    ChangeData back;
    std::vector<Bytes> back_actors;
    EXPECT_NO_THROW(decode_change_chunk(read_chunk(r), back, back_actors, nullptr, 16));
  }
}

TEST(AutomergeChangeEncoder, ChangesOfOtherShapesLoadAsSaved) {
  // Several ops in one change (insertions, then deletions), and a change
  // whose one op has two preds (the text object put over two concurrent ones).
  Document a, b;
  ASSERT_TRUE(a.set_actor(Bytes(16, 0xaa)));
  ASSERT_TRUE(b.set_actor(Bytes(16, 0xbb)));
  ASSERT_TRUE(a.put_text_object());
  ASSERT_TRUE(a.splice(0, 0, "abc"));
  ASSERT_TRUE(a.commit(1));
  ASSERT_TRUE(b.put_text_object());
  ASSERT_TRUE(b.commit(2));
  ASSERT_TRUE(a.merge(b));
  ASSERT_TRUE(a.put_text_object());
  ASSERT_TRUE(a.commit(3));
  ASSERT_TRUE(a.splice(0, 0, "wxyz"));
  ASSERT_TRUE(a.commit(4));
  ASSERT_TRUE(a.splice(1, 2, ""));
  ASSERT_TRUE(a.commit(5));
  ASSERT_TRUE(a.splice(0, 0, "q"));  // and a one-op change among them
  ASSERT_TRUE(a.commit(6));
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    auto saved = a.save(compress);
    ASSERT_TRUE(saved);
    auto loaded = Document::load(*saved);
    ASSERT_TRUE(loaded) << loaded.error().detail;
    EXPECT_EQ(loaded->heads(), a.heads());
    const auto want = a.changes(), got = loaded->changes();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].hash, want[i].hash);
      EXPECT_EQ(*loaded->change_bytes(got[i].hash), *a.change_bytes(want[i].hash));
    }
    EXPECT_EQ(loaded->text()->view(), "qwz");
  }
}

// A load rebuilds the changes into shared buffers, a few hundred rows a
// slice, and writes each one's chunk header and deps in front of its body
// before hashing it. The history below has bodies whose length takes one,
// two and three LEB bytes (one larger than a slice's room), and changes
// naming no dep, one, and 131 (more than one LEB byte of count, sorted by
// hash), named both from their own slice and from later ones; loaded on
// one thread or several, every change comes back with its hash and bytes.
TEST(AutomergeChangeEncoder, RebuiltChangesHashAsSaved) {
  Document a;
  ASSERT_TRUE(a.set_actor(Bytes(16, 0x01)));
  ASSERT_TRUE(a.put_text_object());
  ASSERT_TRUE(a.splice(0, 0, "x"));
  ASSERT_TRUE(a.commit(1));
  std::int64_t t = 2;
  for (int i = 0; i < 900; ++i) {  // four slices and more, each naming the one before
    ASSERT_TRUE(a.splice(0, 0, "y"));
    ASSERT_TRUE(a.commit(t++));
  }
  std::vector<Document> forks;
  for (int k = 0; k < 130; ++k) {
    forks.push_back(a.fork());
    ASSERT_TRUE(forks.back().set_actor(Bytes(16, static_cast<std::uint8_t>(0x10 + k))));
    ASSERT_TRUE(forks.back().splice(static_cast<std::size_t>(k), 1, "b"));
    ASSERT_TRUE(forks.back().commit(t));
  }
  for (const Document& f : forks) ASSERT_TRUE(a.merge(f));
  ASSERT_TRUE(a.splice(0, 0, "c"));
  ASSERT_TRUE(a.commit(t + 1));
  ASSERT_TRUE(a.splice(1, 0, std::string(40000, 'z')));
  ASSERT_TRUE(a.commit(t + 2));
  const auto want = a.changes();
  const std::size_t merged = want.size() - 2;
  ASSERT_EQ(want[merged].deps.size(), 131u);  // the forks' and its own last

  for (bool compress : {false, true}) {
    auto saved = a.save(compress);
    ASSERT_TRUE(saved);
    for (bool threads : {false, true}) {
      SCOPED_TRACE(std::string(compress ? "compressed" : "plain") + (threads ? ", threads" : ", one thread"));
      test_executors::ThreadPerTask ex;
      auto loaded = threads ? Document::load(*saved, ex) : Document::load(*saved);
      ASSERT_TRUE(loaded) << loaded.error().detail;
      EXPECT_EQ(loaded->heads(), a.heads());
      const auto got = loaded->changes();
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i].hash, want[i].hash) << "change " << i;
        EXPECT_EQ(got[i].size, want[i].size) << "change " << i;
        EXPECT_EQ(got[i].deps, want[i].deps) << "change " << i;
        EXPECT_TRUE(loaded->has_change(want[i].hash)) << "change " << i;
      }
      for (std::size_t i : {std::size_t{0}, std::size_t{901}, merged, want.size() - 1})
        EXPECT_EQ(*loaded->change_bytes(got[i].hash), *a.change_bytes(want[i].hash)) << "change " << i;
    }
  }
}

}  // namespace change_encoder_test
