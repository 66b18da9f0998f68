// The note half of a cycle's pull: which changed records are notes, the
// windowed download of those this device may take, the guarded write of
// each into notes/, the full reconcile after a restarted pull, and the
// quarantine that moves aside a note the server no longer holds.
//
// A pulled note replaces a local file only while that file still carries
// the nonce of the last synchronised copy; with no baseline it is only ever
// created, so an unsynced edit is never overwritten. Every record the pull
// could not use yet is reported as held, and a held record keeps the cursor
// where the attempt started: the next cycle lists it again. A record that
// can never be used (served bytes that are no note, a reclaimed blob) is
// not held: it is logged and the cursor moves past it.
//
// Lock order: each write and each quarantine move takes the note-write
// mutex alone; nothing else is held meanwhile.
//
// Thread safety: blocking functions for the cycle's thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/sync_cycle.hpp"
#include "kelo_format/sync_state_record.hpp"
#include "kelo_format/vault_io.hpp"
#include "plugins/sync/cycle/cycle_result.hpp"
#include "plugins/sync/cycle/engine.hpp"
#include "plugins/sync/cycle/orchestrator.hpp"
#include "plugins/sync/cycle/retired_keys.hpp"

namespace kelo_core::plugins::sync::note_pull {

using engine::BlobId;
using engine::Nonce;
using engine::SyncMeta;
using NoteManifest = std::map<BlobId, Nonce>;
using AttachmentManifest = std::map<BlobId, std::pair<engine::Id32, Nonce>>;

enum class PulledNoteWrite : std::uint8_t { Written, Skipped, NoSpace };

// Writes `blob` as the note `id` under the note-write mutex: with an
// expected nonce only over a local file that still carries it, without one
// only where no file exists. A missing or unreadable file with an expected
// nonce, or any file without one, is Skipped; so is a note `live` finds
// open (asked under the mutex, which the live open holds while it
// registers a session).
kelo::Result<PulledNoteWrite, kelo_format::IoFailureKind> apply_pulled_note_blob(
    const kelo_format::VaultIo& io, const std::filesystem::path& notes_dir, const BlobId& id,
    std::span<const std::uint8_t> blob, const std::optional<std::string>& expected_nonce_hex,
    const notes::LiveSessionCheck* live = nullptr);

// A deletion pulled or pushed for the note `id`: its file goes, under the
// note-write mutex, only while it still carries `expected_nonce_hex` (the
// copy the deletion was made against) and no live session holds it; any
// other file is an edit the deletion did not see, and stays (Skipped). A
// missing file is Removed: there was nothing left to delete.
enum class NoteRemoval : std::uint8_t { Removed, Skipped };
kelo::Result<NoteRemoval, kelo_format::IoFailureKind> remove_deleted_note(const kelo_format::VaultIo& io,
                                                                         const std::filesystem::path& notes_dir,
                                                                         const BlobId& id,
                                                                         std::string_view expected_nonce_hex,
                                                                         const notes::LiveSessionCheck* live = nullptr);

// A served note of no bytes is a deletion: no sealed note is empty, and a
// tombstone carries no text.
inline bool is_deletion(std::span<const std::uint8_t> served) noexcept { return served.empty(); }

// The notes/ manifest keyed by id; names that are not canonical note ids
// are left out. Empty when the directory cannot be listed. With `scan`, the
// notes whose stamp it shows unchanged are not read again.
NoteManifest scan_note_manifest(const kelo_format::VaultIo& io, const std::filesystem::path& notes_dir,
                                note_nonce::StampedNonceScan* scan = nullptr);

// attachments/: entries named by a canonical attachment id whose header
// carries a nonce; everything else is left out.
AttachmentManifest scan_attachments_manifest(const kelo_format::VaultIo& io, const std::filesystem::path& vault_root);

// Not an attachment, a singleton or a conversation.
bool counts_as_note_record(const SyncMeta& m, const std::set<BlobId>& non_note_ids) noexcept;

// The server's full listing of notes against this device's, each list
// sorted by id: fetch (served, and missing here or held with another
// nonce), vanished (held here, not served, synchronised before) and
// local_only (held here, not served, never synchronised).
struct ReconcilePlan {
  std::vector<BlobId> fetch;
  std::vector<BlobId> vanished;
  std::vector<BlobId> local_only;
  friend bool operator==(const ReconcilePlan&, const ReconcilePlan&) = default;
};
ReconcilePlan reconcile(const NoteManifest& remote, const NoteManifest& local, const std::set<BlobId>& synced);
// The plan a full reconcile follows (reconcile's, as it is).
ReconcilePlan plan_full_reconcile(const NoteManifest& remote, const NoteManifest& local,
                                  const std::set<BlobId>& synced);

// Moves notes/<uuid>.kln to quarantine/<uuid>.kln, or <uuid>-<n>.kln with
// the first free n from 1. A missing source is a success that moves
// nothing (false).
kelo::Result<bool, kelo_format::IoFailureKind> quarantine_note(const kelo_format::VaultIo& io,
                                                             const std::filesystem::path& vault_root,
                                                             const std::filesystem::path& notes_dir,
                                                             const BlobId& id);

// A pulled note a live session holds: handed to the finish, never written.
using LiveNote = cycle::DeferredLiveNote;

// What the note pull did.
struct NotePullResult {
  std::vector<std::string> written_note_ids;  // hyphenated, in write order
  // Notes removed because another device deleted them, hyphenated.
  std::vector<std::string> deleted_note_ids;
  std::vector<LiveNote> live_notes;
  std::uint64_t pulled = 0;
  std::uint64_t skipped = 0;
  // Records not taken this time (skipped but not reclaimed, locally changed,
  // live): the cursor must not pass them.
  std::uint64_t held = 0;
  // Changed records left to the push: the local copy changed too.
  std::vector<SyncMeta> deferred;
};

enum class NotePullFailure : std::uint8_t { Pull, Local, StorageFull };
struct NotePullError {
  NotePullFailure kind = NotePullFailure::Local;
  engine::PullError pull{};
};

struct NotePullInput {
  const engine::SyncTransport& transport;
  engine::Bearer bearer;
  const orchestrator::Waits& waits;
  const kelo_format::VaultIo& io;
  std::filesystem::path vault_root;
  std::filesystem::path notes_dir;
  std::span<const SyncMeta> changed;
  const std::set<BlobId>& non_note_ids;
  const std::set<BlobId>& live;
  // With them, a copy pulled under a retired items key is written under the
  // current one and owed to the server again (retired_keys.hpp).
  const retired_keys::HeldKeys* held = nullptr;
};

// Saves the working state after a window; false when the save failed.
using Checkpoint = std::function<bool()>;

// The pull list, then windows of at most 256 records and 8 MiB (one per
// request once the server has no batch route). Updates `notes` and the
// baselines of `working` for every note written; `checkpoint` runs after
// each batch window.
kelo::Result<NotePullResult, NotePullError> pull_notes(const NotePullInput& in, NoteManifest& notes,
                                                       kelo_format::sync_state::SyncState& working,
                                                       const Checkpoint& checkpoint);

// After a restarted pull: every synchronised local note the listing lacks is
// asked for once; gone (404, 410) moves it to quarantine unless a conflict
// copy of it is pending, served is applied as pulled, anything else leaves
// it for a later cycle.
struct ReconcileResult {
  std::uint64_t quarantined = 0;
  // The quarantined notes, 32 lower-case hex each: no deletion of theirs is
  // left to push.
  std::vector<std::string> quarantined_hex;
  std::vector<std::string> written_note_ids;
  std::vector<std::string> deleted_note_ids;
  std::uint64_t pulled = 0;
  std::uint64_t held = 0;
};
kelo::Result<ReconcileResult, NotePullError> full_reconcile(const NotePullInput& in, std::span<const SyncMeta> all,
                                                            NoteManifest& notes,
                                                            kelo_format::sync_state::SyncState& working);

}  // namespace kelo_core::plugins::sync::note_pull
