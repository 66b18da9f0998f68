// Saving a note. The locked rewrite of one existing note: under the active
// vault's slot read guard (its vault the one owning the notes directory)
// and the note-write lock, a transaction left committed is published, the
// note file is read,
// checked against the caller's base, re-sealed with the new text and
// replaced atomically. A "KL01" note keeps its header and
// item key and offers its previous blob to the snapshot store first; an
// "NC05" note gets the text as one CRDT change by this device's actor, so
// its history is kept in the document. Never creates a note file, and runs
// none of the post-write steps (search index, change counter, events):
// note_update_from_host does, after the lock is released.
//
// Thread safety: free function; serialised with every other note writer by
// the note-write lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/plugins/notes/commands.hpp"
#include "kelo_core/plugins/notes/crdt_note.hpp"
#include "kelo_core/plugins/notes/error.hpp"
#include "kelo_core/plugins/notes/live_session_check.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::notes::commands {

// SHA-256 of a note's text: what a caller declares as the base it edited.
using BaseHash = std::array<std::uint8_t, 32>;
BaseHash text_sha256(std::span<const std::uint8_t> text);
BaseHash text_sha256(std::string_view text);

// Exactly 64 lower-case hex digits; none otherwise.
std::optional<BaseHash> parse_base_hash_hex(std::string_view text);

// BaseMismatch unless SHA-256 of `text` is `expected`. `phase` names the
// caller's path in the log.
kelo::Result<void, error::NoteUpdateError> check_expected_base(std::span<const std::uint8_t> text,
                                                               const BaseHash& expected, std::string_view phase);

// Why a stored note could not be re-sealed with a new text.
enum class ResealFailure : std::uint8_t {
  CannotDecrypt,      // the blob does not open with the vault's keys, or its document is unreadable
  PlaintextTooLarge,  // the new text (or "NC05" document) is over the content limit
  Sealing,            // the random source or the codec failed while sealing
  Refused,            // the text edit declined; its reason is the caller's
};

// The text a re-seal writes: `text`, or, when `edit` is set, what `edit`
// makes of the current text (none refuses: Refused).
struct NewNoteText {
  std::string_view text;
  std::function<std::optional<std::string_view>(std::string_view current)> edit;
};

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

// This installation's durable device id for the vault that holds
// `notes_dir` (read from its sync state); none when unknown.
std::optional<crdt_note::DeviceId> note_device_id(const HostCtx& host, const kelo_format::VaultIo& io,
                                                  const std::filesystem::path& notes_dir);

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

// The whole save: refuses a note a live session owns, resolves the notes
// directory, parses the expected base (a malformed one is logged and the
// guard skipped), rewrites, then runs the post-write steps.
kelo::Result<void, error::NoteUpdateError> note_update_from_host(
    kelo::runtime::Runtime& rt, const HostCtx& host, VaultRuntimeState& state, VaultLifecycleHooks& hooks,
    const kelo_format::VaultIo& io, const LiveSessionCheck* live, std::string_view note_id,
    std::string_view plaintext, std::optional<std::string_view> expected_base_hex);

// Puts a note's new text into the search index: a drawing by its projected
// text and without attachments, any other note with its text and (when
// `with_attachments`) the extracted texts of the attachments it embeds.
void reindex_note(VaultLifecycleHooks& hooks, VaultRuntimeState& state, std::string_view note_id,
                  std::string_view text, bool with_attachments);

// What follows a successful save, without the note-write lock: a note whose
// frontmatter marks it deleted leaves the search index, any other is
// reindexed; the change is counted; a deleted, trashed or archived note is
// announced as "notes://deleted"; a failed snapshot is reported.
void note_post_write(const HostCtx& host, VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                     std::string_view note_id, std::string_view text, bool snapshot_failed);

}  // namespace kelo_core::plugins::notes::commands
