// An I/O failure with a short message of our own: the coarse kind the UI
// sees plus a fixed text for the log (never an OS error text with paths or
// secrets in it unless the caller chose to keep one).
#pragma once

#include <string>
#include <system_error>

#include "kelo_format/vault_io.hpp"

namespace kelo_core {

struct IoError {
  kelo_format::IoFailureKind kind = kelo_format::IoFailureKind::Other;
  std::string message;

  static IoError from(const std::error_code& ec) {
    return IoError{kelo_format::from_io_error_kind(ec), ec.message()};
  }
  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace kelo_core
