#include "desktop/spell/spell_engine.hpp"

#include <iconv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

#include <hunspell/hunspell.hxx>
#include <nlohmann/json.hpp>

#include "kelo/utf8.hpp"
#include "kelo_core/text.hpp"
#include "protocol/text/nfc.hpp"

namespace desktop::spell {

namespace {

namespace fs = std::filesystem;

// Debian's largest word lists are a few MiB.
constexpr std::uintmax_t kMaxSpellFileBytes = std::uintmax_t{64} << 20;

// The whole file, bounded; nothing when it does not read.
std::optional<std::string> read_spell_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const auto end = in.tellg();
  if (end < 0 || static_cast<std::uintmax_t>(end) > kMaxSpellFileBytes) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(end), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
  return bytes;
}

// Calls `line` with each line of `text`.
template <class F>
void spell_lines(std::string_view text, F&& line) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    line(text.substr(at, end - at));
    at = end + 1;
  }
}

// The value of the affix file's first `keyword` line, if any.
std::optional<std::string> affix_option(std::string_view aff, std::string_view keyword) {
  std::optional<std::string> value;
  spell_lines(aff, [&](std::string_view line) {
    if (value || line.size() <= keyword.size() || !line.starts_with(keyword) ||
        (line[keyword.size()] != ' ' && line[keyword.size()] != '\t'))
      return;
    line.remove_prefix(keyword.size());
    const auto first = line.find_first_not_of(" \t");
    line.remove_prefix(first == std::string_view::npos ? line.size() : first);
    value = std::string(line.substr(0, line.find_first_of(" \t\r")));
  });
  return value;
}

// `bytes` from `charset` (as an affix file names it) to UTF-8.
std::optional<std::string> spell_to_utf8(std::string_view bytes, std::string charset) {
  if (charset.starts_with("microsoft-")) charset.erase(0, 10);  // "microsoft-cp1251"
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  std::size_t done = 0;
  bool ok = true;
  while (in_left > 0) {
    char* dst = out.data() + done;
    std::size_t out_left = out.size() - done;
    const std::size_t r = ::iconv(cd, &in, &in_left, &dst, &out_left);
    done = out.size() - out_left;
    if (r != static_cast<std::size_t>(-1)) continue;
    if (errno != E2BIG) {
      ok = false;
      break;
    }
    out.resize(out.size() * 2);
  }
  ::iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(done);
  return out;
}

// Whether a pair that says it is UTF-8 holds UTF-8 wherever it holds text:
// each word of the list (up to its flags) and the affix file's directives of
// letters and words. Flags may be bytes beyond ASCII (the default flag type
// is one byte: Hungarian's are), and comments and the NAME line are never
// read, so those are left as they are.
bool spell_text_is_utf8(std::string_view aff, std::string_view dic) {
  bool ok = true;
  spell_lines(dic, [&](std::string_view line) {
    std::size_t end = 0;
    while (end < line.size() && line[end] != '\t' && !(line[end] == '/' && (end == 0 || line[end - 1] != '\\'))) ++end;
    ok = ok && kelo::utf8::is_valid(line.substr(0, end));
  });
  constexpr std::string_view kTextDirectives[] = {"TRY", "KEY", "REP", "MAP", "ICONV", "OCONV",
                                                  "WORDCHARS", "BREAK", "IGNORE", "PHONE"};
  spell_lines(aff, [&](std::string_view line) {
    const std::string_view word = line.substr(0, line.find_first_of(" \t"));
    if (std::find(std::begin(kTextDirectives), std::end(kTextDirectives), word) != std::end(kTextDirectives))
      ok = ok && kelo::utf8::is_valid(line);
  });
  return ok;
}

// The pair in UTF-8, as Hunspell is always handed it so that words and
// suggestions cross the engine in one encoding: Debian ships some
// dictionaries in a legacy charset (Polish, Slovene and Lithuanian in ISO
// 8859), converted here. Nothing when the pair is UTF-8 as it is; an empty
// pair when it cannot be made so.
std::optional<std::pair<std::string, std::string>> spell_pair_in_utf8(const std::string& aff,
                                                                     const std::string& dic) {
  // Hunspell's own default is ISO 8859-1.
  const std::string charset = affix_option(aff, "SET").value_or("ISO8859-1");
  if (charset == "UTF-8") {
    if (spell_text_is_utf8(aff, dic)) return std::nullopt;
    return std::pair<std::string, std::string>{};
  }
  auto aff8 = spell_to_utf8(aff, charset);
  auto dic8 = spell_to_utf8(dic, charset);
  if (!aff8 || !dic8) return std::pair<std::string, std::string>{};
  // Single-byte flags beyond ASCII became characters of several bytes; the
  // default flag type reads bytes, so flags are read as characters instead.
  std::string converted = "SET UTF-8\n";
  if (!affix_option(*aff8, "FLAG")) converted += "FLAG UTF-8\n";
  spell_lines(*aff8, [&](std::string_view line) {
    if (line.starts_with("SET") && (line.size() == 3 || line[3] == ' ' || line[3] == '\t')) return;
    converted += line;
    converted += '\n';
  });
  return std::pair{std::move(converted), std::move(*dic8)};
}

// An anonymous in-memory file holding `bytes`; -1 when none could be made.
int spell_memory_file(std::string_view bytes) {
  const int fd = ::memfd_create("kelo-dictionary", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

// The form personal, ignored and checked words are compared in: the same
// word typed in another normal form (Hangul as conjoining jamo, a letter with
// a combining accent) or case matches.
std::string spell_key(std::string_view word) {
  std::string lower = kelo_core::text::default_lower(protocol::is_nfc(word) ? std::string(word) : protocol::nfc(word));
  return protocol::is_nfc(lower) ? lower : protocol::nfc(lower);
}

std::unordered_set<std::string> spell_lowered(const std::vector<std::string>& words) {
  std::unordered_set<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.insert(spell_key(w));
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
  const auto aff_bytes = read_spell_file(aff);
  if (!aff_bytes) return kelo::err(DictLoadError::AffReadFailed);
  const auto dic_bytes = read_spell_file(dic);
  if (!dic_bytes) return kelo::err(DictLoadError::DicReadFailed);
  const auto converted = spell_pair_in_utf8(*aff_bytes, *dic_bytes);
  if (!converted) return Dictionary(new Hunspell(aff.c_str(), dic.c_str()));
  if (converted->first.empty()) return kelo::err(DictLoadError::DictParseFailed);
  // Hunspell reads files by name only: the converted pair is handed over as
  // two in-memory files, read whole before the constructor returns.
  const int aff_fd = spell_memory_file(converted->first);
  const int dic_fd = aff_fd < 0 ? -1 : spell_memory_file(converted->second);
  if (dic_fd < 0) {
    if (aff_fd >= 0) ::close(aff_fd);
    return kelo::err(DictLoadError::DictParseFailed);
  }
  const std::string aff_path = "/proc/self/fd/" + std::to_string(aff_fd);
  const std::string dic_path = "/proc/self/fd/" + std::to_string(dic_fd);
  Dictionary built(new Hunspell(aff_path.c_str(), dic_path.c_str()));
  ::close(aff_fd);
  ::close(dic_fd);
  return built;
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

SpellWord SpellEngine::check(std::string_view word, const std::vector<std::string>& langs,
                             bool with_suggestions) const {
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
    const std::string key = spell_key(word);
    if (ignored_.contains(key) || personal_.contains(key)) return out;
  }
  out.misspelled = true;
  const auto chars = static_cast<std::size_t>(
      std::count_if(word.begin(), word.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  if (!checkable || !with_suggestions || chars > kMaxSuggestChars) return out;
  std::unordered_set<std::string> seen;
  for (const auto& code : langs) {
    auto it = dictionaries_.find(code);
    if (it == dictionaries_.end()) continue;
    ++suggestion_lookups_;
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
