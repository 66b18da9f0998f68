// A CRDT document load borrowing the runtime's blocking pool gives the
// document a load on the caller alone gives, also when the load itself runs
// on that pool and no other thread of it is free to help.
#include <gtest/gtest.h>

#include "automerge/automerge.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_format/crdt_executor.hpp"

namespace crdt_executor_test {
namespace {

// Enough changes, and bytes, for a load to hand work to the pool.
automerge::Bytes many_changes() {
  automerge::Document d;
  (void)d.put_text_object();
  d.commit(1);
  for (std::size_t i = 0; i < 5000; ++i) {
    (void)d.splice(i, 0, "x");
    d.commit(static_cast<std::int64_t>(2 + i));
  }
  return *d.save(false);
}

}  // namespace
}  // namespace crdt_executor_test

TEST(CrdtExecutor, LoadsOnThePoolAsOnTheCaller) {
  const automerge::Bytes bytes = crdt_executor_test::many_changes();
  auto plain = automerge::Document::load(bytes);
  ASSERT_TRUE(plain) << plain.error().detail;
  const automerge::Bytes expected = *plain->save(false);
  struct Case {
    const char* name;
    std::size_t blocking;
    bool on_pool;
  };
  const Case cases[] = {
      {"caller outside the pool", 4, false},
      {"on a thread of the pool", 3, true},
      {"on the pool's only thread", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelo::runtime::Runtime rt({.workers = 1, .blocking = c.blocking});
    kelo_format::CrdtExecutor executor(rt.blocking());
    auto load = [&] {
      auto d = automerge::Document::load(bytes, executor);
      return d ? *d->save(false) : automerge::Bytes{};
    };
    if (c.on_pool) {
      auto got = rt.run_blocking(load);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, expected);
    } else {
      EXPECT_EQ(load(), expected);
    }
  }
}
