#include "desktop/desktop_hooks.hpp"

#include <cstdint>
#include <span>

#include "desktop/app.hpp"
#include "desktop/plugins/attachment_extractors.hpp"
#include "desktop/plugins/detached_window.hpp"
#include "desktop/plugins/notes/attachment_docs.hpp"
#include "desktop/plugins/notes/search_sync.hpp"
#include "desktop/plugins/ocr_backlog.hpp"
#include "desktop/plugins/recording.hpp"
#include "desktop/screen_capture.hpp"
#include "desktop/spell/dictionary_file.hpp"
#include "desktop/spell/spell_state.hpp"
#include "desktop/sync_signals.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/quick_unlock.hpp"
#include "kelo_core/vault_indices.hpp"
#include "kelo_core/workspace.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/snapshot_store.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"

namespace desktop {
namespace {

namespace search_core = kelo_core::plugins::notes::search_sync_core;
using kelo_core::plugins::live::LiveSessionRegistry;
using kelo_core::plugins::vault_indices::VaultIndicesState;
using kelo_core::search::SearchIndexState;

constexpr const char* kHooksTarget = "kelo_desktop_lib::desktop_hooks";

// For a vault whose attachment texts cannot be read: its notes alone.
class NoAttachmentDocs final : public search_core::AttachmentDocs {
 public:
  std::vector<search_core::AttachmentDoc> for_note(std::string_view, std::string_view,
                                                   std::string_view) const override {
    return {};
  }
};

std::span<const std::uint8_t> blob_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

DesktopHooks::DesktopHooks(App& app, const kelo_core::HostCtx& host, kelo_format::VaultIo& io)
    : app_(app), host_(host), io_(io) {}

// --- After unlock and at lock ---------------------------------------------

void DesktopHooks::hydrate_search_index(kelo_core::VaultRuntimeState& state) {
  constexpr std::string_view kSkipped = "search_index_hydrate_skipped";
  // The OCR backlog follows every hydration, a skipped one too.
  const struct BacklogAfter {
    App& app;
    ~BacklogAfter() { ocr_queue::spawn(app); }
  } backlog{app_};
  const auto target = search_sync::resolve_search_io(app_, host_, state.active_vault_id(), kSkipped);
  if (!target) return;
  // Without an engine nothing is extracted: no attachment is decrypted for
  // a back-fill that could only yield nothing.
  kelo_core::plugins::attachments::text_cache::Extractor extract;
  const auto extractors = app_.states().get<AttachmentExtractors>();
  if (extractors && !dynamic_cast<const ExtractorsNotAvailable*>(extractors.get()))
    extract = extractors->deferring_ocr();
  // Without attachment keys or a readable vault.meta the notes are indexed
  // without their attachments' texts.
  const auto provider = search_sync::attachment_docs_for(state, io_, target->vault_dir, std::move(extract));
  const NoAttachmentDocs none;
  const search_core::AttachmentDocs& docs = provider ? static_cast<const search_core::AttachmentDocs&>(*provider) : none;
  const auto done =
      search_core::hydrate_search_index_core(app_.runtime(), host_, state, io_, target->vault_dir, *target->search, docs);
  if (!done) kelo::log::warn(kHooksTarget, "", {{"event", kSkipped}, {"reason", search_core::to_string(done.error())}});
}

// A dictionary file that does not open leaves the spell state un-hydrated,
// so the commands that add words refuse instead of writing a shorter list.
void DesktopHooks::hydrate_spell(kelo_core::VaultRuntimeState& state) {
  const auto spell = app_.states().get<spell::SpellState>();
  if (!spell) return;
  const auto dir = kelo_core::paths::vault_dir_for_id_from_host(host_, state.active_vault_id());
  if (!dir) {
    kelo::log::warn(kHooksTarget, "", {{"event", "spell_hydrate_skip"}, {"reason", "vault_dir_resolution_failed"}});
    return;
  }
  if (auto data = spell::read_dictionary_for_hydration(state, io_, *dir)) spell->hydrate_words(std::move(*data));
}

void DesktopHooks::reclaim_stray_attachment_blobs(kelo_core::VaultRuntimeState& state) {
  kelo_core::plugins::attachments::reclaim_stray_attachment_blobs(host_, io_, state);
}

void DesktopHooks::hydrate_attachment_refs(kelo_core::VaultRuntimeState& state) {
  const auto refs = app_.states().get<kelo_core::plugins::attachments::AttachmentRefsState>();
  if (!refs) return;
  kelo_core::plugins::attachments::hydrate_attachment_refs(host_, io_, state, *refs);
}

void DesktopHooks::flush_live_sessions(kelo_core::VaultRuntimeState& state) {
  const auto registry = app_.states().get<LiveSessionRegistry>();
  if (!registry) return;
  kelo_core::plugins::live::commands::flush_live_sessions_before_lock(host_, io_, state, *this, *registry);
}

void DesktopHooks::persist_search_index(kelo_core::VaultRuntimeState& state) {
  search_sync::persist_search_index(app_, host_, io_, state);
}

void DesktopHooks::index_note_attachments(kelo_core::VaultRuntimeState& state, std::string_view note_id,
                                          std::string_view title, std::string_view body) {
  const auto search = app_.states().get<SearchIndexState>();
  search_sync::index_note_attachments(state, host_, io_, search.get(), note_id, title, body);
}

// --- Wipes and teardowns ---------------------------------------------------

void DesktopHooks::zeroize_search_index() {
  if (const auto search = app_.states().get<SearchIndexState>()) search->clear();
}

void DesktopHooks::zeroize_spell() {
  if (const auto spell = app_.states().get<spell::SpellState>()) spell->clear();
}

void DesktopHooks::zeroize_vault_indices() {
  if (const auto indices = app_.states().get<VaultIndicesState>()) indices->clear();
}

void DesktopHooks::zeroize_attachment_refs() {
  if (const auto refs = app_.states().get<kelo_core::plugins::attachments::AttachmentRefsState>()) refs->clear();
}

// Voice first, then the meeting; neither waits for its capture thread.
void DesktopHooks::abort_active_recording() {
  recording::abort_active_recording(app_);
  recording::abort_active_session(app_);
}
void DesktopHooks::pdf_export_teardown_on_lock() {}
void DesktopHooks::agent_teardown_on_lock() {}
void DesktopHooks::detached_windows_teardown_on_lock() { detached_window::teardown_on_lock(app_); }

void DesktopHooks::live_session_teardown_on_lock() {
  // No awareness channel is kept on the desktop yet.
  const auto registry = app_.states().get<LiveSessionRegistry>();
  kelo_core::plugins::live::teardown_on_lock(registry.get(), nullptr);
}

void DesktopHooks::clear_staged_descriptor() { kelo_core::plugins::workspace::commands::clear_staged_descriptor(); }

// --- Note writers and screen capture ---------------------------------------

void DesktopHooks::apply_screen_capture(bool protect, std::string_view reason) {
  screen_capture::apply(app_, protect, reason);
}

void DesktopHooks::search_upsert(std::string_view note_id, std::string_view title, std::string_view body) {
  if (const auto search = app_.states().get<SearchIndexState>()) search->upsert(note_id, title, body);
}

void DesktopHooks::search_remove(std::string_view note_id) {
  if (const auto search = app_.states().get<SearchIndexState>()) search->remove_note_and_attachments(note_id);
}

void DesktopHooks::bump_local_change() {
  if (const auto counter = app_.states().get<SyncLocalChange>()) counter->count.fetch_add(1);
}

void DesktopHooks::emit_snapshot_write_failed(std::string_view note_id) {
  app_.emit("snapshot://write-failed", kelo_core::EventPayload::text(std::string(note_id)).to_json_text());
}

void DesktopHooks::emit_notes_deleted(std::string_view note_id) {
  app_.emit("notes://deleted", kelo_core::EventPayload::text(std::string(note_id)).to_json_text());
}

// The clipper relay is not part of the desktop yet.
void DesktopHooks::hydrate_clipper_pairing(const std::vector<protocol::paired_extension::PairedExtension>&) {}

// No background backup runs on the desktop yet, so the permit is never held
// by one.
void DesktopHooks::preempt_inflight_backup(kelo_core::VaultRuntimeState&) {}

void DesktopHooks::invalidate_quick_unlock(const std::filesystem::path& vault_root) {
  kelo_core::plugins::quick_unlock::invalidate_credential(io_, vault_root);
}

// --- Version history --------------------------------------------------------

bool DesktopHooks::capture_snapshot(const std::filesystem::path& vault_root, std::string_view note_id,
                                    std::string_view previous_text, std::uint64_t now_ms, bool force) {
  return kelo_core::snapshot_store::capture_snapshot_best_effort(io_, vault_root, note_id, blob_bytes(previous_text), now_ms,
                                                                 force);
}

kelo_core::SnapshotCaptureOutcome DesktopHooks::capture_snapshot_reporting(const std::filesystem::path& vault_root,
                                                                           std::string_view note_id,
                                                                           std::string_view previous_text,
                                                                           std::uint64_t now_ms, bool force) {
  using Kind = kelo_core::snapshot_store::SnapshotCapture::Kind;
  auto taken = kelo_core::snapshot_store::capture_snapshot_reporting_uuid(io_, vault_root, note_id,
                                                                          blob_bytes(previous_text), now_ms, force);
  switch (taken.kind) {
    case Kind::Captured: return kelo_core::SnapshotCaptured{std::move(taken.snapshot_id)};
    case Kind::Skipped: return kelo_core::SnapshotNothingCaptured{};
    case Kind::Failed: break;
  }
  return kelo_core::SnapshotCaptureFailed{};
}

kelo_format::IoResult<std::uint64_t> DesktopHooks::purge_note_snapshots(const std::filesystem::path& vault_root,
                                                                        std::string_view note_id) {
  auto removed = kelo_core::snapshot_store::remove_all_note_snapshots(io_, vault_root / "snapshots", note_id);
  if (!removed) return kelo::err(removed.error().kind);
  return static_cast<std::uint64_t>(*removed);
}

}  // namespace desktop
