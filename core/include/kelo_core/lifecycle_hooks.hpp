// The lifecycle hooks: the callbacks through which the core hydrates,
// persists or wipes its per-vault state, tears down per-vault activity at
// lock, reacts to note writes and keeps note snapshots. CoreHooks
// (kelo_core/core_hooks.hpp) does the core's share of that work over the
// core states; a shell extends it with what needs its windows, its sound
// card or its own states. NoopHooks does nothing.
//
// The operations that do work in the background (hydration, persisting,
// teardown) return when that work is done; callers run them on a worker.
// Hydration and persist hooks are best effort and never fail the caller;
// the synchronous wipes and teardowns must be safe to call when nothing is
// loaded.
//
// Thread safety: one shared object, called concurrently from any worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelo_format/vault_io.hpp"

namespace protocol::paired_extension {
struct PairedExtension;
}
namespace kelo::runtime {
class Runtime;
}

namespace kelo_core {

class HostCtx;
struct CoreStates;
namespace note_nonce {
struct NoteHeaders;
using HeadersRead = std::function<const NoteHeaders*()>;
}  // namespace note_nonce
namespace plugins::attachments::text_cache {
struct ExtractedText;
}

// The application's vault session state (slots, permit, caches).
struct VaultRuntimeState;

// Absent -> 300 s; otherwise clamped into [30, 3600].
std::uint32_t effective_auto_lock_secs(std::optional<std::uint32_t> preference) noexcept;

// What capture_snapshot_reporting did.
struct SnapshotCaptured {
  std::string snapshot_id;
  friend bool operator==(const SnapshotCaptured&, const SnapshotCaptured&) = default;
};
struct SnapshotNothingCaptured {
  friend bool operator==(const SnapshotNothingCaptured&, const SnapshotNothingCaptured&) = default;
};
struct SnapshotCaptureFailed {
  friend bool operator==(const SnapshotCaptureFailed&, const SnapshotCaptureFailed&) = default;
};
using SnapshotCaptureOutcome =
    std::variant<SnapshotCaptured, SnapshotNothingCaptured, SnapshotCaptureFailed>;

// One snapshot a save asks for: `previous_text`, the note before it is
// overwritten, kept unless `force` is clear and a recent snapshot exists.
struct SnapshotRequest {
  std::filesystem::path vault_root{};
  std::string_view note_id{};
  std::string_view previous_text{};
  std::uint64_t now_ms = 0;
  bool force = false;
};

// Every method may be called from any worker, concurrently with any other.
// None of them reports a failure to the core except capture_snapshot,
// capture_snapshot_reporting and purge_note_snapshots.
class VaultLifecycleHooks {
 public:
  virtual ~VaultLifecycleHooks() = default;

  // --- After unlock and at lock: best effort, never fail the caller. ---

  // Loads the vault's sealed search index into memory and brings it up to
  // date with the notes on disk. Returns when that is done.
  virtual void hydrate_search_index(VaultRuntimeState& state) = 0;
  // Loads the vault's spell-check dictionaries. Returns when done.
  virtual void hydrate_spell(VaultRuntimeState& state) = 0;
  // Removes attachment blobs that no note refers to any more. Returns when
  // done.
  virtual void reclaim_stray_attachment_blobs(VaultRuntimeState& state) = 0;
  // Loads which notes refer to which attachments. Returns when done.
  virtual void hydrate_attachment_refs(VaultRuntimeState& state) = 0;
  // The unlock's hydration of both indices kept beside the notes: the
  // attachment references, then the search index. Returns when both are
  // done. Default: the two hooks in that order.
  virtual void hydrate_note_indices(VaultRuntimeState& state);
  // Writes every live session with unwritten edits to its note file, at
  // lock while the vault's keys are still in the slot (a session's edits
  // are otherwise lost with it). Returns when done. Default: nothing, for
  // hosts without live sessions.
  virtual void flush_live_sessions(VaultRuntimeState& state);
  // Writes the staged workspace (the open notes and windows) into the vault
  // it was staged in, at lock while the vault's keys are still in the slot:
  // every lock, an idle one too, brings the arrangement back at the next
  // unlock. Returns when done. Default: nothing.
  virtual void persist_staged_workspace(VaultRuntimeState& state);
  // Writes what changed in the search index since the last persist.
  // Returns when it is on disk (or given up).
  virtual void persist_search_index(VaultRuntimeState& state) = 0;
  // Indexes the attachments of one note just written; the three texts are
  // those handed to search_upsert. Returns when done.
  virtual void index_note_attachments(VaultRuntimeState& state, std::string_view note_id,
                                      std::string_view title, std::string_view body) = 0;
  // A note another device wrote, just applied here: the vault indices take
  // what the back end reads of its text, since no view of this window saved
  // it. Default: nothing.
  virtual void index_pulled_note(VaultRuntimeState& state, std::string_view note_id, std::string_view text);

  // --- Wipes and teardowns at lock: synchronous, never fail, and safe to
  // call when nothing is loaded or running. ---

  // Wipes the in-memory search index.
  virtual void zeroize_search_index() = 0;
  // Wipes the loaded spell-check dictionaries.
  virtual void zeroize_spell() = 0;
  // Wipes the in-memory vault indices.
  virtual void zeroize_vault_indices() = 0;
  // Wipes the in-memory attachment references.
  virtual void zeroize_attachment_refs() = 0;
  // Stops an audio recording in progress and drops what it captured.
  virtual void abort_active_recording() = 0;
  // Stops a PDF export in progress.
  virtual void pdf_export_teardown_on_lock() = 0;
  // Stops the AI agent runs of the vault.
  virtual void agent_teardown_on_lock() = 0;
  // Closes the windows detached from the main window.
  virtual void detached_windows_teardown_on_lock() = 0;
  // Ends the vault's live editing sessions.
  virtual void live_session_teardown_on_lock() = 0;
  // Forgets the staged vault descriptor.
  virtual void clear_staged_descriptor() = 0;
  // Run by the lock after the vault's key slot is gone; returns when every
  // per-vault state is torn down. Default: closes the import sources,
  // clears the person session, calls the teardowns and wipes above and
  // forgets the sync device session key; the body reaches every feature it
  // tears down and is defined with CoreHooks.
  virtual void teardown_on_slot_drop(VaultRuntimeState& state);

  // --- Note writers and screen capture: synchronous, never fail. ---

  // Turns protection of the windows against screen capture on or off;
  // `reason` names the call site for the log.
  virtual void apply_screen_capture(bool protect, std::string_view reason) = 0;
  // Adds or replaces one note in the search index.
  virtual void search_upsert(std::string_view note_id, std::string_view title,
                             std::string_view body) = 0;
  // Removes one note from the search index; an unknown id is no error.
  virtual void search_remove(std::string_view note_id) = 0;
  // Counts one local change, which wakes the sync loop.
  virtual void bump_local_change() = 0;
  // Tells the UI that the snapshot of the note's previous version failed.
  virtual void emit_snapshot_write_failed(std::string_view note_id) = 0;
  // Tells the UI that the note was deleted.
  virtual void emit_notes_deleted(std::string_view note_id) = 0;

  // The auto-lock timeout in seconds for the vault's preference. Never
  // fails. Default: the free effective_auto_lock_secs.
  virtual std::uint32_t effective_auto_lock_secs(std::optional<std::uint32_t> preference);
  // Hands the vault's stored clipper pairings to the clipper relay after
  // unlock. Best effort, never fails.
  virtual void hydrate_clipper_pairing(
      const std::vector<protocol::paired_extension::PairedExtension>& pairings) = 0;
  // Lets a running background backup give up the authentication permit:
  // returns at once when the permit is free, otherwise asks the backup to
  // stop and waits a bounded time for it (then returns in any case). Awaited
  // by operations that need the permit. Never fails.
  virtual void preempt_inflight_backup(VaultRuntimeState& state) = 0;
  // Withdraws the quick unlock of the vault at `vault_root`, after a
  // password change or a reopening with the recovery phrase: the
  // credential must stop working. Its outcome is not reported.
  virtual void invalidate_quick_unlock(const std::filesystem::path& vault_root) = 0;

  // --- Version history. ---

  // Keeps `previous_text` as a snapshot of the note before it is
  // overwritten, unless `force` is clear and a recent snapshot exists.
  // Returns true when the snapshot write failed (the caller then calls
  // emit_snapshot_write_failed); false when written or not needed.
  virtual bool capture_snapshot(const SnapshotRequest& request) = 0;
  // As capture_snapshot, but reports what happened: the new snapshot's id,
  // nothing captured, or failure. Default: nothing captured, even where
  // capture_snapshot would write one.
  virtual SnapshotCaptureOutcome capture_snapshot_reporting(const SnapshotRequest& request);
  // Removes every snapshot file of the note. Success: the number of files
  // removed (0 when there were none). Fails with the I/O failure that
  // stopped it. Called from the blocking pool.
  virtual kelo_format::IoResult<std::uint64_t> purge_note_snapshots(
      const std::filesystem::path& vault_root, std::string_view note_id) = 0;

  // --- Sync identity. ---

  // Forgets the sync device session signing key, at the lock's teardown
  // and at a vault switch. Synchronous, never fails, safe when no key is
  // held. Default: nothing to forget until the sync device identity keeps
  // a session key; its clear then goes here.
  virtual void clear_device_session_key();
};

// Does nothing: capture_snapshot answers false, purge removes 0 files, and the
// operations with default bodies keep them.
class NoopHooks : public VaultLifecycleHooks {
 public:
  void hydrate_search_index(VaultRuntimeState&) override {}
  void hydrate_spell(VaultRuntimeState&) override {}
  void reclaim_stray_attachment_blobs(VaultRuntimeState&) override {}
  void hydrate_attachment_refs(VaultRuntimeState&) override {}
  void persist_search_index(VaultRuntimeState&) override {}
  void index_note_attachments(VaultRuntimeState&, std::string_view, std::string_view,
                              std::string_view) override {}
  void zeroize_search_index() override {}
  void zeroize_spell() override {}
  void zeroize_vault_indices() override {}
  void zeroize_attachment_refs() override {}
  void abort_active_recording() override {}
  void pdf_export_teardown_on_lock() override {}
  void agent_teardown_on_lock() override {}
  void detached_windows_teardown_on_lock() override {}
  void live_session_teardown_on_lock() override {}
  void clear_staged_descriptor() override {}
  void apply_screen_capture(bool, std::string_view) override {}
  void search_upsert(std::string_view, std::string_view, std::string_view) override {}
  void search_remove(std::string_view) override {}
  void bump_local_change() override {}
  void emit_snapshot_write_failed(std::string_view) override {}
  void emit_notes_deleted(std::string_view) override {}
  void hydrate_clipper_pairing(
      const std::vector<protocol::paired_extension::PairedExtension>&) override {}
  void preempt_inflight_backup(VaultRuntimeState&) override {}
  void invalidate_quick_unlock(const std::filesystem::path&) override {}
  bool capture_snapshot(const SnapshotRequest&) override {
    return false;
  }
  kelo_format::IoResult<std::uint64_t> purge_note_snapshots(const std::filesystem::path&,
                                                            std::string_view) override {
    return 0;
  }
};

}  // namespace kelo_core
