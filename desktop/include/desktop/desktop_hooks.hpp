// The desktop's lifecycle hooks: how the core reaches the per-vault states
// the shell holds (search index, vault indices, live sessions, sync
// counter), the events to the web UI and the snapshot store. Every managed
// state is looked up when an operation runs; one that is not managed makes
// that operation do nothing.
//
// Built once at set-up and managed for the whole process, so it borrows the
// app, the host and the vault I/O rather than owning handles to them; all
// three must outlive it.
//
// Thread safety: no state of its own; every operation may run on any thread
// concurrently with any other (each state it reaches has its own locks).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core {
class HostCtx;
}

namespace desktop {

class App;

class DesktopHooks final : public kelo_core::VaultLifecycleHooks {
 public:
  DesktopHooks(App& app, const kelo_core::HostCtx& host, kelo_format::VaultIo& io);

  // --- After unlock and at lock. ---
  void hydrate_search_index(kelo_core::VaultRuntimeState& state) override;
  void hydrate_spell(kelo_core::VaultRuntimeState& state) override;
  void reclaim_stray_attachment_blobs(kelo_core::VaultRuntimeState& state) override;
  void hydrate_attachment_refs(kelo_core::VaultRuntimeState& state) override;
  void flush_live_sessions(kelo_core::VaultRuntimeState& state) override;
  void persist_search_index(kelo_core::VaultRuntimeState& state) override;
  void index_note_attachments(kelo_core::VaultRuntimeState& state, std::string_view note_id, std::string_view title,
                              std::string_view body) override;

  // --- Wipes and teardowns. ---
  void zeroize_search_index() override;
  void zeroize_spell() override;
  void zeroize_vault_indices() override;
  void zeroize_attachment_refs() override;
  void abort_active_recording() override;
  void pdf_export_teardown_on_lock() override;
  void agent_teardown_on_lock() override;
  void detached_windows_teardown_on_lock() override;
  void live_session_teardown_on_lock() override;
  void clear_staged_descriptor() override;

  // --- Note writers and screen capture. ---
  void apply_screen_capture(bool protect, std::string_view reason) override;
  void search_upsert(std::string_view note_id, std::string_view title, std::string_view body) override;
  void search_remove(std::string_view note_id) override;
  void bump_local_change() override;
  void emit_snapshot_write_failed(std::string_view note_id) override;
  void emit_notes_deleted(std::string_view note_id) override;

  void hydrate_clipper_pairing(const std::vector<protocol::paired_extension::PairedExtension>& pairings) override;
  void preempt_inflight_backup(kelo_core::VaultRuntimeState& state) override;
  void invalidate_quick_unlock(const std::filesystem::path& vault_root) override;

  // --- Version history. ---
  bool capture_snapshot(const std::filesystem::path& vault_root, std::string_view note_id,
                        std::string_view previous_text, std::uint64_t now_ms, bool force) override;
  kelo_core::SnapshotCaptureOutcome capture_snapshot_reporting(const std::filesystem::path& vault_root,
                                                               std::string_view note_id,
                                                               std::string_view previous_text, std::uint64_t now_ms,
                                                               bool force) override;
  kelo_format::IoResult<std::uint64_t> purge_note_snapshots(const std::filesystem::path& vault_root,
                                                            std::string_view note_id) override;

 private:
  App& app_;
  const kelo_core::HostCtx& host_;
  kelo_format::VaultIo& io_;
};

}  // namespace desktop
