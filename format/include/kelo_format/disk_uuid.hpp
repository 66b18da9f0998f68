// The loose test of a note file's stem: any lower-case hyphenated UUID text,
// whatever its version. Listings of notes/ and backup member paths use it;
// NoteId::parse is the strict form.
#pragma once

#include <string_view>

namespace kelo_format::disk_uuid {

// 36 characters, "-" at offsets 8, 13, 18 and 23, a lower-case hexadecimal
// digit (0-9, a-f) everywhere else.
bool is_disk_uuid(std::string_view text) noexcept;

}  // namespace kelo_format::disk_uuid
