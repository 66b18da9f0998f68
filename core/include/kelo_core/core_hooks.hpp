// The core's share of the lifecycle hooks: CoreHooks hydrates, persists,
// wipes and tears down the per-vault states the core keeps (the search
// index, the attachment references, the vault indices, the live sessions,
// the staged workspace, snapshots, the quick unlock), over the core states.
// A shell extends it with what needs its windows or its sound card.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core {

// The hooks whose work is the core's, over the core states: the search
// index (upserts, removals, hydration with the attachments' texts, persist,
// wipe), the attachment references and stray blobs, the vault indices' wipe,
// the live sessions' flush and teardown, the staged descriptor, snapshots
// and the quick unlock's withdrawal. The rest (spell, recording, windows,
// screen capture, PDF export, the sync counter, events to the page, the
// clipper relay) does nothing here; a shell overrides it.
//
// A hook whose state is absent from states() does nothing.
//
// Thread safety: no state of its own beyond what it borrows; every
// operation may run on any thread concurrently with any other (each core
// state has its own locks).
class CoreHooks : public VaultLifecycleHooks {
 public:
  // Fills the text cache of an attachment never extracted, during hydration.
  using TextExtractor = std::function<std::optional<plugins::attachments::text_cache::ExtractedText>(
      std::string_view, std::string_view, std::span<const std::uint8_t>)>;

  // `runtime`, `host` and `io` outlive the hooks.
  CoreHooks(kelo::runtime::Runtime& runtime, const HostCtx& host, const kelo_format::VaultIo& io,
            std::shared_ptr<const CoreStates> states);

  // --- After unlock and at lock. ---
  // Nothing after a WARN "search_index_hydrate_skipped" with its reason when
  // the data directory, the search index or the vault's keys are missing.
  void hydrate_search_index(VaultRuntimeState& state) override;
  void hydrate_spell(VaultRuntimeState&) override {}
  void reclaim_stray_attachment_blobs(VaultRuntimeState& state) override;
  void hydrate_attachment_refs(VaultRuntimeState& state) override;
  // Both hooks over one read of each note's header: the attachment
  // references are brought up to date on the blocking pool while the search
  // index opens its snapshot, which then checks the notes against the
  // headers the references read. The headers come through the scan the sync
  // cycles share, which keeps what it found (content nonces, stored in the
  // clear in each header) from unlock to unlock and cycle to cycle, so a
  // note unchanged since the last unlock or cycle is not read again.
  void hydrate_note_indices(VaultRuntimeState& state) override;
  void flush_live_sessions(VaultRuntimeState& state) override;
  void persist_staged_workspace(VaultRuntimeState& state) override;
  // As hydrate_search_index, with "search_index_persist_skipped".
  void persist_search_index(VaultRuntimeState& state) override;
  void index_note_attachments(VaultRuntimeState& state, std::string_view note_id, std::string_view title,
                              std::string_view body) override;
  void index_pulled_note(VaultRuntimeState& state, std::string_view note_id, std::string_view text) override;

  // --- Wipes and teardowns. ---
  void zeroize_search_index() override;
  void zeroize_spell() override {}
  void zeroize_vault_indices() override;
  void zeroize_attachment_refs() override;
  void abort_active_recording() override {}
  void pdf_export_teardown_on_lock() override {}
  void agent_teardown_on_lock() override {}
  void detached_windows_teardown_on_lock() override {}
  void live_session_teardown_on_lock() override;
  void clear_staged_descriptor() override;

  // --- Note writers and screen capture. ---
  void apply_screen_capture(bool, std::string_view) override {}
  void search_upsert(std::string_view note_id, std::string_view title, std::string_view body) override;
  void search_remove(std::string_view note_id) override;
  void bump_local_change() override {}
  void emit_snapshot_write_failed(std::string_view) override {}
  void emit_notes_deleted(std::string_view) override {}

  void hydrate_clipper_pairing(const std::vector<protocol::paired_extension::PairedExtension>&) override {}
  // Asks running backups of the states' backup runtime to stop and waits a
  // bounded time for the permit.
  void preempt_inflight_backup(VaultRuntimeState& state) override;
  void invalidate_quick_unlock(const std::filesystem::path& vault_root) override;

  // --- Version history. ---
  bool capture_snapshot(const SnapshotRequest& request) override;
  SnapshotCaptureOutcome capture_snapshot_reporting(const SnapshotRequest& request) override;
  kelo_format::IoResult<std::uint64_t> purge_note_snapshots(const std::filesystem::path& vault_root,
                                                            std::string_view note_id) override;

  // Once an attachment's text has arrived (OCR, a transcript): every note
  // that embeds it gets its attachment documents from the text cache again.
  void refresh_attachment_docs(VaultRuntimeState& state, std::string_view attachment_id);

 protected:
  // What hydrate_search_index does, a stored index checked against the
  // headers `headers` gives where it gives those of the vault's notes
  // directory; `headers` has been called by the time it returns.
  // hydrate_search_index and hydrate_note_indices both come here.
  virtual void hydrate_search_index_from(VaultRuntimeState& state, const note_nonce::HeadersRead& headers);
  // The states the hooks work on, asked at each call. Default: those given
  // at construction.
  virtual std::shared_ptr<const CoreStates> states() const;
  // How hydration extracts the attachments it finds without a cached text.
  // Default: none, so nothing is decrypted for a back-fill that could only
  // yield nothing.
  virtual TextExtractor hydration_extractor() const;

 private:
  kelo::runtime::Runtime& runtime_;
  const HostCtx& host_;
  const kelo_format::VaultIo& io_;
  std::shared_ptr<const CoreStates> states_;
};

}  // namespace kelo_core
