#include "kelo_core/text.hpp"

#include <libstemmer.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

#include "kelo/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelo_core::text {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one UTF-8 character at `i`, advancing `i`. A malformed sequence
// yields kInvalid and advances by one byte, so offsets stay on the boundaries
// of whatever valid characters surround it.
char32_t next_char(std::string_view s, std::size_t& i) {
  const kelo::utf8::Decoded d = kelo::utf8::decode_one(s.substr(i));
  if (!d.valid) {
    ++i;
    return kInvalid;
  }
  i += d.len;
  return d.cp;
}

bool is_mark(char32_t c) {
  const auto gc = u_charType(static_cast<UChar32>(c));
  return gc == U_NON_SPACING_MARK || gc == U_COMBINING_SPACING_MARK || gc == U_ENCLOSING_MARK;
}

bool is_word_char(char32_t c) {
  if (c == kInvalid) return false;
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  const auto uc = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
  const auto gc = u_charType(uc);
  return gc == U_DECIMAL_DIGIT_NUMBER || gc == U_LETTER_NUMBER || gc == U_OTHER_NUMBER ||
         is_mark(c);
}

// Per BMP character: whether it is a word character (is_word_char), and
// whether it can never take a text out of NFC (quick check Yes, combining
// class 0), so a text made only of such characters is already in NFC. Drawn
// once from ICU, which answers both at a few tens of nanoseconds a call;
// the table answers in one load.
class BmpClasses {
 public:
  static constexpr std::uint8_t kWord = 1;
  static constexpr std::uint8_t kNfcYes = 2;
  static constexpr std::uint8_t kLowerSame = 4;

  static const BmpClasses& get() {
    static const BmpClasses table;
    return table;
  }
  std::uint8_t operator[](char32_t c) const noexcept { return bits_[c]; }

 private:
  BmpClasses() {
    for (char32_t c = 0; c < bits_.size(); ++c) {
      const auto uc = static_cast<UChar32>(c);
      std::uint8_t b = 0;
      if (is_word_char(c)) b |= kWord;
      if (u_getIntPropertyValue(uc, UCHAR_NFC_QUICK_CHECK) == UNORM_YES && u_getCombiningClass(uc) == 0) b |= kNfcYes;
      // Full lower-casing differs from the simple mapping only for dotted
      // capital I and the final sigma, both of which the simple mapping
      // changes too: a character it keeps, full lower-casing keeps.
      if (u_tolower(uc) == uc) b |= kLowerSame;
      bits_[c] = b;
    }
  }
  std::array<std::uint8_t, 0x10000> bits_{};
};

bool is_word_char_fast(char32_t c) {
  if (c < 0x10000) return (BmpClasses::get()[c] & BmpClasses::kWord) != 0;
  return is_word_char(c);
}

constexpr auto kAsciiWord = [] {
  std::array<bool, 128> t{};
  for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = true;
  for (char c = 'a'; c <= 'z'; ++c) t[static_cast<unsigned char>(c)] = t[static_cast<unsigned char>(c - 'a' + 'A')] = true;
  return t;
}();

// The Unicode lower-case mapping of one character with no context. Dotted
// capital I is the only character whose unconditional full mapping differs
// from its simple one.
void append_lower_char(std::string& out, char32_t c) {
  if (c == 0x0130) {
    out.append("i\xCC\x87");
    return;
  }
  kelo::utf8::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

std::string to_std(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Copies an invalid byte through unchanged rather than dropping it.
void append_raw(std::string& out, std::string_view s, std::size_t from, std::size_t to) {
  out.append(s.substr(from, to - from));
}

struct Stemmer {
  // English and German have a single-byte form too: on an ASCII word it runs
  // the same rules over the same characters (their non-ASCII letters cannot
  // occur), without decoding UTF-8, in about two thirds of the time.
  Stemmer(const char* algorithm, bool byte_form)
      : s(sb_stemmer_new(algorithm, "UTF_8")), bytes(byte_form ? sb_stemmer_new(algorithm, "ISO_8859_1") : nullptr) {}
  ~Stemmer() {
    if (s) sb_stemmer_delete(s);
    if (bytes) sb_stemmer_delete(bytes);
  }
  Stemmer(const Stemmer&) = delete;
  Stemmer& operator=(const Stemmer&) = delete;

  // A stemmer that cannot run leaves the word as it is, which the expansion
  // then drops as a duplicate.
  std::string stem(std::string_view word) {
    if (!s) return std::string(word);
    const sb_symbol* out =
        sb_stemmer_stem(s, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
    if (!out) return std::string(word);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(sb_stemmer_length(s)));
  }

  void stem_to(std::string_view word, std::string& into) {
    sb_stemmer* which = bytes && is_ascii(word) ? bytes : s;
    const sb_symbol* out =
        which ? sb_stemmer_stem(which, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()))
              : nullptr;
    if (!out) {
      into.assign(word);
      return;
    }
    into.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(sb_stemmer_length(which)));
  }

  sb_stemmer* s;
  sb_stemmer* bytes;
};

// Snowball stemmers keep per-call state, so each thread gets its own.
Stemmer& stemmer(StemLanguage which) {
  thread_local Stemmer english("english", true);
  thread_local Stemmer german("german", true);
  thread_local Stemmer turkish("turkish", false);
  switch (which) {
    case StemLanguage::English: return english;
    case StemLanguage::German: return german;
    case StemLanguage::Turkish: break;
  }
  return turkish;
}

}  // namespace

std::vector<WordSpan> word_spans(std::string_view text) {
  std::vector<WordSpan> spans;
  word_spans_into(text, spans);
  return spans;
}

const std::vector<WordSpan>& word_spans_into(std::string_view text, std::vector<WordSpan>& spans) {
  spans.clear();
  // Prose has a word every six or seven bytes: one allocation, mostly.
  spans.reserve(text.size() / 6);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  bool in_word = false;
  std::size_t start = 0;
  // The word starts and ends among `width` ASCII bytes at `i`, bit k of
  // `word` set when byte i + k is a word character.
  const auto take_block = [&](std::uint32_t word, unsigned width) __attribute__((always_inline)) {
    const std::uint32_t all = width == 32 ? ~0u : (1u << width) - 1;
    const std::uint32_t before = (word << 1) | (in_word ? 1u : 0u);
    std::uint32_t edges = (word ^ before) & all;
    while (edges != 0) {
      const auto k = static_cast<std::size_t>(std::countr_zero(edges));
      edges &= edges - 1;
      if (in_word) {
        spans.push_back({start, i + k});
      } else {
        start = i + k;
      }
      in_word = !in_word;
    }
    i += width;
  };
  while (i < n) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while they are ASCII, nearly every byte of
    // most notes: a letter or digit is a word character, nothing else is.
    if (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const auto high = static_cast<std::uint32_t>(_mm_movemask_epi8(v));
      const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
      // Or-ing in 0x20 maps A-Z onto a-z and no other ASCII byte into it.
      const __m128i low = _mm_or_si128(v, _mm_set1_epi8(0x20));
      const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(low, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(low, _mm_set1_epi8('z' + 1)));
      const auto word = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(digit, letter)));
      if (high == 0) {
        take_block(word, 16);
        continue;
      }
      // The ASCII bytes before the first that is not, then that character.
      const auto ascii = static_cast<unsigned>(std::countr_zero(high));
      if (ascii > 0) take_block(word & ((1u << ascii) - 1), ascii);
    }
#endif
    const std::size_t at = i;
    bool word;
    if (p[i] < 0x80) {
      word = kAsciiWord[p[i]];
      ++i;
    } else {
      word = is_word_char_fast(next_char(text, i));
    }
    if (word && !in_word) {
      start = at;
      in_word = true;
    } else if (!word && in_word) {
      spans.push_back({start, at});
      in_word = false;
    }
  }
  if (in_word) spans.push_back({start, n});
  return spans;
}

std::string default_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  return to_std(u);
}

bool lowering_keeps(std::string_view text) noexcept {
  const BmpClasses& classes = BmpClasses::get();
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b >= 'A' && b <= 'Z') return false;
      ++i;
      continue;
    }
    const kelo::utf8::Decoded d = kelo::utf8::decode_one(text.substr(i));
    if (!d.valid || d.cp >= 0x10000 || !(classes[d.cp] & BmpClasses::kLowerSame)) return false;
    i += d.len;
  }
  return true;
}

std::string turkish_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = next_char(text, i);
    if (c == kInvalid) {
      append_raw(out, text, at, i);
    } else if (c == U'I') {
      out.append("\xC4\xB1");
    } else if (c == 0x0130) {
      out.push_back('i');
    } else {
      append_lower_char(out, c);
    }
  }
  return out;
}

std::string nfc(std::string_view text) {
  std::string storage;
  const std::string_view out = nfc_view(text, storage);
  return out.data() == text.data() ? std::string(text) : std::move(storage);
}

std::string_view nfc_view(std::string_view text, std::string& storage) {
  const TextCheck check = check_text(text);
  if (check.nfc) return text;
  return nfc_view(text, storage, check.ascii, check.valid);
}

TextCheck check_text(std::string_view text) noexcept {
  TextCheck out{true, true, true};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const BmpClasses& classes = BmpClasses::get();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, thirty-two bytes at a time, then eight.
#if defined(__SSE2__)
    while (i + 32 <= n) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
      if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
      i += 32;
    }
#endif
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    out.ascii = false;
    const kelo::utf8::Decoded d = kelo::utf8::decode_one(text.substr(i));
    if (!d.valid) {
      out.valid = false;
      out.nfc = false;
      return out;
    }
    // Past the BMP the normaliser decides.
    if (out.nfc && (d.cp >= 0x10000 || !(classes[d.cp] & BmpClasses::kNfcYes))) out.nfc = false;
    i += d.len;
  }
  return out;
}

std::string_view nfc_view(std::string_view text, std::string& storage, bool ascii, bool valid) {
  if (ascii) return text;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text;
  const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  // Well-formed UTF-8 is checked and normalised as it is; broken bytes go
  // the way of UTF-16, which turns each into U+FFFD.
  if (valid) {
    if (n->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return text;
    status = U_ZERO_ERROR;
    storage.clear();
    icu::StringByteSink<std::string> sink(&storage);
    n->normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status)) return text;
    return storage;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(piece);
  icu::UnicodeString out = n->normalize(u, status);
  if (U_FAILURE(status)) return text;
  storage.clear();
  out.toUTF8String(storage);
  return storage;
}

bool is_ascii(std::string_view text) noexcept {
  const char* p = text.data();
  const std::size_t n = text.size();
  // Eight bytes at a time: any high bit is a non-ASCII byte. The last
  // eight (or four) are read over the bytes before them, so a word, most
  // shorter than sixteen bytes, takes two or three loads.
  if (n >= 8) {
    std::uint64_t w;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) return false;
    }
    std::memcpy(&w, p + n - 8, 8);
    return (w & 0x8080808080808080ULL) == 0;
  }
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return ((a | b) & 0x80808080U) == 0;
  }
  unsigned char bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits |= static_cast<unsigned char>(p[i]);
  return bits < 0x80;
}

std::vector<std::string> split_nfc(std::string_view text) {
  const std::string normalised = nfc(text);
  std::vector<std::string> words;
  for (const WordSpan& w : word_spans(normalised)) {
    words.emplace_back(normalised.substr(w.start, w.end - w.start));
  }
  return words;
}

std::string fold_text(std::string_view text) {
  std::string out;
  fold_text_to(text, out);
  return out;
}

void fold_text_to(std::string_view text, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  out.clear();
  out.reserve(text.size());
  std::size_t i = 0;
  icu::UnicodeString decomposition;
  while (i < text.size()) {
    const std::size_t at = i;
    char32_t c = next_char(text, i);
    if (c == kInvalid) {
      append_raw(out, text, at, i);
      continue;
    }
    if (c == 0x0130) c = U'I';
    if (c == 0x0131) c = U'i';
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      continue;
    }
    if (U_SUCCESS(status) && nfd->getDecomposition(static_cast<UChar32>(c), decomposition)) {
      for (int32_t k = 0; k < decomposition.length();) {
        const UChar32 d = decomposition.char32At(k);
        k += U16_LENGTH(d);
        if (!is_mark(static_cast<char32_t>(d))) append_lower_char(out, static_cast<char32_t>(d));
      }
    } else if (!is_mark(c)) {
      append_lower_char(out, c);
    }
  }
}

std::string stem(StemLanguage language, std::string_view lowered_word) {
  return stemmer(language).stem(lowered_word);
}

void stem_to(StemLanguage language, std::string_view lowered_word, std::string& out) {
  stemmer(language).stem_to(lowered_word, out);
}

std::vector<std::string> word_expansions(std::string_view word) {
  std::vector<std::string> forms;
  std::string lower = default_lower(word);
  std::string candidates[4] = {
      stem(StemLanguage::English, lower),
      stem(StemLanguage::German, lower),
      stem(StemLanguage::Turkish, turkish_lower(word)),
      fold_text(word),
  };
  forms.push_back(std::move(lower));
  for (std::string& c : candidates) {
    if (c.empty()) continue;
    bool seen = false;
    for (const std::string& f : forms) seen = seen || f == c;
    if (!seen) forms.push_back(std::move(c));
  }
  return forms;
}

bool has_control_character(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace kelo_core::text
