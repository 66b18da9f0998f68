/*
 * Logs lifecycle hook calls with their arguments, so that tests can check what was called and in
 * what order. The overrides go through record, which appends to the log under mu_ and then tells
 * the sink. Many do nothing more; a few pass on to VaultLifecycleHooks to keep its behaviour, and
 * the snapshot overrides answer with results set beforehand. clear empties the log but leaves the
 * sink and those results in place.
 */
#include "kelo_core/testing/recording_hooks.hpp"

namespace kelo_core::testing {

namespace {
std::string s(std::string_view v) { return std::string(v); }
}  // namespace

// The entry is in the log before the sink runs, and the sink runs with mu_ released, so it can
// call names() or count() and find the call it is being told about. name is copied into the entry,
// not moved, because the sink needs it afterwards.
void RecordingHooks::record(std::string name, std::vector<std::string> args) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lk(mu_);
    calls_.push_back(Call{name, std::move(args)});
    sink = sink_;
  }
  if (sink) sink(name);
}

void RecordingHooks::set_sink(std::function<void(const std::string&)> sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

std::vector<RecordingHooks::Call> RecordingHooks::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<std::string> RecordingHooks::names() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.name);
  return out;
}

// names() does the locking and returns a copy, so the joining works on a fixed list. An empty log
// gives an empty string.
std::string RecordingHooks::joined_names() const {
  std::string out;
  for (const auto& n : names()) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

std::size_t RecordingHooks::count(std::string_view name) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& c : calls_) n += c.name == name;
  return n;
}

// Looks for a subsequence, not an unbroken run. With a log of a, x, b the list {a, b} passes and
// {b, a} fails, since the search never goes back. Stepping past each match means that a name
// listed twice needs two separate calls. An empty list passes.
bool RecordingHooks::called_in_order(std::initializer_list<std::string_view> expected) const {
  auto got = names();
  auto it = got.begin();
  for (auto want : expected) {
    while (it != got.end() && *it != want) ++it;
    if (it == got.end()) return false;
    ++it;
  }
  return true;
}

void RecordingHooks::clear() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

void RecordingHooks::set_capture_snapshot_fails(bool fails) {
  std::lock_guard lk(mu_);
  capture_fails_ = fails;
}
// Passing nullopt puts capture_snapshot_reporting back on the base class's answer.
void RecordingHooks::set_capture_snapshot_reporting(std::optional<SnapshotCaptureOutcome> outcome) {
  std::lock_guard lk(mu_);
  reporting_ = std::move(outcome);
}
void RecordingHooks::set_purge_result(kelo_format::IoResult<std::uint64_t> result) {
  std::lock_guard lk(mu_);
  purge_result_ = result;
}

// The hooks that take a state and just record neither read nor log it; the entry holds the name
// alone, plus any text arguments.
void RecordingHooks::hydrate_search_index(VaultRuntimeState&) { record("hydrate_search_index"); }
void RecordingHooks::hydrate_spell(VaultRuntimeState&) { record("hydrate_spell"); }
void RecordingHooks::reclaim_stray_attachment_blobs(VaultRuntimeState&) {
  record("reclaim_stray_attachment_blobs");
}
void RecordingHooks::hydrate_attachment_refs(VaultRuntimeState&) {
  record("hydrate_attachment_refs");
}
void RecordingHooks::persist_search_index(VaultRuntimeState&) { record("persist_search_index"); }
void RecordingHooks::index_note_attachments(VaultRuntimeState&, std::string_view note_id,
                                            std::string_view title, std::string_view body) {
  record("index_note_attachments", {s(note_id), s(title), s(body)});
}
void RecordingHooks::zeroize_search_index() { record("zeroize_search_index"); }
void RecordingHooks::zeroize_spell() { record("zeroize_spell"); }
void RecordingHooks::zeroize_vault_indices() { record("zeroize_vault_indices"); }
void RecordingHooks::zeroize_attachment_refs() { record("zeroize_attachment_refs"); }
void RecordingHooks::abort_active_recording() { record("abort_active_recording"); }
void RecordingHooks::pdf_export_teardown_on_lock() { record("pdf_export_teardown_on_lock"); }
void RecordingHooks::agent_teardown_on_lock() { record("agent_teardown_on_lock"); }
void RecordingHooks::detached_windows_teardown_on_lock() {
  record("detached_windows_teardown_on_lock");
}
void RecordingHooks::live_session_teardown_on_lock() { record("live_session_teardown_on_lock"); }
void RecordingHooks::clear_staged_descriptor() { record("clear_staged_descriptor"); }
void RecordingHooks::teardown_on_slot_drop(VaultRuntimeState& state) {
  // Recorded before the base teardown runs, so any hooks which that teardown calls on this object
  // are logged after this entry.
  record("teardown_on_slot_drop");
  VaultLifecycleHooks::teardown_on_slot_drop(state);
}
void RecordingHooks::apply_screen_capture(bool protect, std::string_view reason) {
  record("apply_screen_capture", {protect ? "true" : "false", s(reason)});
}
void RecordingHooks::search_upsert(std::string_view note_id, std::string_view title,
                                   std::string_view body) {
  record("search_upsert", {s(note_id), s(title), s(body)});
}
void RecordingHooks::search_remove(std::string_view note_id) {
  record("search_remove", {s(note_id)});
}
void RecordingHooks::bump_local_change() { record("bump_local_change"); }
void RecordingHooks::emit_snapshot_write_failed(std::string_view note_id) {
  record("emit_snapshot_write_failed", {s(note_id)});
}
void RecordingHooks::emit_notes_deleted(std::string_view note_id) {
  record("emit_notes_deleted", {s(note_id)});
}
std::uint32_t RecordingHooks::effective_auto_lock_secs(std::optional<std::uint32_t> preference) {
  // An absent preference is logged as "none", which keeps it apart from a preference of zero,
  // logged as "0".
  record("effective_auto_lock_secs",
         {preference ? std::to_string(*preference) : std::string("none")});
  return VaultLifecycleHooks::effective_auto_lock_secs(preference);
}
void RecordingHooks::hydrate_clipper_pairing(
    const std::vector<protocol::paired_extension::PairedExtension>&) {
  // The record type is not complete here; the call itself is what is checked.
  record("hydrate_clipper_pairing");
}
void RecordingHooks::preempt_inflight_backup(VaultRuntimeState&) {
  record("preempt_inflight_backup");
}
void RecordingHooks::invalidate_quick_unlock(const std::filesystem::path& vault_root) {
  record("invalidate_quick_unlock", {vault_root.string()});
}
void RecordingHooks::clear_device_session_key() {
  record("clear_device_session_key");
  VaultLifecycleHooks::clear_device_session_key();
}
bool RecordingHooks::capture_snapshot(const SnapshotRequest& request) {
  // A structured binding matches by position, so these names must follow the order in which the
  // request declares its fields.
  const auto& [vault_root, note_id, previous_text, now_ms, force] = request;
  record("capture_snapshot", {vault_root.string(), s(note_id), s(previous_text),
                              std::to_string(now_ms), force ? "true" : "false"});
  // record locks mu_ itself, so the lock for reading the preset result is taken after it has
  // returned.
  std::lock_guard lk(mu_);
  // The flag is returned as it was set, not negated, so true reports a failed capture.
  return capture_fails_;
}
SnapshotCaptureOutcome RecordingHooks::capture_snapshot_reporting(const SnapshotRequest& request) {
  const auto& [vault_root, note_id, previous_text, now_ms, force] = request;
  record("capture_snapshot_reporting", {vault_root.string(), s(note_id), s(previous_text),
                                        std::to_string(now_ms), force ? "true" : "false"});
  // The preset is copied out so that mu_ is free when the base class runs; holding it there would
  // block any hook that comes back through record.
  std::optional<SnapshotCaptureOutcome> set;
  {
    std::lock_guard lk(mu_);
    set = reporting_;
  }
  if (set) return *set;
  return VaultLifecycleHooks::capture_snapshot_reporting(request);
}
kelo_format::IoResult<std::uint64_t> RecordingHooks::purge_note_snapshots(
    const std::filesystem::path& vault_root, std::string_view note_id) {
  record("purge_note_snapshots", {vault_root.string(), s(note_id)});
  std::lock_guard lk(mu_);
  return purge_result_;
}

}  // namespace kelo_core::testing
