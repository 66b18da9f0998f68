// The error of the snapshot commands (list, preview, prune, restore) as the
// web UI sees it: {"kind": <variant name>}, plus for Io the detail
// {"io_error_kind": <IoFailureKind name>}.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::snapshots::error {

// Declaration order is the order of the variants.
enum class SnapshotErrorKind : std::uint8_t {
  VaultNotUnlocked, InvalidNoteId, InvalidSnapshotId, SnapshotNotFound, CannotDecrypt,
  NotesDirNotADirectory, Io, JoinFailure, LiveSessionOpen,
};
std::string_view to_string(SnapshotErrorKind k) noexcept;

struct SnapshotError {
  SnapshotErrorKind kind;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;

  SnapshotError(SnapshotErrorKind k) noexcept : kind(k) {}  // NOLINT: implicit on purpose
  static SnapshotError io_failure(kelo_format::IoFailureKind io_kind) noexcept {
    SnapshotError e(SnapshotErrorKind::Io);
    e.io = io_kind;
    return e;
  }
  friend bool operator==(const SnapshotError& a, const SnapshotError& b) noexcept {
    return a.kind == b.kind && (a.kind != SnapshotErrorKind::Io || a.io == b.io);
  }
};

inline std::string_view to_string(const SnapshotError& e) noexcept { return to_string(e.kind); }

// An I/O failure by its error code: not found, permission denied, out of
// space (no space, or a write that took zero bytes), anything else.
SnapshotError io_error(const std::error_code& ec) noexcept;
// As io_error, but an entry that is not a directory in the way
// (already-exists, not-a-directory) is NotesDirNotADirectory.
SnapshotError dir_error(const std::error_code& ec) noexcept;

nlohmann::json to_json_value(const SnapshotError& e);
void to_json(nlohmann::json& j, const SnapshotError& e);

}  // namespace kelo_core::plugins::snapshots::error
