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

namespace protocol::prefs {

struct RecordError {
  enum class Kind : std::uint8_t {
    InvalidType,     // a value of the wrong JSON type
    MissingField,    // a required member is absent
    InvalidValue,    // the right type, out of range
    UnknownVariant,  // a name outside the accepted set
    TooDeep,         // a filter tree nested past the limit
    ReservedField,   // a write field the system keeps for itself
  };
  Kind kind;
  std::string message;
  bool operator==(const RecordError&) const = default;
};

std::string_view to_string(RecordError::Kind kind) noexcept;

}  // namespace protocol::prefs
