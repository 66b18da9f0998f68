// The in-memory spell checker: the Hunspell dictionaries of the enabled
// languages, keyed by language code, and the vault's personal and ignored
// words. It answers whether one word is spelled correctly in an ordered list
// of languages and, when it is not, the corrections those dictionaries
// suggest, earlier languages first and each suggestion once.
//
// Thread safety: none of its own; the spell state guards every call with
// its lock.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kelo/result.hpp"

class Hunspell;

namespace desktop::spell {

// No dictionary accepts a longer word, and none is asked for suggestions
// for one.
inline constexpr std::size_t kMaxWordBytes = 360;

// Suggestions are looked for only for words of at most this many
// characters. The library's work for one grows with the word's length
// (every edit at every position is looked up, every dictionary word
// compared with it): a misspelled 64-character word cost a few hundred
// milliseconds, and a word that long is seldom a slip a suggestion mends.
inline constexpr std::size_t kMaxSuggestChars = 24;

// The only codes ever loaded, matched exactly; each names its folder under
// "dictionaries".
inline constexpr std::array<std::string_view, 22> kLanguageCodes = {
    "en-US", "en-GB", "bg", "ca", "de", "es", "fa", "fr", "he", "hu", "it",
    "ko",    "lt",    "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv"};

bool is_language_code(std::string_view code) noexcept;

struct SpellWord {
  std::string word;  // as given, not lower-cased
  bool misspelled = false;
  std::vector<std::string> suggestions;
  friend bool operator==(const SpellWord&, const SpellWord&) = default;
};

// {"word", "misspelled", "suggestions"} in this order.
std::string spell_word_json(const SpellWord& w);

// Why a dictionary did not load; the text names the step.
enum class DictLoadError { AffReadFailed, DicReadFailed, DictParseFailed };
std::string_view to_string(DictLoadError e) noexcept;

// One parsed Hunspell dictionary.
struct HunspellDeleter {
  void operator()(Hunspell* h) const noexcept;
};
using Dictionary = std::unique_ptr<Hunspell, HunspellDeleter>;

class SpellEngine {
 public:
  SpellEngine();
  ~SpellEngine();
  SpellEngine(const SpellEngine&) = delete;
  SpellEngine& operator=(const SpellEngine&) = delete;
  SpellEngine(SpellEngine&&) noexcept;
  SpellEngine& operator=(SpellEngine&&) noexcept;

  // Reads both files whole first (the library itself reports no parse
  // error), converts a pair in another charset (the affix file's SET) to
  // UTF-8, then builds the dictionary and stores it under `code`, replacing
  // any stored one. A charset that does not convert, or a UTF-8 pair with
  // other bytes outside its comments, fails with DictParseFailed. On failure
  // nothing changes.
  kelo::Result<void, DictLoadError> load_language(const std::string& code, const std::filesystem::path& aff,
                                                  const std::filesystem::path& dic);
  // The reading and parsing of load_language alone, touching no engine, so
  // a caller can parse without holding the engine's lock.
  static kelo::Result<Dictionary, DictLoadError> build_dictionary(const std::filesystem::path& aff,
                                                                  const std::filesystem::path& dic);
  // Stores `dictionary` under `code`, replacing any stored one.
  void install(const std::string& code, Dictionary dictionary);
  // Drops every dictionary whose code is not in `codes`.
  void retain_languages(const std::set<std::string>& codes);
  bool has_language(const std::string& code) const;

  // Replace the word sets by the lower-case NFC forms of `words`; a checked
  // word is compared in the same form.
  void set_personal_words(const std::vector<std::string>& words);
  void set_ignore_words(const std::vector<std::string>& words);

  // The suggestions, when asked for, cost far more than the check itself
  // (hundreds of milliseconds for a long misspelled word).
  SpellWord check(std::string_view word, const std::vector<std::string>& langs, bool with_suggestions = true) const;

  // Empties both word sets and drops every dictionary.
  void clear();

  // How many times a dictionary was asked for suggestions so far.
  std::size_t suggestion_lookups() const noexcept { return suggestion_lookups_; }

 private:
  std::unordered_set<std::string> personal_;
  std::unordered_set<std::string> ignored_;
  std::map<std::string, Dictionary> dictionaries_;
  mutable std::size_t suggestion_lookups_ = 0;
};

}  // namespace desktop::spell
