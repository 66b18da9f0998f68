// The body of a refused sync request: the server names its reason in the
// member "error_code" ("device_revoked", "head_stale", "cursor_expired", ...).
// The record is only ever read, never written. Callers compare the whole code
// byte for byte, and a body that does not read counts as one without a code:
// the reader's error never fails a request by itself and is never shown.
//
// Thread safety: pure functions over values the caller owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"

namespace protocol::err_body {

struct ErrBodyWire {
  std::string error_code;  // empty: no code
  friend bool operator==(const ErrBodyWire&, const ErrBodyWire&) = default;
};

// The values are the list order, from 0.
#define KELO_ERR_BODY_ERROR_KINDS(X)                                           \
  X(Malformed) /* not JSON, too deep, or a second value after the first */     \
  X(WrongShape) /* a top-level value that is neither an object nor an array */ \
  X(WrongType) /* "error_code" (or the array element) is not a string */       \
  X(DuplicateKey) /* "error_code" given twice */                               \
  X(TooManyItems) /* an array with a second element */
enum class ErrBodyErrorKind : std::uint8_t { KELO_ERR_BODY_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(ErrBodyErrorKind kind) noexcept;

struct ErrBodyError {
  ErrBodyErrorKind kind = ErrBodyErrorKind::Malformed;
  std::size_t position = 0;  // byte offset where reading stopped
  friend bool operator==(const ErrBodyError&, const ErrBodyError&) = default;
};

// One JSON object, whitespace around it allowed: "error_code" a string (the
// empty text when the member is missing), every other member skipped; or an
// array holding nothing or one string. Nesting is bounded, so a hostile body
// costs time linear in its length.
kelo::Result<ErrBodyWire, ErrBodyError> read_err_body(std::span<const std::uint8_t> body);

}  // namespace protocol::err_body
