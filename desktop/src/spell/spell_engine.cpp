#include "desktop/spell/spell_engine.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <hunspell/hunspell.hxx>
#include <nlohmann/json.hpp>

#include "kelo/utf8.hpp"
#include "kelo_core/text.hpp"

namespace desktop::spell {

namespace {

namespace fs = std::filesystem;

// Debian's largest word lists are a few MiB.
constexpr std::uintmax_t kMaxSpellFileBytes = std::uintmax_t{64} << 20;

// Whether the whole file, when it reads, is UTF-8.
std::optional<bool> spell_file_is_utf8(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const auto end = in.tellg();
  if (end < 0 || static_cast<std::uintmax_t>(end) > kMaxSpellFileBytes) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(end), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
  return kelo::utf8::is_valid(bytes);
}

std::unordered_set<std::string> spell_lowered(const std::vector<std::string>& words) {
  std::unordered_set<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.insert(kelo_core::text::default_lower(w));
  return out;
}

}  // namespace

bool is_language_code(std::string_view code) noexcept {
  return std::find(kLanguageCodes.begin(), kLanguageCodes.end(), code) != kLanguageCodes.end();
}

std::string spell_word_json(const SpellWord& w) {
  nlohmann::ordered_json j;
  j["word"] = w.word;
  j["misspelled"] = w.misspelled;
  j["suggestions"] = w.suggestions;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string_view to_string(DictLoadError e) noexcept {
  switch (e) {
    case DictLoadError::AffReadFailed:
      return "aff_read_failed";
    case DictLoadError::DicReadFailed:
      return "dic_read_failed";
    case DictLoadError::DictParseFailed:
      return "dict_parse_failed";
  }
  return "dict_parse_failed";
}

SpellEngine::SpellEngine() = default;
SpellEngine::~SpellEngine() = default;
SpellEngine::SpellEngine(SpellEngine&&) noexcept = default;
SpellEngine& SpellEngine::operator=(SpellEngine&&) noexcept = default;

void HunspellDeleter::operator()(Hunspell* h) const noexcept { delete h; }

kelo::Result<Dictionary, DictLoadError> SpellEngine::build_dictionary(const fs::path& aff, const fs::path& dic) {
  const auto aff_ok = spell_file_is_utf8(aff);
  if (!aff_ok) return kelo::err(DictLoadError::AffReadFailed);
  const auto dic_ok = spell_file_is_utf8(dic);
  if (!dic_ok) return kelo::err(DictLoadError::DicReadFailed);
  if (!*aff_ok || !*dic_ok) return kelo::err(DictLoadError::DictParseFailed);
  return Dictionary(new Hunspell(aff.c_str(), dic.c_str()));
}

kelo::Result<void, DictLoadError> SpellEngine::load_language(const std::string& code, const fs::path& aff,
                                                             const fs::path& dic) {
  auto dictionary = build_dictionary(aff, dic);
  if (!dictionary) return kelo::err(dictionary.error());
  install(code, std::move(*dictionary));
  return {};
}

void SpellEngine::install(const std::string& code, Dictionary dictionary) {
  dictionaries_.insert_or_assign(code, std::move(dictionary));
}

void SpellEngine::retain_languages(const std::set<std::string>& codes) {
  std::erase_if(dictionaries_, [&](const auto& entry) { return !codes.contains(entry.first); });
}

bool SpellEngine::has_language(const std::string& code) const { return dictionaries_.contains(code); }

void SpellEngine::set_personal_words(const std::vector<std::string>& words) { personal_ = spell_lowered(words); }
void SpellEngine::set_ignore_words(const std::vector<std::string>& words) { ignored_ = spell_lowered(words); }

SpellWord SpellEngine::check(std::string_view word, const std::vector<std::string>& langs) const {
  SpellWord out{std::string(word), false, {}};
  // A word is correct when it is ignored, personal or in a dictionary; the
  // dictionaries are asked first because that is cheaper than lower-casing
  // and most words are in them.
  const bool checkable = word.size() <= kMaxWordBytes;
  if (checkable) {
    for (const auto& code : langs) {
      auto it = dictionaries_.find(code);
      if (it != dictionaries_.end() && it->second->spell(out.word)) return out;
    }
  }
  if (!ignored_.empty() || !personal_.empty()) {
    const std::string lower = kelo_core::text::default_lower(word);
    if (ignored_.contains(lower) || personal_.contains(lower)) return out;
  }
  out.misspelled = true;
  if (!checkable) return out;
  std::unordered_set<std::string> seen;
  for (const auto& code : langs) {
    auto it = dictionaries_.find(code);
    if (it == dictionaries_.end()) continue;
    for (auto& s : it->second->suggest(out.word)) {
      if (seen.insert(s).second) out.suggestions.push_back(std::move(s));
    }
  }
  return out;
}

void SpellEngine::clear() {
  personal_.clear();
  ignored_.clear();
  dictionaries_.clear();
}

}  // namespace desktop::spell
