// The note exports over their parts: the bodies the front door
// (kelo_core/plugins/export/note_exports.hpp) hands the environment to, and
// what tests reach past the environment for.
#pragma once

#include <filesystem>
#include <string_view>

#include "kelo_core/plugins/export/note_exports.hpp"

namespace kelo_core::plugins::notes::note_export_attachments {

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

namespace kelo_core::plugins::notes::note_exports {

// "note_snapshot_flush": a failed snapshot is the event
// "snapshot://write-failed" with `note_id` as sent, not an error.
kelo::Result<void, error::NoteUpdateError> note_snapshot_flush(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                               const kelo_format::VaultIo& io,
                                                               VaultRuntimeState& state, std::string_view note_id);

// "note_export_as_markdown": the decrypted text, unchanged, its modification
// time taken from the frontmatter's "updated:".
kelo::Result<void, NoteExportError> note_export_as_markdown(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                            const kelo_format::VaultIo& io, VaultRuntimeState& state,
                                                            std::string_view note_id,
                                                            const std::filesystem::path& target, bool overwrite);

// "note_export_html": `html` unchanged; needs an unlocked vault.
kelo::Result<void, NoteExportError> note_export_html(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                     VaultRuntimeState& state, std::string_view html,
                                                     const std::filesystem::path& target, bool overwrite);

// "note_image_export": needs no vault.
kelo::Result<void, NoteImageExportError> note_image_export(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                           const std::filesystem::path& target,
                                                           std::span<const std::uint8_t> bytes, bool overwrite);

}  // namespace kelo_core::plugins::notes::note_exports
