/*
 * Connects vault lifecycle events with the data derived from notes: the search index and
 * attachment references are filled after unlock, kept current as notes change, and saved or
 * cleared around a lock. Hooks that need shared state take a shared pointer from states() and hold
 * it until they return; where the member they need is absent, they do nothing or go on without it.
 * A search index that cannot be hydrated or persisted ends in a warning rather than an error for
 * the caller, while the snapshot hooks return their outcome.
 */
#include <cstdint>
#include <span>

#include "kelo/log/log.hpp"
#include "kelo/runtime/beside.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/backup.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/core_hooks.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/note_nonce.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/quick_unlock.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/snapshot_store.hpp"
#include "kelo_core/sync_cycle.hpp"
#include "kelo_core/vault_indices.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/workspace.hpp"
#include "kelo_core/plugins/attachments/attachment_docs.hpp"
#include "kelo_core/plugins/notes/note_commands.hpp"
#include "kelo_core/plugins/live/live_commands.hpp"
#include "kelo_core/plugins/snapshot_store/store_steps.hpp"

namespace kelo_core {
namespace {

namespace search_core = plugins::notes::search_sync_core;

constexpr const char* kHooksTarget = "kelo_core::lifecycle_hooks";

// For a vault whose attachment texts cannot be read: its notes alone.
class NoAttachmentDocs final : public search_core::AttachmentDocs {
 public:
  std::vector<search_core::AttachmentDoc> for_note(std::string_view, std::string_view,
                                                   std::string_view) const override {
    return {};
  }
};

// Views the text's own storage without copying, so the span must not outlive the text.
std::span<const std::uint8_t> blob_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The shared pointer keeps the index alive for as long as a hook works on it, whatever happens to
// the other owners.
struct SearchTarget {
  std::filesystem::path vault_dir;
  std::shared_ptr<search::SearchIndexState> search;
};

// The active vault's directory and the search index. Nothing after a WARN
// with `event` and `reason` "vault_dir_resolution_failed" or
// "state_unavailable".
std::optional<SearchTarget> search_target(const HostCtx& host, const CoreStates* states,
                                          const std::optional<VaultId>& id, std::string_view event) {
  // The directory is checked first, so when both are missing the warning names the directory
  // alone.
  const auto base = host.app_data_dir();
  if (!base) {
    kelo::log::warn(kHooksTarget, "", {{"event", event}, {"reason", "vault_dir_resolution_failed"}});
    return std::nullopt;
  }
  if (!states || !states->search) {
    kelo::log::warn(kHooksTarget, "", {{"event", event}, {"reason", "state_unavailable"}});
    return std::nullopt;
  }
  return SearchTarget{paths::active_vault_root_from_base(*base, id), states->search};
}

}  // namespace

CoreHooks::CoreHooks(kelo::runtime::Runtime& runtime, const HostCtx& host, const kelo_format::VaultIo& io,
                     std::shared_ptr<const CoreStates> states)
    : runtime_(runtime), host_(host), io_(io), states_(std::move(states)) {}

std::shared_ptr<const CoreStates> CoreHooks::states() const { return states_; }

// An empty extractor; hydration hands it to attachment_docs_for as it stands.
CoreHooks::TextExtractor CoreHooks::hydration_extractor() const { return {}; }

// --- After unlock and at lock ---------------------------------------------

void CoreHooks::hydrate_search_index(VaultRuntimeState& state) { hydrate_search_index_from(state, {}); }

// Resolves the target, picks the source of attachment texts and leaves the indexing to the search
// core. `headers` may be empty, which means that nobody is reading note headers alongside. If the
// core throws, the wait for the reader is skipped here; hydrate_note_indices makes up for it in
// its handler.
void CoreHooks::hydrate_search_index_from(VaultRuntimeState& state, const note_nonce::HeadersRead& headers) {
  constexpr std::string_view kSkipped = "search_index_hydrate_skipped";
  const auto held = states();
  // Whoever reads the headers (the attachment references) has ended by the
  // time this hook returns, as when the two ran in turn: what a shell starts
  // after it (the OCR backlog) may rely on both.
  const auto reader_ended = [&] {
    if (headers) (void)headers();
  };
  const auto target = search_target(host_, held.get(), state.active_vault_id(), kSkipped);
  // The early exit waits as well, so a missing search index does not let the caller run ahead of
  // the header reader.
  if (!target) return reader_ended();
  // Without attachment keys or a readable vault.meta the notes are indexed
  // without their attachments' texts.
  const auto provider = search_core::attachment_docs_for(state, io_, target->vault_dir, hydration_extractor());
  // Lives in this scope because `docs` may refer to it until the core call has returned.
  const NoAttachmentDocs none;
  const search_core::AttachmentDocs& docs =
      provider ? static_cast<const search_core::AttachmentDocs&>(*provider) : none;
  const auto done =
      search_core::hydrate_search_index_core(runtime_, host_, state, io_, target->vault_dir, *target->search, docs,
                                             headers);
  // Waits on success and on a returned error alike, before the result is looked at.
  reader_ended();
  if (!done) kelo::log::warn(kHooksTarget, "", {{"event", kSkipped}, {"reason", search_core::to_string(done.error())}});
}

void CoreHooks::reclaim_stray_attachment_blobs(VaultRuntimeState& state) {
  plugins::attachments::reclaim_stray_attachment_blobs(host_, io_, state);
}

// Fills the references on their own, without sharing the headers it reads; hydrate_note_indices is
// the variant that runs them together with the search index.
void CoreHooks::hydrate_attachment_refs(VaultRuntimeState& state) {
  const auto held = states();
  if (!held || !held->attachment_refs) return;
  plugins::attachments::hydrate_attachment_refs(host_, io_, state, *held->attachment_refs);
}

// Runs two jobs at once: the attachment references are hydrated beside this call and leave the
// note headers they read in `headers`, while the search index is hydrated here and picks those
// headers up through `read`. One pass over the headers can so serve both. By the time this returns
// or throws, finish() has been called on the job beside it.
void CoreHooks::hydrate_note_indices(VaultRuntimeState& state) {
  const auto held = states();
  // With no references to fill there is no header reader to share with, so the search index is
  // hydrated alone.
  if (!held || !held->attachment_refs) return hydrate_search_index(state);
  // Declared before `refs` so that it is destroyed after it; the job beside writes into it by
  // reference.
  note_nonce::NoteHeaders headers;
  kelo::runtime::Beside refs(runtime_, [&] {
    plugins::attachments::hydrate_attachment_refs(runtime_, host_, io_, state, *held->attachment_refs, headers,
                                                  &plugins::sync::note_pull::cycle_note_scan());
  });
  // The search index waits for the references only once it compares its
  // snapshot with the notes.
  const auto read = [&]() -> const note_nonce::NoteHeaders* {
    // Must precede the return: until the job has finished it may still be writing the headers. The
    // pointer handed out is good only while this function runs.
    refs.finish();
    return &headers;
  };
  try {
    hydrate_search_index_from(state, read);
  } catch (...) {
    // The references are hydrated whatever became of the search index;
    // the search index's failure is the one that goes on.
    try {
      refs.finish();
    } catch (...) {
    }
    throw;
  }
  // Unlike in the handler above, whatever finish() throws here goes on to the caller.
  refs.finish();
}

// Passes these hooks along to the flush, so they must still be usable while it runs. Without live
// sessions there is nothing to flush.
void CoreHooks::flush_live_sessions(VaultRuntimeState& state) {
  const auto held = states();
  if (!held || !held->live_sessions) return;
  plugins::live::commands::flush_live_sessions_before_lock(host_, io_, state, *this, *held->live_sessions);
}

void CoreHooks::persist_staged_workspace(VaultRuntimeState& state) {
  plugins::workspace::commands::persist_workspace_on_exit_from_host(host_, io_, state);
}

void CoreHooks::persist_search_index(VaultRuntimeState& state) {
  constexpr std::string_view kSkipped = "search_index_persist_skipped";
  const auto held = states();
  const auto target = search_target(host_, held.get(), state.active_vault_id(), kSkipped);
  // search_target has already logged the reason, so no second warning is needed.
  if (!target) return;
  // The revision bookkeeping is the core's (under the vault's persist
  // mutex): a change made while this runs stays dirty.
  const auto done = search_core::persist_search_index_core(runtime_, state, io_, target->vault_dir, *target->search);
  if (!done) kelo::log::warn(kHooksTarget, "", {{"event", kSkipped}, {"reason", search_core::to_string(done.error())}});
}

void CoreHooks::index_note_attachments(VaultRuntimeState& state, std::string_view note_id, std::string_view title,
                                       std::string_view body) {
  const auto held = states();
  // The environment carries a bare pointer to the states, null when there are none; `held` keeps
  // them alive until the call returns.
  search_core::index_note_attachments(CommandEnv{runtime_, state, host_, io_, *this, held.get()}, note_id, title,
                                      body);
}

void CoreHooks::index_pulled_note(VaultRuntimeState& state, std::string_view note_id, std::string_view text) {
  const auto held = states();
  // A pulled note is recorded only while the slot is unlocked, so one that arrives in another
  // state adds nothing to the indices.
  if (!held || !held->vault_indices || state.slot_kind_active() != SlotKind::Unlocked) return;
  held->vault_indices->apply(note_id, plugins::vault_indices::pulled_note_record(text));
}

void CoreHooks::refresh_attachment_docs(VaultRuntimeState& state, std::string_view attachment_id) {
  const auto held = states();
  search_core::refresh_attachment_docs_for(CommandEnv{runtime_, state, host_, io_, *this, held.get()}, attachment_id);
}

// --- Wipes and teardowns ---------------------------------------------------

void CoreHooks::zeroize_search_index() {
  if (const auto held = states(); held && held->search) held->search->clear();
}

void CoreHooks::zeroize_vault_indices() {
  if (const auto held = states(); held && held->vault_indices) held->vault_indices->clear();
}

void CoreHooks::zeroize_attachment_refs() {
  if (const auto held = states(); held && held->attachment_refs) held->attachment_refs->clear();
}

// Runs the teardown even when there are no states: each pointer is then null, and each can also be
// null by itself.
void CoreHooks::live_session_teardown_on_lock() {
  const auto held = states();
  plugins::live::teardown_on_lock(held ? held->live_sessions.get() : nullptr,
                                  held ? held->awareness_signal.get() : nullptr);
}

void CoreHooks::clear_staged_descriptor() { plugins::workspace::commands::clear_staged_descriptor(); }

// --- Note writers ------------------------------------------------------------

void CoreHooks::search_upsert(std::string_view note_id, std::string_view title, std::string_view body) {
  if (const auto held = states(); held && held->search) held->search->upsert(note_id, title, body);
}

void CoreHooks::search_remove(std::string_view note_id) {
  // Takes the attachments' entries out along with the note's, whereas the upsert above passes on
  // only the note's title and body.
  if (const auto held = states(); held && held->search) held->search->remove_note_and_attachments(note_id);
}

void CoreHooks::preempt_inflight_backup(VaultRuntimeState& state) {
  const auto core = states();
  if (!core || !core->backups) return;
  plugins::backup::preempt_inflight_backup_for_user_auth(state, *core->backups);
}

void CoreHooks::invalidate_quick_unlock(const std::filesystem::path& vault_root) {
  plugins::quick_unlock::invalidate_credential(io_, vault_root);
}

// --- Version history --------------------------------------------------------

bool CoreHooks::capture_snapshot(const SnapshotRequest& request) {
  // The names bind by position, so they must stay in the order of the fields of SnapshotRequest;
  // the same holds in the reporting variant.
  const auto& [vault_root, note_id, previous_text, now_ms, force] = request;
  return snapshot_store::capture_snapshot_best_effort(io_, vault_root, note_id, blob_bytes(previous_text), now_ms,
                                                      force);
}

// Tells apart a snapshot taken, with its id, from nothing captured and from a failure, where
// capture_snapshot gives a single bool.
SnapshotCaptureOutcome CoreHooks::capture_snapshot_reporting(const SnapshotRequest& request) {
  const auto& [vault_root, note_id, previous_text, now_ms, force] = request;
  using Kind = snapshot_store::SnapshotCapture::Kind;
  auto taken =
      snapshot_store::capture_snapshot_reporting_uuid(io_, vault_root, note_id, blob_bytes(previous_text), now_ms, force);
  switch (taken.kind) {
    case Kind::Captured: return SnapshotCaptured{std::move(taken.snapshot_id)};
    case Kind::Skipped: return SnapshotNothingCaptured{};
    // Leaves the switch for the failure return below, which also takes any value outside the
    // listed kinds. With no default case, a compiler that warns about unhandled enumerators will
    // point here when a kind is added.
    case Kind::Failed: break;
  }
  return SnapshotCaptureFailed{};
}

// Gives the number removed, as reported by the snapshot store. On failure only the error's kind is
// passed on; any other detail it holds is dropped.
kelo_format::IoResult<std::uint64_t> CoreHooks::purge_note_snapshots(const std::filesystem::path& vault_root,
                                                                     std::string_view note_id) {
  auto removed = snapshot_store::remove_all_note_snapshots(io_, vault_root / "snapshots", note_id);
  if (!removed) return kelo::err(removed.error().kind);
  return static_cast<std::uint64_t>(*removed);
}

}  // namespace kelo_core
