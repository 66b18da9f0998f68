// Small crafted documents must not cost minutes or gigabytes. Each case is
// generated here (not stored) and compared with a plain document of the
// same size loaded in the same process, under a bound far above the normal
// cost, or checked structurally; precise timings live in
// bench/automerge_bench.cpp.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "automerge/automerge.hpp"
#include "chunk_edit.hpp"
#include "crafted_docs.hpp"

namespace crafted_test {

using namespace automerge;
using chunk_edit::put_uleb;
using chunk_edit::rechunk;
using crafted_docs::op_less_chain;
using crafted_docs::put_sleb;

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

double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

}  // namespace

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
  // Changes of 2^21 ops each (a makeMap on the root key "k", repeated), a
  // few dozen bytes apiece; five of them exceed a document's bound.
  auto change = [](const std::uint8_t* dep, std::uint64_t seq, std::uint64_t start) {
    const std::uint64_t n = std::uint64_t{1} << 21;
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
    Bytes key, ins, act, meta, pred;
    put_sleb(key, static_cast<std::int64_t>(n));
    key.push_back(1);
    key.push_back('k');
    put_uleb(ins, n);
    for (Bytes* c : {&act, &meta, &pred}) {
      put_sleb(*c, static_cast<std::int64_t>(n));
      c->push_back(0);
    }
    const std::pair<std::uint32_t, const Bytes*> cols[] = {
        {21, &key}, {52, &ins}, {66, &act}, {86, &meta}, {112, &pred}};
    body.push_back(5);
    for (auto [spec, data] : cols) {
      put_uleb(body, spec);
      put_uleb(body, data->size());
    }
    for (auto [spec, data] : cols) body.insert(body.end(), data->begin(), data->end());
    return rechunk(1, body);
  };
  Bytes file;
  std::vector<Bytes> chunks;
  std::uint8_t prev[32];
  for (std::uint64_t i = 0; i < 5; ++i) {
    Bytes c = change(i ? prev : nullptr, i + 1, 1 + (i << 21));
    Bytes hashed(c.begin() + 8, c.end());
    crypto_hash_sha256(prev, hashed.data(), hashed.size());
    file.insert(file.end(), c.begin(), c.end());
    chunks.push_back(std::move(c));
  }
  EXPECT_LT(file.size(), 1000u);
  const double before = peak_rss_mb();
  auto r = Document::load(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Malformed);
  Document d;
  auto a = d.apply_changes(chunks);
  ASSERT_FALSE(a);
  EXPECT_EQ(d.change_count(), 0u);
  // Nothing was decoded: the peak did not move by the hundreds of
  // megabytes these ops would take.
  EXPECT_LT(peak_rss_mb() - before, 64.0);
}

TEST(AutomergeCrafted, BytesAfterTheColumnsAreRefused) {
  // Sixteen mebibytes of zeros: no actors, heads or columns, then data the
  // document has no room for.
  auto r = Document::load(rechunk(0, Bytes(std::size_t{16} << 20, 0)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Malformed);
}

}  // namespace crafted_test
