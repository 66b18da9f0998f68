/*
 * Appends JSON fragments to a TextBuffer, in a canonical form where maps and sets are concerned:
 * keys or elements are brought to NFC, sorted and freed of duplicates, so different Unicode
 * spellings of one text give the same output. String text passes through temporary copies that are
 * wiped after use. Separators are left to the caller, except that push_set_member ends its member
 * with a comma.
 */
#include "protocol/prefs/write.hpp"

#include <algorithm>
#include <utility>

#include "kelo/zeroizing.hpp"
#include "protocol/json/canonical_json.hpp"
#include "protocol/text/nfc.hpp"

namespace protocol::prefs {
namespace {

// Escapes through the shared canonical writer into a scratch string, which is
// wiped before it is freed: the text may be the API key.
void append_escaped(TextBuffer& out, std::string_view text) {
  std::string scratch;
  // Room for the escaped text is taken up front: growth midway would free an old buffer that still
  // holds part of the text, out of reach of the wipe below.
  scratch.reserve(canonical_json::json_string_len(text));
  canonical_json::push_json_string(scratch, text);
  out.append(scratch.data(), scratch.size());
  kelo::secure_wipe(scratch.data(), scratch.capacity());
}

// NFC can change the order of keys and make two of them equal, so the map's own order is not
// enough. The returned pointers refer to values inside the map, which must outlive the result.
template <class V>
std::vector<std::pair<std::string, const V*>> sorted_by_nfc_key(const std::map<std::string, V>& map) {
  std::vector<std::pair<std::string, const V*>> pairs;
  pairs.reserve(map.size());
  for (const auto& [k, v] : map) pairs.emplace_back(nfc(k), &v);
  // The sort has to be stable, because equal keys must stay in stored order for the rule below to
  // pick the right one.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Of a run of equal NFC keys the last one (latest in stored order) wins.
  std::vector<std::pair<std::string, const V*>> kept;
  kept.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // An entry is skipped when its successor has the same key: for keys a, b, b the entries at 0
    // and 2 are kept.
    if (i + 1 < pairs.size() && pairs[i + 1].first == pairs[i].first) continue;
    kept.push_back(std::move(pairs[i]));
  }
  return kept;
}

}  // namespace

void push_string(TextBuffer& out, std::string_view text) { append_escaped(out, text); }

void push_nfc_string(TextBuffer& out, std::string_view text) {
  std::string n = nfc(text);
  append_escaped(out, n);
  kelo::secure_wipe(n.data(), n.capacity());
}

void push_uint(TextBuffer& out, std::uint64_t value) {
  std::string digits;
  canonical_json::push_json_uint64(digits, value);
  out.append(digits);
}

// The key is copied without escaping, so it must hold no quote, backslash or control character.
void push_marker(TextBuffer& out, std::string_view key) {
  out.push_back('"');
  out.append(key.data(), key.size());
  out.append("\":");
}

// Keeps the order and the duplicates of the list; only the spelling of each element is normalised.
void push_ordered_string_array(TextBuffer& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    push_nfc_string(out, list[i]);
  }
  out.push_back(']');
}

// Does not normalise, so a canonical result needs a list that is canonical already; the callers in
// this file pass the output of canonical_folder_list.
void push_string_array_as_is(TextBuffer& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    push_string(out, list[i]);
  }
  out.push_back(']');
}

namespace {

// A map member in canonical form: keys in NFC and sorted, each value written
// by `push_value`.
template <class V, class PushValue>
void push_canonical_map(TextBuffer& out, const std::map<std::string, V>& map, PushValue push_value) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : sorted_by_nfc_key(map)) {
    if (!first) out.push_back(',');
    first = false;
    // The key is in NFC by now and only needs escaping.
    push_string(out, key);
    out.push_back(':');
    push_value(*value);
  }
  out.push_back('}');
}

}  // namespace

void push_canonical_string_map(TextBuffer& out, const std::map<std::string, std::string>& map) {
  push_canonical_map(out, map, [&](const std::string& v) { push_nfc_string(out, v); });
}

void push_canonical_u64_map(TextBuffer& out, const std::map<std::string, std::uint64_t>& map) {
  push_canonical_map(out, map, [&](std::uint64_t v) { push_uint(out, v); });
}

// With as_sets the list [b, a, b] is written as ["a","b"]; without it, as ["b","a","b"].
void push_canonical_list_map(TextBuffer& out,
                             const std::map<std::string, std::vector<std::string>>& map,
                             bool as_sets) {
  push_canonical_map(out, map, [&](const std::vector<std::string>& v) {
    if (as_sets)
      push_string_array_as_is(out, canonical_folder_list(v));
    else
      push_ordered_string_array(out, v);
  });
}

std::vector<std::string> canonical_folder_list(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(nfc(s));
  // The order of steps matters: normalising first lets two spellings of one name compare equal,
  // and sorting makes them neighbours, which is all that std::unique removes.
  std::stable_sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void push_set_member(TextBuffer& out, std::string_view key, const std::vector<std::string>& list) {
  std::vector<std::string> set = canonical_folder_list(list);
  // An empty set writes neither key nor comma, so it looks the same as an absent member.
  if (set.empty()) return;
  push_marker(out, key);
  push_string_array_as_is(out, set);
  out.push_back(',');
}

}  // namespace protocol::prefs
