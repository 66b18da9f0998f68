// The error of the preference blob and of the canonical preference reader:
// one byte-sized code per failure. It carries no text; callers report their
// own messages.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string_view>

namespace protocol::prefs::codec {

// Codes are part of the contract; keep the order.
enum class PrefsBlobError : std::uint8_t {
  TooShort = 0,
  MagicMismatch = 1,
  VersionMismatch = 2,
  FormatMismatch = 3,
  TooLarge = 4,
  Truncated = 5,
  AeadFailure = 6,
  InvalidJson = 7,
  CsprngUnavailable = 8,
};

// The variant name ("InvalidJson").
std::string_view to_string(PrefsBlobError e) noexcept;

}  // namespace protocol::prefs::codec
