// The text functions shared by search indexing and queries, MCP text
// matching and spell checking: word segmentation, lower-casing, accent
// folding and the expansion of a query word into its search forms.
//
// All functions are pure and may run on any thread. Inputs are UTF-8; a byte
// that does not start a valid UTF-8 sequence is treated as a non-word
// character and otherwise passed through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelo_core::text {

// C0 controls, DEL and the C1 controls (U+0080..U+009F in UTF-8).
bool has_control_character(std::string_view text) noexcept;

// Byte offsets into a text: start inclusive, end exclusive, both on
// character boundaries.
struct WordSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const WordSpan&, const WordSpan&) = default;
};

// Words are maximal runs of alphabetic, numeric and combining-mark
// characters; everything else (punctuation, spaces, symbols, emoji, the
// apostrophe and the hyphen) separates them.
std::vector<WordSpan> word_spans(std::string_view text);
// As word_spans, into `spans` (emptied first, its storage reused).
const std::vector<WordSpan>& word_spans_into(std::string_view text, std::vector<WordSpan>& spans);

// Full Unicode lower-casing, with the final-sigma context rule.
std::string default_lower(std::string_view text);
// Whether default_lower certainly returns the text as it is (well-formed
// UTF-8 with no character lower-casing changes); false leaves it to
// default_lower.
bool lowering_keeps(std::string_view text) noexcept;

// Turkish lower-casing, character by character: I -> dotless i, dotted I -> i,
// everything else its Unicode lower-case mapping without context rules.
std::string turkish_lower(std::string_view text);

// Canonical composition (NFC); the text unchanged when ICU cannot normalise it.
std::string nfc(std::string_view text);
// As nfc, without a copy for text already in NFC: the text itself, or its
// normal form written to `storage`.
std::string_view nfc_view(std::string_view text, std::string& storage);
// As nfc_view, for a text the caller has already checked: `ascii` whether it
// is ASCII, `valid` whether it is well-formed UTF-8.
std::string_view nfc_view(std::string_view text, std::string& storage, bool ascii, bool valid);

// What normalising a text needs to know of it, found in one pass: whether
// it is ASCII, whether it is well-formed UTF-8, and whether it is certainly
// in NFC already (every character one that cannot change under NFC); when
// `nfc` is false, nfc_view decides.
struct TextCheck {
  bool ascii = true;
  bool valid = true;
  bool nfc = true;
};
TextCheck check_text(std::string_view text) noexcept;

// No byte at or above 0x80.
bool is_ascii(std::string_view text) noexcept;

// NFC-normalises the text and returns its words, in order.
std::vector<std::string> split_nfc(std::string_view text);

// The form used for matching that ignores case, accents and the Turkish
// dotted/dotless distinction: canonical decomposition, marks dropped, then
// lower-cased character by character. Not recomposed (Hangul stays as jamo);
// compatibility forms (ligatures, full-width letters) are kept.
std::string fold_text(std::string_view text);
// As fold_text, into `out` (whose storage is reused).
void fold_text_to(std::string_view text, std::string& out);

// The languages with a Snowball stemmer.
enum class StemLanguage : std::uint8_t { English, German, Turkish };

// The Snowball stem of a word already lower-cased for its language
// (turkish_lower for Turkish, default_lower otherwise); the word unchanged
// when the stemmer cannot run.
std::string stem(StemLanguage language, std::string_view lowered_word);
// As stem, into `out` (whose storage is reused).
void stem_to(StemLanguage language, std::string_view lowered_word, std::string& out);

// The one to five distinct, non-empty search forms of one query word (a word
// as split_nfc yields it): its default_lower form first, then in order of
// first appearance its English and German stems, the Turkish stem of its
// Turkish lower form, and its folded form.
std::vector<std::string> word_expansions(std::string_view word);

}  // namespace kelo_core::text
