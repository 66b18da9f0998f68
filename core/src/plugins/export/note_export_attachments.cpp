/*
 * Exports one note, as stored markdown or as HTML handed in by the caller, into a plain folder
 * together with the attachments it references. Both entry points end in one shared routine, which
 * checks the arguments, holds the slot's read guard and runs the body on the blocking pool. The
 * body first gathers and decrypts everything in memory, then writes the attachments, then rewrites
 * the references to the names those files received, and writes the note last. If a write fails,
 * the attachments already written are removed again on a best-effort basis.
 */
#include "plugins/export/note_export_commands.hpp"

#include <chrono>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/plugins/attachments/catalog.hpp"
#include "plugins/export/export_mtime.hpp"
#include "plugins/export/export_naming.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/embed_span.hpp"
#include "kelo_format/note_id.hpp"
#include "protocol/vault/attachment_blob.hpp"
#include "kelo_core/plugins/notes/note_commands.hpp"
#include "kelo_core/plugins/attachments/catalog_io.hpp"

namespace kelo_core::plugins::notes::note_export_attachments {

namespace {

namespace fs = std::filesystem;
namespace att = kelo_core::plugins::attachments;
namespace naming = kelo_core::plugins::export_::export_naming;
using Kind = NoteExportAttachmentsErrorKind;
using ExportError = NoteExportAttachmentsError;
template <class T>
using ExportResult = kelo::Result<T, ExportError>;

constexpr std::string_view kAttExportLogTarget = "kelo_core::plugins::notes::note_export_attachments";

// One attachment found and decrypted, waiting to be written.
struct PendingAttachment {
  std::string id;
  std::string file_name;
  // Decrypted content is held in memory until its write, for all attachments of the note at once.
  kelo::SecretBytes bytes;
};

// Copies taken from the unlocked vault. The items key and binding id open the note and attachment
// blobs, while the singleton key is used to derive the key of the catalog.
struct AttExportKeys {
  Key32 items_key;
  Id16 binding_id{};
  SharedSingletonKey singleton;
};

// Everything the body needs, filled by position in note_export_attachments_common, so the order of
// the fields matters: html and overwrite are neighbouring bools and would swap without a compile
// error. The three pointers and export_kind are borrowed and must outlive the run.
struct AttExportJob {
  fs::path target_dir;
  std::string note_filename;
  // The vault root is taken as the parent of this directory.
  fs::path notes_dir;
  std::vector<kelo_format::dest_guard::ProtectedRoot> roots;
  kelo_format::NoteId note_id;
  const AttExportKeys* keys = nullptr;
  // Not const, because the HTML text is moved out of it. It can therefore be consumed only once
  // per job.
  ExportAttachmentSource* source = nullptr;
  std::string_view export_kind;
  bool html = false;
  bool overwrite = false;
  const ExportFileOps* ops = nullptr;
};

// Logs a failure and builds the error to return, so the caller must not log it again. The io
// detail counts only when kind is Io: a NotFound read reported as NoteNotFound drops it, and an Io
// error without a detail becomes Other.
ExportError att_export_failed(const AttExportJob& job, std::string_view message, std::string_view stage, Kind kind,
                              std::optional<kelo_format::IoFailureKind> io = std::nullopt) {
  if (io && kind == Kind::Io) {
    kelo::log::error(kAttExportLogTarget, message,
                     {{"stage", stage}, {"error_kind", to_string(kind)}, {"io_failure_kind", kelo_format::to_string(*io)},
                      {"export_kind", job.export_kind}});
  } else {
    kelo::log::error(kAttExportLogTarget, message,
                     {{"stage", stage}, {"error_kind", to_string(kind)}, {"export_kind", job.export_kind}});
  }
  if (kind == Kind::Io) return ExportError::io_error(io.value_or(kelo_format::IoFailureKind::Other));
  return ExportError(kind);
}

std::span<const std::uint8_t> att_bytes_of(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Anything at `path`, a dangling link included: an attachment never takes the
// place of an entry that was there before.
bool att_entry_present(const fs::path& path) {
  // symlink_status looks at the link itself, where exists would follow it and miss a dangling one.
  // A status that cannot be read counts as absent here, which leaves the decision to the
  // non-overwriting write that follows.
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Undoes the attachment writes after a later step failed. The list holds only files that this
// export created, since attachments are written without overwrite, so no earlier file of the user
// is deleted.
void rollback_written_exports(const std::vector<fs::path>& written) {
  for (const auto& path : written) {
    std::error_code ec;
    // remove gives false without an error when the file is already gone, which is no failure. A
    // real error is logged and the loop goes on to the remaining files.
    if (fs::remove(path, ec) || !ec) continue;
    kelo::log::warn(kAttExportLogTarget, "note_export_attachments rollback unlink failed (best-effort)",
                    {{"stage", "export_rollback"},
                     {"io_failure_kind", kelo_format::to_string(kelo_format::from_io_error_kind(ec))}});
  }
}

// The note's text and the ids it references.
ExportResult<kelo::SecretString> att_export_text(const AttExportJob& job, const kelo_format::VaultIo& io,
                                                 std::vector<std::string>& ids) {
  // In HTML mode the note's blob is never read, so NoteNotFound and CannotDecrypt cannot arise
  // here. The ids are copied out before the text is moved away, as the move may leave views into
  // it invalid.
  if (job.html) {
    ids = html_referenced_attachment_ids(job.source->html->view());
    return std::move(*job.source->html);
  }
  auto blob = io.read(job.notes_dir / job.note_id.file_name());
  if (!blob) {
    const bool missing = blob.error() == kelo_format::IoFailureKind::NotFound;
    return kelo::err(att_export_failed(job, "note blob read failed", "read_blob",
                                       missing ? Kind::NoteNotFound : Kind::Io, blob.error()));
  }
  auto text = commands::decode_read_blob(*blob, job.note_id, job.keys->items_key, job.keys->binding_id);
  if (!text) {
    // Only bad UTF-8 after a successful decryption gets its own kind; the other decode errors all
    // become CannotDecrypt.
    if (text.error().kind == error::NoteReadErrorKind::InvalidPlaintextEncoding) {
      return kelo::err(att_export_failed(job, "post-AEAD plaintext is not valid UTF-8", "utf8_check",
                                         Kind::InvalidPlaintextEncoding));
    }
    kelo::log::debug(kAttExportLogTarget, "decode returned CannotDecrypt",
                     {{"stage", "decode"}, {"outcome", "cannot_decrypt"}, {"export_kind", job.export_kind}});
    return kelo::err(ExportError(Kind::CannotDecrypt));
  }
  // Each id is kept once, at its first appearance: embeds of A, B, A give A, B. A repeated id
  // would otherwise be written as a second file. The set holds views into the text, so it is used
  // only while the text stays in place.
  std::set<std::string_view> seen;
  for (const auto& span : kelo_format::embed_span::extract_att_embed_spans(text->view())) {
    if (seen.insert(span.id).second) ids.emplace_back(span.id);
  }
  return std::move(*text);
}

// Every referenced attachment, decrypted, in reference order.
ExportResult<std::vector<PendingAttachment>> gather_attachments(const AttExportJob& job,
                                                                const kelo_format::VaultIo& io,
                                                                const std::vector<std::string>& ids) {
  std::vector<PendingAttachment> pending;
  // A note without attachments needs neither vault.meta nor the catalog, so trouble with those
  // files cannot fail its export.
  if (ids.empty()) return pending;
  const fs::path root = job.notes_dir.parent_path();
  const auto meta = att::read_account_number_hash(io, root / att::kMetaFile);
  if (!meta) {
    if (meta.error().failure == att::MetaIdentityFailure::Invalid) {
      return kelo::err(att_export_failed(job, "vault.meta parse failed", "read_meta", Kind::InvalidVaultMeta));
    }
    return kelo::err(att_export_failed(job, "vault.meta read failed", "read_meta", Kind::Io, meta.error().io));
  }
  // The generation found in vault.meta selects the catalog key and is also passed to the catalog
  // read, so both must come from the same meta.
  const auto generation = att::generation_of(*meta);
  const Key32 catalog_key = att::catalog_key_for(job.keys->singleton, generation);
  auto catalog = att::read_catalog(io, root / att::kCatalogFile, catalog_key.span(), meta->account_number_hash,
                                   generation);
  if (!catalog) {
    return kelo::err(att_export_failed(job, "catalog read failed", "read_catalog", Kind::Io, catalog.error()));
  }
  // Wipes the decrypted catalog on every way out, the error returns in the loop included. It is
  // declared after the catalog and so is destroyed before it.
  struct CatalogWipe {
    att::AttachmentsCatalog& c;
    ~CatalogWipe() { protocol::attachments_catalog::wipe_attachments_catalog(c); }
  } wipe{*catalog};

  for (const auto& id : ids) {
    const auto entry = catalog->find(id);
    const auto raw = att::hex_decode_id(id);
    // An id that the catalog lacks and an id that is not valid hex both end as AttachmentMissing.
    // One bad reference fails the whole export, at a point where nothing has been written yet.
    if (entry == catalog->end() || !raw) {
      return kelo::err(att_export_failed(job, "referenced id absent from catalog", "catalog_lookup",
                                         Kind::AttachmentMissing));
    }
    const auto sealed = io.read(root / att::kAttachmentsDir / id);
    if (!sealed) {
      const bool missing = sealed.error() == kelo_format::IoFailureKind::NotFound;
      return kelo::err(att_export_failed(job, "attachment blob read failed", "read_attachment_blob",
                                         missing ? Kind::AttachmentMissing : Kind::Io, sealed.error()));
    }
    // The raw id and the content type recorded in the catalog go into the decoding along with the
    // key and binding id. Any failure here is reported as AttachmentCorrupt.
    auto plain = protocol::attachment_blob::decode_attachment_blob(*sealed, *raw,
                                                                   att_bytes_of(entry->second.content_type),
                                                                   job.keys->items_key.span(), job.keys->binding_id);
    if (!plain) {
      return kelo::err(att_export_failed(job, "attachment blob failed to decrypt", "decode_attachment",
                                         Kind::AttachmentCorrupt));
    }
    pending.push_back({id, naming::sanitize_export_component(entry->second.filename, "attachment"),
                       std::move(*plain)});
  }
  return pending;
}

// Writes each pending attachment under the first name that is neither taken
// by this export nor present in the folder; fills `written` and `final_names`.
ExportResult<void> write_attachments(const AttExportJob& job, const std::vector<PendingAttachment>& pending,
                                     std::vector<fs::path>& written, naming::FinalNameMap& final_names) {
  // The note is written last, so its name is not on disk yet and has to be reserved here.
  // Otherwise an attachment of the same name could occupy the note's place.
  std::set<std::string> taken{job.note_filename};
  for (const auto& item : pending) {
    bool placed = false;
    // Number 0 tries the plain name. If the folder already holds a.png and two attachments are
    // both called a.png, the first fails at 0 and takes the variant for 1; the second fails at 0
    // and 1 and takes the variant for 2.
    for (std::uint32_t n = 0; n <= kMaxNameSuffix && !placed; ++n) {
      std::string name = n == 0 ? item.file_name : naming::suffixed_fitting(item.file_name, n);
      if (taken.contains(name)) continue;
      const fs::path path = job.target_dir / name;
      if (att_entry_present(path)) continue;
      auto result = job.ops->write(path, item.bytes, false);
      if (!result) {
        // An entry that appeared between the check above and this write is treated like any other
        // taken name, and the next number is tried. Other errors end the export.
        if (result.error().code() == std::errc::file_exists) continue;
        return kelo::err(att_export_failed(job, "attachment write failed", "attachment_write", Kind::Io,
                                           kelo_format::from_io_error_kind(result.error().code())));
      }
      // Recorded only after a successful write, because the caller's rollback deletes whatever is
      // listed here.
      written.push_back(path);
      taken.insert(name);
      final_names[item.id] = std::move(name);
      placed = true;
    }
    // Reached after kMaxNameSuffix + 1 candidates, counting the plain name. The caller then rolls
    // back the attachments placed before this one.
    if (!placed) {
      kelo::log::error(kAttExportLogTarget, "exceeded the suffix-dedup retry cap",
                       {{"stage", "attachment_write"}, {"error_kind", "Io"}, {"export_kind", job.export_kind}});
      return kelo::err(ExportError::io_error(kelo_format::IoFailureKind::Other));
    }
  }
  return {};
}

// Runs on the blocking pool and gives the number of attachments written, not counting the note.
// The order is deliberate in effect: each check or read that can fail comes before the first write
// where possible, so most failures leave the folder as it was.
ExportResult<std::uint64_t> att_export_body(const AttExportJob& job, const kelo_format::VaultIo& io) {
  std::error_code ec;
  // The folder must already exist; it is not created here.
  if (!fs::is_directory(job.target_dir, ec)) {
    return kelo::err(att_export_failed(job, "destination missing or not a directory", "dest_check",
                                       Kind::InvalidDestination));
  }
  const fs::path target = job.target_dir / job.note_filename;
  if (const auto refused = note_exports::export_destination_refused(target, job.roots)) {
    kelo::log::error(kAttExportLogTarget, "destination refused",
                     {{"stage", "dest_check"}, {"error_kind", *refused}, {"export_kind", job.export_kind}});
    return kelo::err(ExportError(Kind::InvalidDestination));
  }

  std::vector<std::string> ids;
  auto text = att_export_text(job, io, ids);
  if (!text) return kelo::err(text.error());
  auto pending = gather_attachments(job, io, ids);
  if (!pending) return kelo::err(pending.error());

  // Refuses early, before any attachment is written. The note write below still receives the
  // overwrite flag, so a target that appears in the meantime is also reported as
  // TargetAlreadyExists.
  if (!job.overwrite && fs::exists(target, ec)) {
    kelo::log::debug(kAttExportLogTarget, "target exists and overwrite consent is absent",
                     {{"stage", "note_target_check"}, {"error_kind", "TargetAlreadyExists"},
                      {"export_kind", job.export_kind}});
    return kelo::err(ExportError(Kind::TargetAlreadyExists));
  }

  std::vector<fs::path> written;
  naming::FinalNameMap final_names;
  if (auto wrote = write_attachments(job, *pending, written, final_names); !wrote) {
    rollback_written_exports(written);
    return kelo::err(wrote.error());
  }

  // This must follow write_attachments, since the final names are known only once each file has
  // been placed.
  kelo::SecretString rewritten;
  if (job.html) {
    std::string out = naming::rewrite_html_attachment_srcs(text->view(), final_names);
    rewritten = kelo::SecretString(out);
    // The rewritten HTML passes through an ordinary string, so that buffer is wiped once the
    // secret copy exists.
    kelo::wipe_string(out);
  } else {
    // The spans are computed again from the text in its present place; they refer to it, so the
    // text must stay alive and unchanged during the rewrite.
    const auto spans = kelo_format::embed_span::extract_att_embed_spans(text->view());
    naming::rewrite_embeds_to_final_names_into(text->view(), spans, final_names, rewritten);
  }

  auto note_written = job.ops->write(target, att_bytes_of(rewritten.view()), job.overwrite);
  if (!note_written) {
    rollback_written_exports(written);
    const bool exists = note_written.error().code() == std::errc::file_exists;
    return kelo::err(att_export_failed(job, "write failed", "note_write",
                                       exists ? Kind::TargetAlreadyExists : Kind::Io,
                                       kelo_format::from_io_error_kind(note_written.error().code())));
  }
  // Done after the write, as the file has to exist first. HTML exports skip this step.
  if (!job.html) export_::export_mtime::apply_updated_mtime(target, rewritten.view());
  return static_cast<std::uint64_t>(written.size());
}

}  // namespace

std::string_view to_string(NoteExportAttachmentsErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(Kind, KELO_NOTE_EXPORT_ATTACHMENTS_ERROR_KINDS).name(kind, "Io");
}

nlohmann::json to_json_value(const NoteExportAttachmentsError& e) {
  return kind_error_json(to_string(e.kind), io_detail(e));
}

// Accepts only a name that stays a single path component, because it is joined to the target
// folder. Separators of both kinds and control characters are refused.
bool bare_note_filename(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F: C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// Finds ids by scanning for the scheme text alone, without parsing the HTML, so a match outside a
// src attribute counts too. Each id is listed once, in order of first appearance.
std::vector<std::string> html_referenced_attachment_ids(std::string_view html) {
  static constexpr std::string_view kScheme = "attachment://";
  std::vector<std::string> ids;
  std::set<std::string_view> seen;
  for (std::size_t at = html.find(kScheme); at != std::string_view::npos; at = html.find(kScheme, at + 1)) {
    const std::size_t start = at + kScheme.size();
    std::size_t end = start;
    while (end < html.size() && ((html[end] >= '0' && html[end] <= '9') || (html[end] >= 'a' && html[end] <= 'f'))) {
      ++end;
    }
    const std::string_view run = html.substr(start, end - start);
    // The run is taken as long as it goes and must then be exactly 64 characters. With 65 hex
    // digits it is skipped rather than cut short, and an upper-case digit ends the run early.
    if (run.size() == 64 && seen.insert(run).second) ids.emplace_back(run);
  }
  return ids;
}

// Arguments are checked before the slot, so a bad id or file name is reported even when the vault
// is locked.
kelo::Result<std::uint64_t, NoteExportAttachmentsError> note_export_attachments_common(
    kelo::runtime::Runtime& rt, const HostCtx& host, const kelo_format::VaultIo& io, VaultRuntimeState& state,
    std::string_view note_id, const fs::path& target_dir, std::string_view note_filename, bool overwrite,
    ExportAttachmentSource source, const ExportFileOps& ops) {
  const std::string_view export_kind = source.html ? "note_export_html_attachments" : "note_export_attachments";
  auto dir = commands::resolve_notes_dir(host, io, state.active_vault_id());
  if (!dir) {
    const auto io_kind = error::map_notes_dir_io(dir.error());
    kelo::log::error(kAttExportLogTarget, std::string(export_kind) + " vault root resolution failed",
                     {{"stage", "vault_root"}, {"error_kind", "Io"}, {"io_failure_kind", kelo_format::to_string(io_kind)}});
    return kelo::err(ExportError::io_error(io_kind));
  }
  // The vault itself is named too: it normally lies in the data directory,
  // but nothing of it may be replaced wherever it is.
  auto roots = note_exports::protected_dirs(host);
  roots.emplace_back(dir->parent_path());

  const auto id = kelo_format::NoteId::parse(note_id);
  if (!id) {
    kelo::log::debug(kAttExportLogTarget, "note_id strict-parse failed",
                     {{"stage", kelo_format::to_string(id.error())}, {"export_kind", export_kind}});
    return kelo::err(ExportError(Kind::InvalidNoteId));
  }
  if (!bare_note_filename(note_filename)) {
    kelo::log::error(kAttExportLogTarget, "rejected a non-bare note filename",
                     {{"stage", "note_filename_check"}, {"error_kind", "InvalidNoteFilename"},
                      {"export_kind", export_kind}});
    return kelo::err(ExportError(Kind::InvalidNoteFilename));
  }
  kelo::log::debug(kAttExportLogTarget, "", {{"stage", "note_id_parse"}, {"outcome", "ok"}});

  // Held until this function returns, and so across the whole blocking run below.
  const SlotReadGuard guard = state.slot_read_active();
  const UnlockedVault* vault = commands::unlocked_owner(guard, *dir);
  if (!vault) {
    kelo::log::debug(kAttExportLogTarget, "rejected: slot is not Unlocked",
                     {{"stage", "slot_check"}, {"outcome", "vault_locked"}, {"export_kind", export_kind}});
    return kelo::err(ExportError(Kind::VaultNotUnlocked));
  }
  kelo::log::debug(kAttExportLogTarget, "", {{"stage", "slot_check"}, {"outcome", "vault_unlocked"}});
  const AttExportKeys keys{copy_key(vault->items_key), vault->binding_id, vault->shared_singleton_key()};
  const AttExportJob job{target_dir, std::string(note_filename), *dir, std::move(roots), *id, &keys, &source,
                         export_kind, source.html.has_value(), overwrite, &ops};

  const auto started = std::chrono::steady_clock::now();
  // The lambda captures by reference: job, keys and source live in this frame, which must stay in
  // place until the body has finished.
  auto joined = rt.run_blocking([&] { return att_export_body(job, io); });
  if (!joined) {
    kelo::log::error(kAttExportLogTarget, "worker panicked or runtime shutdown",
                     {{"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}, {"export_kind", export_kind}});
    return kelo::err(ExportError(Kind::JoinFailure));
  }
  // The outer result tells whether the worker ran, the inner one whether the export succeeded.
  // Failures of the body were logged where they arose.
  if (*joined) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    kelo::log::debug(kAttExportLogTarget, "",
                     {{"stage", "success"},
                      {"event", job.html ? "note_exported_html_with_attachments" : "note_exported_with_attachments"},
                      {"attachment_count", **joined},
                      {"duration_ms", static_cast<std::uint64_t>(ms)}});
  }
  return std::move(*joined);
}

kelo::Result<std::uint64_t, NoteExportAttachmentsError> note_export_attachments(
    kelo::runtime::Runtime& rt, const HostCtx& host, const kelo_format::VaultIo& io, VaultRuntimeState& state,
    std::string_view note_id, const fs::path& target_dir, std::string_view note_filename, bool overwrite) {
  // The empty source has no html, which selects the markdown path.
  return note_export_attachments_common(rt, host, io, state, note_id, target_dir, note_filename, overwrite, {});
}

// The note id is still parsed and must be well formed, although the text comes from the caller and
// the stored note is not read.
kelo::Result<std::uint64_t, NoteExportAttachmentsError> note_export_html_attachments(
    kelo::runtime::Runtime& rt, const HostCtx& host, const kelo_format::VaultIo& io, VaultRuntimeState& state,
    std::string_view note_id, kelo::SecretString html, const fs::path& target_dir, std::string_view note_filename,
    bool overwrite) {
  ExportAttachmentSource source;
  source.html = std::move(html);
  return note_export_attachments_common(rt, host, io, state, note_id, target_dir, note_filename, overwrite,
                                        std::move(source));
}

}  // namespace kelo_core::plugins::notes::note_export_attachments
