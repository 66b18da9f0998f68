// The application-wide spell runtime: the spell engine with the open vault's
// personal dictionary, the languages already tried, and whether the vault's
// dictionary file was loaded. The unlock hook fills it, the lock hook
// empties it, the spell commands and the import merge read and change it.
//
// Every operation computes its result before it changes anything, so an
// exception leaves the state as it was (no lock is ever poisoned).
//
// Thread safety: every operation may be called from any thread; one mutex
// serialises them and is held for one operation only (a batch check takes
// it per word, so a one-word check never waits behind a batch, and a
// dictionary is parsed before it is taken). No other lock is taken while it
// is held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "desktop/spell/spell_engine.hpp"
#include "kelo_core/plugins/spell_dictionary/dictionary_payload.hpp"

namespace desktop::spell {

using kelo_core::plugins::sync::dictionary_payload::PersonalDictionaryData;

class SpellState {
 public:
  bool is_hydrated() const;
  // Installs the vault's dictionary as read from its file.
  void hydrate_words(PersonalDictionaryData data);
  // A copy of the open vault's personal dictionary.
  PersonalDictionaryData current_personal() const;

  // The word (NFC) added with its clock; a copy of the whole dictionary.
  PersonalDictionaryData add_personal(std::string_view word, std::uint64_t now_ms);
  PersonalDictionaryData add_ignore(std::string_view word, std::uint64_t now_ms);

  // Suggestions only for a batch of one word: the editor's checks of a page
  // read only which words are misspelled, its menu asks for one word.
  std::vector<SpellWord> check_batch(const std::vector<std::string>& words, const std::vector<std::string>& langs) const;

  // Parses the files without the lock, then stores the dictionary under it.
  kelo::Result<void, DictLoadError> load_language(const std::string& code, const std::filesystem::path& aff,
                                                  const std::filesystem::path& dic);
  // The codes not loaded and not yet tried, each once in first-seen order;
  // they count as tried from now on.
  std::vector<std::string> languages_to_load(const std::vector<std::string>& langs);
  // Drops the dictionaries of other codes and forgets that they were tried.
  void retain_languages(const std::vector<std::string>& langs);

  // The open dictionary with the incoming personal words it lacks (ignoring
  // case), and how many were added; the state is not changed.
  std::pair<PersonalDictionaryData, std::size_t> plan_personal_merge(const std::vector<std::string>& words,
                                                                     std::uint64_t now_ms) const;
  // Installs the merge of the open dictionary and `data`, so a word added
  // between a plan and its commit is kept.
  bool commit_personal(const PersonalDictionaryData& data);

  // Word sets, dictionaries and tried codes dropped; not hydrated.
  void clear();

 private:
  mutable std::mutex mu_;
  PersonalDictionaryData dictionary_;
  SpellEngine engine_;
  std::unordered_set<std::string> attempted_;
  bool hydrated_ = false;
};

}  // namespace desktop::spell
