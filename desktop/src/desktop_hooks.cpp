/*
 * Ties the core's vault lifecycle to the states that the desktop app manages. The hydrate hooks
 * fill those states from vault data, the zeroize and teardown hooks empty them or stop their work,
 * and the rest pass on screen capture, change counting and events. States are looked up in
 * app_.states() at the time of the call, and the hooks here that use one directly skip it when it
 * is not registered. Where a hook extends one of CoreHooks, the base version runs first and the
 * desktop's own step follows.
 */
#include "desktop/desktop_hooks.hpp"

#include "desktop/app.hpp"
#include "desktop/plugins/attachment_extractors.hpp"
#include "desktop/plugins/clipper_pairing/state.hpp"
#include "desktop/plugins/detached_window.hpp"
#include "desktop/plugins/ocr_backlog.hpp"
#include "desktop/plugins/pdf_export/plugin.hpp"
#include "desktop/plugins/recording.hpp"
#include "desktop/screen_capture.hpp"
#include "kelo_core/spell_dictionary.hpp"
#include "desktop/spell/spell_state.hpp"
#include "desktop/sync_signals.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/backup.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/export.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/plugins/agent/runs.hpp"
#include "kelo_core/plugins/agent/sessions.hpp"
#include "desktop/plugins/local_inference.hpp"
#include "kelo_core/local_inference.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/vault_indices.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"

namespace desktop {
namespace {

constexpr const char* kHooksTarget = "kelo_desktop_lib::desktop_hooks";

}  // namespace

// Collects the core's states from the app's registry into one object. The lookups happen here and
// now: a state registered later is not in an object already built.
std::shared_ptr<kelo_core::CoreStates> managed_core_states(App& app) {
  auto& states = app.states();
  namespace att = kelo_core::plugins::attachments;
  namespace unlock = kelo_core::plugins::vault_unlock;
  return std::make_shared<kelo_core::CoreStates>(kelo_core::CoreStates{
      .search = states.get<kelo_core::search::SearchIndexState>(),
      .vault_indices = states.get<kelo_core::plugins::vault_indices::VaultIndicesState>(),
      .live_sessions = states.get<kelo_core::plugins::live::LiveSessionRegistry>(),
      .awareness_signal = states.get<kelo_core::plugins::live::AwarenessSignal>(),
      .attachment_refs = states.get<att::AttachmentRefsState>(),
      .attachment_import = states.get<unlock::import_source::AttachmentImportTarget>(),
      .attachment_sync_queue = states.get<att::AttachmentSyncQueue>(),
      .conversation_refs = states.get<att::ConversationReferences>(),
      .prefs = states.get<unlock::PrefsSource>(),
      .local_inference = states.get<kelo_core::plugins::local_inference::LocalInferenceState>(),
      .exports = states.get<kelo_core::plugins::export_::commands::ExportRuntime>(),
      .backups = states.get<kelo_core::plugins::backup::BackupRuntime>(),
  });
}

DesktopHooks::DesktopHooks(App& app, const kelo_core::HostCtx& host, kelo_format::VaultIo& io)
    : CoreHooks(app.runtime(), host, io, nullptr), app_(app), host_(host), io_(io) {}

// Builds a new object on each call, so states registered after these hooks were constructed are
// still picked up.
std::shared_ptr<const kelo_core::CoreStates> DesktopHooks::states() const { return managed_core_states(app_); }

kelo_core::CoreHooks::TextExtractor DesktopHooks::hydration_extractor() const {
  // ExtractorsNotAvailable is a registered placeholder, not a working extractor, so it is treated
  // like no registration and yields an empty function. Otherwise hydration gets the variant that
  // defers OCR, and the backlog started after hydration is where that work continues.
  const auto extractors = app_.states().get<AttachmentExtractors>();
  if (extractors && !dynamic_cast<const ExtractorsNotAvailable*>(extractors.get())) return extractors->deferring_ocr();
  return {};
}

// --- After unlock and at lock ---------------------------------------------

void DesktopHooks::hydrate_search_index_from(kelo_core::VaultRuntimeState& state,
                                             const kelo_core::note_nonce::HeadersRead& headers) {
  // The OCR backlog follows every hydration, a skipped one too.
  const struct BacklogAfter {
    App& app;
    ~BacklogAfter() { ocr_queue::spawn(app); }
  } backlog{app_};
  // The guard above is destroyed when this scope ends, so the backlog is spawned after the base
  // call has finished, whether it returned or threw. Calling spawn() on a line below would miss
  // the second case.
  CoreHooks::hydrate_search_index_from(state, headers);
}

// A dictionary file that does not open leaves the spell state un-hydrated,
// so the commands that add words refuse instead of writing a shorter list.
void DesktopHooks::hydrate_spell(kelo_core::VaultRuntimeState& state) {
  const auto spell = app_.states().get<spell::SpellState>();
  if (!spell) return;
  // The dictionary is looked for in the directory of the active vault, so the state passed in must
  // already name that vault. If the directory cannot be resolved, the skip is logged and the spell
  // state stays as it was.
  const auto dir = kelo_core::paths::vault_dir_for_id_from_host(host_, state.active_vault_id());
  if (!dir) {
    kelo::log::warn(kHooksTarget, "", {{"event", "spell_hydrate_skip"}, {"reason", "vault_dir_resolution_failed"}});
    return;
  }
  if (auto data = kelo_core::plugins::spell_dictionary::read_dictionary_for_hydration(state, io_, *dir)) spell->hydrate_words(std::move(*data));
}

// --- Wipes and teardowns ---------------------------------------------------

void DesktopHooks::hydrate_clipper_pairing(const std::vector<protocol::paired_extension::PairedExtension>& pairings) {
  const auto pairing = app_.states().get<clipper_pairing::PairingState>();
  if (!pairing) return;
  // The new registry is built in full and then replaces the old one; nothing is merged, so
  // pairings absent from the list are gone afterwards. Revoked records are loaded too, which lets
  // validate() go on telling Revoked from NotPaired.
  auto registry = clipper::token::from_stored(pairings);
  // Counted before the move below empties the registry. The count is of distinct extension ids:
  // two live records of one extension and one revoked record of another give 1.
  const auto live = registry.live_extension_ids().size();
  pairing->replace_registry(std::move(registry));
  kelo::log::debug(kHooksTarget, "", {{"event", "clipper_pairing_registry_loaded"}, {"live_pairings", live}});
}

// Local inference is torn down together with the indices, after the base class has cleared its
// own.
void DesktopHooks::zeroize_vault_indices() {
  CoreHooks::zeroize_vault_indices();
  local_inference::teardown_on_lock(app_);
}

void DesktopHooks::zeroize_spell() {
  if (const auto spell = app_.states().get<spell::SpellState>()) spell->clear();
}

// Voice first, then the meeting; neither waits for its capture thread.
void DesktopHooks::abort_active_recording() {
  recording::abort_active_recording(app_);
  recording::abort_active_session(app_);
}

void DesktopHooks::detached_windows_teardown_on_lock() { detached_window::teardown_on_lock(app_); }
void DesktopHooks::pdf_export_teardown_on_lock() { pdf_export::teardown_on_lock(app_); }
// Runs first (every cancel flag raised, so no step puts its session back),
// then their sessions, wiped.
void DesktopHooks::agent_teardown_on_lock() {
  // Each state is looked up separately, so the sessions are cleared even where no run state is
  // registered.
  if (const auto runs = app_.states().get<kelo_core::plugins::agent::AgentRunState>()) runs->clear();
  if (const auto sessions = app_.states().get<kelo_core::plugins::agent::sessions::AgentSessionState>())
    sessions->clear();
}

// --- Screen capture, the sync counter and events ------------------------------

void DesktopHooks::apply_screen_capture(bool protect, std::string_view reason) {
  screen_capture::apply(app_, protect, reason);
}

void DesktopHooks::bump_local_change() {
  // One atomic step, so changes reported by several threads at once are all counted.
  if (const auto counter = app_.states().get<SyncLocalChange>()) counter->count.fetch_add(1);
}

void DesktopHooks::emit_snapshot_write_failed(std::string_view note_id) {
  // The id is copied into the payload and sent as JSON text, so the event does not depend on the
  // caller's buffer.
  app_.emit("snapshot://write-failed", kelo_core::EventPayload::text(std::string(note_id)).to_json_text());
}

void DesktopHooks::emit_notes_deleted(std::string_view note_id) {
  app_.emit("notes://deleted", kelo_core::EventPayload::text(std::string(note_id)).to_json_text());
}

}  // namespace desktop
