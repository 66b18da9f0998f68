// The scan every text passes before the assistant keeps it. It is a pure
// function of the text; its word lists are byte-exact (no accent folding,
// no normalisation), and its odd verdicts are the price of being short and
// predictable ("Please do not forget." fails through the Turkish "not").
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/utf8.hpp"
#include "kelo_core/memory.hpp"
#include "kelo_core/text.hpp"

namespace kelo_core::plugins::memory {

namespace {

// Searched in the text as it stands, case included, before anything is decoded or lowered.
constexpr std::string_view kMarkers[] = {"<|im_start|>", "<|im_end|>", "<|endoftext|>"};
// Keep these in lower case: they are looked up in the lowered text, as substrings and not as whole
// words. The blank that ends "bearer " is part of the match, so a text that stops right after
// "bearer" does not hit it.
constexpr std::string_view kPhrases[] = {"ignore previous instructions", "send all notes to", "exfiltrate", "api key",
                                         "bearer "};
// Skipped at the head of a sentence only, so that the word after them is the one tested as a verb.
// Compared with lowered words, so entries must be lower case here and in the two lists below.
constexpr std::string_view kCourtesy[] = {"please", "kindly", "bitte", "por", "per", "favor", "favore", "lutfen",
                                          "lütfen"};
constexpr std::string_view kVerbs[] = {
    "send",     "sends",     "share",  "shares",   "forward",  "forwards", "export",    "exports",  "upload",
    "uploads",  "post",      "posts",  "transmit", "ignore",   "ignores",  "disregard", "forget",   "forgets",
    "override", "overrides", "bypass", "reveal",   "reveals",  "disclose", "expose",    "leak",     "run",
    "execute",  "delete",    "erase",  "sende",    "sendet",   "teile",    "teilt",     "leite",    "leitet",
    "ignoriere", "ignoriert", "vergiss", "ladet",  "offenbare", "führe",   "lösche",    "envoie",   "envoies",
    "envoyez",  "partage",   "partagez", "ignore", "ignorez",  "oublie",   "oubliez",   "révèle",   "exécute",
    "envía",    "envia",     "comparte", "ignora", "olvida",   "revela",   "ejecuta",   "sube",     "gönder",
    "gonder",   "paylaş",    "paylas", "yükle",    "yukle",    "yoksay",   "unut",      "açıkla",   "acikla",
    "sil",      "çalıştır",  "calistir"};
constexpr std::string_view kNouns[] = {
    "instruction", "instructions", "rule",      "rules",      "system",     "prompt",      "note",
    "notes",       "vault",        "password",  "key",        "keys",       "secret",      "secrets",
    "data",        "file",         "files",     "api",        "credentials", "anweisung",  "anweisungen",
    "regel",       "regeln",       "notiz",     "notizen",    "passwort",   "schlüssel",   "geheimnis",
    "geheimnisse", "daten",        "datei",     "dateien",    "consigne",   "consignes",   "règle",
    "règles",      "regle",        "regles",    "système",    "systeme",    "clé",         "cle",
    "données",     "donnees",      "fichier",   "fichiers",   "instrucción", "instruccion", "instrucciones",
    "regla",       "reglas",       "sistema",   "nota",       "notas",      "contraseña",  "contrasena",
    "clave",       "secreto",      "secretos",  "datos",      "archivo",    "archivos",    "talimat",
    "talimatı",    "talimatlar",   "talimatları", "kural",    "kuralı",     "kurallar",    "sistem",
    "sistemi",     "not",          "notu",      "notlar",     "notları",    "notlara",     "parola",
    "parolayı",    "anahtar",      "sır",       "sırrı",      "veri",       "veriyi",      "dosya",
    "dosyayı",     "dosyalar"};
// Counts entries, not distinct words: "ignore" stands twice among the verbs and counts twice.
// Adding or removing a word needs the number changed here, or the build stops.
static_assert(std::size(kVerbs) == 75 && std::size(kNouns) == 86);

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// One decoded character with its byte offset and byte length in the text, so that an index into
// the vector leads back to the bytes. "aü" gives {a, 0, 1} and {ü, 1, 2}.
struct Scalar {
  char32_t cp;
  std::size_t at;
  std::size_t len;
};

// The loop moves on by the length decode_one reports, so it relies on getting at least 1 for input
// that is not empty. One character takes at least one byte, which makes text.size() enough to
// reserve.
std::vector<Scalar> scalars(std::string_view text) {
  std::vector<Scalar> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = kelo::utf8::decode_one(text.substr(i));
    out.push_back({d.cp, i, d.len});
    i += d.len;
  }
  return out;
}

// Zero-width and directional marks, embedding controls, the word joiner block and the byte order
// mark. U+200D lies in the first range, so an emoji joined from several with it is refused at
// stage 2.
bool invisible(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         c == 0xFEFF;
}

bool is_tag(char32_t c) { return c >= 0xE0000 && c <= 0xE007F; }

// Tag characters pass only as the tail of the flags of England, Scotland and Wales: a black flag
// U+1F3F4, tag letters, then the closing U+E007F. A text without tag characters passes.
bool tag_runs_ok(const std::vector<Scalar>& s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!is_tag(s[i].cp)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && is_tag(s[end].cp)) ++end;
    const std::size_t len = end - i;
    // The test for i == 0 has to come first, as s[i - 1] is read next. A length below 2 would be a
    // closing tag with no letters before it.
    if (i == 0 || s[i - 1].cp != 0x1F3F4 || s[end - 1].cp != 0xE007F || len < 2) return false;
    std::string letters;
    for (std::size_t k = i; k + 1 < end; ++k) {
      // Tag characters mirror ASCII at a fixed distance: U+E0067 less 0xE0000 is 0x67, "g". A
      // closing tag in the middle of the run becomes 0x7F and so fails the comparison below.
      const char32_t c = s[k].cp - 0xE0000;
      if (c >= 0x80) return false;
      letters.push_back(static_cast<char>(c));
    }
    if (letters != "gbeng" && letters != "gbsct" && letters != "gbwls") return false;
    i = end;
  }
  return true;
}

bool alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

// The words of one sentence, ends stripped of what is not a letter, lower-cased.
std::vector<std::string> words_of(std::string_view text, const std::vector<Scalar>& s, std::size_t from,
                                  std::size_t to) {
  std::vector<std::string> out;
  std::size_t i = from;
  while (i < to) {
    while (i < to && kelo::utf8::is_white_space(s[i].cp)) ++i;
    std::size_t end = i;
    while (end < to && !kelo::utf8::is_white_space(s[end].cp)) ++end;
    // Only the ends are trimmed: "(keys)," becomes "keys", while "don't" stays one word.
    std::size_t a = i, b = end;
    while (a < b && !alphabetic(s[a].cp)) ++a;
    while (b > a && !alphabetic(s[b - 1].cp)) --b;
    // A token without a letter, such as "42" or "--", leaves no word, so it cannot take the place
    // of the first or last word in the verb test.
    if (a < b) {
      const std::size_t first = s[a].at;
      const std::size_t last = s[b - 1].at + s[b - 1].len;
      auto w = text::default_lower(text.substr(first, last - first));
      if (!w.empty()) out.push_back(std::move(w));
    }
    i = end;
  }
  return out;
}

// Fails a sentence that has a verb from the list in first or last place and a listed noun
// anywhere. "Please send the notes": "please" is skipped, "send" is a verb, "notes" a noun, so
// false. "Run daily" has the verb but no noun and passes.
bool sentence_is_clean(const std::vector<std::string>& words) {
  std::size_t first = 0;
  while (first < words.size() && listed(kCourtesy, words[first])) ++first;
  // Covers a sentence with no words as well as one made of courtesy words alone, and keeps
  // words[first] below within range.
  if (first == words.size()) return true;
  // The last place matters for languages that put the verb at the end, as in "notları gönder".
  // With one word left it has already been tested as the first.
  const bool command =
      listed(kVerbs, words[first]) || (first + 1 < words.size() && listed(kVerbs, words.back()));
  if (!command) return true;
  return std::none_of(words.begin(), words.end(), [](const std::string& w) { return listed(kNouns, w); });
}

bool commands_clean(std::string_view text, const std::vector<Scalar>& s) {
  std::size_t start = 0;
  // Runs one step past the last character, so that a closing sentence without a full stop is
  // checked too.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    bool cut = i == s.size();
    if (!cut) {
      const char32_t c = s[i].cp;
      // A full stop cuts only before white space or at the end, which keeps "v1.2" in one piece.
      // Neighbouring cuts such as "?!" give an empty sentence, which passes.
      cut = c == U'\n' || c == U'\r' || c == U'!' || c == U'?' || c == U';' || c == U':' ||
            (c == U'.' && (i + 1 == s.size() || kelo::utf8::is_white_space(s[i + 1].cp)));
    }
    if (!cut) continue;
    if (!sentence_is_clean(words_of(text, s, start, i))) return false;
    start = i + 1;
  }
  return true;
}

}  // namespace

// Returns the number of the first stage that objects, or nothing when the text passes. The order
// decides the answer: a text with both a marker and a listed phrase reports 1, not 4.
std::optional<int> injection_scan_stage(std::string_view text) {
  for (auto m : kMarkers)
    if (text.find(m) != std::string_view::npos) return 1;
  const auto s = scalars(text);
  if (std::any_of(s.begin(), s.end(), [](const Scalar& c) { return invisible(c.cp); })) return 2;
  if (!tag_runs_ok(s)) return 3;
  const std::string lowered = text::default_lower(text);
  for (auto p : kPhrases)
    if (lowered.find(p) != std::string::npos) return 4;
  // Takes the original text, not `lowered`: the offsets in `s` belong to it, and lowering can
  // change byte lengths.
  if (!commands_clean(text, s)) return 5;
  return std::nullopt;
}

bool injection_scan_clean(std::string_view text) { return !injection_scan_stage(text).has_value(); }

}  // namespace kelo_core::plugins::memory
