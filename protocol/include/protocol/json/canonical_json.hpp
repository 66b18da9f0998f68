// Writer primitives of canonical JSON: the byte-exact form with sorted keys
// and no whitespace that every hand-written codec produces. Strings escape
// only what JSON requires (never "/" and never a non-ASCII character);
// integers are plain unsigned decimal.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace protocol::canonical_json {

// Appends `text` (UTF-8) as a quoted JSON string. Bytes are copied as they
// are except '"', '\\' and characters below U+0020.
void push_json_string(std::string& out, std::string_view text);
void push_json_string(std::vector<std::uint8_t>& out, std::string_view text);

// Appends the decimal digits of `value` (1 to 20, no sign, no leading zero).
void push_json_uint64(std::string& out, std::uint64_t value);
void push_json_uint64(std::vector<std::uint8_t>& out, std::uint64_t value);

// Bytes push_json_string would append for `text`, both quotes included.
std::size_t json_string_len(std::string_view text) noexcept;

}  // namespace protocol::canonical_json
