// The notes plugin's own bodies: the snapshot the page asks for before a
// risky edit, and the exports of one note to a file the user chose (its
// markdown, the HTML or the image the page rendered from it).
//
// Every export writes through atomic_write_unclobbered and refuses a
// destination inside the application's data, config or log directory (the
// destination guard), so a page-supplied path can never replace a vault file
// or a setting; the image export is held to the same rule.
//
// Thread safety: any worker; the file work runs on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo_core/kind_error.hpp"
#include "kelo_core/plugins/notes/error.hpp"
#include "kelo_format/dest_guard.hpp"

namespace kelo::runtime {
class Runtime;
}

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::notes::note_exports {

// Codes are part of the contract; keep the order.
enum class NoteExportErrorKind : std::uint8_t {
  VaultNotUnlocked = 0,
  InvalidNoteId = 1,
  NoteNotFound = 2,
  CannotDecrypt = 3,
  InvalidPlaintextEncoding = 4,
  InvalidDestination = 5,
  TargetAlreadyExists = 6,
  Io = 7,
  JoinFailure = 8,
};
enum class NoteImageExportErrorKind : std::uint8_t {
  InvalidDestination = 0,
  TargetAlreadyExists = 1,
  InvalidImage = 2,
  Io = 3,
  JoinFailure = 4,
};
using NoteExportError =
    IoDetailError<NoteExportErrorKind, NoteExportErrorKind::Io, NoteExportErrorKind::VaultNotUnlocked>;
using NoteImageExportError = IoDetailError<NoteImageExportErrorKind, NoteImageExportErrorKind::Io,
                                           NoteImageExportErrorKind::InvalidDestination>;

std::string_view to_string(NoteExportErrorKind kind) noexcept;
std::string_view to_string(NoteImageExportErrorKind kind) noexcept;
// The name an image export failure is logged under ("invalid_image").
std::string_view logged_name(NoteImageExportErrorKind kind) noexcept;
nlohmann::json to_json_value(const NoteExportError& e);
nlohmann::json to_json_value(const NoteImageExportError& e);

// The application's data, log and config directories, in that order; one the
// host cannot name is passed as unresolvable.
std::vector<kelo_format::dest_guard::ProtectedRoot> protected_dirs(const HostCtx& host);

// Blocking: nothing when a file may be written at `target`; else the
// refusal's name ("ParentNotADirectory", "Unresolvable", "InsideRoot").
std::optional<std::string_view> export_destination_refused(
    const std::filesystem::path& target, std::span<const kelo_format::dest_guard::ProtectedRoot> roots);

// PNG (89 50 4E 47 0D 0A 1A 0A) or JPEG (FF D8 FF) by the leading bytes.
bool has_image_signature(std::span<const std::uint8_t> bytes) noexcept;

// ---- snapshot on demand ----------------------------------------------------------

// Blocking: keeps the note file's bytes as a forced snapshot; true when a
// snapshot was due and could not be written. A note file that cannot be
// read gives false.
bool flush_snapshot_for_note(const kelo_format::VaultIo& io, const std::filesystem::path& notes_dir,
                             std::string_view note_id, std::uint64_t now_ms);

// "note_snapshot_flush": a failed snapshot is the event
// "snapshot://write-failed" with `note_id` as sent, not an error.
kelo::Result<void, error::NoteUpdateError> note_snapshot_flush(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                               const kelo_format::VaultIo& io,
                                                               VaultRuntimeState& state, std::string_view note_id);

// ---- exports ------------------------------------------------------------------------

// "note_export_as_markdown": the decrypted text, unchanged, its modification
// time taken from the frontmatter's "updated:".
kelo::Result<void, NoteExportError> note_export_as_markdown(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                            const kelo_format::VaultIo& io, VaultRuntimeState& state,
                                                            std::string_view note_id,
                                                            const std::filesystem::path& target, bool overwrite);

// Blocking: the guard, then `text` written unchanged.
kelo::Result<void, NoteExportError> note_export_text_to_path(
    std::span<const kelo_format::dest_guard::ProtectedRoot> roots, const std::filesystem::path& target,
    std::string_view text, bool overwrite);

// "note_export_html": `html` unchanged; needs an unlocked vault.
kelo::Result<void, NoteExportError> note_export_html(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                     VaultRuntimeState& state, std::string_view html,
                                                     const std::filesystem::path& target, bool overwrite);

// Blocking: the guard, the image signature, then the bytes unchanged.
kelo::Result<void, NoteImageExportError> write_image_to(std::span<const kelo_format::dest_guard::ProtectedRoot> roots,
                                                        const std::filesystem::path& target,
                                                        std::span<const std::uint8_t> bytes, bool overwrite);

// "note_image_export": needs no vault.
kelo::Result<void, NoteImageExportError> note_image_export(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                           const std::filesystem::path& target,
                                                           std::span<const std::uint8_t> bytes, bool overwrite);

}  // namespace kelo_core::plugins::notes::note_exports
