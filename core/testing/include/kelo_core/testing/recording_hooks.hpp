// A VaultLifecycleHooks for tests: records every call (name and text
// arguments) in order, answers with settable results, and keeps the default
// bodies of effective_auto_lock_secs, teardown_on_slot_drop,
// clear_device_session_key and (unless a result is set)
// capture_snapshot_reporting after recording them.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo_core/lifecycle_hooks.hpp"

namespace kelo_core::testing {

class RecordingHooks : public VaultLifecycleHooks {
 public:
  struct Call {
    std::string name;
    std::vector<std::string> args;
    friend bool operator==(const Call&, const Call&) = default;
  };

  std::vector<Call> calls() const;
  std::vector<std::string> names() const;
  // The names joined with ", " (for failure messages).
  std::string joined_names() const;
  std::size_t count(std::string_view name) const;
  // True when the given names occur in this order among the recorded calls
  // (other calls may come between them).
  bool called_in_order(std::initializer_list<std::string_view> expected) const;
  void clear();
  // Every recorded name is also handed to `sink` (to interleave with other
  // recorders in one log).
  void set_sink(std::function<void(const std::string&)> sink);

  void set_capture_snapshot_fails(bool fails);
  void set_capture_snapshot_reporting(std::optional<SnapshotCaptureOutcome> outcome);
  void set_purge_result(kelo_format::IoResult<std::uint64_t> result);

  void hydrate_search_index(VaultRuntimeState&) override;
  void hydrate_spell(VaultRuntimeState&) override;
  void reclaim_stray_attachment_blobs(VaultRuntimeState&) override;
  void hydrate_attachment_refs(VaultRuntimeState&) override;
  void persist_search_index(VaultRuntimeState&) override;
  void index_note_attachments(VaultRuntimeState&, std::string_view note_id,
                              std::string_view title, std::string_view body) override;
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
  void teardown_on_slot_drop(VaultRuntimeState& state) override;
  void apply_screen_capture(bool protect, std::string_view reason) override;
  void search_upsert(std::string_view note_id, std::string_view title,
                     std::string_view body) override;
  void search_remove(std::string_view note_id) override;
  void bump_local_change() override;
  void emit_snapshot_write_failed(std::string_view note_id) override;
  void emit_notes_deleted(std::string_view note_id) override;
  std::uint32_t effective_auto_lock_secs(std::optional<std::uint32_t> preference) override;
  void hydrate_clipper_pairing(
      const std::vector<protocol::paired_extension::PairedExtension>&) override;
  void preempt_inflight_backup(VaultRuntimeState&) override;
  void invalidate_quick_unlock(const std::filesystem::path& vault_root) override;
  void clear_device_session_key() override;
  bool capture_snapshot(const SnapshotRequest& request) override;
  SnapshotCaptureOutcome capture_snapshot_reporting(const SnapshotRequest& request) override;
  kelo_format::IoResult<std::uint64_t> purge_note_snapshots(const std::filesystem::path& vault_root,
                                                            std::string_view note_id) override;

 private:
  void record(std::string name, std::vector<std::string> args = {});

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::function<void(const std::string&)> sink_;
  bool capture_fails_ = false;
  std::optional<SnapshotCaptureOutcome> reporting_;
  kelo_format::IoResult<std::uint64_t> purge_result_{0};
};

}  // namespace kelo_core::testing
