// The error of the preference blob and of the canonical preference reader:
// one byte-sized code per failure. It carries no text; callers report their
// own messages.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string_view>

#include "kelo/enum_names.hpp"

namespace protocol::prefs::codec {

// Codes are part of the contract; keep the order.
// The values are the list order, from 0.
#define KELO_PREFS_BLOB_ERROR_KINDS(X) \
  X(TooShort)                          \
  X(MagicMismatch)                     \
  X(VersionMismatch)                   \
  X(FormatMismatch)                    \
  X(TooLarge)                          \
  X(Truncated)                         \
  X(AeadFailure)                       \
  X(InvalidJson)                       \
  X(CsprngUnavailable)
enum class PrefsBlobError : std::uint8_t { KELO_PREFS_BLOB_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

// The variant name ("InvalidJson").
std::string_view to_string(PrefsBlobError e) noexcept;

}  // namespace protocol::prefs::codec
