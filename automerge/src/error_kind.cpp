#include "automerge/types.hpp"

namespace automerge {

std::string_view to_string(ErrorKind e) noexcept {
  switch (e) {
    case ErrorKind::Malformed: return "Malformed";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::NoText: return "NoText";
    case ErrorKind::OutOfRange: return "OutOfRange";
    case ErrorKind::UnknownChange: return "UnknownChange";
    case ErrorKind::DuplicateSeq: return "DuplicateSeq";
    case ErrorKind::PendingOps: return "PendingOps";
    case ErrorKind::TooLarge: return "TooLarge";
  }
  return "Malformed";
}

}  // namespace automerge
