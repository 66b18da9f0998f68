#include "protocol/prefs/prefs_blob_error.hpp"

namespace protocol::prefs::codec {

std::string_view to_string(PrefsBlobError e) noexcept {
  switch (e) {
    case PrefsBlobError::TooShort: return "TooShort";
    case PrefsBlobError::MagicMismatch: return "MagicMismatch";
    case PrefsBlobError::VersionMismatch: return "VersionMismatch";
    case PrefsBlobError::FormatMismatch: return "FormatMismatch";
    case PrefsBlobError::TooLarge: return "TooLarge";
    case PrefsBlobError::Truncated: return "Truncated";
    case PrefsBlobError::AeadFailure: return "AeadFailure";
    case PrefsBlobError::InvalidJson: return "InvalidJson";
    case PrefsBlobError::CsprngUnavailable: return "CsprngUnavailable";
  }
  return "InvalidJson";
}

}  // namespace protocol::prefs::codec
