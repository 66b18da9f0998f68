// What a save of a large note leaves on the thread that ran it. Every pool
// thread in turn saves large notes; scratch each kept at the size of the
// largest change made the heap grow by several times the note per thread.
// Heap in use is compared while the threads are still alive (their
// thread-local scratch with them), with a margin far above what is kept on
// purpose and far below what was kept.
#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <barrier>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "kelo_core/notes.hpp"
#include "plugins/notes/note_commands.hpp"
#include "protocol/vault/crdt_note_blob.hpp"

namespace note_save_memory_test {
namespace {

namespace cn = kelo_core::plugins::notes::crdt_note;

std::size_t heap_in_use() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::string lines(std::size_t chars) {
  std::string out;
  for (std::size_t i = 0; out.size() < chars; ++i) out += "line " + std::to_string(i) + " of a long note, with words\n";
  out.resize(chars);
  return out;
}

TEST(NoteSaveMemory, ThreadsThatSavedALargeNoteKeepNoScratchOfItsSize) {
  constexpr std::size_t kThreads = 6;
  constexpr std::size_t kChars = 1'000'000;
  const std::array<std::uint8_t, 32> items{7};
  const std::array<std::uint8_t, 16> header{9};
  const std::array<std::uint8_t, 16> note{1, 2};
  const cn::BlobContext ctx{items, header, note, nullptr};
  const std::string text = lines(kChars);
  const auto saved = cn::encode_note_at_millis(text, cn::device_actor(cn::DeviceId{1}, 0), 1'700'000'000'000);
  ASSERT_TRUE(saved);
  const auto sealed = protocol::crdt_note_blob::encode_crdt_note_blob(items, header, note, *saved);
  ASSERT_TRUE(sealed);
  std::string edited = text;
  edited.replace(kChars / 2, 10, "rewritten");

  // One save first on this thread, so what every save needs once per
  // process (tables, the allocator's own state) is counted in the base.
  ASSERT_TRUE(cn::encode_note_edit_at_millis(*sealed, edited, cn::device_actor(cn::DeviceId{2}, 0), ctx, 1));
  const std::size_t base = heap_in_use();
  std::latch saved_all(kThreads);
  std::latch measured(1);
  std::vector<std::thread> threads;
  std::vector<int> ok(kThreads, 0);
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ok[t] = cn::encode_note_edit_at_millis(*sealed, edited, cn::device_actor(cn::DeviceId{3}, 0), ctx,
                                             static_cast<std::int64_t>(2 + t))
                  .has_value();
      saved_all.count_down();
      measured.wait();
    });
  }
  saved_all.wait();
  const std::size_t after = heap_in_use();
  measured.count_down();
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, std::vector<int>(kThreads, 1));
  // Kept on purpose: small scratch only (tens of kilobytes a thread).
  const std::size_t grown = after > base ? after - base : 0;
  EXPECT_LT(grown, kThreads * kChars / 2) << "grew by " << grown << " bytes over " << kThreads << " threads";
}

}  // namespace
}  // namespace note_save_memory_test
