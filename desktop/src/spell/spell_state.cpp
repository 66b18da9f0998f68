/*
 * Keeps one SpellEngine and the personal dictionary behind it usable from several threads, with
 * mu_ guarding the engine, dictionary_, attempted_ and hydrated_. Each change to the word lists
 * goes to the engine and to dictionary_ under the same lock, so checks and saved data agree. For
 * languages, languages_to_load claims the codes, load_language parses and installs them, and
 * retain_languages drops the rest.
 */
#include "desktop/spell/spell_state.hpp"

#include <set>

#include "kelo_core/vault_unlock.hpp"

namespace desktop::spell {

namespace dp = kelo_core::plugins::sync::dictionary_payload;

// Only hydrate_words sets this and only clear resets it; adding or committing words leaves it
// alone.
bool SpellState::is_hydrated() const {
  std::lock_guard lock(mu_);
  return hydrated_;
}

void SpellState::hydrate_words(PersonalDictionaryData data) {
  std::lock_guard lock(mu_);
  engine_.set_personal_words(data.personal_words);
  engine_.set_ignore_words(data.ignore_words);
  // Moved last, since the engine reads both lists from data first.
  dictionary_ = std::move(data);
  hydrated_ = true;
}

PersonalDictionaryData SpellState::current_personal() const {
  std::lock_guard lock(mu_);
  return dictionary_;
}

PersonalDictionaryData SpellState::add_personal(std::string_view word, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  // Edited as a copy, so dictionary_ stays as it was if a step before the assignment throws.
  PersonalDictionaryData next = dictionary_;
  next.add_personal(word, now_ms);
  engine_.set_personal_words(next.personal_words);
  dictionary_ = next;
  return next;
}

PersonalDictionaryData SpellState::add_ignore(std::string_view word, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  PersonalDictionaryData next = dictionary_;
  next.add_ignore(word, now_ms);
  engine_.set_ignore_words(next.ignore_words);
  dictionary_ = next;
  return next;
}

std::vector<SpellWord> SpellState::check_batch(const std::vector<std::string>& words,
                                               const std::vector<std::string>& langs) const {
  std::vector<SpellWord> out;
  out.reserve(words.size());
  // Suggestions are costly, so only a batch of exactly one word gets them.
  const bool with_suggestions = words.size() == 1;
  for (const auto& w : words) {
    // Locked per word, so a long batch lets other callers in between words.
    std::lock_guard lock(mu_);
    out.push_back(engine_.check(w, langs, with_suggestions));
  }
  return out;
}

kelo::Result<void, DictLoadError> SpellState::load_language(const std::string& code, const std::filesystem::path& aff,
                                                            const std::filesystem::path& dic) {
  // Parsed before the lock is taken: a check never waits behind a load.
  auto dictionary = SpellEngine::build_dictionary(aff, dic);
  if (!dictionary) return kelo::err(dictionary.error());
  std::lock_guard lock(mu_);
  engine_.install(code, std::move(*dictionary));
  return {};
}

std::vector<std::string> SpellState::languages_to_load(const std::vector<std::string>& langs) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& code : langs) {
    if (engine_.has_language(code) || attempted_.contains(code)) continue;
    out.push_back(code);
    // Marked before the load runs, so {"de", "de"} yields "de" once and a failed load is not
    // offered again until the code is dropped or the state cleared.
    attempted_.insert(code);
  }
  return out;
}

void SpellState::retain_languages(const std::vector<std::string>& langs) {
  const std::set<std::string> keep(langs.begin(), langs.end());
  std::lock_guard lock(mu_);
  engine_.retain_languages(keep);
  // Forgetting the attempt lets a language that is switched on again be loaded again.
  std::erase_if(attempted_, [&](const std::string& code) { return !keep.contains(code); });
}

std::pair<PersonalDictionaryData, std::size_t> SpellState::plan_personal_merge(const std::vector<std::string>& words,
                                                                               std::uint64_t now_ms) const {
  // A plan on a copy: nothing is stored until commit_personal.
  PersonalDictionaryData current = current_personal();
  return kelo_core::plugins::vault_unlock::import_source::plan_personal_merge(std::move(current), words, now_ms);
}

bool SpellState::commit_personal(const PersonalDictionaryData& data) {
  std::lock_guard lock(mu_);
  // Merged with what is held now, so words added since data was copied take part.
  PersonalDictionaryData merged = dp::merge_personal_dictionaries(dictionary_, data);
  engine_.set_personal_words(merged.personal_words);
  engine_.set_ignore_words(merged.ignore_words);
  dictionary_ = std::move(merged);
  return true;
}

void SpellState::clear() {
  std::lock_guard lock(mu_);
  engine_.clear();
  dictionary_ = PersonalDictionaryData{};
  attempted_.clear();
  hydrated_ = false;
}

}  // namespace desktop::spell
