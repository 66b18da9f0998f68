/*
 * Sets one frontmatter field of a stored note on behalf of a saved view, once the view is known to
 * be approved on this device and allowed to write that field. note_set_field_from_host resolves
 * the directory; note_set_field_with_dir runs the checks, takes the slot guard and then the
 * note-write lock, reads the blob, has it patched and re-sealed on the blocking pool, and replaces
 * the file. patch_one_field is the text-only step in the middle, which compares the field with
 * what the caller expects before changing it. The search index and the change count follow only
 * after a successful write.
 */
#include "kelo_core/notes.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "kelo/log/log.hpp"
#include "note_txn.hpp"
#include "kelo_core/plugins/notes/drawing_text.hpp"
#include "plugins/notes/frontmatter_patch.hpp"
#include "kelo_core/plugins/notes/new_note_frontmatter.hpp"
#include "kelo_format/crdt_executor.hpp"
#include "kelo_format/note_decode.hpp"
#include "kelo_format/title_extract.hpp"
#include "protocol/prefs/view_manifest.hpp"
#include "plugins/notes/note_commands.hpp"

namespace kelo_core::plugins::notes::commands {
namespace note_set_field_impl {
namespace {

namespace fs = std::filesystem;
namespace fp = frontmatter_patch;
using error::NoteSetFieldErrorKind;
using kelo_format::IoFailureKind;
using kelo_format::NoteId;

constexpr std::string_view kTarget = "kelo_core::plugins::notes::commands";
// Keys a view cannot write even when it lists them in write_fields. They are markers about the
// note as a whole: one marked deleted, for instance, leaves the search index after a save.
constexpr std::array<std::string_view, 5> kReservedMarkers = {"archived", "conflict", "deleted", "template",
                                                              "trashed"};

NoteSetFieldError fail(NoteSetFieldErrorKind k) { return NoteSetFieldError(k); }

// The log line carries only fixed text, a stage and an outcome, with no field name, value or note
// text in it.
NoteSetFieldError refuse(NoteSetFieldErrorKind k, std::string_view message, std::string_view stage,
                         std::string_view outcome) {
  kelo::log::debug(kTarget, message, {{"stage", stage}, {"outcome", outcome}});
  return fail(k);
}

// The sealed blob together with the text inside it, so the caller can index the new text without
// opening the blob again.
struct Resealed {
  kelo_format::Bytes blob;
  kelo::SecretString markdown;
};

// reseal_note_blob opens the blob and asks the callback for the new text, so the patch works on
// the very version being replaced. The callback can only answer "no text", so the reason for a
// refusal travels out through `refused`. Nothing is written to disk here.
kelo::Result<Resealed, NoteSetFieldError> patch_and_reseal(std::span<const std::uint8_t> stored, const NoteId& id,
                                                           const NoteKeyMaterial& keys, const SetFieldRequest& req,
                                                           const std::optional<std::string>& expected,
                                                           const std::optional<crdt_note::DeviceId>& device_id,
                                                           std::uint64_t now_ms, automerge::Executor* executor) {
  std::optional<NoteSetFieldError> refused;
  kelo::SecretString markdown;
  const NewNoteText text{{}, [&](std::string_view current) -> std::optional<std::string_view> {
                           auto patched = patch_one_field(current, req.field, req.new_value.view(), expected);
                           if (!patched) {
                             refused = patched.error();
                             return std::nullopt;
                           }
                           // The callback returns a view, so the patched text has to live outside
                           // the lambda until the sealing is done. The ordinary string it came
                           // from is wiped once copied.
                           markdown = kelo::SecretString(*patched);
                           kelo::secure_wipe(patched->data(), patched->size());
                           return markdown.view();
                         }};
  auto sealed = reseal_note_blob(stored, id, keys, device_id, now_ms, text, executor);
  if (sealed) return Resealed{std::move(*sealed), std::move(markdown)};
  switch (sealed.error()) {
    // The dereference relies on Refused being given only after the callback returned no text, the
    // one path that sets `refused`.
    case ResealFailure::Refused: return kelo::err(*refused);
    case ResealFailure::CannotDecrypt: return kelo::err(fail(NoteSetFieldErrorKind::CannotDecrypt));
    // The limit applies to the whole note, not to the value alone, so even a short value can reach
    // it in a nearly full note.
    case ResealFailure::PlaintextTooLarge: return kelo::err(fail(NoteSetFieldErrorKind::ValueTooLarge));
    case ResealFailure::Sealing: break;
  }
  return kelo::err(fail(NoteSetFieldErrorKind::JoinFailure));
}

}  // namespace
}  // namespace note_set_field_impl

std::string_view note_set_field_error_kind(const NoteSetFieldError& e) noexcept { return error::to_string(e.kind); }

// Changes the field only if it still is what the caller last saw. `expected` must already be in
// the form compare_key gives; none means the field should not exist yet. For example, with no
// expected value and a frontmatter line "status: open", setting "status" gives FieldChanged, even
// if the new value is also "open".
kelo::Result<std::string, NoteSetFieldError> patch_one_field(std::string_view note, std::string_view field,
                                                            std::string_view new_value,
                                                            const std::optional<std::string>& expected) {
  using namespace note_set_field_impl;
  // A line break would end the key line and let the value plant keys of its
  // own, "deleted:" among them.
  if (new_note_frontmatter::has_line_break(new_value)) {
    return kelo::err(refuse(NoteSetFieldErrorKind::ValueHasLineBreak,
                            "note_set_field refused: the value holds a line break", "value_guard", "line_break"));
  }
  const auto changed = [] {
    return refuse(NoteSetFieldErrorKind::FieldChanged, "note_set_field refused: the field's value on disk is not the expected one",
                  "value_guard", "mismatch");
  };
  if (expected) {
    // A field with no readable value is a mismatch too: a caller that expected a value does not
    // get the field added anew.
    const auto current = fp::read_string_field(note, field);
    if (!current || fp::compare_key(*current) != *expected) return kelo::err(changed());
  } else if (fp::is_plain_key(field)) {
    // Looks for the key line itself, not for a value that can be read. A note without frontmatter
    // passes, and a name that is not a plain key skips this test and is left to set_string_field.
    const auto fm = kelo_format::title_extract::scan_frontmatter(note);
    if (fm.text && fp::find_key_line(*fm.text, field)) return kelo::err(changed());
  }
  auto set = fp::set_string_field(note, field, new_value);
  if (!set) return kelo::err(fail(NoteSetFieldErrorKind::InvalidField));
  return std::move(*set);
}

// The answer holds only for the moment it is given: the vault may lock or a live session may open
// right afterwards. note_set_field_with_dir therefore asks about both again before it writes.
kelo::Result<kelo_format::NoteId, NoteSetFieldError> note_set_field_check_with_dir(
    VaultRuntimeState& state, const std::filesystem::path& notes_dir, const kelo_format::VaultIo& io,
    PrefsSource& prefs, const LiveSessionCheck* live, std::string_view note_id, std::string_view view_id,
    std::string_view field) {
  using namespace note_set_field_impl;
  const auto id = NoteId::parse(note_id);
  if (!id) {
    return kelo::err(refuse(NoteSetFieldErrorKind::InvalidNoteId, "note_set_field note_id refused", "note_id_parse",
                            "invalid"));
  }
  if (live_session_open(live, id->to_string())) {
    return kelo::err(refuse(NoteSetFieldErrorKind::LiveSessionOpen,
                            "note_set_field refused: a live co-editing session owns this note", "live_session",
                            "refused"));
  }
  // The guard is a temporary that is released at the end of this condition, before the preferences
  // are read with the same state. The pointer may thus be tested here but not kept.
  if (!unlocked_owner(state.slot_read_active(), notes_dir)) {
    return kelo::err(refuse(NoteSetFieldErrorKind::VaultLocked, "note_set_field rejected: slot is not Unlocked",
                            "slot_check", "vault_locked"));
  }
  // The preferences are read from the parent of the notes directory; without one no approval can
  // be shown, and the write is refused.
  if (!notes_dir.has_parent_path()) return kelo::err(fail(NoteSetFieldErrorKind::PrefsUnreadable));
  auto record = prefs.prefs_read_with_dir(notes_dir.parent_path(), state, io);
  if (!record) {
    kelo::log::warn(kTarget, "note_set_field refused: the device-local approval map could not be read",
                    {{"stage", "prefs_read"}, {"error_kind", "PrefsUnreadable"}});
    return kelo::err(fail(NoteSetFieldErrorKind::PrefsUnreadable));
  }
  const auto& views = record->saved_views;
  const auto view = std::find_if(views.begin(), views.end(), [&](const auto& v) { return v.id == view_id; });
  // An unknown view and an unapproved one give the caller the same NotApproved; only the logged
  // outcome tells them apart.
  if (view == views.end()) {
    return kelo::err(refuse(NoteSetFieldErrorKind::NotApproved, "note_set_field refused: no such view", "approval",
                            "unknown_view"));
  }
  // Takes the whole view and not just its id, because approval belongs to the view's current
  // version: a changed view needs a new one.
  if (!protocol::view_manifest::is_view_approved(record->view_approvals, *view)) {
    return kelo::err(refuse(NoteSetFieldErrorKind::NotApproved,
                            "note_set_field refused: this device has not approved the view's current version",
                            "approval", "not_approved"));
  }
  // Precedes the declaration check, so "deleted" gives FieldReserved whether or not the view
  // declares it.
  if (std::find(kReservedMarkers.begin(), kReservedMarkers.end(), field) != kReservedMarkers.end()) {
    return kelo::err(refuse(NoteSetFieldErrorKind::FieldReserved, "note_set_field refused: the field is a reserved marker",
                            "field_declaration", "reserved"));
  }
  if (std::find(view->write_fields.begin(), view->write_fields.end(), field) == view->write_fields.end()) {
    return kelo::err(refuse(NoteSetFieldErrorKind::FieldNotDeclared,
                            "note_set_field refused: the view does not declare the field as writable",
                            "field_declaration", "not_declared"));
  }
  // The name is about to become a key in the frontmatter. patch_one_field also depends on this
  // check, since its test for an absent field covers plain keys only.
  if (!fp::is_plain_key(field)) {
    return kelo::err(refuse(NoteSetFieldErrorKind::InvalidField,
                            "note_set_field refused: the field name is not a plain YAML key", "field_declaration",
                            "invalid_field"));
  }
  return *id;
}

// The checks alone, without a write. A notes directory that cannot be resolved comes back as an
// I/O failure before the note id is even parsed.
kelo::Result<kelo_format::NoteId, NoteSetFieldError> note_set_field_check_from_host(
    const HostCtx& host, VaultRuntimeState& state, const kelo_format::VaultIo& io, PrefsSource& prefs,
    const LiveSessionCheck* live, std::string_view note_id, std::string_view view_id, std::string_view field) {
  auto notes_dir = resolve_notes_dir(host, io, state.active_vault_id());
  if (!notes_dir) return kelo::err(NoteSetFieldError::io_failure(error::map_notes_dir_io(notes_dir.error())));
  return note_set_field_check_with_dir(state, *notes_dir, io, prefs, live, note_id, view_id, field);
}

kelo::Result<NoteSetFieldOutcome, NoteSetFieldError> note_set_field_with_dir(
    kelo::runtime::Runtime& rt, VaultRuntimeState& state, const std::filesystem::path& notes_dir,
    const kelo_format::VaultIo& io, const HostCtx& host, VaultLifecycleHooks& hooks, PrefsSource& prefs,
    const LiveSessionCheck* live, const SetFieldRequest& req) {
  using namespace note_set_field_impl;
  auto checked = note_set_field_check_with_dir(state, notes_dir, io, prefs, live, req.note_id, req.view_id, req.field);
  if (!checked) return kelo::err(checked.error());
  const NoteId id = *checked;

  // The checks let go of their guard, so the vault may have been locked since. This second guard
  // is kept until the function returns.
  const SlotReadGuard guard = state.slot_read_active();
  const UnlockedVault* unlocked = unlocked_owner(guard, notes_dir);
  if (!unlocked) return kelo::err(fail(NoteSetFieldErrorKind::VaultLocked));
  const NoteKeyMaterial keys{copy_key(unlocked->items_key), unlocked->binding_id};
  // Without a vault root the write still goes ahead, but with no device id for the change and no
  // snapshot of the old version.
  std::optional<fs::path> vault_root;
  if (notes_dir.has_parent_path()) vault_root = notes_dir.parent_path();

  // One hold of the lock covers reading, comparing and writing, so the text checked against the
  // expected value is the text that gets replaced. Releasing it in between would let another note
  // command's write be lost.
  std::lock_guard lock(notes_write_mutex());
  const std::string id_text = id.to_string();
  // Asked again under the lock: a session opened since the check would
  // flush over this write.
  if (live_session_open(live, id_text)) {
    return kelo::err(refuse(NoteSetFieldErrorKind::LiveSessionOpen,
                            "note_set_field refused: a live co-editing session owns this note", "live_session",
                            "refused"));
  }
  // A transaction's committed text goes in first: published later, it would
  // replace this newer one.
  if (auto pending = note_txn::publish_committed(io, notes_dir); !pending) {
    kelo::log::error(kTarget, "note_set_field pending transaction could not be finished",
                     {{"stage", "pending_batch"}, {"error_kind", "Io"}});
    return kelo::err(NoteSetFieldError::io_failure(pending.error()));
  }
  const fs::path path = notes_dir / id.file_name();
  auto stored = io.read(path);
  if (!stored) {
    const bool missing = stored.error() == IoFailureKind::NotFound;
    kelo::log::error(kTarget, "note_set_field blob read failed",
                     {{"stage", "read_blob"}, {"error_kind", missing ? "NoteNotFound" : "Io"}});
    if (missing) return kelo::err(fail(NoteSetFieldErrorKind::NoteNotFound));
    return kelo::err(NoteSetFieldError::io_failure(stored.error()));
  }
  // One reading of the clock serves both the change and the snapshot, so the two carry the same
  // time.
  const std::uint64_t now_ms = host.now_unix_millis();
  std::optional<crdt_note::DeviceId> device_id;
  if (vault_root) device_id = note_device_id(host, io, notes_dir);
  const bool nc05 = kelo_format::note_decode::is_nc05_blob(*stored);
  std::optional<std::string> expected;
  // Both sides of the comparison pass through compare_key, the request's value here and the stored
  // one in patch_one_field. Converting only one of them could make an untouched field look
  // changed.
  if (req.expected_value) expected = fp::compare_key(*req.expected_value);

  // Borrowed by the task below, as are `stored`, `keys` and `req`, so it must stay alive until
  // that task has ended.
  kelo_format::CrdtExecutor executor(rt.blocking());
  auto joined = rt.run_blocking([&] {
    return patch_and_reseal(*stored, id, keys, req, expected, device_id, now_ms, &executor);
  });
  if (!joined) {
    kelo::log::error(kTarget, "note_set_field read+decode+encode panicked or runtime shutdown",
                     {{"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}});
    return kelo::err(fail(NoteSetFieldErrorKind::JoinFailure));
  }
  // A refused patch ends here, before a snapshot is taken or the file is touched.
  if (!*joined) return kelo::err(joined->error());
  Resealed& out = **joined;

  NoteSetFieldOutcome outcome{std::move(out.markdown), std::nullopt};
  // Only a note that is not NC05 gets a snapshot of its old version: replacing its blob drops the
  // previous text, whereas an NC05 note takes the edit as one more change in its document.
  if (!nc05 && vault_root) {
    // These are the stored bytes, still sealed, and not readable text, although they are handed
    // over as `previous_text`. The view points into `stored`, which has to stay as it is during
    // the call.
    const std::string_view previous(reinterpret_cast<const char*>(stored->data()), stored->size());
    auto kept = hooks.capture_snapshot_reporting({.vault_root = *vault_root, .note_id = id_text, .previous_text = previous, .now_ms = now_ms, .force = false});
    if (auto* c = std::get_if<SnapshotCaptured>(&kept)) {
      outcome.snapshot_id = c->snapshot_id;
    } else if (std::holds_alternative<SnapshotCaptureFailed>(kept)) {
      // A failed snapshot is announced but does not stop the write.
      hooks.emit_snapshot_write_failed(id_text);
    }
  }
  if (auto written = io.write(path, std::move(out.blob), kelo_format::WriteOptions::vault_file()); !written) {
    kelo::log::error(kTarget, "note_set_field atomic_write failed", {{"stage", "atomic_write"}, {"error_kind", "Io"}});
    // When notes/ is no longer a directory the kind becomes Other, whatever the write reported. If
    // this probe fails as well, the write's own kind is kept.
    const auto dir = io.is_dir(notes_dir);
    return kelo::err(NoteSetFieldError::io_failure(dir && !*dir ? IoFailureKind::Other : written.error()));
  }
  kelo::log::debug(kTarget, "", {{"stage", "success"}, {"event", "note_field_set"}});
  return outcome;
}

kelo::Result<NoteSetFieldOutcome, NoteSetFieldError> note_set_field_from_host(
    kelo::runtime::Runtime& rt, const HostCtx& host, VaultRuntimeState& state, VaultLifecycleHooks& hooks,
    const kelo_format::VaultIo& io, PrefsSource& prefs, const LiveSessionCheck* live,
    const SetFieldRequest& request) {
  auto notes_dir = resolve_notes_dir(host, io, state.active_vault_id());
  if (!notes_dir) return kelo::err(NoteSetFieldError::io_failure(error::map_notes_dir_io(notes_dir.error())));
  auto outcome = note_set_field_with_dir(rt, state, *notes_dir, io, host, hooks, prefs, live, request);
  if (!outcome) return outcome;
  // A view into `outcome`, which must not be moved from until the index has taken the text.
  const std::string_view text = outcome->markdown.view();
  // A drawing is kept out of this index update, but its change is still counted below.
  if (!drawing_text::is_drawing(text)) {
    // A note for which no title can be found is indexed with an empty one.
    hooks.search_upsert(request.note_id, kelo_format::title_extract::resolve_note_title(text).value_or(""), text);
  }
  hooks.bump_local_change();
  return outcome;
}

}  // namespace kelo_core::plugins::notes::commands
