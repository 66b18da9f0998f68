/*
 * Looks up the name of a blob error in its kinds list.
 */
#include "protocol/prefs/prefs_blob_error.hpp"

namespace protocol::prefs::codec {

std::string_view to_string(PrefsBlobError e) noexcept {
  return KELO_ENUM_NAMES(PrefsBlobError, KELO_PREFS_BLOB_ERROR_KINDS).name(e, "InvalidJson");
}

}  // namespace protocol::prefs::codec
