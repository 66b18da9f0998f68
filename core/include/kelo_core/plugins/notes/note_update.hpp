// Saving a note. The locked rewrite of one existing note: under the active
// vault's slot read guard and the note-write lock, the note file is read,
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
#include <optional>
#include <span>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/plugins/notes/crdt_note.hpp"
#include "kelo_core/plugins/notes/error.hpp"
#include "kelo_core/plugins/notes/live_session_check.hpp"
#include "kelo_core/vault_runtime_state.hpp"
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
