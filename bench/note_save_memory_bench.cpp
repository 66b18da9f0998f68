// Memory kept by repeated saves of one 2 MB note, each save as the note
// layer makes it (open the sealed blob, load, edit one line, save, seal) on
// a thread of the blocking pool with the loader's work spread over that
// pool, as in the app (30 blocking threads here, as on a 15-core machine).
// After 1, 5, 20 and 100 saves: the heap in use (mallinfo2) and the
// resident set; the floor is the same after one save. The goal: after 100
// saves at most 1.2 times after one. Each save's wall and process CPU time
// is printed too (min and median), so a change that keeps less memory can
// be seen not to slow the save.
//
//   note_save_memory_bench [BLOCKING_THREADS] [SAVES]
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_format/crdt_executor.hpp"
#include "plugins/notes/note_commands.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "side_by_side.hpp"

namespace {

namespace cn = kelo_core::plugins::notes::crdt_note;

std::string note_text(std::size_t chars) {
  static const char* const words[] = {"the", "note", "keeps", "every", "line", "of", "a", "plan",
                                      "with", "tasks", "and", "links", "to", "other", "pages", "written"};
  std::string out;
  std::uint32_t x = 12345;
  auto next = [&] { return x = x * 1103515245u + 12345u, (x >> 16) & 0x7fff; };
  while (out.size() < chars) {
    const std::size_t len = 40 + next() % 50, start = out.size();
    while (out.size() - start < len) {
      out += words[next() % (sizeof words / sizeof *words)];
      out += ' ';
    }
    out.back() = '\n';
  }
  out.resize(chars);
  return out;
}

double status_kb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field));
  return 0;
}

double heap_mb() {
  const auto m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t threads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 30;
  const int saves = argc > 2 ? std::atoi(argv[2]) : 100;
  std::printf("cpu %s; load %s; %zu blocking threads\n", side_by_side::cpu_model().c_str(),
              side_by_side::load_average().c_str(), threads);
  kelo::runtime::Runtime rt({.workers = 2, .blocking = threads});
  kelo_format::CrdtExecutor executor(rt.blocking());
  const std::array<std::uint8_t, 32> items{7, 7, 7};
  const std::array<std::uint8_t, 16> header{9, 9, 9};
  const std::array<std::uint8_t, 16> note{1, 2, 3, 4};
  const cn::BlobContext ctx{items, header, note, &executor};

  std::string text = note_text(2'000'000);
  const auto saved = cn::encode_note_at_millis(text, cn::device_actor(cn::DeviceId{1, 2, 3}, 0), 1'700'000'000'000);
  auto sealed = *protocol::crdt_note_blob::encode_crdt_note_blob(items, header, note, *saved);
  std::int64_t now = 1'700'000'000'000;
  double heap_one = 0, rss_one = 0;
  side_by_side::Side times;
  std::printf("  before any save: heap %.1f MB, rss %.1f MB\n", heap_mb(), status_kb("VmRSS:") / 1024);
  for (int i = 1; i <= saves; ++i) {
    // A different line each time, near the middle.
    const std::size_t start = text.find('\n', text.size() / 2 + static_cast<std::size_t>(i) * 997) + 1;
    const std::size_t end = text.find('\n', start);
    text.replace(start, end - start, "line rewritten by save " + std::to_string(i));
    const auto save = [&] {
      return rt.spawn_blocking([&] {
        return cn::encode_note_edit_at_millis(sealed, text, cn::device_actor(cn::DeviceId{4, 5}, 0), ctx, ++now);
      }).join();
    };
    std::optional<decltype(save())> saved_now;
    times.add(side_by_side::time_calls([&] { saved_now.emplace(save()); }, 1));
    auto& done = *saved_now;
    if (!done || !*done) {
      std::fprintf(stderr, "save %d failed\n", i);
      return 1;
    }
    sealed = std::move((*done)->blob);
    if (i == 1 || i == 5 || i == 20 || i == 100 || i == saves) {
      const double heap = heap_mb(), rss = status_kb("VmRSS:") / 1024;
      if (i == 1) heap_one = heap, rss_one = rss;
      std::printf("  after %3d saves (note %.2f MB): heap %7.1f MB (%.2fx one), rss %7.1f MB (%.2fx one)\n", i, static_cast<double>(sealed.size()) / 1048576.0, heap,
                  heap / heap_one, rss, rss / rss_one);
    }
  }
  using side_by_side::median;
  using side_by_side::minimum;
  std::printf("  a save: wall min %.1f median %.1f ms | cpu min %.1f median %.1f ms\n", minimum(times.wall),
              median(times.wall), minimum(times.cpu), median(times.cpu));
  std::printf("  goal: after 100 saves at most 1.2x one\n");
  return 0;
}
