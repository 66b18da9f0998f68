// The spell state against raw libhunspell on Debian's en_US dictionary, side
// by side in one process: loading the dictionary, checking 1,000 correct
// words, 20 misspelled words with their suggestions (each asked alone, as
// the menu does), and a page of misspelled words and hashes checked without
// suggestions against the reference computing them (what a page check cost
// when every misspelled word got its suggestions). Ours
// goes through everything the "spell" commands run (UTF-8 checks of both
// files, the lock per word, personal and ignored word look-ups, merged
// suggestions); the reference calls Hunspell directly. Goal: within 10 % of
// the reference (ratio reference / ours of 0.9 or more).
//
// build/bench/spell_bench [--rounds=N] [--warm=SECONDS]
#include <hunspell/hunspell.hxx>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "desktop/spell/spell_state.hpp"
#include "side_by_side.hpp"

namespace {

namespace sbs = side_by_side;

const char* const kAff = "/usr/share/hunspell/en_US.aff";
const char* const kDic = "/usr/share/hunspell/en_US.dic";

volatile std::size_t g_sink = 0;
void sink(std::size_t v) { g_sink = g_sink + v; }

// The first `n` stems of the word list that the dictionary accepts as they
// are (no digits or dots).
std::vector<std::string> correct_words(Hunspell& h, std::size_t n) {
  std::ifstream in(kDic);
  std::string line;
  std::getline(in, line);  // the count
  std::vector<std::string> out;
  while (out.size() < n && std::getline(in, line)) {
    const std::string word = line.substr(0, line.find('/'));
    if (word.size() < 3 || word.find_first_of("0123456789.'") != std::string::npos) continue;
    if (h.spell(word)) out.push_back(word);
  }
  return out;
}

// Words of the list with two inner letters swapped, kept when the
// dictionary rejects them.
std::vector<std::string> misspelled_words(Hunspell& h, const std::vector<std::string>& words, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; out.size() < n && i < words.size(); i += 37) {
    std::string w = words[i];
    if (w.size() < 5) continue;
    std::swap(w[1], w[3]);
    if (!h.spell(w)) out.push_back(w);
  }
  return out;
}

void print_cpu() {
  std::ifstream f("/proc/cpuinfo");
  std::string line, model;
  while (std::getline(f, line))
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  std::printf("CPU: %s\n", model.c_str());
}

sbs::Reference in_process(const sbs::Op& ref) {
  return {[&ref](double s) -> std::optional<sbs::Sample> { return sbs::warm_ours(ref.ours, s); },
          [&ref](long calls) -> std::optional<sbs::Sample> { return sbs::time_calls(ref.ours, calls); }};
}

}  // namespace

int main(int argc, char** argv) {
  Hunspell raw(kAff, kDic);
  const auto correct = correct_words(raw, 1000);
  const auto wrong = misspelled_words(raw, correct_words(raw, 20000), 20);
  if (correct.size() != 1000 || wrong.size() != 20) {
    std::fprintf(stderr, "en_US did not give the words (is hunspell-en-us installed?)\n");
    return 1;
  }
  desktop::spell::SpellState ours;
  if (!ours.load_language("en-US", kAff, kDic)) return 1;
  // A personal dictionary of a typical size, so its look-ups are paid.
  desktop::spell::PersonalDictionaryData personal;
  for (int i = 0; i < 200; ++i) personal.add_personal("Brindlewick" + std::to_string(i), 1);
  ours.hydrate_words(personal);
  const std::vector<std::string> langs = {"en-US"};

  struct Pair {
    sbs::Op ours, ref;
  };
  std::vector<Pair> pairs;
  pairs.push_back({{"load en_US",
                    [] {
                      desktop::spell::SpellState s;
                      if (!s.load_language("en-US", kAff, kDic)) std::abort();
                    },
                    [] {}, 1},
                   {"ref:load", [] { sink(std::make_unique<Hunspell>(kAff, kDic) != nullptr); }, [] {}, 1}});
  pairs.push_back({{"check 1000 correct",
                    [&] {
                      for (const auto& w : ours.check_batch(correct, langs)) sink(w.misspelled);
                    }},
                   {"ref:check", [&] {
                      for (const auto& w : correct) sink(raw.spell(w));
                    }}});
  pairs.push_back({{"20 misspelled + suggest",
                    [&] {
                      // The menu asks for one word at a time.
                      for (const auto& w : wrong) sink(ours.check_batch({w}, langs).front().suggestions.size());
                    },
                    [] {}, 1},
                   {"ref:suggest", [&] {
                      for (const auto& w : wrong)
                        if (!raw.spell(w)) sink(raw.suggest(w).size());
                    }}});
  // A page the editor checks: the misspelled words and two 64-character
  // hashes, answered without suggestions; the reference computes them for
  // every misspelled word, as a page check once did.
  std::vector<std::string> page = wrong;
  page.push_back("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  page.push_back("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  pairs.push_back({{"page: 20 misspelled + 2 hashes",
                    [&] {
                      for (const auto& w : ours.check_batch(page, langs)) sink(w.misspelled);
                    },
                    [] {}, 1},
                   {"ref:page with suggest", [&] {
                      for (const auto& w : page)
                        if (!raw.spell(w)) sink(raw.suggest(w).size());
                    }}});

  auto opt = sbs::parse_options(argc, argv);
  print_cpu();
  sbs::print_header("SpellState (load, check_batch) against raw libhunspell on en_US (ratio > 1: ours is faster)",
                    opt);
  std::vector<sbs::Row> rows;
  for (const auto& p : pairs) rows.push_back(sbs::measure(p.ours, in_process(p.ref), opt));
  sbs::print_table("warm", rows, "ms", false);
  sbs::print_table("warm", rows, "ms", true);
  std::printf("\nsuggestions per misspelled word (median wall-clock): %.1f ms\n",
              sbs::median([&] {
                std::vector<double> v;
                for (const auto& s : rows[2].ours) v.push_back(s.wall_us / 1000.0 / 20.0);
                return v;
              }()));
  std::printf("load average after: %s\n", sbs::load_average().c_str());
  return 0;
}
