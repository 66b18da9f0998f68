// The one rule for a vault password: at least 12 Unicode scalar values.
// No upper bound, no character classes, no normalization before counting.
//
// Thread safety: pure function.
#pragma once

#include <cstddef>
#include <string_view>

#include "kelo/result.hpp"
#include "protocol/error.hpp"

namespace protocol::password_policy {

inline constexpr std::size_t MIN_PASSWORD_CHARS = 12;

// PasswordTooShort below the minimum. Counts UTF-8 lead bytes, so
// "e" followed by a combining accent counts as two.
kelo::Result<void, ProtocolError> validate_min_length(std::string_view password) noexcept;

}  // namespace protocol::password_policy
