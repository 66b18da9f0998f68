/*
 * Builds quick-unlock errors and renders them as a name, a log text and the JSON of a command
 * error. The factories attach the payload that belongs to a kind, and both renderers switch on the
 * kind to decide which payload to read.
 */
#include "kelo_core/quick_unlock.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"

namespace kelo_core::plugins::quick_unlock {

std::string_view to_string(QuickUnlockErrorKind kind) noexcept {
  using K = QuickUnlockErrorKind;
  // A value outside the name table is given as "Backend", so the result is never empty for an
  // unknown kind.
  return KELO_ENUM_NAMES(K, KELO_QUICK_UNLOCK_ERROR_KINDS).name(kind, "Backend");
}

QuickUnlockError QuickUnlockError::wrong_credential(std::uint32_t remaining) noexcept {
  QuickUnlockError e(QuickUnlockErrorKind::WrongCredential);
  e.remaining_ = remaining;
  return e;
}

QuickUnlockError QuickUnlockError::io(kelo_format::IoFailureKind kind) noexcept {
  QuickUnlockError e(QuickUnlockErrorKind::Io);
  e.io_ = kind;
  return e;
}

QuickUnlockError QuickUnlockError::wipe_failed(kelo_format::IoFailureKind kind) noexcept {
  QuickUnlockError e(QuickUnlockErrorKind::WipeFailed);
  e.io_ = kind;
  return e;
}

std::string_view to_string(const QuickUnlockError& e) noexcept { return to_string(e.kind()); }

// With 3 attempts remaining, a wrong credential gives the kind's name followed by "{ remaining: 3
// }"; the I/O kinds put theirs in round brackets.
std::string debug_form(const QuickUnlockError& e) {
  std::string out(to_string(e));
  switch (e.kind()) {
    case QuickUnlockErrorKind::WrongCredential:
      return out + "{ remaining: " + std::to_string(e.remaining()) + " }";
    case QuickUnlockErrorKind::Io:
    case QuickUnlockErrorKind::WipeFailed:
      return out + "(" + std::string(kelo_format::to_string(e.io_kind())) + ")";
    default:
      return out;
  }
}

// The payload shapes differ and readers depend on them: Io carries its kind as the bare value,
// WipeFailed wraps it in an object under "io_error_kind", and kinds without a payload send the
// name alone.
nlohmann::json to_json_value(const QuickUnlockError& e) {
  switch (e.kind()) {
    case QuickUnlockErrorKind::WrongCredential:
      return kelo::command_error_json(to_string(e), nlohmann::json{{"remaining", e.remaining()}});
    case QuickUnlockErrorKind::Io:
      return kelo::command_error_json(to_string(e), nlohmann::json(e.io_kind()));
    case QuickUnlockErrorKind::WipeFailed:
      return kelo::command_error_json(to_string(e), nlohmann::json{{"io_error_kind", e.io_kind()}});
    default:
      return kelo::command_error_json(to_string(e));
  }
}

void to_json(nlohmann::json& j, const QuickUnlockError& e) { j = to_json_value(e); }

}  // namespace kelo_core::plugins::quick_unlock
