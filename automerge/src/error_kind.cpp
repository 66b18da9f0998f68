/*
 * Looks up an ErrorKind's text in names built from the KELO_AUTOMERGE_ERROR_KINDS list.
 */
#include "automerge/types.hpp"

namespace automerge {

std::string_view to_string(ErrorKind e) noexcept {
  return KELO_ENUM_NAMES(ErrorKind, KELO_AUTOMERGE_ERROR_KINDS).name(e, "Malformed");
}

}  // namespace automerge
