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

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/kind_error.hpp"
#include "kelo_format/atomic_write.hpp"
#include "kelo_format/dest_guard.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo::runtime {
class Runtime;
}

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::notes::note_export_attachments {

// Codes are part of the contract; keep the order.
enum class NoteExportAttachmentsErrorKind : std::uint8_t {
  VaultNotUnlocked = 0,
  InvalidNoteId = 1,
  InvalidNoteFilename = 2,
  NoteNotFound = 3,
  CannotDecrypt = 4,
  InvalidPlaintextEncoding = 5,
  InvalidVaultMeta = 6,
  InvalidDestination = 7,
  TargetAlreadyExists = 8,
  AttachmentMissing = 9,
  AttachmentCorrupt = 10,
  Io = 11,
  JoinFailure = 12,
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

// Both commands: validation, slot check, then the export on the blocking
// pool. The result is the number of attachment files written.
kelo::Result<std::uint64_t, NoteExportAttachmentsError> note_export_attachments_common(
    kelo::runtime::Runtime& rt, const HostCtx& host, const kelo_format::VaultIo& io, VaultRuntimeState& state,
    std::string_view note_id, const std::filesystem::path& target_dir, std::string_view note_filename,
    bool overwrite, ExportAttachmentSource source, const ExportFileOps& ops = {});

// "note_export_attachments": the stored note's markdown, its modification
// time taken from the frontmatter's "updated:".
kelo::Result<std::uint64_t, NoteExportAttachmentsError> note_export_attachments(
    kelo::runtime::Runtime& rt, const HostCtx& host, const kelo_format::VaultIo& io, VaultRuntimeState& state,
    std::string_view note_id, const std::filesystem::path& target_dir, std::string_view note_filename,
    bool overwrite);

// "note_export_html_attachments": `html` as the page rendered it; `note_id`
// is validated but nothing is read by it.
kelo::Result<std::uint64_t, NoteExportAttachmentsError> note_export_html_attachments(
    kelo::runtime::Runtime& rt, const HostCtx& host, const kelo_format::VaultIo& io, VaultRuntimeState& state,
    std::string_view note_id, kelo::SecretString html, const std::filesystem::path& target_dir,
    std::string_view note_filename, bool overwrite);

}  // namespace kelo_core::plugins::notes::note_export_attachments
