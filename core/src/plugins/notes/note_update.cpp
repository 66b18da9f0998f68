/*
 * Replaces the text of a stored note: its blob is read from the notes directory, opened with the
 * unlocked vault's keys, given the new text, sealed again and written back. note_update_from_host
 * resolves the directory, calls note_update_with_dir and, once the write has succeeded, refreshes
 * the index and sends events through note_post_write. note_update_with_dir holds the notes write
 * mutex from before the read until after the write, so the base check and the write see the same
 * text. Sealing splits by blob format, and both routes let an edit callback see the decrypted text
 * and refuse the change.
 */
#include "kelo_core/notes.hpp"

#include <sodium.h>

#include <mutex>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_format/crdt_executor.hpp"
#include "kelo_format/note_decode.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/title_extract.hpp"
#include "note_txn.hpp"
#include "kelo_core/plugins/notes/daily_match.hpp"
#include "kelo_core/plugins/notes/drawing_text.hpp"
#include "plugins/notes/note_commands.hpp"
#include "kelo_core/sync_state.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/vault/blob.hpp"

namespace kelo_core::plugins::notes::commands {
namespace {

namespace fs = std::filesystem;
using error::NoteUpdateError;
using error::NoteUpdateErrorKind;
using kelo_format::IoFailureKind;
using kelo_format::NoteId;

constexpr std::string_view kTarget = "kelo_core::plugins::notes::commands";

// Views the bytes in place without a copy, so the result is valid only as long as the bytes behind
// it.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Tries two routes in order: an edit on the note's text runs, then an edit on the fully loaded
// document. Text from the edit callback wins over text.text, and the callback is called at most
// once across both routes.
kelo::Result<kelo_format::Bytes, ResealFailure> reseal_nc05(std::span<const std::uint8_t> blob, const NoteId& id,
                                                            const NoteKeyMaterial& keys,
                                                            const std::optional<crdt_note::DeviceId>& device_id,
                                                            std::uint64_t now_ms, const NewNoteText& text,
                                                            automerge::Executor* executor) {
  using crdt_note::CrdtNoteError;
  const crdt_note::BlobContext ctx{keys.items_key.span(), keys.binding_id, id.bytes(), executor};
  // Folds the library's errors into the few a caller can act on. Size and random-source failures
  // keep their own kind; the rest become CannotDecrypt.
  const auto failed = [](CrdtNoteError e) -> kelo::Result<kelo_format::Bytes, ResealFailure> {
    switch (e) {
      case CrdtNoteError::PlaintextTooLarge: return kelo::err(ResealFailure::PlaintextTooLarge);
      case CrdtNoteError::Csprng: return kelo::err(ResealFailure::Sealing);
      default: return kelo::err(ResealFailure::CannotDecrypt);
    }
  };
  // Stays empty when the device has no id; the edit calls below take the optional as it is.
  std::optional<crdt_note::ActorId> actor;
  if (device_id) actor = crdt_note::device_actor(*device_id, 0);
  auto opened = crdt_note::open_note_runs(blob, ctx);
  // Typed text is edited as runs of characters, in memory of about the
  // note's size; anything else, or an edit the runs cannot take, goes
  // through the loaded document.
  std::string_view new_text = text.text;
  bool edited_once = false;  // the edit read the runs' text (the document holds the same)
  if (opened && opened->runs) {
    edited_once = true;
    if (text.edit) {
      const auto edited = text.edit(opened->runs->text().view());
      if (!edited) return kelo::err(ResealFailure::Refused);
      new_text = *edited;
    }
    // Three outcomes: an error ends the re-seal, a blob is the finished result, and an empty value
    // means the runs could not take this edit, so control falls through to the document route with
    // new_text already settled.
    auto edit = crdt_note::edit_note_runs_at_millis(*opened->runs, new_text, actor, ctx, static_cast<std::int64_t>(now_ms));
    if (!edit) return failed(edit.error());
    if (*edit) return std::move((*edit)->blob);
  }
  // A failure to open is carried into doc, so the checks below handle a blob that did not open and
  // a document that did not load in the same way.
  auto doc = opened ? crdt_note::load_note_doc(opened->saved, executor)
                    : kelo::Result<automerge::Document, CrdtNoteError>(kelo::err(opened.error()));
  if (!doc && doc.error() == CrdtNoteError::PlaintextTooLarge) {
    kelo::log::debug(kTarget, "note re-seal: the NC05 note is past the size a note may have",
                     {{"stage", "decode_note"}, {"error_kind", "PlaintextTooLarge"}});
    return kelo::err(ResealFailure::PlaintextTooLarge);
  }
  if (!doc) {
    kelo::log::debug(kTarget, "note re-seal: the NC05 note does not open",
                     {{"stage", "decode_note"}, {"outcome", "cannot_decrypt"}});
    return kelo::err(ResealFailure::CannotDecrypt);
  }
  // Declared outside the block because the callback may return a view into this text, and new_text
  // is still read by the edit further down.
  kelo::SecretString current;
  // Skipped when the runs route already asked the callback: its answer is in new_text and was
  // given for the same text.
  if (text.edit && !edited_once) {
    auto read = crdt_note::doc_text(*doc);
    if (!read) return kelo::err(ResealFailure::CannotDecrypt);
    current = std::move(*read);
    const auto edited = text.edit(current.view());
    if (!edited) return kelo::err(ResealFailure::Refused);
    new_text = *edited;
  }
  auto edit = crdt_note::edit_note_doc_at_millis(*doc, new_text, actor, ctx, static_cast<std::int64_t>(now_ms));
  if (edit) return std::move(edit->blob);
  return failed(edit.error());
}

// Opens the note, settles the new text, then seals it into the opened note. No device id, time or
// executor is needed, since this format replaces the text as a whole.
kelo::Result<kelo_format::Bytes, ResealFailure> reseal_kl01(std::span<const std::uint8_t> blob, const NoteId& id,
                                                            const NoteKeyMaterial& keys, const NewNoteText& text) {
  auto note = protocol::blob::decode_note(blob, id.bytes(), keys.items_key.span(), keys.binding_id);
  if (!note) {
    kelo::log::debug(kTarget, "note re-seal: decode_note returned CannotDecrypt",
                     {{"stage", "decode_note"}, {"outcome", "cannot_decrypt"}});
    return kelo::err(ResealFailure::CannotDecrypt);
  }
  std::string_view new_text = text.text;
  if (text.edit) {
    // The decrypted text is wiped with the note on every path.
    const auto edited = text.edit(as_text(note->text()));
    if (!edited) return kelo::err(ResealFailure::Refused);
    new_text = *edited;
  }
  // The opened note is moved in here, so nothing below may read it. The callback therefore has to
  // run before this call.
  auto sealed = protocol::blob::encode_update(std::move(*note), protocol::labels::bytes_of(new_text));
  if (sealed) return std::move(*sealed);
  if (sealed.error() == protocol::ProtocolError::PlaintextTooLarge) {
    kelo::log::debug(kTarget, "note re-seal rejected: plaintext exceeds MAX_PLAINTEXT_LEN",
                     {{"stage", "encode_update"}, {"error_kind", "PlaintextTooLarge"}});
    return kelo::err(ResealFailure::PlaintextTooLarge);
  }
  kelo::log::error(kTarget, "note re-seal: encode_update returned an unreachable ProtocolError under v0.1 fixed params",
                   {{"stage", "encode_update"}, {"error_kind", "JoinFailure"}});
  return kelo::err(ResealFailure::Sealing);
}

// Refused has no kind of its own here and comes out as CannotDecrypt. note_update_with_dir looks
// at its recorded base error first, which is how a stale base still reaches the caller as
// BaseMismatch.
NoteUpdateError update_error(ResealFailure f) {
  switch (f) {
    case ResealFailure::PlaintextTooLarge: return NoteUpdateError(NoteUpdateErrorKind::PlaintextTooLarge);
    case ResealFailure::Sealing: return NoteUpdateError(NoteUpdateErrorKind::JoinFailure);
    case ResealFailure::CannotDecrypt:
    case ResealFailure::Refused: break;
  }
  return NoteUpdateError(NoteUpdateErrorKind::CannotDecrypt);
}

// True when there is frontmatter and the reader finds a value in it; what the value says is not
// looked at. A note without frontmatter carries no marker.
bool strict_marker(std::optional<std::string_view> fm, std::optional<std::string> (*reader)(std::string_view)) {
  return fm && reader(*fm).has_value();
}

}  // namespace

// Hashes the note's text, not its sealed blob, so a base hash can be computed by whoever holds the
// text. Empty text is valid input and has a hash too.
BaseHash text_sha256(std::span<const std::uint8_t> text) {
  BaseHash out{};
  crypto_hash_sha256(out.data(), text.data(), text.size());
  return out;
}

BaseHash text_sha256(std::string_view text) {
  return text_sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Accepts exactly 64 lowercase hex digits, which decode to the 32 bytes of a SHA-256. A hash of 63
// digits, or one written with "AB" in place of "ab", gives nullopt.
std::optional<BaseHash> parse_base_hash_hex(std::string_view text) {
  if (text.size() != 64 || !kelo::hex::is_lower_hex(text)) return std::nullopt;
  return kelo::hex::decode_pairs<32>(text);
}

// Compares the hash of the text now stored with the one the caller read before editing. A mismatch
// means another write came in between, and going on would drop that write's changes.
kelo::Result<void, NoteUpdateError> check_expected_base(std::span<const std::uint8_t> text, const BaseHash& expected,
                                                        std::string_view phase) {
  if (text_sha256(text) == expected) {
    kelo::log::debug(kTarget, "", {{"stage", "base_guard"}, {"outcome", "match"}});
    return {};
  }
  kelo::log::debug(kTarget, "rejected: on-disk base advanced past the caller's declared base",
                   {{"stage", "base_guard"}, {"outcome", "mismatch"}, {"phase", phase}});
  return kelo::err(NoteUpdateError(NoteUpdateErrorKind::BaseMismatch));
}

// The stored bytes choose the format, not the caller. The device id, the time and the executor
// matter on the NC05 route alone.
kelo::Result<kelo_format::Bytes, ResealFailure> reseal_note_blob(std::span<const std::uint8_t> blob, const NoteId& id,
                                                                 const NoteKeyMaterial& keys,
                                                                 const std::optional<crdt_note::DeviceId>& device_id,
                                                                 std::uint64_t now_ms, const NewNoteText& text,
                                                                 automerge::Executor* executor) {
  if (kelo_format::note_decode::is_nc05_blob(blob)) return reseal_nc05(blob, id, keys, device_id, now_ms, text, executor);
  return reseal_kl01(blob, id, keys, text);
}

// The vault root is taken to be the parent of notes_dir. Without a parent there is no place to
// look up an id, and the edit goes on without one.
std::optional<crdt_note::DeviceId> note_device_id(const HostCtx& host, const kelo_format::VaultIo& io,
                                                  const fs::path& notes_dir) {
  if (!notes_dir.has_parent_path()) return std::nullopt;
  return sync::device_actor::authoring_id(host, io, notes_dir.parent_path());
}

// Returns true when the note was written but its snapshot could not be saved, and false when there
// is nothing to report; an error means the update did not complete. The slot guard is taken before
// the write mutex, and both are held until return.
kelo::Result<bool, NoteUpdateError> note_update_with_dir(kelo::runtime::Runtime& rt, const kelo_format::VaultIo& io,
                                                         const HostCtx& host, VaultLifecycleHooks& hooks,
                                                         const VaultRuntimeState& state, const fs::path& notes_dir,
                                                         std::string_view note_id, std::string_view plaintext,
                                                         const std::optional<crdt_note::DeviceId>& device_id,
                                                         const std::optional<BaseHash>& expected_base,
                                                         const LiveSessionCheck* live) {
  const auto id = NoteId::parse(note_id);
  if (!id) {
    kelo::log::debug(kTarget, "note_update note_id strict-parse failed", {{"stage", "ParseFailed"}});
    return kelo::err(NoteUpdateError(NoteUpdateErrorKind::InvalidNoteId));
  }
  // Checked before any lock is taken or file is read, so badly encoded text is turned away without
  // touching the stored note.
  if (!kelo::utf8::is_valid(plaintext)) {
    return kelo::err(NoteUpdateError(NoteUpdateErrorKind::InvalidPlaintextEncoding));
  }
  const SlotReadGuard guard = state.slot_read_active();
  // The pointer is tied to the guard above, which has to stay alive while it is used. It is null
  // unless the slot holds the unlocked vault that owns notes_dir.
  const UnlockedVault* unlocked = unlocked_owner(guard, notes_dir);
  if (!unlocked) {
    kelo::log::debug(kTarget, "note_update rejected: slot is not Unlocked",
                     {{"stage", "slot_check"}, {"outcome", "vault_locked"}});
    return kelo::err(NoteUpdateError(NoteUpdateErrorKind::VaultNotUnlocked));
  }
  const NoteKeyMaterial keys{copy_key(unlocked->items_key), unlocked->binding_id};
  std::lock_guard lock(notes_write_mutex());
  // A session that opened after the caller's check would flush over this
  // write; a flush takes this lock, so asking again here closes the gap.
  if (live_session_open(live, id->to_string())) {
    kelo::log::debug(kTarget, "note_update refused: a live co-editing session owns this note",
                     {{"stage", "live_session"}, {"outcome", "refused"}});
    return kelo::err(NoteUpdateError(NoteUpdateErrorKind::LiveSessionOpen));
  }
  // A transaction's committed text goes in first: published later, it would
  // replace this newer one.
  if (auto pending = note_txn::publish_committed(io, notes_dir); !pending) {
    kelo::log::error(kTarget, "note_update pending transaction could not be finished",
                     {{"stage", "pending_batch"}, {"error_kind", "Io"}});
    return kelo::err(NoteUpdateError::io_failure(pending.error()));
  }

  const fs::path note_path = notes_dir / id->file_name();
  std::optional<fs::path> vault_root;
  if (notes_dir.has_parent_path()) vault_root = notes_dir.parent_path();
  const std::uint64_t now_ms = host.now_unix_millis();
  const std::uint64_t started = host.monotonic_millis();

  // Read after the pending transaction is published and under the mutex, so the edit starts from
  // the newest text. Read any earlier, the base check could pass against text that was about to be
  // replaced.
  auto blob = io.read(note_path);
  if (!blob) {
    const bool missing = blob.error() == IoFailureKind::NotFound;
    kelo::log::error(kTarget, "note_update blob read failed",
                     {{"stage", "read_blob"}, {"error_kind", missing ? "NoteNotFound" : "Io"}});
    if (missing) return kelo::err(NoteUpdateError(NoteUpdateErrorKind::NoteNotFound));
    return kelo::err(NoteUpdateError::io_failure(blob.error()));
  }
  const bool nc05 = kelo_format::note_decode::is_nc05_blob(*blob);
  const std::string_view phase = nc05 ? "note_update NC05" : "note_update";
  std::optional<NoteUpdateError> base_error;
  // Without an expected base the edit stays empty and the plaintext is written whatever the note
  // holds now.
  NewNoteText text{plaintext, {}};
  if (expected_base) {
    // The base can be checked only once the note is decrypted, so the check travels as a callback
    // into the re-seal. The callback can only say yes or no, so the exact error is kept in
    // base_error. It returns a view of plaintext, which outlives the re-seal.
    text.edit = [&](std::string_view current) -> std::optional<std::string_view> {
      if (auto ok = check_expected_base(protocol::labels::bytes_of(current), *expected_base, phase); !ok) {
        base_error = ok.error();
        return std::nullopt;
      }
      return plaintext;
    };
  }
  bool snapshot_failed = false;
  kelo_format::CrdtExecutor executor(rt.blocking());
  // Decryption and sealing run as a blocking job. The lambda captures locals by reference and sets
  // base_error and snapshot_failed, so this frame must stay in place until the job has ended.
  auto joined = rt.run_blocking([&]() -> kelo::Result<kelo_format::Bytes, NoteUpdateError> {
    auto sealed = reseal_note_blob(*blob, *id, keys, device_id, now_ms, text, &executor);
    if (!sealed) return kelo::err(base_error ? *base_error : update_error(sealed.error()));
    // Only a "KL01" note keeps its previous version as a file.
    if (!nc05 && vault_root) {
      // Taken after the re-seal succeeds, so a refused or unreadable note leaves no snapshot, and
      // before the file is overwritten. The previous version is passed as the sealed blob, not as
      // decrypted text. A failure here is remembered but does not stop the update.
      snapshot_failed = hooks.capture_snapshot({.vault_root = *vault_root, .note_id = id->to_string(), .previous_text = as_text(*blob), .now_ms = now_ms, .force = false});
    }
    return std::move(*sealed);
  });
  // Two layers of result: the outer one fails when the job itself did not finish, the inner one
  // carries the error from the re-seal.
  if (!joined) return kelo::err(NoteUpdateError(NoteUpdateErrorKind::JoinFailure));
  if (!*joined) return kelo::err(joined->error());
  const std::uint64_t now_mono = host.monotonic_millis();
  // Guards the unsigned subtraction: a start of 500 and an end of 480 give 0 instead of wrapping
  // to a huge number.
  const std::uint64_t duration = now_mono > started ? now_mono - started : 0;
  if (!nc05) {
    kelo::log::debug(kTarget, "note_update read + AEAD verify + re-encrypt succeeded",
                     {{"stage", "encode_update"}, {"duration_ms", duration}});
  }
  if (auto written = write_note_blob(io, notes_dir, note_path, std::move(**joined), phase); !written) {
    return kelo::err(written.error());
  }
  kelo::log::debug(kTarget, "", {{"stage", "success"}, {"event", "note_updated"},
                                 {"note_type", nc05 ? "nc05" : "kl01"}, {"duration_ms", duration}});
  return snapshot_failed;
}

// Asks about a live session first, to refuse early before any vault work; note_update_with_dir
// asks again under the lock.
kelo::Result<void, NoteUpdateError> note_update_from_host(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                          VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                                                          const kelo_format::VaultIo& io,
                                                          const LiveSessionCheck* live, std::string_view note_id,
                                                          std::string_view plaintext,
                                                          std::optional<std::string_view> expected_base_hex) {
  if (live_session_open(live, note_id)) {
    kelo::log::debug(kTarget, "note_update refused: a live co-editing session owns this note",
                     {{"stage", "live_session"}, {"outcome", "refused"}});
    return kelo::err(NoteUpdateError(NoteUpdateErrorKind::LiveSessionOpen));
  }
  auto notes_dir = resolve_notes_dir(host, io, state.active_vault_id());
  if (!notes_dir) return kelo::err(error::map_notes_dir_error<NoteUpdateErrorKind>(notes_dir.error()));
  std::optional<BaseHash> expected;
  if (expected_base_hex) {
    expected = parse_base_hash_hex(*expected_base_hex);
    if (!expected) {
      kelo::log::error(kTarget, "note_update expected_base_hash_hex failed strict parse — guard skipped",
                       {{"stage", "base_guard"}, {"outcome", "malformed_hash"}});
    }
  }
  // One wiped-on-release copy serves both the write and the indexing after it, so the index gets
  // exactly the text that was stored.
  const kelo::SecretString text(plaintext);
  auto updated = note_update_with_dir(rt, io, host, hooks, state, *notes_dir, note_id, text.view(),
                                      note_device_id(host, io, *notes_dir), expected, live);
  if (!updated) return kelo::err(updated.error());
  // Runs after note_update_with_dir has returned and released its locks, so the hooks are not
  // called with the write mutex held. A failed update never gets here, and the index keeps the old
  // text.
  note_post_write(host, state, hooks, note_id, text.view(), *updated);
  return {};
}

// A drawing is indexed by the text projected from it, not by its raw source, and skips the
// attachment and link steps. A note without a title is indexed under an empty one.
void reindex_note(VaultLifecycleHooks& hooks, VaultRuntimeState& state, std::string_view note_id,
                  std::string_view text, bool with_attachments) {
  const std::string title = kelo_format::title_extract::resolve_note_title(text).value_or("");
  if (drawing_text::is_drawing(text)) {
    hooks.search_upsert(note_id, title, drawing_text::project_drawing_text(text).value_or(""));
    return;
  }
  hooks.search_upsert(note_id, title, text);
  if (with_attachments) hooks.index_note_attachments(state, note_id, title, text);
  // The page pushes the facts of what it writes, but nothing tells it of a
  // note written here for the command line, an MCP client or the agent: its
  // links and tags are read here, as a pulled note's are, or the notes it
  // links to would list no backlink from it until the next unlock.
  hooks.index_pulled_note(state, note_id, text);
}

// A deleted note leaves the search index, while a trashed or archived one is indexed again like
// any other. All three send the same event, so a listener cannot tell them apart by its name.
void note_post_write(const HostCtx& host, VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                     std::string_view note_id, std::string_view text, bool snapshot_failed) {
  const auto fm = kelo_format::title_extract::extract_title_slices(text).frontmatter;
  const bool deleted = strict_marker(fm, daily_match::fm_deleted_value_strict);
  if (deleted) {
    hooks.search_remove(note_id);
  } else {
    reindex_note(hooks, state, note_id, text, true);
  }
  hooks.bump_local_change();
  if (deleted || strict_marker(fm, daily_match::fm_trashed_value_strict) ||
      strict_marker(fm, daily_match::fm_archived_value_strict)) {
    host.emit("notes://deleted", EventPayload::text(std::string(note_id)));
  }
  // Reported last and apart from the result, because the note itself has been saved.
  if (snapshot_failed) hooks.emit_snapshot_write_failed(note_id);
}

}  // namespace kelo_core::plugins::notes::commands
