// The text pipeline of an index build on its own, one thread: each note of
// the search corpus turned into its terms (normalising, splitting, language
// detection, lower-casing, stemming through a memo, folding), and beside it
// the language detection alone, so its share shows. Thread CPU time, the
// minimum and median of the rounds, with the load average before and after.
//
//   terms_pipeline_bench [CORPUS] [ROUNDS] [NOTES]
//
// CORPUS is built by scripts/build-search-corpus (default
// build/search-corpus.txt); ROUNDS defaults to 7; NOTES, the first notes
// taken, to all of them (a small count for a run under callgrind). A digest
// of every note's terms, counts, length and language is printed, so a
// change to the pipeline can be checked to give what it gave before.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kelo/cpu_path.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/text.hpp"
#include "search/language.hpp"
#include "search_corpus.hpp"

namespace {

using Note = bench::CorpusNote;

// FNV-1a, over what a document contributes in the order it is handed on.
struct Digest {
  std::uint64_t h = 1469598103934665603ULL;
  void add(std::string_view s) {
    for (const unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ULL;
    }
  }
  void add(std::uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
    add(std::string_view(b, 8));
  }
  void add(const kelo_core::search::DocumentTerms& d) {
    add(d.len);
    add(d.lang.value_or("-"));
    add(d.terms.size());
    for (const auto& [term, freq] : d.terms) {
      add(term);
      add((std::uint64_t{freq.title} << 32) | freq.body);
    }
  }
};

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string s;
  std::getline(in, s);
  return s;
}

struct Stats {
  std::vector<double> v;
  double min() const { return *std::min_element(v.begin(), v.end()); }
  double median() const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string corpus = argc > 1 ? argv[1] : "build/search-corpus.txt";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const std::size_t limit =
      argc > 3 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[3]))) : std::numeric_limits<std::size_t>::max();
  const auto notes = bench::load_search_corpus(corpus, limit);
  if (notes.empty()) return 1;
  std::size_t bytes = 0;
  for (const Note& n : notes) bytes += n.title.size() + n.body.size();
  std::printf("vector path %s\n", std::string(kelo::cpu::path_name(kelo::cpu::path())).c_str());
  std::printf("corpus %s: %zu notes, %zu bytes; load average at start: %s\n", corpus.c_str(), notes.size(), bytes,
              loadavg().c_str());

  // The character tables are drawn from ICU at the first non-ASCII text.
  const double t0 = thread_cpu_ms();
  const bool first = kelo_core::text::check_text("caf\xC3\xA9").nfc;
  std::printf("character tables built once in %.2f ms CPU (%d)\n", thread_cpu_ms() - t0, first ? 1 : 0);

  Stats terms, detect;
  std::size_t tokens = 0, placed = 0;
  Digest digest;
  for (int r = 0; r < rounds; ++r) {
    double t = thread_cpu_ms();
    {
      kelo_core::search::StemMemo memo;
      for (const Note& n : notes) tokens += kelo_core::search::document_terms({n.id, n.title, n.body}, &memo).len;
    }
    terms.v.push_back(thread_cpu_ms() - t);

    // The detector's input is made as document_terms makes it.
    t = thread_cpu_ms();
    for (const Note& n : notes) {
      std::string storage;
      const auto check = kelo_core::text::check_text(n.body);
      const std::string_view view =
          check.nfc ? std::string_view(n.body) : kelo_core::text::nfc_view(n.body, storage, check.ascii, check.valid);
      const auto spans = kelo_core::text::word_spans(view);
      placed += kelo_core::search::detail::detect_language(n.body, check.valid, view, spans).has_value();
    }
    detect.v.push_back(thread_cpu_ms() - t);
  }
  {
    // Untimed, through a memo as a rebuild tokenises.
    kelo_core::search::StemMemo memo;
    for (const Note& n : notes) digest.add(kelo_core::search::document_terms({n.id, n.title, n.body}, &memo));
  }
  std::printf("%-46s min %8.1f median %8.1f ms CPU\n", "document_terms, every note", terms.min(), terms.median());
  std::printf("%-46s min %8.1f median %8.1f ms CPU\n", "  of which at most: normalise, split, detect", detect.min(),
              detect.median());
  std::printf("terms digest %016llx\n", static_cast<unsigned long long>(digest.h));
  std::printf("tokens per round %zu, notes placed in a language per round %zu\n", tokens / rounds, placed / rounds);
  std::printf("load average at end: %s\n", loadavg().c_str());
}
