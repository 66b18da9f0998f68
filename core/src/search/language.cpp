#include "search/language.hpp"

#include <cld2/public/compact_lang_det.h>

#include <algorithm>
#include <string>

#include "kelo/utf8.hpp"
#include "kelo/zeroizing.hpp"

namespace kelo_core::search::detail {

namespace {

// A body up to this size is read whole. A longer one is read as evenly
// spread pieces of this total size: the language of a long note then shows
// as the whole body would show it, wherever its prose is (after a long table
// or code block, say), and indexing it costs no more detection than this.
constexpr std::size_t kDetectWholeBytes = 64 * 1024;
constexpr std::size_t kDetectPieces = 16;
constexpr std::size_t kDetectPieceBytes = kDetectWholeBytes / kDetectPieces;

// Back to the start of the character holding byte `at`.
std::size_t detect_char_start(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

std::string detect_spread_sample(std::string_view text) {
  std::string sample;
  sample.reserve(kDetectWholeBytes + kDetectPieces);
  const std::size_t stride = (text.size() - kDetectPieceBytes) / (kDetectPieces - 1);
  for (std::size_t i = 0; i < kDetectPieces; ++i) {
    const std::size_t begin = detect_char_start(text, i * stride);
    const std::size_t end = detect_char_start(text, std::min(text.size(), i * stride + kDetectPieceBytes));
    sample.append(text.substr(begin, end - begin));
    // A cut word is not joined to the next piece's first one.
    sample.push_back('\n');
  }
  return sample;
}

}  // namespace

std::optional<kelo_core::text::StemLanguage> detect_language(std::string_view text) {
  if (!kelo::utf8::is_valid(text)) return std::nullopt;
  std::string sample;
  if (text.size() > kDetectWholeBytes) {
    sample = detect_spread_sample(text);
    text = sample;
  }
  // The sample is note text: wiped once read.
  struct Wipe {
    std::string& s;
    ~Wipe() { kelo::wipe_string(s); }
  } wipe_sample{sample};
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
