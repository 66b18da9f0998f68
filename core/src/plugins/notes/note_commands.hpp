// The note commands over their parts, one by one: the bodies the front door
// (kelo_core/notes.hpp) hands the environment to, and what the core's own
// callers and tests reach past the environment for.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo_core/note_nonce.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/plugins/notes/note_commands.hpp"

namespace kelo_core::plugins::notes::commands {

kelo::Result<std::vector<NoteId>, NoteListError> note_list_with_dir(const std::filesystem::path& notes_dir,
                                                                    const VaultRuntimeState& state,
                                                                    const kelo_format::VaultIo& io,
                                                                    const HostCtx& host);

kelo::Result<std::vector<NoteId>, NoteListError> note_list_from_host(const VaultRuntimeState& state,
                                                                     const HostCtx& host,
                                                                     const kelo_format::VaultIo& io);

// At most 100 ids (BatchTooLarge before anything else); one result per id in
// request order, at most 12 notes in flight. Per-note failures never fail
// the call.
kelo::Result<std::vector<TitleItem>, NoteTitleBatchError> note_titles_batch_with_dir(
    kelo::runtime::Runtime& rt, const std::filesystem::path& notes_dir, const VaultRuntimeState& state,
    const kelo_format::VaultIo& io, const HostCtx& host, const std::vector<std::string>& ids);

kelo::Result<std::vector<TitleItem>, NoteTitleBatchError> note_titles_batch_from_host(
    kelo::runtime::Runtime& rt, const VaultRuntimeState& state, const HostCtx& host,
    const kelo_format::VaultIo& io, const std::vector<std::string>& ids);

// The locked part: slot check, note-write lock (live sessions asked again
// under it), pending transactions finished, every note read and re-sealed
// on the blocking pool, then the commit.
kelo::Result<void, error::NoteBatchError> note_write_batch_with_dir(
    kelo::runtime::Runtime& rt, const kelo_format::VaultIo& io, const HostCtx& host, const VaultRuntimeState& state,
    const std::filesystem::path& notes_dir, const std::vector<ParsedBatchEntry>& entries,
    const std::optional<crdt_note::DeviceId>& device_id, std::uint64_t now_ms, const LiveSessionCheck* live);

// The deletion proper; runs no search or event hook.
kelo::Result<NoteDeleted, error::NoteDeleteError> note_delete_with_dir(
    kelo::runtime::Runtime& rt, const std::filesystem::path& notes_dir, std::string_view note_id,
    const VaultRuntimeState& state, const kelo_format::VaultIo& io, const HostCtx& host,
    VaultLifecycleHooks& hooks, const LiveSessionCheck* live, const DirSync& dir_sync = sync_notes_dir);

// Resolves the notes directory, deletes, then removes the note from the
// search index and emits "notes://deleted" (also when only the flush failed).
kelo::Result<NoteDeleted, error::NoteDeleteError> note_delete_from_host(
    kelo::runtime::Runtime& rt, VaultLifecycleHooks& hooks, const HostCtx& host, const kelo_format::VaultIo& io,
    const VaultRuntimeState& state, const LiveSessionCheck* live, std::string_view note_id,
    const DirSync& dir_sync = sync_notes_dir);

// The checks, in order: note id, live session, vault unlocked, preference
// record, view known and approved, field not reserved, declared, plain.
// Reads no note and takes no note-write lock.
kelo::Result<kelo_format::NoteId, NoteSetFieldError> note_set_field_check_with_dir(
    VaultRuntimeState& state, const std::filesystem::path& notes_dir, const kelo_format::VaultIo& io,
    PrefsSource& prefs, const LiveSessionCheck* live, std::string_view note_id, std::string_view view_id,
    std::string_view field);

// The checks, then the write; no post-write step.
kelo::Result<NoteSetFieldOutcome, NoteSetFieldError> note_set_field_with_dir(
    kelo::runtime::Runtime& rt, VaultRuntimeState& state, const std::filesystem::path& notes_dir,
    const kelo_format::VaultIo& io, const HostCtx& host, VaultLifecycleHooks& hooks, PrefsSource& prefs,
    const LiveSessionCheck* live, const SetFieldRequest& request);

// Resolves the notes directory, writes, then reindexes (not a drawing) and
// counts the change.
kelo::Result<NoteSetFieldOutcome, NoteSetFieldError> note_set_field_from_host(
    kelo::runtime::Runtime& rt, const HostCtx& host, VaultRuntimeState& state, VaultLifecycleHooks& hooks,
    const kelo_format::VaultIo& io, PrefsSource& prefs, const LiveSessionCheck* live,
    const SetFieldRequest& request);

// The whole save: refuses a note a live session owns, resolves the notes
// directory, parses the expected base (a malformed one is logged and the
// guard skipped), rewrites, then runs the post-write steps.
kelo::Result<void, error::NoteUpdateError> note_update_from_host(
    kelo::runtime::Runtime& rt, const HostCtx& host, VaultRuntimeState& state, VaultLifecycleHooks& hooks,
    const kelo_format::VaultIo& io, const LiveSessionCheck* live, std::string_view note_id,
    std::string_view plaintext, std::optional<std::string_view> expected_base_hex);

// Re-seals a stored note blob of either generation (chosen by its magic)
// with a new text, opening it once: a "KL01" note keeps its header and item
// key, an "NC05" note gets the text as one change by `device_id` (a random
// actor without one) at `now_ms`. Pure; callers run it on the blocking pool
// and hand that pool in as `executor` for a large document's load.
kelo::Result<kelo_format::Bytes, ResealFailure> reseal_note_blob(std::span<const std::uint8_t> blob,
                                                                 const kelo_format::NoteId& id,
                                                                 const NoteKeyMaterial& keys,
                                                                 const std::optional<crdt_note::DeviceId>& device_id,
                                                                 std::uint64_t now_ms, const NewNoteText& text,
                                                                 automerge::Executor* executor = nullptr);

}  // namespace kelo_core::plugins::notes::commands

namespace kelo_core::plugins::notes::commands {

// Replaces a note file atomically (owner-only). A failure leaves the old
// file as it was: NotesDirNotADirectory when notes/ is no longer a
// directory, else Io with the write's kind. `phase` names the caller's path.
kelo::Result<void, NoteUpdateError> write_note_blob(const kelo_format::VaultIo& io,
                                                    const std::filesystem::path& notes_dir,
                                                    const std::filesystem::path& note_path, kelo_format::Bytes blob,
                                                    std::string_view phase);

// As note_read_with_dir on `notes.path()`, the file opened by name in the
// held notes directory: for a caller reading many notes, which walks the
// path once. With `nonce`, also sets it to the content nonce in the header
// of the very bytes read (none when the file does not read or its header
// does not parse): a caller that needs both opens the file once, and the
// two always describe the same version of the note.
kelo::Result<kelo::SecretString, NoteReadError> note_read_in(
    kelo::runtime::Runtime& rt, const kelo_format::HeldDir& notes, std::string_view note_id,
    const VaultRuntimeState& state, const kelo_format::VaultIo& io,
    std::optional<note_nonce::ContentNonce>* nonce = nullptr);

// Parse, read and decode one note, in place (a blocking-pool task).
TitleItem read_and_decode_title(const std::filesystem::path& notes_dir, const kelo_format::VaultIo& io,
                                const Key32& items_key, const Id16& binding_id, std::string_view id_text);

// What follows a successful save, without the note-write lock: a note whose
// frontmatter marks it deleted leaves the search index, any other is
// reindexed; the change is counted; a deleted, trashed or archived note is
// announced as "notes://deleted"; a failed snapshot is reported.
void note_post_write(const HostCtx& host, VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                     std::string_view note_id, std::string_view text, bool snapshot_failed);

}  // namespace kelo_core::plugins::notes::commands

namespace kelo_core::plugins::notes::crdt_note {

// Applies `new_text` as one change (none when the text is unchanged) and
// seals the result anew. An actor of 16 bytes is a device id and writes
// through device_note_actor (with `retired`); any other given actor is set
// as is; without one the change carries the actor a loaded document gets.
kelo::Result<NoteEdit, CrdtNoteError> encode_note_edit_at_millis(ByteView blob, std::string_view new_text,
                                                                 const std::optional<ActorId>& actor,
                                                                 const BlobContext& ctx, std::int64_t time_ms,
                                                                 std::span<const ActorId> retired = {});

// The edit of encode_note_edit_at_millis made on the runs, with the same
// bytes edit_note_doc_at_millis gives on the loaded document, in memory of
// about the note's size rather than an op table's: none where the runs
// cannot take it (the document then decides).
kelo::Result<std::optional<NoteEdit>, CrdtNoteError> edit_note_runs_at_millis(
    const automerge::SavedRuns& runs, std::string_view new_text, const std::optional<ActorId>& actor,
    const BlobContext& ctx, std::int64_t time_ms, std::span<const ActorId> retired = {});

// The same on a document already opened: the change is applied to `doc`,
// which is then sealed. PlaintextTooLarge when the document's history has
// no room for the change (`doc` is then left as it was).
kelo::Result<NoteEdit, CrdtNoteError> edit_note_doc_at_millis(automerge::Document& doc, std::string_view new_text,
                                                              const std::optional<ActorId>& actor,
                                                              const BlobContext& ctx, std::int64_t time_ms,
                                                              std::span<const ActorId> retired = {});

}  // namespace kelo_core::plugins::notes::crdt_note
