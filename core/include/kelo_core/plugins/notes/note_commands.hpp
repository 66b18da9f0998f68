// The note commands' bodies that other features call past the environment:
// reading, creating and rewriting a note with a directory already resolved,
// the batch write, the set-field checks and the reindex after a write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo_core/notes.hpp"

namespace kelo_core::plugins::notes::commands {

// Resolves the notes directory first, then reads.
kelo::Result<kelo::SecretString, NoteReadError> note_read_from_host(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                                    const kelo_format::VaultIo& io,
                                                                    const VaultRuntimeState& state,
                                                                    std::string_view note_id);

kelo::Result<kelo::SecretString, NoteReadError> note_read_with_dir(kelo::runtime::Runtime& rt,
                                                                   const std::filesystem::path& notes_dir,
                                                                   std::string_view note_id,
                                                                   const VaultRuntimeState& state,
                                                                   const kelo_format::VaultIo& io,
                                                                   const HostCtx& host);

// Seals and writes the new note; runs no hooks. Success: the new id text.
kelo::Result<std::string, error::NoteCreateError> note_create_with_dir(kelo::runtime::Runtime& rt,
                                                                       const std::filesystem::path& notes_dir,
                                                                       std::string_view plaintext,
                                                                       const VaultRuntimeState& state,
                                                                       const kelo_format::VaultIo& io,
                                                                       const HostCtx& host);

// Resolves the notes directory, creates, then reindexes the note and counts
// the change.
kelo::Result<std::string, error::NoteCreateError> note_create_from_host(kelo::runtime::Runtime& rt,
                                                                        std::string_view plaintext,
                                                                        const HostCtx& host, VaultRuntimeState& state,
                                                                        VaultLifecycleHooks& hooks,
                                                                        const kelo_format::VaultIo& io);

// The whole command: an empty list succeeds at once; then the notes
// directory, the live-session check of every entry, the id parse (two
// entries for one note are DuplicateNoteId), the locked part and, after a
// full commit, the reindex of every note.
kelo::Result<void, error::NoteBatchError> note_write_batch_transactional_from_host(
    kelo::runtime::Runtime& rt, const HostCtx& host, const kelo_format::VaultIo& io, VaultRuntimeState& state,
    VaultLifecycleHooks& hooks, const LiveSessionCheck* live, std::vector<NoteBatchUpdate> notes);

// Success: true when the note is "KL01" and keeping its previous version
// failed (the caller tells the UI). `device_id` is this installation's
// durable device id for the vault, the actor of an "NC05" edit; without one
// the change takes a random actor. With `expected_base` the stored text must
// still hash to it (BaseMismatch, nothing written, no snapshot). `live` is
// asked again once the note-write lock is held, so a session opened since
// the caller's own check cannot be overwritten (LiveSessionOpen).
kelo::Result<bool, error::NoteUpdateError> note_update_with_dir(
    kelo::runtime::Runtime& rt, const kelo_format::VaultIo& io, const HostCtx& host, VaultLifecycleHooks& hooks,
    const VaultRuntimeState& state, const std::filesystem::path& notes_dir, std::string_view note_id,
    std::string_view plaintext, const std::optional<crdt_note::DeviceId>& device_id,
    const std::optional<BaseHash>& expected_base = std::nullopt, const LiveSessionCheck* live = nullptr);

kelo::Result<kelo_format::NoteId, NoteSetFieldError> note_set_field_check_from_host(
    const HostCtx& host, VaultRuntimeState& state, const kelo_format::VaultIo& io, PrefsSource& prefs,
    const LiveSessionCheck* live, std::string_view note_id, std::string_view view_id, std::string_view field);

// Puts a note's new text into the search index: a drawing by its projected
// text and without attachments, any other note with its text and (when
// `with_attachments`) the extracted texts of the attachments it embeds.
void reindex_note(VaultLifecycleHooks& hooks, VaultRuntimeState& state, std::string_view note_id,
                  std::string_view text, bool with_attachments);

// The markdown of a stored blob of either generation; runs on the blocking
// pool, and a large document's load borrows threads from `executor` when
// given. Any blob that is not "NC05" is judged as "KL01".
kelo::Result<kelo::SecretString, NoteReadError> decode_read_blob(std::span<const std::uint8_t> blob,
                                                                 const NoteId& id, const Key32& items_key,
                                                                 const Id16& binding_id,
                                                                 automerge::Executor* executor = nullptr);

}  // namespace kelo_core::plugins::notes::commands

namespace kelo_core::plugins::notes::search_sync_core {

// Never fails because of the search files themselves: anything unreadable
// means re-reading the notes. With `headers`, a stored index is checked
// against the headers it gives when they are of this vault's notes
// directory, rather than reading each note's header again.
SyncResult<void> hydrate_search_index_core(kelo::runtime::Runtime& rt, const HostCtx& host,
                                           const VaultRuntimeState& state, const kelo_format::VaultIo& io,
                                           const std::filesystem::path& vault_root, SearchIndexState& search,
                                           const AttachmentDocs& attachments,
                                           const note_nonce::HeadersRead& headers = {});

// On failure the search state (cursor, dirty notes) is left as it was. A
// search state whose index a writer left half-updated is never written:
// Encode.
SyncResult<void> persist_search_index_core(kelo::runtime::Runtime& rt, const VaultRuntimeState& state,
                                           const kelo_format::VaultIo& io, const std::filesystem::path& vault_root,
                                           SearchIndexState& search);

}  // namespace kelo_core::plugins::notes::search_sync_core
