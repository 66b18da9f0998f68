#include "plugins/sync/cycle/cycle_finish.hpp"

#include <algorithm>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/uuid.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/note_nonce.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/vault_indices.hpp"
#include "kelo_format/title_extract.hpp"
#include "kelo_core/plugins/device_binding/claims.hpp"
#include "kelo_core/plugins/live/live_commands.hpp"
#include "kelo_core/plugins/notes/daily_match.hpp"
#include "kelo_core/plugins/notes/note_commands.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/cycle/orchestrator.hpp"
#include "kelo_core/plugins/vault_label/writeback.hpp"

namespace kelo_core::plugins::sync::cycle {

namespace {

constexpr std::string_view kTarget = kCycleLogTarget;
using note_pull::PulledNoteWrite;

bool same_vault(const CycleEnv& env, const CycleTail& tail) { return env.state.active_vault_id() == tail.active_vault_id; }

// The file now is the server's copy: its baseline is that record, so the
// push does not take it for a local edit on an older version.
void record_written_baseline(const CycleEnv& env, const CycleTail& tail, const DeferredLiveNote& note) {
  const auto nonce = note_nonce::read_kln_content_nonce(note.blob);
  if (!nonce) return;
  engine::SyncMeta m;
  m.blob_id = note.note_id;
  m.content_nonce = *nonce;
  m.version = note.version;
  const std::string hex = kelo::hex::encode_lower(note.note_id);
  auto r = state::update_sync_state(env.io, tail.vault_root, [&](state::SyncState& s) {
    orchestrator::record_blob_baseline(s, hex, m);
    return state::Change<bool>{true, true};
  });
  if (!r)
    kelo::log::warn(kTarget, "a pulled note was written but its baseline was not stored; the next cycle compares again",
                    {{"stage", "finish_cycle"}, {"event", "live_fallback_baseline_unsaved"}});
}

// One pulled note a live session held when the pull ran.
void apply_live_note(const CycleEnv& env, const CycleTail& tail, const DeferredLiveNote& note) {
  const std::string id = kelo::Uuid{note.note_id}.to_string();
  auto merged = env.live.apply_and_queue(id, [&](live::LiveSession& s) {
    return s.merge_pulled(note.blob, tail.items_key.span(), tail.key_id);
  });
  if (merged) {
    if (!*merged) {
      // The session stays open with its own text; the pull lists the note
      // again next cycle.
      kelo::log::warn(kTarget, "a pulled note did not merge into its live session; it is pulled again next cycle",
                      {{"stage", "finish_cycle"},
                       {"event", "live_merge_failed"},
                       {"error", std::string(live::to_string(merged->error()))}});
      return;
    }
    auto flushed = live::commands::flush_live_session_to_dir(env.io, env.live, env.hooks, env.state, tail.items_key,
                                                             tail.key_id, tail.notes_dir, id, false);
    if (!flushed)
      kelo::log::warn(kTarget, "a merged live note was not written; its session keeps the merge for its next flush",
                      {{"stage", "finish_cycle"},
                       {"event", "live_flush_failed"},
                       {"error", std::string(live::commands::to_string(flushed.error().kind))}});
    env.host.emit("sync://live-remote-merged", EventPayload::text(id));
    return;
  }
  // The session let go: the note is written as any pulled note, never over
  // a session opened meanwhile.
  auto wrote = note_pull::apply_pulled_note_blob(env.io, tail.notes_dir, note.note_id, note.blob,
                                                 note.expected_nonce_hex, &env.live);
  if (!wrote) {
    kelo::log::warn(kTarget, "a pulled note could not be written; it is pulled again next cycle",
                    {{"stage", "finish_cycle"},
                     {"event", "live_fallback_write_failed"},
                     {"error", std::string(kelo_format::to_string(wrote.error()))}});
    return;
  }
  if (*wrote == PulledNoteWrite::Written) record_written_baseline(env, tail, note);
  index_fallback_written_note(env, tail, id, wrote);
  env.host.emit("sync://remote-merged", EventPayload::text(id));
}

// The preferences changed on another device: the cached label and icon
// follow, and the page re-reads them.
void reload_prefs(const CycleEnv& env, const CycleTail& tail, const FinishSteps& steps) {
  auto prefs = prefs::commands::prefs_read_with_dir(tail.vault_root, env.state, env.io);
  if (prefs) {
    if (const auto active = env.state.active_vault_id()) {
      env.state.set_cached_label(*active, prefs->label);
      env.state.set_cached_icon(*active, prefs->icon);
      std::optional<std::string_view> label;
      if (prefs->label) label = *prefs->label;
      vault_label::persist_label_from_host(env.host, env.io, tail.vault_root, steps.label_keychain(), *active, label);
    }
  } else {
    kelo::log::warn(kTarget, "the synchronised preferences could not be read; the label stays as it was",
                    {{"stage", "finish_cycle"}, {"event", "prefs_reload_failed"}});
  }
  env.host.emit("kelo://prefs-changed", EventPayload::empty());
}

void repair_binding_conflict(const CycleEnv& env, const CycleTail& tail, const SyncSummary& summary,
                             const FinishSteps& steps) {
  const auto conflicts = static_cast<std::uint64_t>(summary.binding_conflicts.size());
  if (!same_vault(env, tail)) {
    kelo::log::warn(kTarget,
                    "the active vault changed while this cycle ran; the binding conflict is left to the next cycle "
                    "rather than signed against a store this session no longer holds the key for",
                    {{"stage", "device_bindings"}, {"event", "conflict_vault_switched"}, {"conflicts", conflicts}});
    return;
  }
  const auto& services = steps.claim_services();
  auto device = device_binding::session_device_id(services, env.host, env.io, tail.vault_root);
  if (!device) {
    kelo::log::warn(kTarget, "no device id to re-write, so the binding conflict was not repaired on this device",
                    {{"stage", "device_bindings"},
                     {"event", "conflict_unrepairable"},
                     {"error", std::string(device_binding::to_string(device.error().kind))}});
    return;
  }
  if (!conflict_is_ours(summary.binding_conflicts, device_binding::device_id_hex(*device))) {
    kelo::log::warn(kTarget,
                    "a device-binding pair this device is not party to was refused; re-writing this device's row "
                    "cannot separate it, so nothing was written",
                    {{"stage", "device_bindings"}, {"event", "conflict_not_ours"}, {"conflicts", conflicts}});
    return;
  }
  auto written =
      device_binding::write_own_binding_with_dir(env.io, env.state, tail.vault_root, true, env.host, services);
  if (written) {
    kelo::log::info(kTarget,
                    "this device re-wrote its own binding row at a higher version; the next cycle's merge resolves "
                    "the pair",
                    {{"stage", "device_bindings"},
                     {"event", "conflict_reclaimed"},
                     {"outcome", std::string(device_binding::log_word(written->outcome))}});
  } else {
    kelo::log::warn(kTarget, "the binding conflict could not be repaired on this device; the store stays frozen for now",
                    {{"stage", "device_bindings"},
                     {"event", "conflict_unrepaired"},
                     {"error", std::string(device_binding::to_string(written.error().kind))}});
  }
}

}  // namespace

bool conflict_is_ours(std::span<const std::string> conflicts, std::string_view device_hex) noexcept {
  return std::any_of(conflicts.begin(), conflicts.end(), [&](const std::string& c) { return c == device_hex; });
}

std::vector<std::string_view> remote_apply_events(const SyncSummary& summary) {
  std::vector<std::string_view> out;
  if (summary.themes_changed) out.emplace_back("kelo://themes-changed");
  return out;
}

void reindex_pulled_notes(const CycleEnv& env, const CycleTail& tail, std::span<const std::string> note_ids) {
  // However each ends, the page may read these notes again from here on.
  struct Unexpect {
    std::span<const std::string> ids;
    ~Unexpect() {
      for (const auto& id : ids) vault_indices::unexpect_pulled_facts(id);
    }
  } const unexpect{note_ids};
  for (const auto& id : note_ids) {
    if (!same_vault(env, tail)) return;
    auto text = notes::commands::note_read_with_dir(env.runtime, tail.notes_dir, id, env.state, env.io, env.host);
    if (!text) continue;
    // The page never sees a pulled note's text: the back end reads its title,
    // links and tags for the indices itself.
    env.hooks.index_pulled_note(env.state, id, text->view());
    const auto fm = kelo_format::title_extract::extract_title_slices(text->view()).frontmatter;
    if (fm && notes::daily_match::fm_deleted_value_strict(*fm)) {
      env.hooks.search_remove(id);
      continue;
    }
    notes::commands::reindex_note(env.hooks, env.state, id, text->view(), true);
  }
}

// As a deletion made here: no snapshot outlives the note, and neither the
// index nor the UI keeps showing it.
void forget_deleted_notes(const CycleEnv& env, const CycleTail& tail, std::span<const std::string> note_ids) {
  for (const auto& id : note_ids) {
    if (!same_vault(env, tail)) return;
    (void)env.runtime.run_blocking([&] { (void)env.hooks.purge_note_snapshots(tail.vault_root, id); });
    env.hooks.search_remove(id);
    env.hooks.emit_notes_deleted(id);
  }
}

void index_fallback_written_note(const CycleEnv& env, const CycleTail& tail, std::string_view note_id,
                                 const kelo::Result<PulledNoteWrite, kelo_format::IoFailureKind>& wrote) {
  if (!wrote || *wrote != PulledNoteWrite::Written) return;
  const std::string id(note_id);
  reindex_pulled_notes(env, tail, std::span<const std::string>(&id, 1));
}

const vault_label::LabelKeychain& FinishSteps::label_keychain() const { return vault_label::platform_keychain(); }

const device_binding::ClaimServices& FinishSteps::claim_services() const {
  static const device_binding::ClaimServices services{.key_store = &device_binding::secret_service_device_key_store()};
  return services;
}

// FinishSteps::person_ai_sync is the people room's (person_ai_sync.cpp).

const FinishSteps& default_finish_steps() {
  static const FinishSteps steps;
  return steps;
}

void finish_ran(const CycleEnv& env, const CycleTail& tail, const SyncSummary& summary, const FinishSteps& steps) {
  if (!summary.binding_conflicts.empty()) repair_binding_conflict(env, tail, summary, steps);
  reindex_pulled_notes(env, tail, summary.written_note_ids);
  forget_deleted_notes(env, tail, summary.deleted_note_ids);
  for (const auto& note : summary.deferred_live_notes) {
    // Another vault's keys and directory are not this note's.
    if (!same_vault(env, tail)) break;
    apply_live_note(env, tail, note);
  }
  for (const auto& id : summary.merged_note_ids) env.host.emit("sync://remote-merged", EventPayload::text(id));
  if (summary.reconciled) {
    env.host.emit("sync://reconcile-started", EventPayload::empty());
    env.host.emit("sync://reconcile-finished", EventPayload::empty());
  }
  if (summary.credential_ambiguous) env.host.emit("sync://credential-ambiguous", EventPayload::empty());
  if (summary.head_set_aside) env.host.emit("sync://integrity-alert", EventPayload::empty());
  if (summary.prefs_changed) reload_prefs(env, tail, steps);
  for (const auto name : remote_apply_events(summary)) env.host.emit(std::string(name), EventPayload::empty());
  if (summary.dictionary_changed) env.hooks.hydrate_spell(env.state);
  const auto now = env.host.now_unix_millis();
  state::record_cycle_success(tail.vault_root, now);
  (void)state::stamp_clock(env.io, tail.vault_root, &state::SyncState::last_success_at_ms, now);
  if (summary.pushed != 0 || summary.tombstones_pushed != 0 || summary.attachments_uploaded != 0 ||
      summary.head_advanced)
    (void)state::stamp_clock(env.io, tail.vault_root, &state::SyncState::last_upload_at_ms, now);
}

void finish_common_tail(const CycleEnv& env, const CycleTail& tail, const FinishSteps& steps) {
  if (auto e = steps.person_ai_sync(env))
    kelo::log::warn(kTarget, "the person-private AI profile did not sync this cycle",
                    {{"stage", "person_ai_sync"}, {"error", *e}});
  if (!tail.owner_key_held) {
    if (auto e = steps.adopt_member_rotation(env))
      kelo::log::warn(kTarget, "a member group-key rotation was not adopted this cycle",
                      {{"stage", "member_rotation_adopt"}, {"error", *e}});
    return;
  }
  auto drained = steps.drain_rotation_outbox(env);
  if (!drained) {
    kelo::log::warn(kTarget, "an owner rotation-package delivery is still pending",
                    {{"stage", "rotation_outbox_drain"}, {"error", drained.error()}});
  } else if (*drained) {
    env.hooks.bump_local_change();
  }
}

}  // namespace kelo_core::plugins::sync::cycle
