// The common shape of the device-wide stores' errors: a variant name, and for
// the Io variant the coarse I/O failure beneath it. Each error enum keeps its
// own variants; this only carries one with its Io detail and builds the JSON
// the web UI sees ({"kind": K} or {"kind": "Io", "detail": "NotFound"}).
//
// Thread safety: plain values.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo_format/vault_io.hpp"

namespace kelo_core {

// `Kind` is an enum with a variant named Io and a to_string(Kind) overload.
template <class Kind>
struct KindError {
  Kind kind{};
  // Meaningful only when kind is Kind::Io.
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;

  static KindError io_failure(kelo_format::IoFailureKind k) { return {Kind::Io, k}; }
  friend bool operator==(const KindError& a, const KindError& b) {
    return a.kind == b.kind && (a.kind != Kind::Io || a.io == b.io);
  }
};

// {"kind": name} or, with an Io detail, {"kind": name, "detail": io name}.
nlohmann::json kind_error_json(std::string_view name, const kelo_format::IoFailureKind* io);

// The Io detail of `e`, for kind_error_json.
template <class Kind>
const kelo_format::IoFailureKind* io_detail(const KindError<Kind>& e) {
  return e.kind == Kind::Io ? &e.io : nullptr;
}

}  // namespace kelo_core
