/*
 * Applies the approved parts of an agent run to the vault and later undoes them. An apply passes
 * the gates, claims the session, fixes one vault directory, then writes notes first and settings
 * second. What was applied is removed from the session and stored in AgentRunState as an
 * AppliedRun with restore points, digests and previous setting values. An undo takes that record,
 * tries every item on its own, and offers whatever failed back to the run state for another
 * attempt. Restore points and written digests are matched by position, so both lists must keep the
 * same order.
 */
#include "kelo_core/plugins/agent/apply_commands.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/plugins/agent/apply_adapters.hpp"
#include "kelo_core/plugins/agent/host_adapters.hpp"
#include "kelo_core/plugins/agent/host_commands.hpp"
#include "kelo_core/vault_indices.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/plugins/notes/edit.hpp"
#include "kelo_core/plugins/live/live_commands.hpp"
#include "kelo_core/plugins/snapshots/snapshot_commands.hpp"
#include "protocol/prefs/prefs_view.hpp"

namespace kelo_core::plugins::agent::host_commands {

namespace {

namespace fs = std::filesystem;
using K = AgentErrorKind;
using apply::ApplyOutcome;
using apply::RefusedSetting;
using apply::SettingRejection;
using notes::commands::BaseHash;

constexpr std::string_view kTarget = "kelo_core::agent";

void warn(std::string_view event, std::string_view error_kind) {
  kelo::log::warn(kTarget, "", {{"event", event}, {"error_kind", error_kind}});
}

// The session's `applying` flag for the length of one apply, given back on
// every way out.
class ApplyingFlag {
 public:
  // The run id is kept by reference, so the string must outlive this object; the destructor needs
  // it to release the claim.
  ApplyingFlag(sessions::AgentSessionState& sessions, const std::string& run_id)
      : sessions_(sessions), run_id_(run_id), claim_(sessions.claim_apply(run_id)) {}
  ~ApplyingFlag() {
    // A Busy result means another apply holds the flag. Releasing it here would end that apply's
    // claim and let a third one start beside it.
    if (claim_ == sessions::ApplyClaim::Claimed) sessions_.release_apply(run_id_);
  }
  // A copy would release the same claim a second time.
  ApplyingFlag(const ApplyingFlag&) = delete;
  ApplyingFlag& operator=(const ApplyingFlag&) = delete;
  bool busy() const { return claim_ == sessions::ApplyClaim::Busy; }

 private:
  sessions::AgentSessionState& sessions_;
  const std::string& run_id_;
  sessions::ApplyClaim claim_;
};

// The folders a created note or a moved one may name: the vault's top level,
// every indexed note's folder and the person's deliberate folders.
std::set<std::string> known_folder_keys(const CommandEnv& env, const std::optional<PrefsView>& prefs) {
  RecordMap records;
  // Without indices the record map stays empty, and the result rests on the deliberate folders and
  // whatever known_folders adds itself.
  if (env.states && env.states->vault_indices) records = env.states->vault_indices->snapshot();
  static const std::vector<std::string> kNone;
  const auto& deliberate = prefs ? prefs->deliberate_folders : kNone;
  auto keys = known_folders(records, deliberate);
  // The snapshot is a local copy of indexed note data, so it is wiped once the keys have been
  // built from it.
  vault_indices::wipe_records(records);
  return keys;
}

// The edits the apply routine wrote: those that reached it minus those it refused.
std::vector<ProposedEdit> edits_applied(const std::vector<ProposedEdit>& reached, const ApplyOutcome& out) {
  // Refusals are matched by position in reached: with three edits and a refusal at index 1, edits
  // 0 and 2 are returned.
  std::set<std::uint64_t> refused;
  for (const auto& r : out.refused) refused.insert(r.index);
  std::vector<ProposedEdit> applied;
  for (std::size_t i = 0; i < reached.size(); ++i) {
    if (!refused.contains(i)) applied.push_back(reached[i]);
  }
  return applied;
}

// Unlike edits_applied, this matches the index stored beside each setting, not its place in the
// list. With settings numbered 0 and 2 and a refusal for 2, setting 0 is returned, although the
// refused one sits at place 1.
std::vector<ProposedSetting> settings_applied(const std::vector<std::pair<std::uint64_t, ProposedSetting>>& reached,
                                              const std::vector<RefusedSetting>& refused_list) {
  std::set<std::uint64_t> refused;
  for (const auto& r : refused_list) refused.insert(r.index);
  std::vector<ProposedSetting> applied;
  for (const auto& [index, s] : reached) {
    if (!refused.contains(index)) applied.push_back(s);
  }
  return applied;
}

// Does not fail the apply. The notes have already been written by now, so an error of the whole
// stage is turned into refusals in out, and the caller still gets an outcome that lists the note
// changes.
void settings_stage(const CommandEnv& env, const fs::path& root, const ApplyArgs& args, AgentRunState& runs,
                    const std::vector<std::pair<std::uint64_t, ProposedSetting>>& settings, ApplyOutcome& out) {
  PrefWriteAdapter writer(env, root);
  auto staged = apply::apply_settings_approved(runs, args.run_id, args.approval, settings, writer);
  if (staged) {
    out.settings_changed = std::move(staged->changed);
    out.refused_settings = std::move(staged->refused);
    return;
  }
  const auto which = staged.error().which;
  // These three kinds are left out of the log but still reach the caller as refusals.
  if (which != K::NoSuchRun && which != K::Cancelled && which != K::IndividualApprovalNotSingle) {
    warn("agent_setting_refused", staged.error().kind());
  }
  out.refused_settings = apply::refuse_all_settings(staged.error(), settings);
}

}  // namespace

// Until apply_approved is called, an early return leaves notes and settings unwritten. After it
// has succeeded there are no more error returns, so later problems show up as refusals in the
// outcome.
AgentResult<ApplyOutcome> apply_from_host_inner(const CommandEnv& env, const ApplyArgs& args, AgentRunState& runs,
                                                sessions::AgentSessionState& sessions) {
  if (auto ok = require_unlocked(env.state); !ok) return kelo::err(std::move(ok.error()));
  if (auto ok = require_ai_enabled(env.host, env.state, env.io); !ok) return kelo::err(std::move(ok.error()));
  // Held until the function returns, which covers the consume calls at the end. Were it given up
  // earlier, a second apply could pick up the same proposals before they are removed.
  const ApplyingFlag claim(sessions, args.run_id);
  if (claim.busy()) return agent_err(K::StepAlreadyRunning);
  // Every write of this apply names this directory.
  auto pinned = pinned_vault_dir(env);
  if (!pinned) return kelo::err(std::move(pinned.error()));
  const fs::path& root = *pinned;

  auto excluded = HostScopeSource(env).excluded_folders();
  if (!excluded) return kelo::err(std::move(excluded.error()));

  const std::vector<std::size_t> positions(args.approved_new_notes.begin(), args.approved_new_notes.end());
  // The approved notes are only read here; they are consumed after creation, so one that was not
  // created can be approved again.
  auto approved_notes = sessions.read_approved_new_notes(args.run_id, positions);
  // Splits the approved edits into those the session itself proposed and those it did not. Only
  // the kept ones go into the request; the others are reported as notProposed below.
  auto retained = sessions.retain_proposed_edits(args.run_id, args.approved);

  host_adapters::NoteReadAdapter reader(env);
  host_adapters::RestoreAdapter restore(env, root);
  host_adapters::WriteAdapter writer(env);

  std::optional<PrefsView> prefs;
  {
    // An unusable record stops the apply only if new notes were approved. Otherwise edits go
    // ahead: a failed read leaves prefs empty, and a degraded one is still used for the folder
    // list.
    auto read = prefs_read_reporting_origin(root, env);
    const bool unusable = !read || read->origin == prefs::commands::PrefsOrigin::Degraded;
    // Defaults standing in for an unreadable record would place new notes
    // where the person never asked for them.
    if (unusable && !args.approved_new_notes.empty()) {
      warn("agent_apply_refused", "prefs_unreadable");
      return agent_err(K::WriteFailed);
    }
    if (read) prefs = std::move(read->record);
  }

  apply::ApplyRequest request;
  // Any other location leaves default_folder unset, even if the record still holds a folder name.
  if (prefs && prefs->new_note_location == std::optional<std::string>("specific")) {
    request.default_folder = prefs->new_note_location_folder;
  }
  request.run_id = args.run_id;
  request.edits = std::move(retained.kept);
  for (auto& [p, note] : approved_notes) request.new_notes.emplace_back(p, std::move(note));
  request.excluded_folders = std::move(*excluded);
  request.known_folder_keys = known_folder_keys(env, prefs);
  request.approval = args.approval;

  auto applied = apply::apply_approved(request, {reader, restore, writer, runs});
  if (!applied) return kelo::err(std::move(applied.error()));
  ApplyOutcome out = std::move(*applied);
  // Must run before the notProposed refusals are appended. Those carry indices of edits that never
  // reached request.edits: a dropped edit numbered 0 would otherwise knock out the first kept
  // edit, which would then stay in the session although it was written.
  const std::vector<ProposedEdit> edits_written = edits_applied(request.edits, out);
  for (std::size_t i : retained.refused) out.refused.push_back({"", i, EditRejection::notProposed});

  // Settings are taken up only after the note stage has succeeded, so a failed note stage changes
  // no settings.
  auto kept_settings = sessions.retain_proposed_settings(args.run_id, args.approved_settings);
  std::vector<std::pair<std::uint64_t, ProposedSetting>> settings;
  settings.reserve(kept_settings.kept.size());
  for (auto& [p, s] : kept_settings.kept) settings.emplace_back(p, std::move(s));
  settings_stage(env, root, args, runs, settings, out);
  for (std::size_t i : kept_settings.refused) {
    // The index is checked against the approved list because it only serves to look up the intent
    // id; one out of range is reported with an empty id.
    out.refused_settings.push_back(
        {i < args.approved_settings.size() ? args.approved_settings[i].intent_id : "", i, SettingRejection::notProposed});
  }

  // What was applied leaves the session: approved again, a new note would be
  // created twice and an appended text appended twice.
  const std::vector<std::size_t> created(out.created_indices.begin(), out.created_indices.end());
  sessions.consume_created_new_notes(args.run_id, created);
  // Here the notProposed entries may already be in the refusal list, because they share the
  // numbering of the approved settings and their indices belong to no kept setting.
  sessions.consume_applied(args.run_id, edits_written, settings_applied(settings, out.refused_settings));

  // An apply that changed nothing stores no record. Created notes alone are enough for one,
  // although an undo only counts them and does not remove them.
  if (!out.restore_points.empty() || !out.notes_created.empty() || !out.settings_changed.empty()) {
    AppliedRun record;
    record.run_id = args.run_id;
    record.restore_points = out.restore_points;
    // Cloned rather than moved, because out is still returned to the caller with its own list.
    for (const auto& s : out.settings_changed) record.settings.push_back(s.clone());
    record.notes_created = out.notes_created.size();
    record.written_digests.assign(out.written_digests.begin(), out.written_digests.end());
    runs.record_applied(std::move(record));
  }
  return out;
}

// Adds the log line and the change event around the inner function. The event follows any
// successful outcome, even one in which every item was refused.
AgentResult<ApplyOutcome> apply_from_host(const CommandEnv& env, const ApplyArgs& args, AgentRunState& runs,
                                          sessions::AgentSessionState& sessions) {
  auto out = apply_from_host_inner(env, args, runs, sessions);
  if (!out) {
    warn("agent_apply_refused", out.error().kind());
    return out;
  }
  env.host.emit(kNotesChangedEvent, EventPayload::empty());
  return out;
}

// ---- undo ---------------------------------------------------------------------------------------------

namespace {

// The live road of an undo's restore: the session's text must still be the
// one the apply left there, checked under the session's own lock.
class GuardedLiveRoad final : public snapshots::commands::LiveRestoreRoad {
 public:
  GuardedLiveRoad(const CommandEnv& env, live::LiveSessionRegistry& registry) : env_(env), registry_(registry) {}
  // To be called before the road is used. Without a digest the expectation is cleared, and the
  // patch then goes out with no digest to compare.
  void expect(const std::optional<BaseHash>& digest) {
    expected_hex_ = digest ? std::optional<std::string>(kelo::hex::encode_lower(*digest)) : std::nullopt;
  }
  bool is_note_open(std::string_view note_id) const override { return registry_.is_note_open(note_id); }
  // Passes the expectation as a hex digest and leaves the base text empty, the reverse of the
  // agent's own live write, which passes the base text. A refused patch comes back as false.
  bool patch_and_flush(std::string_view note_id, std::string_view markdown) override {
    const auto hex = expected_hex_ ? std::optional<std::string_view>(*expected_hex_) : std::nullopt;
    return live::commands::live_session_patch_frontmatter_from_host(env_.host, env_.io, env_.state, env_.hooks,
                                                                    registry_, note_id, markdown, hex, std::nullopt,
                                                                    live::commands::PatchSource::Other)
        .has_value();
  }

 private:
  const CommandEnv& env_;
  live::LiveSessionRegistry& registry_;
  std::optional<std::string> expected_hex_;
};

// Checked again for each restore point, since the person may switch vaults while an undo is
// running. No active vault counts as a mismatch.
bool still_active(const CommandEnv& env, const fs::path& root) {
  const auto active = paths::active_vault_root_from_host(env.host, env.state.active_vault_id());
  return active && *active == root;
}

// One restore point back into its note, only while the note holds what the
// apply wrote (when that is known).
bool restore_point(const CommandEnv& env, const fs::path& root, const std::pair<std::string, std::string>& point,
                   const std::optional<BaseHash>& written) {
  if (!still_active(env, root)) return false;
  auto* registry = env.states ? env.states->live_sessions.get() : nullptr;
  const bool live = registry && registry->is_note_open(point.first);
  // A first look before anything is copied; the writers check again under
  // their locks.
  if (written && !live) {
    auto current = host_adapters::NoteReadAdapter(env).current_body(point.first);
    if (!current || notes::commands::text_sha256(current->view()) != *written) return false;
  }
  // Without a registry there is no road, and the restore receives a null pointer. The optional
  // must stay in scope until the call returns, as the restore works through a pointer into it.
  std::optional<GuardedLiveRoad> road;
  if (registry) {
    road.emplace(env, *registry);
    road->expect(written);
  }
  const fs::path notes_dir = root / "notes";
  const auto device = notes::commands::note_device_id(env.host, env.io, notes_dir);
  return snapshots::commands::snapshot_restore_in(env.runtime, env.state, env.hooks, road ? &*road : nullptr,
                                                  env.host, env.io, notes_dir, point.first, point.second, device,
                                                  written)
      .has_value();
}

// Keeps "no value" apart from an empty text, so an undo can tell clearing a setting from storing
// an empty one.
std::optional<std::string> text_of(const std::optional<kelo::SecretString>& s) {
  return s ? std::optional<std::string>(std::string(s->view())) : std::nullopt;
}

// One setting back to its previous value; false when it did not go back.
bool revert_setting(const CommandEnv& env, const fs::path& root, const AppliedSetting& s) {
  const auto* intent = setting::intent(s.intent_id);
  if (!intent) return false;
  // Finds the folder that must exist before the old value can return. For a Folder setting going
  // from "Journal" back to "Daily", that is "Daily", the value itself. For the new note location
  // it is the separately stored folder, and only if the old value was the one that uses a folder.
  // With no folder to restore, the registration step is skipped.
  std::optional<std::string> folder;
  if (intent->kind == setting::SettingKind::Folder) {
    folder = text_of(s.previous);
  } else if (intent->target == setting::SettingTarget::NewNoteLocation && s.previous &&
             s.previous->view() == intent->folder_value) {
    folder = text_of(s.previous_folder);
  }
  if (folder) {
    PrefWriteAdapter writer(env, root);
    auto usable = writer.ensure_folder(*folder);
    // Stops before the setting is touched if the folder could not be registered or was not
    // accepted.
    if (!usable || !*usable) return false;
  }
  // For other targets the folder was only needed for the registration; the value to write is
  // s.previous.
  if (intent->target != setting::SettingTarget::NewNoteLocation) folder.reset();
  return write_target(text_of(s.previous), std::move(folder), root, env, *intent, true).has_value();
}

}  // namespace

nlohmann::ordered_json to_json_value(const AgentUndoResult& r) {
  // The ordered object keeps the keys in the sequence they are set here. The failed list mixes
  // note ids and setting intent ids.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["reverted"] = r.reverted;
  j["failed"] = r.failed;
  j["notesCreatedNotReverted"] = r.notes_created_not_reverted;
  j["settingsReverted"] = r.settings_reverted;
  return j;
}

// Asks only for an unlocked vault, not for AI to be enabled, so changes can still be taken back
// after AI has been switched off.
AgentResult<AgentUndoResult> undo_from_host(const CommandEnv& env, const std::string& run_id, AgentRunState& runs) {
  if (auto ok = require_unlocked(env.state); !ok) return kelo::err(std::move(ok.error()));
  auto taken = runs.take_applied(run_id);
  if (!taken) return kelo::err(std::move(taken.error()));
  AppliedRun record = std::move(*taken);
  // Every write of this undo names this directory; without one, every item fails.
  auto pinned = pinned_vault_dir(env);
  // A missing directory is no early return, because the record has already been taken. Running the
  // loops without a root moves every item into the remainder instead of losing it.
  const std::optional<fs::path> root = pinned ? std::optional<fs::path>(std::move(*pinned)) : std::nullopt;

  AgentUndoResult result;
  result.notes_created_not_reverted = record.notes_created;
  AppliedRun remainder;
  remainder.run_id = run_id;
  for (std::size_t i = 0; i < record.restore_points.size(); ++i) {
    const auto& point = record.restore_points[i];
    // With three restore points and two digests, the third point gets no digest and is restored
    // without comparing the note's text.
    const auto written = i < record.written_digests.size() ? record.written_digests[i] : std::nullopt;
    if (root && restore_point(env, *root, point, written)) {
      ++result.reverted;
    } else {
      result.failed.push_back(point.first);
      // Point and digest are pushed together so that their positions still match in a second undo.
      // If one of three points fails, reverted is 2 and the remainder holds just that one.
      remainder.restore_points.push_back(point);
      remainder.written_digests.push_back(written);
    }
  }
  for (auto& s : record.settings) {
    if (root && revert_setting(env, *root, s)) {
      ++result.settings_reverted;
    } else {
      result.failed.push_back(s.intent_id);
      // The clone must come before the wipe below, which clears this setting's stored values
      // whether or not it went back.
      remainder.settings.push_back(s.clone());
    }
    s.wipe();
  }

  if (!remainder.restore_points.empty() || !remainder.settings.empty()) {
    // The slot holds one run: another run's newer record outranks what is
    // left of this one.
    if (!runs.record_applied_if_free(std::move(remainder))) {
      kelo::log::warn(kTarget, "", {{"event", "agent_undo_remainder_dropped"}, {"run_id", run_id}});
    }
  }
  // Sent even if every item failed.
  env.host.emit(kNotesChangedEvent, EventPayload::empty());
  return result;
}

}  // namespace kelo_core::plugins::agent::host_commands
