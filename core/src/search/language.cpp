#include "search/language.hpp"

#include <cld2/public/compact_lang_det.h>

#include <algorithm>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kelo/utf8.hpp"
#include "kelo/zeroizing.hpp"
#include "siphash.hpp"

namespace kelo_core::search::detail {

namespace {

// The detector's time grows with its input (tens of µs a kilobyte), while
// some eighty words place a note as well as its whole body does (on a corpus
// of 10,000 notes, every one alike). A body up to this size is read whole; a
// longer one as a sample of its words of this total size, in evenly spread
// runs of consecutive words: the language then shows wherever the note's
// prose is (after a long table or code block, say), since words without a
// letter (numbers, addresses), which the detector ignores, are left out.
constexpr std::size_t kDetectWholeBytes = 512;
constexpr std::size_t kDetectRuns = 4;
constexpr std::size_t kDetectRunBytes = kDetectWholeBytes / kDetectRuns;
// Room for the longest sample and one word's sixteen-byte copy past it: a
// word of prose is copied by one load and one store, the bytes past it
// written over by the next.
constexpr std::size_t kDetectSampleRoom = kDetectWholeBytes + kDetectRuns + 1 + 16;
using DetectSample = kelo::SecretArray<kDetectSampleRoom>;

inline bool detect_is_digit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

// Whether the word [p, end) (never empty) has a byte other than a digit:
// nearly every word starts with one.
inline bool detect_has_letter(const char* p, const char* end) {
  if (!detect_is_digit(*p)) return true;
  for (++p; p != end; ++p)
    if (!detect_is_digit(*p)) return true;
  return false;
}

// Back to the start of the character holding byte `at`.
std::size_t detect_char_start(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// Two walks over the spans rather than a list of the words: the words
// with a letter are counted, then taken where each run starts. Nearly every
// word starts with a letter, so the walks read a byte a word. The sample is
// written into `sample` (on the caller's stack, so a note's sample costs no
// allocation), ended by a zero as a string's would be, and its text returned.
std::string_view detect_word_sample(std::string_view text, const std::vector<kelo_core::text::WordSpan>& spans,
                                    DetectSample& sample) {
  const char* base = text.data();
  const kelo_core::text::WordSpan* span = spans.data();
  const std::size_t count = spans.size();
  const auto lettered_at = [&](std::size_t k) { return detect_has_letter(base + span[k].start, base + span[k].end); };
  const auto word = [&](std::size_t k) { return std::string_view(base + span[k].start, span[k].end - span[k].start); };
  std::size_t lettered = 0;
  std::size_t total = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (!lettered_at(k)) continue;
    ++lettered;
    total += span[k].end - span[k].start + 1;
  }
  char* out = reinterpret_cast<char*>(sample.data());
  std::size_t pos = 0;
  const Readable16 reads(text);
  const auto put = [&](std::string_view w) {
#if defined(__SSE2__)
    if (w.size() <= 16 && reads.at(w.data())) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + pos),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(w.data())));
    } else {
      std::memcpy(out + pos, w.data(), w.size());
    }
#else
    std::memcpy(out + pos, w.data(), w.size());
#endif
    pos += w.size();
  };
  if (total <= kDetectWholeBytes) {
    for (std::size_t k = 0; k < count; ++k) {
      if (!lettered_at(k)) continue;
      put(word(k));
      out[pos++] = ' ';
    }
    out[pos] = '\0';
    return {out, pos};
  }
  // `at` is the span of the `seen`-th word with a letter; run starts only
  // move forward.
  std::size_t at = 0;
  std::size_t seen = 0;
  for (std::size_t r = 0; r < kDetectRuns; ++r) {
    const std::size_t first = lettered * r / kDetectRuns;
    for (;; ++at) {
      if (!lettered_at(at)) continue;
      if (seen == first) break;
      ++seen;
    }
    std::size_t used = 0;
    for (std::size_t k = at; k < count; ++k) {
      if (!lettered_at(k)) continue;
      const std::string_view w = word(k);
      if (used + w.size() + 1 > kDetectRunBytes) {
        // A word longer than a run (a line of ideographs) gives its start.
        if (used == 0) put(w.substr(0, detect_char_start(w, kDetectRunBytes - 1)));
        break;
      }
      put(w);
      out[pos++] = ' ';
      used += w.size() + 1;
    }
    out[pos++] = '\n';
  }
  out[pos] = '\0';
  return {out, pos};
}

}  // namespace

std::optional<kelo_core::text::StemLanguage> detect_language(std::string_view body, bool body_valid,
                                                             std::string_view normalised,
                                                             const std::vector<kelo_core::text::WordSpan>& words) {
  if (!body_valid) return std::nullopt;
  // The sample is note text: wiped whole once read.
  std::optional<DetectSample> sample;
  const std::string_view text =
      body.size() > kDetectWholeBytes ? detect_word_sample(normalised, words, sample.emplace()) : body;
  CLD2::Language top3[3];
  int percent3[3];
  int text_bytes = 0;
  bool reliable = false;
  // The extended form answers UNKNOWN_LANGUAGE where the simple ones would
  // fall back to English.
  const CLD2::Language lang = CLD2::ExtDetectLanguageSummary(
      text.data(), static_cast<int>(text.size()), true, top3, percent3, &text_bytes, &reliable);
  switch (lang) {
    case CLD2::ENGLISH: return kelo_core::text::StemLanguage::English;
    case CLD2::GERMAN: return kelo_core::text::StemLanguage::German;
    case CLD2::TURKISH: return kelo_core::text::StemLanguage::Turkish;
    default: return std::nullopt;
  }
}

}  // namespace kelo_core::search::detail
