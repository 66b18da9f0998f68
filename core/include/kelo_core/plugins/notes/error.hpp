// The errors of the note commands as the web UI sees them: one enumeration
// per command, each value {"kind": <variant name>} plus "detail" for the
// variants that carry data: {"io_error_kind": <IoFailureKind name>} for Io
// and CommittedPendingPublish, {"cap": 100} for BatchTooLarge.
//
// Thread safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::notes::error {

// Declaration order is the order of the variants. A writer refuses text that
// is not UTF-8 (InvalidPlaintextEncoding): sealed, every read would refuse it.
enum class NoteUpdateErrorKind : std::uint8_t {
  VaultNotUnlocked, InvalidNoteId, NoteNotFound, PlaintextTooLarge, CannotDecrypt,
  NotesDirNotADirectory, Io, JoinFailure, BaseMismatch, LiveSessionOpen, InvalidPlaintextEncoding,
};
// PlaintextTooLarge: the note opened but is past the size a note may have
// (its text, or the ops of its history); refused before it is built.
enum class NoteReadErrorKind : std::uint8_t {
  NoteNotFound, InvalidNoteId, VaultNotUnlocked, CannotDecrypt, InvalidPlaintextEncoding,
  NotesDirNotADirectory, Io, JoinFailure, PlaintextTooLarge,
};
// LiveSessionOpen: deleting under an open session would let its next flush
// bring the note back.
enum class NoteDeleteErrorKind : std::uint8_t {
  VaultNotUnlocked, InvalidNoteId, NoteNotFound, NotesDirNotADirectory, Io, JoinFailure, LiveSessionOpen,
};
enum class NoteListErrorKind : std::uint8_t { VaultNotUnlocked, NotesDirNotADirectory, Io, JoinFailure };
enum class NoteTitleBatchErrorKind : std::uint8_t {
  VaultNotUnlocked, NotesDirNotADirectory, BatchTooLarge, Io, JoinFailure,
};
enum class NoteTitleErrorKind : std::uint8_t { CannotDecrypt, NoteNotFound, Io, JoinFailure, PlaintextTooLarge };
enum class NoteCreateErrorKind : std::uint8_t {
  VaultNotUnlocked, NoteAlreadyExists, PlaintextTooLarge, NotesDirNotADirectory, Io, JoinFailure,
  InvalidPlaintextEncoding,
};
// DuplicateNoteId: two entries for one note would stage one file twice.
enum class NoteBatchErrorKind : std::uint8_t {
  VaultNotUnlocked, InvalidNoteId, NoteNotFound, PlaintextTooLarge, CannotDecrypt,
  NotesDirNotADirectory, Io, CommittedPendingPublish, JoinFailure, LiveSessionOpen, DuplicateNoteId,
  InvalidPlaintextEncoding,
};
enum class NoteSetFieldErrorKind : std::uint8_t {
  VaultLocked, InvalidNoteId, NoteNotFound, CannotDecrypt, NotApproved, FieldNotDeclared, FieldReserved,
  FieldChanged, InvalidField, ValueHasLineBreak, ValueTooLarge, LiveSessionOpen, PrefsUnreadable, Io, JoinFailure,
};

// The variant names ("NoteNotFound").
std::string_view to_string(NoteUpdateErrorKind k) noexcept;
std::string_view to_string(NoteReadErrorKind k) noexcept;
std::string_view to_string(NoteDeleteErrorKind k) noexcept;
std::string_view to_string(NoteListErrorKind k) noexcept;
std::string_view to_string(NoteTitleBatchErrorKind k) noexcept;
std::string_view to_string(NoteTitleErrorKind k) noexcept;
std::string_view to_string(NoteCreateErrorKind k) noexcept;
std::string_view to_string(NoteBatchErrorKind k) noexcept;
std::string_view to_string(NoteSetFieldErrorKind k) noexcept;

// The per-call cap of a title batch.
inline constexpr std::size_t kTitleBatchCap = 100;

// Whether the variant carries an IoFailureKind.
template <class Kind>
constexpr bool carries_io(Kind k) noexcept {
  const std::string_view name = to_string(k);
  return name == "Io" || name == "CommittedPendingPublish";
}

// One command's error: the variant and, for the variants that carry one, the
// I/O failure kind.
template <class Kind>
struct NoteCommandError {
  Kind kind;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;

  NoteCommandError(Kind k) noexcept : kind(k) {}  // NOLINT: implicit on purpose
  NoteCommandError(Kind k, kelo_format::IoFailureKind io_kind) noexcept : kind(k), io(io_kind) {}
  static NoteCommandError io_failure(kelo_format::IoFailureKind io_kind) noexcept {
    return NoteCommandError(Kind::Io, io_kind);
  }

  // Data-less variants compare by kind alone.
  friend bool operator==(const NoteCommandError& a, const NoteCommandError& b) noexcept {
    return a.kind == b.kind && (!carries_io(a.kind) || a.io == b.io);
  }
};

using NoteUpdateError = NoteCommandError<NoteUpdateErrorKind>;
using NoteReadError = NoteCommandError<NoteReadErrorKind>;
using NoteDeleteError = NoteCommandError<NoteDeleteErrorKind>;
using NoteListError = NoteCommandError<NoteListErrorKind>;
using NoteTitleBatchError = NoteCommandError<NoteTitleBatchErrorKind>;
using NoteTitleError = NoteCommandError<NoteTitleErrorKind>;
using NoteCreateError = NoteCommandError<NoteCreateErrorKind>;
using NoteBatchError = NoteCommandError<NoteBatchErrorKind>;
using NoteSetFieldError = NoteCommandError<NoteSetFieldErrorKind>;

template <class Kind>
std::string_view to_string(const NoteCommandError<Kind>& e) noexcept {
  return to_string(e.kind);
}

// {"kind", "detail"} as the web UI receives it.
template <class Kind>
nlohmann::json to_json_value(const NoteCommandError<Kind>& e);
template <class Kind>
void to_json(nlohmann::json& j, const NoteCommandError<Kind>& e);

// Why the notes directory could not be resolved: an entry that is not a
// directory in the way, or another I/O failure.
struct NotesDirFailure {
  bool not_a_directory = false;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;
  friend bool operator==(const NotesDirFailure&, const NotesDirFailure&) = default;
};

// The calling command's NotesDirNotADirectory or Io.
template <class Kind>
NoteCommandError<Kind> map_notes_dir_error(const NotesDirFailure& f) noexcept {
  if (f.not_a_directory) return NoteCommandError<Kind>(Kind::NotesDirNotADirectory);
  return NoteCommandError<Kind>::io_failure(f.io);
}

// For commands whose error carries only an IoFailureKind: every failure is Io.
inline kelo_format::IoFailureKind map_notes_dir_io(const NotesDirFailure& f) noexcept { return f.io; }

}  // namespace kelo_core::plugins::notes::error
