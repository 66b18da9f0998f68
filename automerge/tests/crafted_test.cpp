// Small crafted documents must not cost minutes or gigabytes. Each case is
// generated here (not stored) and compared with a plain document of the
// same size loaded in the same process, under a bound far above the normal
// cost, or checked structurally; precise timings live in
// bench/automerge_bench.cpp.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "automerge/automerge.hpp"
#include "chunk_edit.hpp"
#include "crafted_docs.hpp"
#include "test_executors.hpp"
#include "testkit/peak_memory.hpp"

namespace crafted_test {

using namespace automerge;
using chunk_edit::put_uleb;
using chunk_edit::rechunk;
using crafted_docs::op_less_chain;
using crafted_docs::put_sleb;
using test_executors::ThreadPerTask;
using testkit::peak_growth_mb_in_child;
using testkit::peak_rss_mb;

namespace {

// Fastest of three loads, in milliseconds.
double load_ms(const Bytes& file) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto d = Document::load(file);
    auto t1 = std::chrono::steady_clock::now();
    EXPECT_TRUE(d) << d.error().detail;
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

Bytes saved(const std::vector<Bytes>& chunks) {
  Document d;
  auto r = d.apply_changes(chunks);
  EXPECT_TRUE(r) << r.error().detail;
  EXPECT_EQ(d.change_count(), chunks.size());
  return *d.save(false);
}

// A document without changes whose op columns claim `n` ops of one
// successor each in a few bytes, but whose first op has no key. `pad`
// bytes of an unknown column make it large enough to be read with help.
Bytes claiming_ops(std::uint64_t n, std::size_t pad) {
  Bytes body;
  put_uleb(body, 1);  // one actor
  put_uleb(body, 16);
  body.insert(body.end(), 16, 0xab);
  put_uleb(body, 0);  // no heads
  put_uleb(body, 0);  // no change columns
  auto run = [n](std::uint64_t v) {
    Bytes c;
    put_sleb(c, static_cast<std::int64_t>(n));
    put_uleb(c, v);
    return c;
  };
  Bytes insert;
  put_uleb(insert, n);  // n times false
  // id actor, id counter, insert, action, value meta, successor count
  std::vector<std::pair<std::uint32_t, Bytes>> cols = {
      {33, run(0)}, {35, run(1)}, {52, insert}, {66, run(1)}, {86, run(0)}, {128, run(1)}};
  if (pad > 0) cols.emplace_back((0x7ff8u << 4) | 5, Bytes(pad, 0));
  put_uleb(body, cols.size());
  for (const auto& [spec, data] : cols) {
    put_uleb(body, spec);
    put_uleb(body, data.size());
  }
  for (const auto& [spec, data] : cols) body.insert(body.end(), data.begin(), data.end());
  return rechunk(0, body);
}

// A change of `n` ops, each a makeMap (or another action) on the root key
// "k", in a few dozen bytes of run-length columns; `chained`: each op but
// the first overwrites the one before.
Bytes map_making_change(const std::uint8_t* dep, std::uint64_t seq, std::uint64_t start, std::uint64_t n,
                        std::uint8_t action = 0, bool chained = false) {
  Bytes body;
  if (dep) {
    body.push_back(1);
    body.insert(body.end(), dep, dep + 32);
  } else {
    body.push_back(0);
  }
  body.push_back(16);
  body.insert(body.end(), 16, 0xcd);
  put_uleb(body, seq);
  put_uleb(body, start);
  body.push_back(1);  // time
  body.push_back(0);
  body.push_back(0);
  Bytes key, ins, act, meta, pred, pred_actor, pred_ctr;
  put_sleb(key, static_cast<std::int64_t>(n));
  key.push_back(1);
  key.push_back('k');
  put_uleb(ins, n);
  for (Bytes* c : {&act, &meta, &pred}) {
    put_sleb(*c, static_cast<std::int64_t>(n));
    c->push_back(0);
  }
  act.back() = action;
  std::vector<std::pair<std::uint32_t, const Bytes*>> cols = {{21, &key}, {52, &ins}, {66, &act}, {86, &meta}, {112, &pred}};
  if (chained) {
    // Pred counts 0, 1, 1, ...; pred ids start, start + 1, ... by the author.
    pred = {0x7f, 0};
    put_sleb(pred, static_cast<std::int64_t>(n - 1));
    pred.push_back(1);
    put_sleb(pred_actor, static_cast<std::int64_t>(n - 1));
    pred_actor.push_back(0);
    // As differences: start, then 1 each (one run when start is 1).
    if (start != 1) {
      pred_ctr = {0x7f};
      put_sleb(pred_ctr, static_cast<std::int64_t>(start));
    }
    put_sleb(pred_ctr, static_cast<std::int64_t>(start != 1 ? n - 2 : n - 1));
    pred_ctr.push_back(1);
    cols.push_back({113, &pred_actor});
    cols.push_back({115, &pred_ctr});
  }
  put_uleb(body, cols.size());
  for (auto [spec, data] : cols) {
    put_uleb(body, spec);
    put_uleb(body, data->size());
  }
  for (auto [spec, data] : cols) body.insert(body.end(), data->begin(), data->end());
  return rechunk(1, body);
}

}  // namespace

TEST(AutomergeCrafted, ClaimedOpsRefusedAtTheirFirstRowCostLittle) {
  // 2^22 ops with as many successors would fill about 400 MB of op table.
  const std::uint64_t n = std::uint64_t{1} << 22;
  struct Case {
    const char* name;
    std::size_t pad;
    bool threads;
  };
  for (const Case c : {Case{"alone", 0, false}, Case{"helped", 20000, true}}) {
    SCOPED_TRACE(c.name);
    const Bytes file = claiming_ops(n, c.pad);
    auto load = [&] {
      ThreadPerTask ex;
      return c.threads ? Document::load(file, ex) : Document::load(file);
    };
    auto r = load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Malformed);
    EXPECT_EQ(r.error().detail, "bad key");
    // A helper may have begun on the table before the refusal: the least
    // of three tries.
    double grew = 1e9;
    for (int i = 0; i < 3; ++i) grew = std::min(grew, peak_growth_mb_in_child([&] { (void)load(); }));
    EXPECT_GE(grew, 0.0);
    EXPECT_LT(grew, 64.0);
  }
}

TEST(AutomergeCrafted, ChangeHashesInOneRegionLoadLikeAnyOthers) {
  const std::size_t n = std::size_t{1} << 16;
  const Bytes plain = saved(op_less_chain(n, false));
  const Bytes crafted = saved(op_less_chain(n, true));
  // Same shape, so the two documents should cost about the same; an
  // unkeyed index costs hundreds of times more for the crafted one.
  const double p = load_ms(plain), c = load_ms(crafted);
  EXPECT_LT(c, 4 * p + 100) << "plain " << p << " ms, crafted " << c << " ms";
}

TEST(AutomergeCrafted, ManyActorsLoadLikeOne) {
  const std::size_t n = 16384;
  const Bytes one = crafted_docs::one_op_changes(n, false);
  const Bytes many = crafted_docs::one_op_changes(n, true);
  const double p = load_ms(one), c = load_ms(many);
  EXPECT_LT(c, 4 * p + 200) << "one actor " << p << " ms, " << n << " actors " << c << " ms";
}

TEST(AutomergeCrafted, OpCountBeyondTheBoundIsRefusedBeforeAllocating) {
  // Changes of 2^21 ops each (a null put on one key), a few dozen bytes
  // apiece: each is decoded whole before any is applied, so what the
  // chunks of one call declare is bounded (three of them pass it), however
  // many ops the document may hold.
  Bytes file;
  std::vector<Bytes> chunks;
  std::uint8_t prev[32];
  for (std::uint64_t i = 0; i < 3; ++i) {
    Bytes c = map_making_change(i ? prev : nullptr, i + 1, 1 + (i << 21), std::uint64_t{1} << 21, 1);
    Bytes hashed(c.begin() + 8, c.end());
    crypto_hash_sha256(prev, hashed.data(), hashed.size());
    file.insert(file.end(), c.begin(), c.end());
    chunks.push_back(std::move(c));
  }
  EXPECT_LT(file.size(), 300u);
  const double grew = peak_growth_mb_in_child([&] {
    auto r = Document::load(file);
    Document d;
    auto a = d.apply_changes(chunks);
    if (r || r.error().kind != ErrorKind::TooLarge || a || a.error().kind != ErrorKind::TooLarge ||
        d.change_count() != 0)
      _exit(1);
  });
  // Nothing was decoded: the peak did not move by the hundreds of
  // megabytes these ops would take.
  EXPECT_GE(grew, 0.0);
  EXPECT_LT(grew, 64.0);
  auto r = Document::load(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::TooLarge) << r.error().detail;
}

// A few dozen bytes of columns may declare two million ops; loading them
// costs what the document holds for them, not a copy of each on the way.
TEST(AutomergeCrafted, AChangeOfMillionsOfOpsInAFewBytesLoadsInWhatTheDocumentHolds) {
  const std::uint64_t n = kMaxChangeOps;
  struct Case {
    const char* name;
    bool chained;
  };
  for (const Case c : {Case{"puts side by side", false}, Case{"each put over the one before", true}}) {
    SCOPED_TRACE(c.name);
    const Bytes change = map_making_change(nullptr, 1, 1, n, 1, c.chained);
    EXPECT_LT(change.size(), 100u);
    const double grew = peak_growth_mb_in_child([&] {
      auto d = Document::load(change);
      if (!d || d->change_count() != 1) _exit(1);
    });
    EXPECT_GE(grew, 0.0);
    // The op table and its index take about 80 bytes an op.
    EXPECT_LT(grew, 200.0);
    auto d = Document::load(change);
    ASSERT_TRUE(d) << d.error().detail;
    auto info = d->changes();
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].op_count, n);
    EXPECT_EQ(*d->change_bytes(info[0].hash), change);
  }
}

// Objects cost far more than ops: a change makes no more of them than its
// bytes could name, however many ops its runs declare.
TEST(AutomergeCrafted, ObjectsBeyondWhatAChangesBytesHoldAreRefused) {
  struct Case {
    const char* name;
    std::uint64_t n;
    bool loads;
  };
  for (const Case c : {Case{"a few maps", 3, true}, Case{"two million maps", std::uint64_t{1} << 21, false}}) {
    SCOPED_TRACE(c.name);
    const Bytes change = map_making_change(nullptr, 1, 1, c.n);
    EXPECT_LT(change.size(), 80u);
    auto r = Document::load(change);
    Document d;
    auto a = d.apply_changes(std::vector<Bytes>{change});
    EXPECT_EQ(r.has_value(), c.loads);
    EXPECT_EQ(a.has_value(), c.loads);
    if (!c.loads) {
      EXPECT_EQ(r.error().kind, ErrorKind::Malformed);
      EXPECT_EQ(d.change_count(), 0u);
    }
  }
}

TEST(AutomergeCrafted, BytesAfterTheColumnsAreRefused) {
  // Sixteen mebibytes of zeros: no actors, heads or columns, then data the
  // document has no room for.
  auto r = Document::load(rechunk(0, Bytes(std::size_t{16} << 20, 0)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Malformed);
}

}  // namespace crafted_test
