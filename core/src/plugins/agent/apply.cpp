/*
 * Applies approved agent proposals to the vault: edits to existing notes, new notes and settings.
 * apply_approved checks the request, reads each note once, runs the edits in memory on a shared
 * Working state, captures restore points, writes the changed notes as one batch and then creates
 * the new notes. A single edit or note that may not land is listed as refused while the rest go
 * on; a failed precondition, capture or batch write ends the call with an error. Settings take
 * their own path through apply_settings_approved.
 */
#include "kelo_core/plugins/agent/apply.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "folder_key.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/plugins/notes/edit.hpp"
#include "protocol/json/json_tree.hpp"
#include "kelo_core/plugins/notes/hiding.hpp"

namespace kelo_core::plugins::agent::apply {

namespace {

using json = nlohmann::ordered_json;
using K = AgentErrorKind;
namespace front = kelo_core::plugins::notes::frontmatter;
namespace hiding = kelo_core::plugins::notes::hide;

// The return after the switch is reached only by a kind outside the three cases.
edit::EditResult apply_edit(std::string_view text, const ProposedEdit& e) {
  switch (e.kind) {
    case EditKind::Replace:
      return edit::place(text, e.anchor, e.replacement);
    case EditKind::Append:
      return edit::append(text, e.replacement);
    case EditKind::Move:
      return edit::move_note(text, e.replacement);
  }
  return kelo::err(EditRejection::anchorNotFound);
}

// The working state of one apply: the texts read (wiped as they are
// replaced or dropped, by SecretString), the notes that did not read, and
// the text each changed note had before its first accepted edit.
struct Working {
  // The latest text by note id: read_notes fills it, drop_excluded removes entries, and accepted
  // edits replace the text in place.
  std::map<std::string, kelo::SecretString> bodies;
  std::set<std::string> failed;
  std::set<std::string> excluded_now;
  std::map<std::string, kelo::SecretString> bases;
  // Notes with at least one accepted edit; only these enter the write batch.
  std::set<std::string> touched;
  std::uint64_t applied = 0;
};

// A note with several edits is read once, and a failed read is not tried again, so all edits of
// one note start from the same text or all fail.
void read_notes(const std::vector<std::pair<std::uint64_t, const ProposedEdit*>>& approved, ApplyReader& reader,
                Working& w) {
  for (const auto& [index, e] : approved) {
    if (w.bodies.contains(e->note_id) || w.failed.contains(e->note_id)) continue;
    auto body = reader.current_body(e->note_id);
    if (body) {
      w.bodies.emplace(e->note_id, std::move(*body));
    } else {
      w.failed.insert(e->note_id);
    }
  }
}

// Judges by the folder in the text just read, so a note that now sits in an excluded folder is
// caught. Its body is dropped and its id kept for the refusals.
void drop_excluded(const std::vector<std::string>& excluded_keys, Working& w) {
  for (auto it = w.bodies.begin(); it != w.bodies.end();) {
    if (folder_key::folder_matches_excluded(front::folder_of(it->second.view()), excluded_keys)) {
      w.excluded_now.insert(it->first);
      it = w.bodies.erase(it);
    } else {
      ++it;
    }
  }
}

// Why the edit may not land on `before`, none when it may; `after` is the
// text it would produce.
std::optional<EditRejection> check_result(const ProposedEdit& e, std::string_view before, std::string_view after,
                                          const ApplyRequest& request, const std::vector<std::string>& excluded_keys) {
  // A move needs a known destination that is not excluded. Any other edit may not change the
  // note's folder, or it would get round those two checks.
  if (e.kind == EditKind::Move) {
    const std::string key = front::folder_of(after);
    if (!request.known_folder_keys.contains(key)) return EditRejection::unknownFolder;
    if (folder_key::folder_matches_excluded(key, excluded_keys)) return EditRejection::moveIntoExcludedFolder;
  } else if (front::edit_moves_note(before, after)) {
    return EditRejection::noteMoved;
  }
  // An edit that hides the note needs individual approval; in a bulk approval it is refused.
  if (request.approval == Approval::Bulk && hiding::edit_hides_note(before, after)) {
    return EditRejection::removalNeedsOwnAct;
  }
  return std::nullopt;
}

// Edits run in request order on the running text, so a later anchor is looked up in what earlier
// edits left. If the second of three edits to a note is refused, the third works on the result of
// the first and `applied` grows by 2.
void apply_edits(const std::vector<std::pair<std::uint64_t, const ProposedEdit*>>& approved,
                 const ApplyRequest& request, const std::vector<std::string>& excluded_keys, Working& w,
                 ApplyOutcome& out) {
  for (const auto& [index, e] : approved) {
    if (w.failed.contains(e->note_id)) {
      out.refused.push_back({e->note_id, index, EditRejection::readFailed});
      continue;
    }
    if (w.excluded_now.contains(e->note_id)) {
      out.refused.push_back({e->note_id, index, EditRejection::excludedNow});
      continue;
    }
    // `at` finds the note because every approved id is in `bodies`, `failed` or `excluded_now`,
    // and the last two were handled above.
    auto& current = w.bodies.at(e->note_id);
    auto next = apply_edit(current.view(), *e);
    if (!next) {
      out.refused.push_back({e->note_id, index, next.error()});
      continue;
    }
    // The plain string is wiped before the checks, so a refusal leaves no copy of it behind.
    kelo::SecretString after(*next);
    kelo::wipe_string(*next);
    if (auto why = check_result(*e, current.view(), after.view(), request, excluded_keys)) {
      out.refused.push_back({e->note_id, index, *why});
      continue;
    }
    // Has to run before the assignment below, which overwrites the text. Later edits of the same
    // note keep the first base.
    if (!w.bases.contains(e->note_id)) w.bases.emplace(e->note_id, current.clone());
    current = std::move(after);
    w.touched.insert(e->note_id);
    ++w.applied;
  }
}

// Each new note stands alone: a refusal or a failed create is recorded under its index and the
// loop goes on.
void create_notes(const ApplyRequest& request, const std::vector<std::string>& excluded_keys, BatchWriter& writer,
                  ApplyOutcome& out) {
  for (const auto& [index, proposed] : request.new_notes) {
    // The default applies only when the proposal names no folder at all; a folder given as an
    // empty string counts as named.
    const std::optional<std::string>& folder = proposed.folder ? proposed.folder : request.default_folder;
    if (!frontmatter_safe(proposed.title) || (folder && !frontmatter_safe(*folder))) {
      out.refused_new_notes.push_back({index, EditRejection::unsafeFrontmatter});
      continue;
    }
    const std::string key = folder ? folder_key::canonical_folder(*folder) : std::string();
    // An absent or empty folder skips the known-folder check, but its key still goes through the
    // exclusion check below.
    if (folder && !folder->empty() && !request.known_folder_keys.contains(key)) {
      out.refused_new_notes.push_back({index, EditRejection::unknownFolder});
      continue;
    }
    if (folder_key::folder_matches_excluded(key, excluded_keys)) {
      out.refused_new_notes.push_back({index, EditRejection::excludedFolder});
      continue;
    }
    // The writer gets the folder as it was given, not the canonical key used for the checks.
    ProposedNote resolved{proposed.title, proposed.body, folder};
    auto id = writer.create_note(resolved);
    if (!id) {
      out.refused_new_notes.push_back({index, EditRejection::createFailed});
      continue;
    }
    out.notes_created.push_back(std::move(*id));
    // Runs parallel to notes_created: entry n tells which request index produced id n.
    out.created_indices.push_back(index);
  }
}

}  // namespace

std::string_view to_string(Approval a) noexcept { return a == Approval::Bulk ? "bulk" : "individual"; }

// The names must match exactly those to_string gives; any other name is UnknownVariant.
kelo::Result<Approval, RecordReadError> read_approval(const protocol::json_tree::JsonValue& v) {
  auto name = read_unit_variant(v);
  if (!name) return kelo::err(name.error());
  if (*name == "individual") return Approval::Individual;
  if (*name == "bulk") return Approval::Bulk;
  return kelo::err(RecordReadError::UnknownVariant);
}

std::string_view to_string(SettingRejection r) noexcept {
  return KELO_ENUM_NAMES(SettingRejection, KELO_SETTING_REJECTIONS).name(r, "writeFailed");
}

// A line break in a title or folder could start a further line in the frontmatter, so either kind
// of break is refused.
bool frontmatter_safe(std::string_view text) noexcept { return text.find_first_of("\n\r") == std::string_view::npos; }

json to_json_value(const RefusedEdit& r) {
  json j = json::object();
  j["noteId"] = r.note_id;
  j["index"] = r.index;
  j["reason"] = std::string(agent::to_string(r.reason));
  return j;
}

json to_json_value(const RefusedNewNote& r) {
  json j = json::object();
  j["index"] = r.index;
  j["reason"] = std::string(agent::to_string(r.reason));
  return j;
}

json to_json_value(const RefusedSetting& r) {
  json j = json::object();
  j["intentId"] = r.intent_id;
  j["index"] = r.index;
  j["reason"] = std::string(to_string(r.reason));
  return j;
}

// The assignments set the key order, since ordered_json keeps insertion order. The written digests
// and the created indices stay out of the JSON.
json to_json_value(const ApplyOutcome& o) {
  auto list = [](const auto& items) {
    json a = json::array();
    for (const auto& i : items) a.push_back(to_json_value(i));
    return a;
  };
  json points = json::array();
  // Each restore point becomes a two-element array of note id and point.
  for (const auto& [note, point] : o.restore_points) points.push_back(json::array({note, point}));
  json j = json::object();
  j["applied"] = o.applied;
  j["refused"] = list(o.refused);
  j["notesWritten"] = o.notes_written;
  j["settingsChanged"] = list(o.settings_changed);
  j["refusedSettings"] = list(o.refused_settings);
  j["notesCreated"] = o.notes_created;
  j["refusedNewNotes"] = list(o.refused_new_notes);
  j["restorePoints"] = std::move(points);
  return j;
}

// The order matters: whole-request checks come before any write, restore points before the batch,
// and new notes last. An early return therefore means no new note was created.
AgentResult<ApplyOutcome> apply_approved(const ApplyRequest& request, ApplyPorts ports) {
  ApplyOutcome out;
  // Edits and new notes count together, so one edit plus one new note is already 2 and is refused
  // as an individual approval.
  if (request.approval == Approval::Individual && request.edits.size() + request.new_notes.size() >= 2) {
    return agent_err(K::IndividualApprovalNotSingle);
  }
  if (auto writable = ports.runs.is_writable(request.run_id); !writable) return kelo::err(writable.error());
  std::vector<std::string> ids;
  ids.reserve(request.edits.size());
  for (const auto& e : request.edits) ids.push_back(e.note_id);
  // The answer is read by position: flag i belongs to edit i.
  auto in_scope = ports.runs.contains_all(request.run_id, ids);
  if (!in_scope) return kelo::err(in_scope.error());
  const std::vector<std::string> excluded_keys = folder_key::canonical_excluded(request.excluded_folders);

  // Keeps each edit's position in the request, so refusals name the original index even after
  // out-of-scope edits are left out. The pointers lead into `request.edits`, which must not change
  // meanwhile.
  std::vector<std::pair<std::uint64_t, const ProposedEdit*>> approved;
  for (std::size_t i = 0; i < request.edits.size(); ++i) {
    if (!(*in_scope)[i]) {
      out.refused.push_back({request.edits[i].note_id, i, EditRejection::outOfScope});
    } else {
      approved.emplace_back(i, &request.edits[i]);
    }
  }

  Working w;
  read_notes(approved, ports.reader, w);
  drop_excluded(excluded_keys, w);
  apply_edits(approved, request, excluded_keys, w, out);

  // Ascending ids: the map's order.
  std::vector<BatchWrite> batch;
  std::vector<TextDigest> digests;
  for (auto& [id, text] : w.bodies) {
    if (!w.touched.contains(id)) continue;
    // The digest has to be taken before the next line moves the text away.
    digests.push_back(notes::commands::text_sha256(text.view()));
    batch.push_back({id, std::move(text), std::move(w.bases.at(id))});
  }
  // Releases the texts of notes without an accepted edit before any port is called to write.
  w.bodies.clear();
  if (!batch.empty()) {
    // The ids are copied out because the batch itself is moved into the writer; they are reported
    // as written only after it succeeds.
    std::vector<std::string> batch_ids;
    batch_ids.reserve(batch.size());
    for (const auto& b : batch) batch_ids.push_back(b.note_id);
    // If the capture fails, nothing has been written yet and the call ends here.
    auto points = ports.restore.capture(request.run_id, batch_ids);
    if (!points) return kelo::err(points.error());
    out.restore_points = std::move(*points);
    auto written = ports.writer.write_batch(std::move(batch));
    if (!written) return kelo::err(written.error());
    out.notes_written = std::move(batch_ids);
    out.written_digests = std::move(digests);
  }

  create_notes(request, excluded_keys, ports.writer, out);
  // Counts accepted edits, not notes: two edits to one note give 2 here and one entry in
  // notes_written.
  out.applied = w.applied;
  return out;
}

// Bulk approval refuses each setting and individual approval admits one at most, so a call writes
// no more than one setting. The result keeps the previous value and folder of what changed.
AgentResult<SettingsOutcome> apply_settings_approved(
    const AgentRunState& runs, const std::string& run_id, Approval approval,
    const std::vector<std::pair<std::uint64_t, ProposedSetting>>& settings, PrefWriter& writer) {
  SettingsOutcome out;
  // Comes before the run check, so an empty list succeeds whatever the state of the run.
  if (settings.empty()) return out;
  if (approval == Approval::Individual && settings.size() >= 2) return agent_err(K::IndividualApprovalNotSingle);
  if (auto writable = runs.is_writable(run_id); !writable) return kelo::err(writable.error());

  for (const auto& [index, s] : settings) {
    auto refuse = [&, index = index](SettingRejection why) { out.refused.push_back({s.intent_id, index, why}); };
    if (approval == Approval::Bulk) {
      refuse(SettingRejection::needsOwnAct);
      continue;
    }
    auto intent = setting::writable(s.intent_id);
    if (!intent) {
      refuse(SettingRejection::notWritable);
      continue;
    }
    const setting::SettingIntent& in = **intent;
    // No value means the setting is to be cleared, which the two daily-note targets do not allow.
    if (!s.value) {
      if (in.target == setting::SettingTarget::DailyFolder || in.target == setting::SettingTarget::DailyDateFormat) {
        refuse(SettingRejection::notClearable);
        continue;
      }
    } else {
      // Validation precedes ensure_folder, so a bad value never reaches the folder step.
      if (setting::validate(in, *s.value, s.folder) != setting::ValueCheck::Valid) {
        refuse(SettingRejection::invalidValue);
        continue;
      }
      // The folder the new value depends on: the value itself for a Folder setting, or the
      // accompanying folder when a LocationChoice picks its folder option. Other values need none.
      std::optional<std::string_view> needed;
      if (in.kind == setting::SettingKind::Folder) {
        needed = *s.value;
      } else if (in.kind == setting::SettingKind::LocationChoice && *s.value == in.folder_value && s.folder) {
        needed = *s.folder;
      }
      if (needed) {
        // An error here means the folder could not be ensured and counts as writeFailed; a
        // successful answer of false is reported as folderRemoved.
        auto usable = writer.ensure_folder(*needed);
        if (!usable) {
          refuse(SettingRejection::writeFailed);
          continue;
        }
        if (!*usable) {
          refuse(SettingRejection::folderRemoved);
          continue;
        }
      }
    }
    auto previous = writer.write_setting(in, s.value, s.folder);
    if (!previous) {
      refuse(SettingRejection::writeFailed);
      continue;
    }
    out.changed.push_back({s.intent_id, std::move(previous->value), std::move(previous->folder)});
  }
  return out;
}

// Gives all settings the same reason, drawn from an error that ended an earlier stage, so that
// each one is still answered for. Errors not named below count as writeFailed.
std::vector<RefusedSetting> refuse_all_settings(const AgentError& stage_error,
                                                const std::vector<std::pair<std::uint64_t, ProposedSetting>>& settings) {
  SettingRejection why = SettingRejection::writeFailed;
  if (stage_error.which == K::NoSuchRun || stage_error.which == K::Cancelled) why = SettingRejection::runStopped;
  if (stage_error.which == K::IndividualApprovalNotSingle) why = SettingRejection::needsOwnAct;
  std::vector<RefusedSetting> out;
  out.reserve(settings.size());
  for (const auto& [index, s] : settings) out.push_back({s.intent_id, index, why});
  return out;
}

}  // namespace kelo_core::plugins::agent::apply
