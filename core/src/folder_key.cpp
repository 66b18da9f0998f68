/*
 * Turns folder names into canonical keys and compares those keys by byte prefix. canonical_folder
 * does the normalising, and the input, list and matching helpers go through it; exclusions_cover
 * and reroot take keys that are canonical already. The closing slash on every non-empty key is
 * what makes a plain prefix test respect folder borders.
 */
#include "folder_key.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "kelo_core/text.hpp"

namespace kelo_core::folder_key {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string canonical_folder(std::string_view folder) {
  std::string joined;
  std::size_t pos = 0;
  // With <= the loop also accepts pos at the very end, where it finds no piece and stops. "/A//b"
  // is joined as "A/b" and ends as "a/b/".
  while (pos <= folder.size()) {
    std::size_t slash = folder.find('/', pos);
    if (slash == std::string_view::npos) slash = folder.size();
    if (slash > pos) {
      if (!joined.empty()) joined.push_back('/');
      joined.append(folder.substr(pos, slash - pos));
    }
    pos = slash + 1;
  }
  // Input such as "" or "//" returns before a slash is added, so the top level stays an empty key
  // and never becomes "/".
  if (joined.empty()) return {};
  // ASCII is its own NFC and lower-cases byte by byte; grants and scopes
  // key every note of a vault, so ICU runs only for the text that needs it.
  if (text::is_ascii(joined)) {
    for (char& c : joined)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    joined.push_back('/');
    return joined;
  }
  std::string key = text::default_lower(text::nfc(joined));
  key.push_back('/');
  return key;
}

std::string canonical_input_folder(std::string_view typed) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(typed.data(), static_cast<int32_t>(typed.size())));
  int32_t begin = 0;
  int32_t end = u.length();
  while (begin < end && u_isUWhiteSpace(u.char32At(begin))) begin = u.moveIndex32(begin, 1);
  while (end > begin) {
    // Steps back a whole code point, so a surrogate pair is never cut in half.
    const int32_t prev = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(prev))) break;
    end = prev;
  }
  std::string trimmed;
  u.tempSubStringBetween(begin, end).toUTF8String(trimmed);
  return canonical_folder(trimmed);
}

std::vector<std::string> canonical_excluded(const std::vector<std::string>& folders) {
  std::vector<std::string> keys;
  keys.reserve(folders.size());
  for (const std::string& f : folders) keys.push_back(canonical_folder(f));
  return keys;
}

bool exclusions_cover(const std::set<std::string>& excluded, std::string_view key) {
  if (excluded.contains(std::string(key))) return true;
  if (key.empty()) return false;
  // The lookup above finds only the key itself; parent folders need this scan, where "a/" covers
  // "a/b/".
  for (const std::string& member : excluded) {
    if (!member.empty() && starts_with(key, member)) return true;
  }
  return false;
}

bool folder_matches_excluded(std::string_view folder, const std::vector<std::string>& excluded_keys) {
  const std::string key = canonical_folder(folder);
  if (key.empty()) return false;
  for (const std::string& ex : excluded_keys) {
    if (!ex.empty() && starts_with(key, ex)) return true;
  }
  return false;
}

std::string reroot(std::string_view key, std::string_view old_prefix, std::string_view new_prefix) {
  // Equality comes first so that an empty key with an empty old prefix still moves to the new one.
  if (key == old_prefix) return std::string(new_prefix);
  if (!key.empty() && !old_prefix.empty() && starts_with(key, old_prefix)) {
    // Moving "a/b/" to "x/" turns "a/b/c/" into "x/c/".
    std::string out(new_prefix);
    out.append(key.substr(old_prefix.size()));
    return out;
  }
  return std::string(key);
}

}  // namespace kelo_core::folder_key
