#include "search/language.hpp"

#include <cld2/public/compact_lang_det.h>


#include "kelo/utf8.hpp"

namespace kelo_core::search::detail {

namespace {

// The detector reads at most this much of the text: a few hundred words
// place a language as well as a whole book, and indexing a long note then
// costs no more detection than a short one.
constexpr std::size_t kSampleBytes = 2048;

}  // namespace

std::optional<kelo_core::text::StemLanguage> detect_language(std::string_view text) {
  if (!kelo::utf8::is_valid(text)) return std::nullopt;
  if (text.size() > kSampleBytes) {
    std::size_t cut = kSampleBytes;
    // Back to the start of a character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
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
