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

// The same shape for a command error whose I/O variant has another name
// (`IoVariant`) and whose kinds convert to it implicitly, so a body can
// answer `return Kind::X;`. `Default` is the kind of a default-made value.
template <class Kind, Kind IoVariant, Kind Default>
struct IoDetailError {
  Kind kind = Default;
  // Meaningful only when kind is IoVariant.
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;

  IoDetailError() = default;
  IoDetailError(Kind k) noexcept : kind(k) {}  // NOLINT: implicit on purpose
  static IoDetailError io_error(kelo_format::IoFailureKind k) noexcept {
    IoDetailError e(IoVariant);
    e.io = k;
    return e;
  }
  friend bool operator==(const IoDetailError& a, const IoDetailError& b) noexcept {
    return a.kind == b.kind && (a.kind != IoVariant || a.io == b.io);
  }
};

// {"kind": name} or, with an Io detail, {"kind": name, "detail": io name}.
nlohmann::json kind_error_json(std::string_view name, const kelo_format::IoFailureKind* io);

// The Io detail of `e`, for kind_error_json.
template <class Kind>
const kelo_format::IoFailureKind* io_detail(const KindError<Kind>& e) {
  return e.kind == Kind::Io ? &e.io : nullptr;
}

template <class Kind, Kind IoVariant, Kind Default>
const kelo_format::IoFailureKind* io_detail(const IoDetailError<Kind, IoVariant, Default>& e) {
  return e.kind == IoVariant ? &e.io : nullptr;
}

}  // namespace kelo_core
