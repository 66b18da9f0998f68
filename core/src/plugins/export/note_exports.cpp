/*
 * Writes a stored note's text, rendered HTML or image bytes to a path the caller chose, and
 * captures a note's snapshot on demand. Cheap checks (directory, note id, unlocked slot) run on
 * the calling thread; file work then goes to the blocking pool, and the call waits for it.
 * Functions that need an unlocked vault keep the slot's read guard until that job has joined.
 * Every export passes its target through the same destination check before it writes. Each job
 * yields two layers of result: whether it ran at all, and what it returned.
 */
#include "plugins/export/note_export_commands.hpp"

#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/host.hpp"
#include "plugins/export/export_mtime.hpp"
#include "kelo_core/snapshot_store.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/atomic_write.hpp"
#include "kelo_core/plugins/notes/note_commands.hpp"
#include "kelo_core/plugins/snapshot_store/store_steps.hpp"

namespace kelo_core::plugins::notes::note_exports {

namespace {

namespace fs = std::filesystem;
namespace dest_guard = kelo_format::dest_guard;
using error::NoteUpdateError;
using error::NoteUpdateErrorKind;

constexpr std::string_view kExportLogTarget = "kelo_core::plugins::notes::note_exports";

// Names a verdict for the log. There is no default case, so a compiler that warns about unhandled
// enumerators can point at a new one. The names are literals, so the returned view stays valid for
// the whole program.
std::string_view export_refusal_name(dest_guard::ContainmentVerdict v) noexcept {
  switch (v) {
    case dest_guard::ContainmentVerdict::ParentUnusable:
      return "ParentNotADirectory";
    case dest_guard::ContainmentVerdict::Unverifiable:
      return "Unresolvable";
    case dest_guard::ContainmentVerdict::Refused:
      return "InsideRoot";
    case dest_guard::ContainmentVerdict::Allowed:
      break;
  }
  return "Allowed";
}

// Comparing with the portable condition instead of a raw number lets each platform's own "already
// exists" code match.
bool export_target_exists_error(const std::system_error& e) noexcept {
  return e.code() == std::errc::file_exists;
}

}  // namespace

std::string_view to_string(NoteExportErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(NoteExportErrorKind, KELO_NOTE_EXPORT_ERROR_KINDS).name(kind, "Io");
}

std::string_view to_string(NoteImageExportErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(NoteImageExportErrorKind, KELO_NOTE_IMAGE_EXPORT_ERROR_KINDS).name(kind, "Io");
}

// Log names are kept apart from the to_string names that go into the JSON, so either set can
// change without the other. The last return covers a value outside the enumerators.
std::string_view logged_name(NoteImageExportErrorKind kind) noexcept {
  switch (kind) {
    case NoteImageExportErrorKind::InvalidDestination: return "invalid_destination";
    case NoteImageExportErrorKind::TargetAlreadyExists: return "target_already_exists";
    case NoteImageExportErrorKind::InvalidImage: return "invalid_image";
    case NoteImageExportErrorKind::Io: return "io_failure";
    case NoteImageExportErrorKind::JoinFailure: return "join_failure";
  }
  return "io_failure";
}

nlohmann::json to_json_value(const NoteExportError& e) { return kind_error_json(to_string(e.kind), io_detail(e)); }
nlohmann::json to_json_value(const NoteImageExportError& e) {
  return kind_error_json(to_string(e.kind), io_detail(e));
}

// Returns why a target is refused, or nullopt when it may be written, so a value here means
// "stop". For "/out/a.md" followed by a NUL and "x", the search finds the NUL at index 9 and
// refuses before the file system is asked anything.
std::optional<std::string_view> export_destination_refused(const fs::path& target,
                                                           std::span<const dest_guard::ProtectedRoot> roots) {
  // The system calls stop at a NUL: the file written would not be the one
  // whose parent was checked.
  if (target.native().find('\0') != std::string::npos) return "ParentNotADirectory";
  const auto verdict = dest_guard::containment_refused(target, roots);
  if (verdict != dest_guard::ContainmentVerdict::Allowed) return export_refusal_name(verdict);
  // A target that passed the containment verdict must also spare the roots themselves. A failure
  // here shares its log name with the Refused verdict, so the two can't be told apart in the log.
  if (!dest_guard::destination_spares_roots(target, roots)) return "InsideRoot";
  return std::nullopt;
}

// Built on the calling thread and returned by value: the caller's vector outlives the pool job
// that reads it.
std::vector<dest_guard::ProtectedRoot> protected_dirs(const HostCtx& host) {
  return {host.app_data_dir(), host.app_log_dir(), host.app_config_dir()};
}

// Tests only how the data begins. The size is compared first, so memcmp never reads past a short
// span and empty input gives false. FF D8 FF E0 passes as JPEG with its first three bytes; 89 50
// 4E 47 alone fails, being shorter than the eight PNG bytes and unlike the JPEG ones.
bool has_image_signature(std::span<const std::uint8_t> bytes) noexcept {
  static constexpr std::uint8_t kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  static constexpr std::uint8_t kJpeg[] = {0xFF, 0xD8, 0xFF};
  if (bytes.size() >= sizeof kPng && std::memcmp(bytes.data(), kPng, sizeof kPng) == 0) return true;
  return bytes.size() >= sizeof kJpeg && std::memcmp(bytes.data(), kJpeg, sizeof kJpeg) == 0;
}

// ---- snapshot on demand ----------------------------------------------------------

bool flush_snapshot_for_note(const kelo_format::VaultIo& io, const fs::path& notes_dir, std::string_view note_id,
                             std::uint64_t now_ms) {
  // The blob goes to the snapshot store just as it was read, so no key is needed here.
  const auto blob = io.read(notes_dir / (std::string(note_id) + ".kln"));
  // The return value means "failed", as the caller's use of it shows. A note whose file can't be
  // read has nothing to capture and counts as no failure, so no event follows.
  if (!blob) return false;
  return snapshot_store::capture_snapshot_best_effort(io, notes_dir.parent_path(), note_id, *blob, now_ms, true);
}

kelo::Result<void, NoteUpdateError> note_snapshot_flush(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                        const kelo_format::VaultIo& io, VaultRuntimeState& state,
                                                        std::string_view note_id) {
  auto dir = commands::resolve_notes_dir(host, io, state.active_vault_id());
  if (!dir) return kelo::err(error::map_notes_dir_error<NoteUpdateErrorKind>(dir.error()));
  // Parsed before the slot is looked at: a malformed id on a locked vault gives InvalidNoteId, not
  // VaultNotUnlocked.
  const auto id = kelo_format::NoteId::parse(note_id);
  if (!id) {
    kelo::log::debug(kExportLogTarget, "note_snapshot_flush note_id strict-parse failed",
                     {{"stage", kelo_format::to_string(id.error())}});
    return kelo::err(NoteUpdateError(NoteUpdateErrorKind::InvalidNoteId));
  }
  // Declared outside the block so that the outcome survives the guard, which is released at the
  // closing brace.
  bool failed = false;
  {
    const SlotReadGuard guard = state.slot_read_active();
    if (!commands::unlocked_owner(guard, *dir)) return kelo::err(NoteUpdateError(NoteUpdateErrorKind::VaultNotUnlocked));
    const std::string canonical = id->to_string();
    // Taken before the job is queued, so the snapshot carries the time of the request and not the
    // moment a pool thread got to it.
    const std::uint64_t now = host.now_unix_millis();
    // Capturing by reference is sound because the call returns only once the job is over, while
    // `dir`, `canonical` and `now` are still alive.
    auto joined = rt.run_blocking([&] { return flush_snapshot_for_note(io, *dir, canonical, now); });
    if (!joined) return kelo::err(NoteUpdateError(NoteUpdateErrorKind::JoinFailure));
    failed = *joined;
  }
  // Sent after the block has closed, so whatever the event sets off doesn't run under the slot
  // guard.
  if (failed) host.emit("snapshot://write-failed", EventPayload::text(std::string(note_id)));
  return {};
}

// ---- exports ------------------------------------------------------------------------

kelo::Result<void, NoteExportError> note_export_text_to_path(std::span<const dest_guard::ProtectedRoot> roots,
                                                             const fs::path& target, std::string_view text,
                                                             bool overwrite) {
  if (const auto refused = export_destination_refused(target, roots)) {
    kelo::log::error(kExportLogTarget, "note_export destination refused",
                     {{"stage", "dest_check"}, {"error_kind", *refused}});
    return kelo::err(NoteExportError(NoteExportErrorKind::InvalidDestination));
  }
  // A view of the same memory, not a copy. The length comes from the view, so a NUL inside the
  // text doesn't cut the file short.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto written = kelo_format::atomic_write::atomic_write_unclobbered(target, bytes, overwrite);
  if (written) return {};
  // A taken name is split from the other I/O errors so that the caller can tell it from a failing
  // disk. The rest keep their failure kind.
  const bool exists = export_target_exists_error(written.error());
  kelo::log::error(kExportLogTarget, "note_export atomic_write failed",
                   {{"stage", "atomic_write"}, {"error_kind", exists ? "TargetAlreadyExists" : "Io"}});
  if (exists) return kelo::err(NoteExportError(NoteExportErrorKind::TargetAlreadyExists));
  return kelo::err(NoteExportError::io_error(kelo_format::from_io_error_kind(written.error().code())));
}

kelo::Result<void, NoteExportError> note_export_as_markdown(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                            const kelo_format::VaultIo& io, VaultRuntimeState& state,
                                                            std::string_view note_id, const fs::path& target,
                                                            bool overwrite) {
  auto dir = commands::resolve_notes_dir(host, io, state.active_vault_id());
  if (!dir) {
    // Every directory failure becomes an I/O error with its kind here, whereas note_snapshot_flush
    // maps the same failures to error kinds of its own.
    const auto kind = error::map_notes_dir_io(dir.error());
    kelo::log::error(kExportLogTarget, "note_export notes_dir resolution failed",
                     {{"stage", "notes_dir"}, {"error_kind", "Io"}, {"io_failure_kind", kelo_format::to_string(kind)}});
    return kelo::err(NoteExportError::io_error(kind));
  }
  const auto roots = protected_dirs(host);
  const auto id = kelo_format::NoteId::parse(note_id);
  if (!id) {
    kelo::log::debug(kExportLogTarget, "note_export note_id strict-parse failed",
                     {{"stage", kelo_format::to_string(id.error())}});
    return kelo::err(NoteExportError(NoteExportErrorKind::InvalidNoteId));
  }
  // Held until the function returns, so `vault` can be used below and the slot stays guarded
  // through decryption and writing.
  const SlotReadGuard guard = state.slot_read_active();
  const UnlockedVault* vault = commands::unlocked_owner(guard, *dir);
  if (!vault) {
    kelo::log::debug(kExportLogTarget, "note_export rejected: slot is not Unlocked",
                     {{"stage", "slot_check"}, {"outcome", "vault_locked"}});
    return kelo::err(NoteExportError(NoteExportErrorKind::VaultNotUnlocked));
  }
  // The job works from this copy of the key and binding id rather than reaching into the slot from
  // a pool thread.
  const commands::NoteKeyMaterial keys{copy_key(vault->items_key), vault->binding_id};
  // Built from the parsed id, not from `note_id`, so only text that NoteId::parse accepted reaches
  // the file name.
  const fs::path note_path = *dir / (id->to_string() + ".kln");
  auto joined = rt.run_blocking([&]() -> kelo::Result<void, NoteExportError> {
    // Comes before the read: with a refused destination the note is never loaded or decrypted.
    if (const auto refused = export_destination_refused(target, roots)) {
      kelo::log::error(kExportLogTarget, "note_export destination refused",
                       {{"stage", "dest_check"}, {"error_kind", *refused}});
      return kelo::err(NoteExportError(NoteExportErrorKind::InvalidDestination));
    }
    auto blob = io.read(note_path);
    if (!blob) {
      const bool missing = blob.error() == kelo_format::IoFailureKind::NotFound;
      kelo::log::error(kExportLogTarget, "note_export blob read failed",
                       {{"stage", "read_blob"}, {"error_kind", missing ? "NoteNotFound" : "Io"}});
      if (missing) return kelo::err(NoteExportError(NoteExportErrorKind::NoteNotFound));
      return kelo::err(NoteExportError::io_error(blob.error()));
    }
    auto text = commands::decode_read_blob(*blob, *id, keys.items_key, keys.binding_id);
    if (!text) {
      // Only the encoding failure keeps its own kind; every other decode error is reported as
      // CannotDecrypt.
      if (text.error().kind == error::NoteReadErrorKind::InvalidPlaintextEncoding) {
        return kelo::err(NoteExportError(NoteExportErrorKind::InvalidPlaintextEncoding));
      }
      kelo::log::debug(kExportLogTarget, "note_export decode returned CannotDecrypt",
                       {{"stage", "decode"}, {"outcome", "cannot_decrypt"}});
      return kelo::err(NoteExportError(NoteExportErrorKind::CannotDecrypt));
    }
    // Checked before the write, so text that isn't UTF-8 leaves an existing target untouched.
    if (!kelo::utf8::is_valid(text->view())) {
      return kelo::err(NoteExportError(NoteExportErrorKind::InvalidPlaintextEncoding));
    }
    // The guard ran above; the write itself is the same as the HTML export's.
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text->view().data()), text->view().size());
    auto written = kelo_format::atomic_write::atomic_write_unclobbered(target, bytes, overwrite);
    if (!written) {
      const bool exists = export_target_exists_error(written.error());
      kelo::log::error(kExportLogTarget, "note_export atomic_write failed",
                       {{"stage", "atomic_write"}, {"error_kind", exists ? "TargetAlreadyExists" : "Io"}});
      if (exists) return kelo::err(NoteExportError(NoteExportErrorKind::TargetAlreadyExists));
      return kelo::err(NoteExportError::io_error(kelo_format::from_io_error_kind(written.error().code())));
    }
    // Has to follow the write, which would otherwise set a fresh modification time. Nothing is
    // read back from it: the export has succeeded once the bytes are in place.
    export_::export_mtime::apply_updated_mtime(target, text->view());
    return {};
  });
  // An empty `joined` means the job didn't complete; an error the job itself returned is inside it
  // and passes through on the next line.
  if (!joined) return kelo::err(NoteExportError(NoteExportErrorKind::JoinFailure));
  return std::move(*joined);
}

kelo::Result<void, NoteExportError> note_export_html(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                     VaultRuntimeState& state, std::string_view html,
                                                     const fs::path& target, bool overwrite) {
  const auto roots = protected_dirs(host);
  const SlotReadGuard guard = state.slot_read_active();
  // Asks only whether the slot is unlocked. With no note to read, there is no notes directory to
  // resolve or to match against the slot.
  if (!guard->unlocked()) {
    kelo::log::debug(kExportLogTarget, "note_export_html rejected: slot is not Unlocked",
                     {{"stage", "slot_check"}, {"outcome", "vault_locked"}});
    return kelo::err(NoteExportError(NoteExportErrorKind::VaultNotUnlocked));
  }
  auto joined = rt.run_blocking([&] { return note_export_text_to_path(roots, target, html, overwrite); });
  if (!joined) return kelo::err(NoteExportError(NoteExportErrorKind::JoinFailure));
  return std::move(*joined);
}

kelo::Result<void, NoteImageExportError> write_image_to(std::span<const dest_guard::ProtectedRoot> roots,
                                                        const fs::path& target, std::span<const std::uint8_t> bytes,
                                                        bool overwrite) {
  // Held to the text exports' guard: with `overwrite` a page-supplied path
  // inside the data or config directory would replace a vault file or a
  // setting with any bytes that start like a JPEG.
  if (!dest_guard::parent_dir_ok(target) || export_destination_refused(target, roots)) {
    // The reason for the refusal is dropped here; the caller logs only the error kind.
    return kelo::err(NoteImageExportError(NoteImageExportErrorKind::InvalidDestination));
  }
  // Tested after the destination, so a bad path with bad bytes reports InvalidDestination, and
  // before the write, so rejected bytes never replace a file.
  if (!has_image_signature(bytes)) return kelo::err(NoteImageExportError(NoteImageExportErrorKind::InvalidImage));
  auto written = kelo_format::atomic_write::atomic_write_unclobbered(target, bytes, overwrite);
  if (written) return {};
  if (export_target_exists_error(written.error())) {
    return kelo::err(NoteImageExportError(NoteImageExportErrorKind::TargetAlreadyExists));
  }
  return kelo::err(NoteImageExportError::io_error(kelo_format::from_io_error_kind(written.error().code())));
}

kelo::Result<void, NoteImageExportError> note_image_export(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                           const fs::path& target, std::span<const std::uint8_t> bytes,
                                                           bool overwrite) {
  // No slot guard is taken, so this works with a locked vault, but the protected directories still
  // apply.
  const auto roots = protected_dirs(host);
  auto joined = rt.run_blocking([&] { return write_image_to(roots, target, bytes, overwrite); });
  // Starts as JoinFailure and is replaced only if the job completed, so the single log call below
  // covers both a lost job and a failed write.
  kelo::Result<void, NoteImageExportError> result = kelo::err(NoteImageExportError(NoteImageExportErrorKind::JoinFailure));
  if (joined) result = std::move(*joined);
  if (!result) {
    kelo::log::error(kExportLogTarget, "",
                     {{"event", "note_image_export_failed"}, {"error_kind", logged_name(result.error().kind)}});
  }
  return result;
}

}  // namespace kelo_core::plugins::notes::note_exports
