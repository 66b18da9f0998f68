// Writing primitives of the canonical preference text, shared by the record
// writer and the family writers: escaped strings and numbers into the wiping
// text buffer, ordered arrays, canonical sets, and maps sorted by the NFC form
// of their keys. Every text is brought to NFC as it is written; the record
// itself is never changed.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/prefs/text_buffer.hpp"

namespace protocol::prefs {

// The text as a JSON string literal (canonical escaping), unnormalised.
void push_string(TextBuffer& out, std::string_view text);
// The NFC form of the text as a JSON string literal.
void push_nfc_string(TextBuffer& out, std::string_view text);
// Plain decimal digits.
void push_uint(TextBuffer& out, std::uint64_t value);
// `"key":` for one of the record's own (ASCII, already canonical) keys.
void push_marker(TextBuffer& out, std::string_view key);

// A JSON array of the NFC forms in list order; duplicates stay.
void push_ordered_string_array(TextBuffer& out, const std::vector<std::string>& list);
// A JSON array of already canonical elements, written as they are.
void push_string_array_as_is(TextBuffer& out, const std::vector<std::string>& list);
// An object sorted by NFC key, keys and values in NFC.
void push_canonical_string_map(TextBuffer& out, const std::map<std::string, std::string>& map);
// An object sorted by NFC key, values in plain decimal.
void push_canonical_u64_map(TextBuffer& out, const std::map<std::string, std::uint64_t>& map);
// An object sorted by NFC key whose values are ordered arrays (list map), or
// canonical sets when `as_sets` (set map). Empty values are written as [].
void push_canonical_list_map(TextBuffer& out,
                             const std::map<std::string, std::vector<std::string>>& map,
                             bool as_sets);

// Every element in NFC, sorted ascending by bytes, equal neighbours removed.
std::vector<std::string> canonical_folder_list(const std::vector<std::string>& list);
inline std::vector<std::string> canonical_verb_list(const std::vector<std::string>& list) {
  return canonical_folder_list(list);
}

// `"key":[set],` when the canonical set is not empty; nothing otherwise.
void push_set_member(TextBuffer& out, std::string_view key, const std::vector<std::string>& list);

}  // namespace protocol::prefs
