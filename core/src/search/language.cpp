#include "search/language.hpp"

#include <cld2/public/compact_lang_det.h>

#include <climits>

#include "kelo/utf8.hpp"

namespace kelo_core::search::detail {

std::optional<kelo_core::text::StemLanguage> detect_language(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX) || !kelo::utf8::is_valid(text)) return std::nullopt;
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
