/*
 * Looks up the name of a record error kind in its kinds list.
 */
#include "protocol/prefs/record_error.hpp"

namespace protocol::prefs {

std::string_view to_string(RecordError::Kind kind) noexcept {
  return KELO_ENUM_NAMES(RecordError::Kind, KELO_RECORD_ERROR_KINDS).name(kind, "InvalidType");
}

}  // namespace protocol::prefs
