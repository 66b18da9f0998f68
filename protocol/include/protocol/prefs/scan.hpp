// Scanning primitives of the stored preference text. The reader is not a
// general JSON parser: it knows the record's keys and the order the writer
// puts them in, finds each member by its marker (the key in quotes followed by
// a colon) and reads the value right after it. These primitives are shared by
// the record reader and the family readers.
//
// All positions are byte offsets into the record content (the bytes between
// the outer braces). The optional-member readers take the shared cursor and
// move it only on success.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/prefs/decode_error.hpp"
#include "protocol/prefs/theme.hpp"

namespace protocol::prefs {

// The landmark member that divides the record into head and tail.
inline constexpr std::string_view kLandmarkMarker = "\"screen_capture_protection\":";

// Offset (from `start`) of the first occurrence of `marker` at nesting depth 0
// outside strings, scanning from `start`.
std::optional<std::size_t> find_top_level_marker(std::string_view text, std::size_t start,
                                                 std::string_view marker) noexcept;

// Offset of the first plain occurrence of the landmark marker.
std::optional<std::size_t> find_subslice(std::string_view text) noexcept;

// True when `text` holds a comma at `pos`.
inline bool comma_at(std::string_view text, std::size_t pos) noexcept {
  return pos < text.size() && text[pos] == ',';
}

template <class T>
struct Parsed {
  T value;
  std::size_t consumed = 0;
};

// A JSON string at the start of `text`: escapes resolved, raw control bytes
// kept, \u escapes of surrogates refused, result must be valid UTF-8.
std::optional<Parsed<std::string>> parse_json_string(std::string_view text);
// The same into a wiping string from the first byte, for secrets: what was
// decoded before a fault is wiped with it.
std::optional<Parsed<kelo::SecretString>> parse_json_secret_string(std::string_view text);
// "[]" or strings separated by single commas, no whitespace.
std::optional<Parsed<std::vector<std::string>>> parse_json_string_array(std::string_view text);
// "true" or "false" at the start; consumed is 4 or 5.
std::optional<Parsed<bool>> parse_json_bool(std::string_view text) noexcept;
// ASCII digits up to the first non-digit, value below 2^32; consumed = digits.
std::optional<Parsed<std::uint32_t>> parse_json_uint(std::string_view text) noexcept;
// The same for 64 bits.
std::optional<Parsed<std::uint64_t>> parse_json_uint64(std::string_view text) noexcept;

// Middle-region readers: search `marker` at the top level from the cursor.
// Flags and numbers must be followed directly by a comma; the cursor then
// stands on that comma. Strings, arrays and maps leave it after the value.
kelo::Result<std::optional<bool>, DecodeError> parse_optional_bool_field(std::string_view text,
                                                                         std::size_t& cursor,
                                                                         std::string_view marker);
kelo::Result<std::optional<std::uint32_t>, DecodeError> parse_optional_uint_field(
    std::string_view text, std::size_t& cursor);  // "chat_history_budget"
kelo::Result<std::optional<std::uint64_t>, DecodeError> parse_optional_uint64_field(
    std::string_view text, std::size_t& cursor, std::string_view marker);
kelo::Result<std::optional<std::string>, DecodeError> parse_optional_string_field(
    std::string_view text, std::size_t& cursor, std::string_view marker);
kelo::Result<std::vector<std::string>, DecodeError> parse_optional_array_field(
    std::string_view text, std::size_t& cursor, std::string_view marker);
kelo::Result<std::map<std::string, std::uint64_t>, DecodeError> parse_optional_u64_map_field(
    std::string_view text, std::size_t& cursor, std::string_view marker);
kelo::Result<std::map<std::string, std::string>, DecodeError> parse_optional_string_map_field(
    std::string_view text, std::size_t& cursor, std::string_view marker);
kelo::Result<std::map<std::string, std::vector<std::string>>, DecodeError>
parse_optional_string_array_map_field(std::string_view text, std::size_t& cursor,
                                      std::string_view marker);

// Tail readers over the bytes after the landmark. Members are located at
// nesting depth 0 only: keys inside nested values (a saved-view id in
// "view_approvals", say) arrive through sync and must not be taken for
// members of the record.
std::optional<bool> parse_optional_bool_marker(std::string_view tail,
                                               std::string_view marker) noexcept;
std::optional<std::string> parse_optional_string_marker(std::string_view tail,
                                                        std::string_view marker);
kelo::Result<std::vector<std::string>, DecodeError> parse_optional_array_marker(
    std::string_view tail);  // "spell_languages"
// "light", "dark" or "amoled"; anything else is absent.
std::optional<ThemeChoice> parse_optional_theme(std::string_view tail);

}  // namespace protocol::prefs
