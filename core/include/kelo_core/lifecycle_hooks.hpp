// The lifecycle hooks: the callbacks through which the core asks the desktop
// shell to hydrate, persist or wipe its per-vault state, to tear down
// per-vault activity at lock, to react to note writes and to keep note
// snapshots. The shell implements them; NoopHooks does nothing.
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
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelo_format/vault_io.hpp"

namespace protocol::paired_extension {
struct PairedExtension;
}

namespace kelo_core {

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

class VaultLifecycleHooks {
 public:
  virtual ~VaultLifecycleHooks() = default;

  // Post-unlock and lock (best effort).
  virtual void hydrate_search_index(VaultRuntimeState& state) = 0;              // 1
  virtual void hydrate_spell(VaultRuntimeState& state) = 0;                     // 2
  virtual void reclaim_stray_attachment_blobs(VaultRuntimeState& state) = 0;    // 3
  virtual void hydrate_attachment_refs(VaultRuntimeState& state) = 0;           // 4
  virtual void persist_search_index(VaultRuntimeState& state) = 0;              // 5
  virtual void index_note_attachments(VaultRuntimeState& state, std::string_view note_id,
                                      std::string_view title, std::string_view body) = 0;  // 6

  // Wipes and teardowns; safe when nothing is loaded.
  virtual void zeroize_search_index() = 0;               // 7
  virtual void zeroize_spell() = 0;                      // 8
  virtual void zeroize_vault_indices() = 0;              // 9
  virtual void zeroize_attachment_refs() = 0;            // 10
  virtual void abort_active_recording() = 0;             // 11
  virtual void pdf_export_teardown_on_lock() = 0;        // 12
  virtual void agent_teardown_on_lock() = 0;             // 13
  virtual void detached_windows_teardown_on_lock() = 0;  // 14
  virtual void live_session_teardown_on_lock() = 0;      // 15
  virtual void clear_staged_descriptor() = 0;            // 16
  // 17. The lock's teardown of a dropped slot; the default body belongs to
  // the lock and is defined with it.
  virtual void teardown_on_slot_drop(VaultRuntimeState& state);

  // Note writers and screen-capture handling.
  virtual void apply_screen_capture(bool protect, std::string_view reason) = 0;       // 18
  virtual void search_upsert(std::string_view note_id, std::string_view title,
                             std::string_view body) = 0;                               // 19
  virtual void search_remove(std::string_view note_id) = 0;                            // 20
  virtual void bump_local_change() = 0;                                                // 21
  virtual void emit_snapshot_write_failed(std::string_view note_id) = 0;               // 22
  virtual void emit_notes_deleted(std::string_view note_id) = 0;                       // 23
  // 24. Default: effective_auto_lock_secs.
  virtual std::uint32_t effective_auto_lock_secs(std::optional<std::uint32_t> preference);
  // 25.
  virtual void hydrate_clipper_pairing(
      const std::vector<protocol::paired_extension::PairedExtension>& pairings) = 0;
  // 26. Lets a running background backup give up the authentication permit.
  virtual void preempt_inflight_backup(VaultRuntimeState& state) = 0;
  // 27. The vault's quick-unlock credential must stop working.
  virtual void invalidate_quick_unlock(const std::filesystem::path& vault_root) = 0;

  // Version history.
  // 28. True when the snapshot write failed.
  virtual bool capture_snapshot(const std::filesystem::path& vault_root, std::string_view note_id,
                                std::string_view previous_text, std::uint64_t now_ms,
                                bool force) = 0;
  // 29. Default: nothing captured.
  virtual SnapshotCaptureOutcome capture_snapshot_reporting(
      const std::filesystem::path& vault_root, std::string_view note_id,
      std::string_view previous_text, std::uint64_t now_ms, bool force);
  // 30. Number of snapshot files removed.
  virtual kelo_format::IoResult<std::uint64_t> purge_note_snapshots(
      const std::filesystem::path& vault_root, std::string_view note_id) = 0;

  // 31. The sync device session signing key is forgotten (the lock's
  // teardown and the vault switch). Default: nothing to forget until the
  // sync device identity keeps a session key; its clear then goes here.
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
  bool capture_snapshot(const std::filesystem::path&, std::string_view, std::string_view,
                        std::uint64_t, bool) override {
    return false;
  }
  kelo_format::IoResult<std::uint64_t> purge_note_snapshots(const std::filesystem::path&,
                                                            std::string_view) override {
    return 0;
  }
};

}  // namespace kelo_core
