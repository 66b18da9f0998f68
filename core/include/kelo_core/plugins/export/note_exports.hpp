// The export feature's commands for one note: its markdown, the HTML or the
// image the page rendered from it, and the note with its attachments, each
// written to a file or folder the user chose; and the snapshot the page asks
// for before a risky edit. The markdown export of a whole vault is in
// kelo_core/export.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/kind_error.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_format/atomic_write.hpp"
#include "kelo_format/dest_guard.hpp"
#include "kelo_format/vault_io.hpp"

// "note_export_attachments" and "note_export_html_attachments": one note
// written to a folder the user chose together with the attachments it
// references, each under a name no other file there has, the note's
// references rewritten to those names.
//
// Every referenced attachment is found and decrypted before the first write,
// so a missing or damaged one leaves the folder untouched; attachment files
// never replace an existing file (only the note file may, with `overwrite`),
// and a failed write removes the attachment files this export wrote. The
// folder is held to the destination guard of the other note exports.
//
// Thread safety: any worker; the slot read guard is held from the slot check
// until the file work on the blocking pool has ended.

namespace kelo::runtime {
class Runtime;
}

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::notes::note_export_attachments {

// Codes are part of the contract; keep the order.
// The values are the list order, from 0.
#define KELO_NOTE_EXPORT_ATTACHMENTS_ERROR_KINDS(X) \
  X(VaultNotUnlocked)                               \
  X(InvalidNoteId)                                  \
  X(InvalidNoteFilename)                            \
  X(NoteNotFound)                                   \
  X(CannotDecrypt)                                  \
  X(InvalidPlaintextEncoding)                       \
  X(InvalidVaultMeta)                               \
  X(InvalidDestination)                             \
  X(TargetAlreadyExists)                            \
  X(AttachmentMissing)                              \
  X(AttachmentCorrupt)                              \
  X(Io)                                             \
  X(JoinFailure)
enum class NoteExportAttachmentsErrorKind : std::uint8_t {
  KELO_NOTE_EXPORT_ATTACHMENTS_ERROR_KINDS(KELO_ENUM_ENUMERATOR)
};
using NoteExportAttachmentsError =
    IoDetailError<NoteExportAttachmentsErrorKind, NoteExportAttachmentsErrorKind::Io,
                  NoteExportAttachmentsErrorKind::VaultNotUnlocked>;

std::string_view to_string(NoteExportAttachmentsErrorKind kind) noexcept;
nlohmann::json to_json_value(const NoteExportAttachmentsError& e);

// Suffixes tried after the plain name before the export gives up.
inline constexpr std::uint32_t kMaxNameSuffix = 9999;

// Where the exported text comes from: the stored note (no html), or the HTML
// the page rendered from it.
struct ExportAttachmentSource {
  std::optional<kelo::SecretString> html;
};

// The file writes of one export; tests put a failing writer here.
struct ExportFileOps {
  std::function<kelo_format::atomic_write::WriteResult(const std::filesystem::path&, std::span<const std::uint8_t>,
                                                       bool overwrite)>
      write = kelo_format::atomic_write::atomic_write_unclobbered;
};

// A single file name: not empty, "." or "..", no "/" or "\", no control
// character (U+0000-U+001F, U+007F-U+009F).
bool bare_note_filename(std::string_view name) noexcept;

// The ids of "attachment://" followed by exactly 64 lower-case hex
// characters, each once, in order of first appearance.
std::vector<std::string> html_referenced_attachment_ids(std::string_view html);

}  // namespace kelo_core::plugins::notes::note_export_attachments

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

namespace kelo::runtime {
class Runtime;
}

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::notes::note_exports {

// Codes are part of the contract; keep the order.
// The values are the list order, from 0.
#define KELO_NOTE_EXPORT_ERROR_KINDS(X) \
  X(VaultNotUnlocked)                   \
  X(InvalidNoteId)                      \
  X(NoteNotFound)                       \
  X(CannotDecrypt)                      \
  X(InvalidPlaintextEncoding)           \
  X(InvalidDestination)                 \
  X(TargetAlreadyExists)                \
  X(Io)                                 \
  X(JoinFailure)
enum class NoteExportErrorKind : std::uint8_t { KELO_NOTE_EXPORT_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
// The values are the list order, from 0.
#define KELO_NOTE_IMAGE_EXPORT_ERROR_KINDS(X) \
  X(InvalidDestination)                       \
  X(TargetAlreadyExists)                      \
  X(InvalidImage)                             \
  X(Io)                                       \
  X(JoinFailure)
enum class NoteImageExportErrorKind : std::uint8_t { KELO_NOTE_IMAGE_EXPORT_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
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

// ---- exports ------------------------------------------------------------------------

// Blocking: the guard, then `text` written unchanged.
kelo::Result<void, NoteExportError> note_export_text_to_path(
    std::span<const kelo_format::dest_guard::ProtectedRoot> roots, const std::filesystem::path& target,
    std::string_view text, bool overwrite);

// Blocking: the guard, the image signature, then the bytes unchanged.
kelo::Result<void, NoteImageExportError> write_image_to(std::span<const kelo_format::dest_guard::ProtectedRoot> roots,
                                                        const std::filesystem::path& target,
                                                        std::span<const std::uint8_t> bytes, bool overwrite);

}  // namespace kelo_core::plugins::notes::note_exports

namespace kelo_core::plugins::notes::note_exports {

// Where an export writes and whether it may replace a file there.
struct ExportTarget {
  std::filesystem::path path;
  bool overwrite = false;
};

// A failed snapshot is the event "snapshot://write-failed", not an error.
kelo::Result<void, error::NoteUpdateError> note_snapshot_flush(const CommandEnv& env, std::string_view note_id);
kelo::Result<void, NoteExportError> note_export_as_markdown(const CommandEnv& env, std::string_view note_id,
                                                            const ExportTarget& target);
kelo::Result<void, NoteExportError> note_export_html(const CommandEnv& env, std::string_view html,
                                                     const ExportTarget& target);
// Needs no vault, so no vault environment either.
kelo::Result<void, NoteImageExportError> note_image_export(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                           std::span<const std::uint8_t> bytes,
                                                           const ExportTarget& target);

}  // namespace kelo_core::plugins::notes::note_exports

namespace kelo_core::plugins::notes::note_export_attachments {

struct AttachmentsExportRequest {
  std::string note_id;
  std::filesystem::path target_dir;
  std::string note_filename;
  bool overwrite = false;
};

// The number of attachment files written.
kelo::Result<std::uint64_t, NoteExportAttachmentsError> note_export_attachments(
    const CommandEnv& env, const AttachmentsExportRequest& request);
kelo::Result<std::uint64_t, NoteExportAttachmentsError> note_export_html_attachments(
    const CommandEnv& env, const AttachmentsExportRequest& request, kelo::SecretString html);

}  // namespace kelo_core::plugins::notes::note_export_attachments
