// Why the record form of a preference value (the JSON the web UI sends back:
// saved views, filters, colour groups, home cards, the editor layout, MCP
// request kinds) was refused. Callers branch on the kind; the message names
// the member at fault and is what the user is shown.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kelo/enum_names.hpp"

namespace protocol::prefs {

struct RecordError {
#define KELO_RECORD_ERROR_KINDS(X)                                   \
    X(InvalidType) /* a value of the wrong JSON type */              \
    X(MissingField) /* a required member is absent */                \
    X(InvalidValue) /* the right type, out of range */               \
    X(UnknownVariant) /* a name outside the accepted set */          \
    X(TooDeep) /* a filter tree nested past the limit */             \
    X(ReservedField) /* a write field the system keeps for itself */
  enum class Kind : std::uint8_t { KELO_RECORD_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
  Kind kind;
  std::string message;
  bool operator==(const RecordError&) const = default;
};

std::string_view to_string(RecordError::Kind kind) noexcept;

}  // namespace protocol::prefs
