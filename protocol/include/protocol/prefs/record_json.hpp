// The JSON form of a PrefsView: what `prefs_read` returns to the web UI and
// what the sync merge hashes and compares field by field. One member per
// field except `ai_provider_key` and `opaque_saved_views` (84 members, all
// always present): absent optional values are null, lists arrays, maps
// objects in ascending byte order of their keys, nested records in their
// record forms. The provider key and the extension pairing tokens never leave
// the process through it.
//
// Thread safety: pure functions.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "protocol/prefs/prefs_view.hpp"

namespace protocol::prefs {

// Compact JSON text, members in declaration order, no whitespace. Strings are
// escaped like canonical JSON (non-ASCII written as UTF-8). Cannot fail.
std::string prefs_json_text(const PrefsView& view);

// The same members as a JSON tree whose objects keep their members in
// ascending byte order of the name, so a printed tree has sorted keys at
// every level. Cannot fail.
nlohmann::json prefs_json_value(const PrefsView& view);

// Declaration-ordered tree behind both renderings.
nlohmann::ordered_json prefs_json_ordered(const PrefsView& view);

// Compact text of any tree, with the escaping of prefs_json_text. Never
// throws, whatever bytes the strings hold (nlohmann's dump() refuses invalid
// UTF-8, which the record does not rule out). For the sorted tree the text has
// sorted keys at every level.
std::string compact_json_text(const nlohmann::ordered_json& tree);
std::string compact_json_text(const nlohmann::json& tree);

}  // namespace protocol::prefs
