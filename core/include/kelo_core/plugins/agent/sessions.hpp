// What the host keeps of each open agent run between its steps: the task,
// the seeded history, the documents, the offered settings, the transcript so
// far and every proposal collected. Memory only; wiped when a session leaves
// the table and when the vault locks. It is also what an apply is checked
// against: only what a run really proposed can be applied.
//
// Thread safety: every operation takes the table's lock for in-memory work
// only (never across a model call, a wait or a file access).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/agent/engine.hpp"
#include "kelo_core/plugins/agent/history.hpp"
#include "kelo_core/plugins/agent/records.hpp"
#include "kelo_core/plugins/agent/scope.hpp"

namespace kelo_core::plugins::agent::sessions {

struct Session {
  kelo::SecretString task;
  std::vector<Message> history;    // seeded turns, already cut to the budget
  std::vector<Message> documents;  // the person's attached documents, rendered
  std::vector<std::string> settings;  // ids of the settings offered to the run
  std::vector<Message> transcript;
  Proposal proposal;
  std::optional<std::string> language;
  std::optional<SeedControls> seed_controls;  // none when the history is empty
  // Every grant the run received (its start, then each approved request):
  // what decides which files no note embeds the run may read.
  std::vector<ScopeGrant> grants;
  bool stepping = false;
  // Set while an apply of the run works: a second apply of the same
  // proposals (a double click) would create its new notes and append its
  // texts twice.
  bool applying = false;

  Session() = default;
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;
  // Whatever path removes a session, its texts are zeroed before release.
  ~Session();
};

// Zeroes the task, the transcript's and documents' texts (then empties both)
// and the proposal's texts (edits' anchor and replacement, new notes' title,
// body and folder, settings' value and folder, the summary); the proposal's
// lists keep their length. History, settings, language and seed controls are
// left as they are.
void wipe_session(Session& s) noexcept;

// Merges one step's proposal into the run's: every edit, new note and
// setting appended in order (nothing de-duplicated); a non-empty summary
// replaces the earlier one.
void accumulate_proposal(Proposal& accumulated, Proposal&& step);

struct OpenRequest {
  std::string run_id;
  kelo::SecretString task;
  std::optional<std::string> language;
  std::vector<Message> history;
  std::vector<Message> documents;
  std::optional<SeedControls> seed_controls;
  std::vector<std::string> settings;
  std::vector<ScopeGrant> grants;
};

struct RetainedSettings {
  std::vector<std::pair<std::size_t, ProposedSetting>> kept;  // with its position in the approved list
  std::vector<std::size_t> refused;
};

enum class ApplyClaim { NoSession, Busy, Claimed };

struct RetainedEdits {
  std::vector<ProposedEdit> kept;  // in the approved list's order
  std::vector<std::size_t> refused;
};

class AgentSessionState {
 public:
  // Prunes the sessions of runs not in `live_runs` (read from the run table
  // just before, the new run included), then stores a fresh session under
  // the run id, replacing one stored there.
  void open(OpenRequest request, const std::set<std::string>& live_runs);
  // Removes and wipes every session whose run is not in `live_runs`.
  void prune_to(const std::set<std::string>& live_runs);
  // Wipes every session and empties the table (the vault locked).
  void clear();

  // An approved item is kept when the run's proposal holds one equal in
  // every field; the positions of the others are refused. A run without a
  // session refuses everything.
  RetainedEdits retain_proposed_edits(std::string_view run_id, const std::vector<ProposedEdit>& approved) const;
  RetainedSettings retain_proposed_settings(std::string_view run_id,
                                            const std::vector<ProposedSetting>& approved) const;
  // Copies of the proposed new notes at `positions` (sorted, once each,
  // those past the end skipped).
  std::vector<std::pair<std::size_t, ProposedNote>> read_approved_new_notes(
      std::string_view run_id, const std::vector<std::size_t>& positions) const;
  // Removes and wipes the new notes at `positions` (as they stood before the call).
  void consume_created_new_notes(std::string_view run_id, const std::vector<std::size_t>& positions);
  // Removes and wipes, for each item given, one proposed edit or setting
  // equal to it: what was applied cannot be approved a second time.
  void consume_applied(std::string_view run_id, const std::vector<ProposedEdit>& edits,
                       const std::vector<ProposedSetting>& settings);

  // Marks the run's session as being applied (Claimed); Busy while another
  // apply or a step holds it; NoSession when the run has none (nothing of it
  // can be applied then). A claim is given back by release_apply.
  ApplyClaim claim_apply(std::string_view run_id);
  void release_apply(std::string_view run_id);

  // For a step: runs `f` on the session under the lock (none when the run
  // has no session); `f` must do in-memory work only.
  template <class F>
  auto with_session(std::string_view run_id, F&& f) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(run_id);
    return f(it == sessions_.end() ? nullptr : &it->second);
  }
  // Removes and wipes the session of `run_id`, if any.
  void remove(std::string_view run_id);
  std::size_t size() const;

  // Tests only: called with each session that leaves the table (pruned,
  // removed, cleared), right after its wipe.
  void set_wipe_observer(std::function<void(const Session&)> observer);

 private:
  void drop(Session& s);  // under the lock
  std::function<void(const Session&)> wipe_observer_;
  mutable std::mutex mutex_;
  std::map<std::string, Session, std::less<>> sessions_;
};

}  // namespace kelo_core::plugins::agent::sessions
