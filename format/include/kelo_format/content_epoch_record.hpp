// "vault.content-epoch": the epoch number of a shared vault's content, the
// compact record {"version":1,"epoch":N}.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kelo/result.hpp"

namespace kelo_format::content_epoch {

inline constexpr std::uint64_t kRecordVersion = 1;

// Damaged text, a missing or repeated key, a value of the wrong kind, or a
// version other than 1.
struct ContentEpochDecodeError {
  friend bool operator==(const ContentEpochDecodeError&, const ContentEpochDecodeError&) = default;
};

// Exactly {"version":1,"epoch":N}, no spaces, no line break.
std::string encode_content_epoch(std::uint64_t epoch);

// An object holding both keys in any order (others skipped, none twice), or
// the array [version, epoch].
kelo::Result<std::uint64_t, ContentEpochDecodeError> decode_content_epoch(std::span<const std::uint8_t> bytes);

}  // namespace kelo_format::content_epoch
