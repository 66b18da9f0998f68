/*
 * Keeps the live agent runs and a single slot for the run last applied. Live runs sit in a map
 * under runs_mu_, each with its scope, grant counts and a shared cancel flag; the slot and the
 * wipe observer are under applied_mu_. Lookups give NoSuchRun for an id not in the map, whether it
 * ended, was pushed out or never started. Recording a run merges it into the slot when the ids
 * match; otherwise record_applied replaces the slot and record_applied_if_free refuses. Code that
 * needs both locks takes runs_mu_ first.
 */
#include "kelo_core/plugins/agent/runs.hpp"

#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "kelo/rng.hpp"
#include "kelo/uuid.hpp"

namespace kelo_core::plugins::agent {

namespace {

using json = nlohmann::ordered_json;
using K = AgentErrorKind;

json secret_or_null(const std::optional<kelo::SecretString>& s) { return s ? json(std::string(s->view())) : json(nullptr); }

std::optional<kelo::SecretString> clone_of(const std::optional<kelo::SecretString>& s) {
  if (!s) return std::nullopt;
  return s->clone();
}

}  // namespace

// A version 7 UUID begins with the millisecond time, so ids sort as text by the millisecond they
// were made in. start() relies on this to find the oldest run.
std::string new_run_id() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  kelo_core::rng::OsRng rng;
  auto id = kelo::Uuid::new_v7(static_cast<std::uint64_t>(ms), rng);
  // Without the system's random source no run can be told apart from another.
  if (!id) std::abort();
  return id->to_string();
}

json to_json_value(const AgentRunView& v) {
  json j = json::object();
  j["runId"] = v.run_id;
  j["scopeTotal"] = v.scope_total;
  j["userGrants"] = v.user_grants;
  j["modelGrants"] = v.model_grants;
  j["cancelled"] = v.cancelled;
  return j;
}

AppliedSetting AppliedSetting::clone() const { return {intent_id, clone_of(previous), clone_of(previous_folder)}; }

// intent_id is kept, so the wipe observer can still tell which setting was cleared.
void AppliedSetting::wipe() {
  // The containers wipe their bytes as they let them go.
  previous.reset();
  previous_folder.reset();
}

// The empty braces hold the place of the settings, which are cloned one by one below because they
// carry secrets.
AppliedRun AppliedRun::clone() const {
  AppliedRun r{run_id, restore_points, {}, notes_created, written_digests};
  r.settings.reserve(settings.size());
  for (const auto& s : settings) r.settings.push_back(s.clone());
  return r;
}

json to_json_value(const AppliedSetting& s) {
  json j = json::object();
  j["intentId"] = s.intent_id;
  j["previous"] = secret_or_null(s.previous);
  j["previousFolder"] = secret_or_null(s.previous_folder);
  return j;
}

// Each restore point becomes a [note, point] pair. The written digests are not part of the output.
json to_json_value(const AppliedRun& r) {
  json points = json::array();
  for (const auto& [note, point] : r.restore_points) points.push_back(json::array({note, point}));
  json settings = json::array();
  for (const auto& s : r.settings) settings.push_back(to_json_value(s));
  json j = json::object();
  j["runId"] = r.run_id;
  j["restorePoints"] = std::move(points);
  j["notesCreated"] = r.notes_created;
  j["settings"] = std::move(settings);
  return j;
}

// The returned flag is shared with the map entry, so its holder sees a cancel without taking the
// lock.
CancelFlag AgentRunState::start(const std::string& run_id, std::set<std::string> scope) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const std::lock_guard lock(runs_mu_);
  // Run ids are UUIDv7 text: the smallest is the oldest.
  while (runs_.size() >= kMaxLiveRuns) {
    const auto oldest = runs_.begin();
    // Raised before the entry goes, since afterwards the map no longer leads to the flag and its
    // holders would not learn of it.
    oldest->second.flag->store(true);
    runs_.erase(oldest);
  }
  runs_.insert_or_assign(run_id, Run{std::move(scope), flag, 1, 0});
  return flag;
}

// The entry stays in the map, so later lookups report a cancelled run and not NoSuchRun. A second
// cancel also returns true.
bool AgentRunState::cancel(const std::string& run_id) {
  const std::lock_guard lock(runs_mu_);
  const auto it = runs_.find(run_id);
  if (it == runs_.end()) return false;
  it->second.flag->store(true);
  return true;
}

// Does not raise the flag: a run that ends this way is not marked as cancelled. An unknown id is
// ignored.
void AgentRunState::end(const std::string& run_id) {
  const std::lock_guard lock(runs_mu_);
  runs_.erase(run_id);
}

void AgentRunState::clear() {
  const std::lock_guard lock(runs_mu_);
  for (auto& [id, run] : runs_) run.flag->store(true);
  runs_.clear();
  // Both mutexes are held from here on, runs_mu_ first. Code that takes them the other way round
  // could deadlock with this.
  const std::lock_guard slot(applied_mu_);
  if (applied_) wipe_settings(*applied_);
  applied_.reset();
}

// The flag is shared, so it stays usable after the run has left the map.
AgentResult<CancelFlag> AgentRunState::cancel_flag(const std::string& run_id) const {
  const std::lock_guard lock(runs_mu_);
  const auto it = runs_.find(run_id);
  if (it == runs_.end()) return agent_err(K::NoSuchRun);
  return it->second.flag;
}

AgentResult<bool> AgentRunState::is_cancelled(const std::string& run_id) const {
  const std::lock_guard lock(runs_mu_);
  const auto it = runs_.find(run_id);
  if (it == runs_.end()) return agent_err(K::NoSuchRun);
  return it->second.flag->load();
}

// Success means the run was live and not cancelled at the moment of the call. The lock is released
// on return, so the answer can go out of date.
AgentResult<void> AgentRunState::is_writable(const std::string& run_id) const {
  const std::lock_guard lock(runs_mu_);
  const auto it = runs_.find(run_id);
  if (it == runs_.end()) return agent_err(K::NoSuchRun);
  if (it->second.flag->load()) return agent_err(K::Cancelled);
  return {};
}

AgentResult<bool> AgentRunState::contains(const std::string& run_id, const std::string& note_id) const {
  const std::lock_guard lock(runs_mu_);
  const auto it = runs_.find(run_id);
  if (it == runs_.end()) return agent_err(K::NoSuchRun);
  return it->second.scope.contains(note_id);
}

// Takes the lock once for the whole list, so the answers describe one state of the scope. They
// follow the input's order, repeats included: with scope {a}, the ids a, b, a give true, false,
// true.
AgentResult<std::vector<bool>> AgentRunState::contains_all(const std::string& run_id,
                                                           std::span<const std::string> note_ids) const {
  const std::lock_guard lock(runs_mu_);
  const auto it = runs_.find(run_id);
  if (it == runs_.end()) return agent_err(K::NoSuchRun);
  std::vector<bool> out;
  out.reserve(note_ids.size());
  for (const auto& n : note_ids) out.push_back(it->second.scope.contains(n));
  return out;
}

// Returns a copy, which a later expand() does not change.
AgentResult<std::set<std::string>> AgentRunState::scope(const std::string& run_id) const {
  const std::lock_guard lock(runs_mu_);
  const auto it = runs_.find(run_id);
  if (it == runs_.end()) return agent_err(K::NoSuchRun);
  return it->second.scope;
}

AgentResult<std::uint64_t> AgentRunState::expand(const std::string& run_id, const std::set<std::string>& notes,
                                                 bool model_request) {
  const std::lock_guard lock(runs_mu_);
  const auto it = runs_.find(run_id);
  if (it == runs_.end()) return agent_err(K::NoSuchRun);
  auto& run = it->second;
  // cancel() takes the same lock, so it cannot slip in between this test and the insert.
  if (run.flag->load()) return agent_err(K::Cancelled);
  run.scope.insert(notes.begin(), notes.end());
  // Counts the grant itself, even when it brought no new note.
  ++(model_request ? run.model_grants : run.user_grants);
  // The size of the whole scope, not the number added: {a, b} expanded by {b, c} returns 3.
  return static_cast<std::uint64_t>(run.scope.size());
}

AgentResult<AgentRunView> AgentRunState::view(const std::string& run_id) const {
  const std::lock_guard lock(runs_mu_);
  const auto it = runs_.find(run_id);
  if (it == runs_.end()) return agent_err(K::NoSuchRun);
  const auto& run = it->second;
  return AgentRunView{run_id, run.scope.size(), run.user_grants, run.model_grants, run.flag->load()};
}

std::set<std::string> AgentRunState::live_ids() const {
  const std::lock_guard lock(runs_mu_);
  std::set<std::string> out;
  for (const auto& [id, run] : runs_) out.insert(id);
  return out;
}

// Callers hold applied_mu_, which guards the observer. It is called under that lock, after the
// wipe, and so must not call a method that takes applied_mu_.
void AgentRunState::wipe_settings(AppliedRun& run) {
  for (auto& s : run.settings) {
    s.wipe();
    if (wipe_observer_) wipe_observer_(s);
  }
}

void AgentRunState::record_applied(AppliedRun run) {
  const std::lock_guard lock(applied_mu_);
  record_locked(std::move(run));
}

bool AgentRunState::record_applied_if_free(AppliedRun run) {
  const std::lock_guard lock(applied_mu_);
  // The slot counts as free when it is empty or holds the same run. A refused run was handed over
  // by value, so its settings are wiped here.
  if (applied_ && applied_->run_id != run.run_id) {
    wipe_settings(run);
    return false;
  }
  record_locked(std::move(run));
  return true;
}

// Needs applied_mu_ held. When a run is recorded again, its earlier restore points and settings
// win and later ones only fill gaps, while digests follow the latest write.
void AgentRunState::record_locked(AppliedRun run) {
  if (applied_ && applied_->run_id == run.run_id) {
    auto& kept = *applied_;
    const std::size_t points_before = kept.restore_points.size();
    // Brings the digests to the length of the restore points, so one index serves both lists and
    // the push_backs below stay in step.
    kept.written_digests.resize(points_before);
    for (std::size_t j = 0; j < run.restore_points.size(); ++j) {
      auto& p = run.restore_points[j];
      std::optional<TextDigest> digest = j < run.written_digests.size() ? run.written_digests[j] : std::nullopt;
      std::size_t at = points_before;
      // Searches only the points present before the merge; points added during it are not compared
      // with each other.
      for (std::size_t i = 0; i < points_before && at == points_before; ++i) {
        if (kept.restore_points[i].first == p.first) at = i;
      }
      if (at == points_before) {
        kept.restore_points.push_back(std::move(p));
        kept.written_digests.push_back(digest);
      } else if (digest) {
        // The note has a point already, so that point stays and only the digest moves on. If n1 is
        // kept with point p1 and arrives with p2 and a new digest, the result is p1 with the new
        // digest. Without a digest the old one stays.
        kept.written_digests[at] = digest;
      }
    }
    kept.notes_created += run.notes_created;
    const std::size_t settings_before = kept.settings.size();
    for (auto& s : run.settings) {
      bool known = false;
      for (std::size_t i = 0; i < settings_before && !known; ++i) known = kept.settings[i].intent_id == s.intent_id;
      if (known) {
        // The entry kept is the earlier one, so the duplicate's secrets are wiped before it is
        // dropped.
        s.wipe();
        if (wipe_observer_) wipe_observer_(s);
      } else {
        kept.settings.push_back(std::move(s));
      }
    }
    return;
  }
  // The slot belongs to another run, whose secrets are wiped before it is overwritten.
  if (applied_) wipe_settings(*applied_);
  applied_ = std::move(run);
}

std::optional<AppliedRun> AgentRunState::last_applied() const {
  const std::lock_guard lock(applied_mu_);
  if (!applied_) return std::nullopt;
  return applied_->clone();
}

// Hands the record over with its secrets unwiped, and the observer is not called; they are now the
// caller's to wipe. A second call for the same id gives NoSuchRun.
AgentResult<AppliedRun> AgentRunState::take_applied(const std::string& run_id) {
  const std::lock_guard lock(applied_mu_);
  if (!applied_ || applied_->run_id != run_id) return agent_err(K::NoSuchRun);
  AppliedRun out = std::move(*applied_);
  // Moving out of an optional's value leaves the optional engaged, so without this the slot would
  // still appear filled.
  applied_.reset();
  return out;
}

void AgentRunState::set_wipe_observer(std::function<void(const AppliedSetting&)> observer) {
  const std::lock_guard lock(applied_mu_);
  wipe_observer_ = std::move(observer);
}

}  // namespace kelo_core::plugins::agent
