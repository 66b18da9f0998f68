/*
 * Holds the dictionary's byte format and its merge: two word lists plus a map of clocks, one per
 * list and word. Adding a word appends it and stamps its clock; canonicalized later brings words
 * and keys to one normal form, which encoding and merging both start from. The encoder writes
 * personal words, ignored words and clocks in the order the decoder reads them. A merge first
 * takes the larger clock for each key, then settles each list word by word.
 */
#include "kelo_core/plugins/spell_dictionary/dictionary_payload.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "kelo/utf8.hpp"
#include "plugins/spell_dictionary/dictionary_merge.hpp"
#include "kelo_core/field_clock.hpp"
#include "protocol/text/nfc.hpp"

namespace kelo_core::plugins::sync::dictionary_payload {
namespace {

using Clocks = std::map<std::string, std::uint64_t>;
using Words = std::vector<std::string>;

constexpr std::string_view kPersonal = "personal_words";
constexpr std::string_view kIgnore = "ignore_words";
constexpr std::size_t kMaxVarintBytes = 10;

// ---- payload bytes --------------------------------------------------------

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  // Seven bits per byte, lowest first, with the high bit meaning more follows. 300 is 0x12C: the
  // first byte is 0xAC, the shift leaves 2, and the second byte is 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_text(std::vector<std::uint8_t>& out, std::string_view s) {
  put_varint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

void put_list(std::vector<std::uint8_t>& out, const Words& words) {
  put_varint(out, words.size());
  for (const auto& w : words) put_text(out, w);
}

// Forward-only reader; every failure leaves `ok` false for good. Each item
// read consumes at least one byte, so a count in the payload bounds nothing:
// reading stops at the end of the bytes.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  std::optional<std::uint64_t> varint() {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
      if (pos_ == in_.size()) return std::nullopt;
      const std::uint8_t b = in_[pos_++];
      // The tenth byte lands at bit 63, so only 0 or 1 fits; anything larger would overflow 64
      // bits or continue past the limit.
      if (i == kMaxVarintBytes - 1 && b > 1) return std::nullopt;
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return v;
    }
    return std::nullopt;
  }

  std::optional<std::string> text() {
    const auto len = varint();
    // Compared with the bytes left, not as pos_ + len, which could wrap for a huge length. pos_
    // never passes the end, so the subtraction cannot underflow.
    if (!len || *len > in_.size() - pos_) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<std::size_t>(*len));
    pos_ += static_cast<std::size_t>(*len);
    if (!kelo::utf8::is_valid(s)) return std::nullopt;
    return s;
  }

  std::optional<Words> list() {
    const auto n = varint();
    if (!n) return std::nullopt;
    // No reserve from n, which is an unchecked number from the payload: a count of a million over
    // three bytes ends at the first text that fails.
    Words out;
    for (std::uint64_t i = 0; i < *n; ++i) {
      auto t = text();
      if (!t) return std::nullopt;
      out.push_back(std::move(*t));
    }
    return out;
  }

  std::optional<Clocks> clock_map() {
    const auto n = varint();
    if (!n) return std::nullopt;
    Clocks out;
    for (std::uint64_t i = 0; i < *n; ++i) {
      auto key = text();
      if (!key) return std::nullopt;
      const auto clock = varint();
      if (!clock) return std::nullopt;
      out.insert_or_assign(std::move(*key), *clock);  // a repeated key: the later clock
    }
    return out;
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// ---- canonical form -------------------------------------------------------

Words canonical_words(const Words& words) {
  // Normalizing comes first so that a composed "é" and an "e" with a combining accent become
  // equal. Sorting then puts equals side by side, which std::unique needs.
  Words out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(protocol::nfc(w));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Appends without looking for the word, so the list may hold duplicates until canonicalized folds
// them. Returns the clock from before the stamp, with nullopt when there was none.
std::optional<std::uint64_t> add_word(Words& list, Clocks& clocks, std::string_view name, std::string_view word,
                                      std::uint64_t now_ms) {
  std::string w = protocol::nfc(word);
  // Built before w is moved into the list.
  const std::string key = clock_key(name, w);
  list.push_back(std::move(w));
  std::optional<std::uint64_t> before;
  if (auto it = clocks.find(key); it != clocks.end()) before = it->second;
  clocks[key] = prefs_merge::stamp_time(now_ms, before.value_or(0));
  return before;
}

std::uint64_t clock_of(const Clocks& clocks, const std::string& key) {
  // An absent clock reads as 0, the same as a word that was never stamped.
  auto it = clocks.find(key);
  return it == clocks.end() ? 0 : it->second;
}

}  // namespace

// For example "personal_words/tea". The word is normalized here, so both spellings of an accented
// word share one clock.
std::string clock_key(std::string_view list, std::string_view word) {
  std::string key(list);
  key += '/';
  key += protocol::nfc(word);
  return key;
}

std::optional<std::uint64_t> PersonalDictionaryData::add_personal(std::string_view word, std::uint64_t now_ms) {
  return add_word(personal_words, clocks, kPersonal, word, now_ms);
}

std::optional<std::uint64_t> PersonalDictionaryData::add_ignore(std::string_view word, std::uint64_t now_ms) {
  return add_word(ignore_words, clocks, kIgnore, word, now_ms);
}

PersonalDictionaryData PersonalDictionaryData::canonicalized() const {
  PersonalDictionaryData out;
  for (const auto& [key, clock] : clocks) {
    // Splits at the first slash, since a word may hold one: "ignore_words/and/or" gives the list
    // "ignore_words" and the word "and/or". A key without a slash is kept unchanged.
    const std::size_t slash = key.find('/');
    std::string k = slash == std::string::npos
                        ? key
                        : clock_key(std::string_view(key).substr(0, slash), std::string_view(key).substr(slash + 1));
    // Two raw keys can normalize to the same key; with clocks 4 and 7 the result is 7, whichever
    // is visited first.
    auto [it, inserted] = out.clocks.try_emplace(std::move(k), clock);
    if (!inserted) it->second = std::max(it->second, clock);
  }
  out.personal_words = canonical_words(personal_words);
  out.ignore_words = canonical_words(ignore_words);
  return out;
}

std::optional<std::vector<std::uint8_t>> PersonalDictionaryData::try_encode() const {
  // Starting from the canonical form makes the bytes independent of the order in which words were
  // added.
  const PersonalDictionaryData c = canonicalized();
  // The reader refuses a text that is not UTF-8; so does the writer.
  for (const Words* list : {&c.personal_words, &c.ignore_words})
    for (const auto& w : *list)
      if (!kelo::utf8::is_valid(w)) return std::nullopt;
  for (const auto& [key, clock] : c.clocks)
    if (!kelo::utf8::is_valid(key)) return std::nullopt;

  std::vector<std::uint8_t> out;
  put_list(out, c.personal_words);
  put_list(out, c.ignore_words);
  put_varint(out, c.clocks.size());
  for (const auto& [key, clock] : c.clocks) {
    put_text(out, key);
    put_varint(out, clock);
  }
  return out;
}

std::optional<PersonalDictionaryData> decode_dictionary_payload(std::optional<std::uint8_t> version,
                                                                std::span<const std::uint8_t> payload) {
  // An absent or unknown version is refused before any byte is read, since the version decides
  // which fields follow.
  if (!version || (*version != kPayloadV1 && *version != kPayloadV2)) return std::nullopt;
  Reader r(payload);
  PersonalDictionaryData out;
  auto personal = r.list();
  if (!personal) return std::nullopt;
  auto ignore = r.list();
  if (!ignore) return std::nullopt;
  out.personal_words = std::move(*personal);
  out.ignore_words = std::move(*ignore);
  // The first version ends after the two lists, so its clocks stay empty and each word later
  // counts as clock 0.
  if (*version == kPayloadV2) {
    auto clocks = r.clock_map();
    if (!clocks) return std::nullopt;
    out.clocks = std::move(*clocks);
  }
  return out;
}

// Expects canonical words and clock keys, as merge_personal_dictionaries passes them; two
// spellings of one word would otherwise be judged separately while sharing a clock.
std::vector<std::string> merge_word_set(std::string_view list, const Clocks& first_clocks,
                                        const Clocks& second_clocks, const Words& first_words,
                                        const Words& second_words, Clocks& merged) {
  const std::set<std::string> a(first_words.begin(), first_words.end());
  const std::set<std::string> b(second_words.begin(), second_words.end());
  std::set<std::string> all = a;
  all.insert(b.begin(), b.end());
  Words out;
  for (const std::string& word : all) {
    const std::string key = clock_key(list, word);
    const std::uint64_t ca = clock_of(first_clocks, key);
    const std::uint64_t cb = clock_of(second_clocks, key);
    const bool in_a = a.contains(word);
    const bool in_b = b.contains(word);
    // On both sides with clocks 5 and 9, the word stays and merged gets 9; two zero clocks record
    // nothing. On one side only, the rule gets the clock of the side that has the word, then that
    // of the side that lacks it, and its answer decides whether the word stays.
    if (in_a && in_b) {
      if (std::max(ca, cb) != 0) merged[key] = std::max(ca, cb);
      out.push_back(word);
    } else if (prefs_merge::single_sided_clock_rule(key, in_a ? ca : cb, in_a ? cb : ca, merged)) {
      out.push_back(word);
    }
  }
  return out;  // visited in ascending order already
}

PersonalDictionaryData merge_personal_dictionaries(const PersonalDictionaryData& first,
                                                   const PersonalDictionaryData& second) {
  const PersonalDictionaryData a = first.canonicalized();
  const PersonalDictionaryData b = second.canonicalized();
  PersonalDictionaryData out;
  // Seeds the result with the clocks of both sides. merge_word_set visits listed words only, so a
  // clock whose word is in neither list survives through this step alone.
  for (const Clocks* side : {&a.clocks, &b.clocks})
    for (const auto& [key, clock] : *side) {
      // A new key starts at 0, so the first side's clock is taken as it is.
      std::uint64_t& m = out.clocks[key];
      m = std::max(m, clock);
    }
  // Both calls write into the same map without clashing, because each key begins with its list's
  // name.
  out.personal_words = merge_word_set(kPersonal, a.clocks, b.clocks, a.personal_words, b.personal_words, out.clocks);
  out.ignore_words = merge_word_set(kIgnore, a.clocks, b.clocks, a.ignore_words, b.ignore_words, out.clocks);
  return out;
}

// One mutex for the whole process, whichever vault is written. It has to be held from reading the
// stored file to replacing it, as persist_dictionary_with_dir does.
std::mutex& write_mutex() {
  static std::mutex* const mutex = new std::mutex;  // never dropped: callers may run during exit
  return *mutex;
}

}  // namespace kelo_core::plugins::sync::dictionary_payload
