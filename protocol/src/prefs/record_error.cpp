#include "protocol/prefs/record_error.hpp"

namespace protocol::prefs {

std::string_view to_string(RecordError::Kind kind) noexcept {
  switch (kind) {
    case RecordError::Kind::InvalidType: return "InvalidType";
    case RecordError::Kind::MissingField: return "MissingField";
    case RecordError::Kind::InvalidValue: return "InvalidValue";
    case RecordError::Kind::UnknownVariant: return "UnknownVariant";
    case RecordError::Kind::TooDeep: return "TooDeep";
    case RecordError::Kind::ReservedField: return "ReservedField";
  }
  return "InvalidType";
}

}  // namespace protocol::prefs
