/*
 * Keeps one session per run in a table guarded by a mutex: the task, the conversation, the grants
 * and the proposal that grows from step to step. Approvals are checked against that proposal, so
 * what gets applied is what was proposed, and the consume methods then take the written items out
 * of it. An apply is bracketed by claim_apply and release_apply, and the claim excludes a running
 * step. Sessions leave the table through drop, which wipes their texts before the entry is erased.
 */
#include "kelo_core/plugins/agent/sessions.hpp"

#include <algorithm>

#include <sodium.h>

namespace kelo_core::plugins::agent::sessions {
namespace {

// The bytes are overwritten before clear, which only sets the length to zero and leaves the
// characters in the buffer. sodium_memzero is used because a plain memset on memory about to be
// freed may be optimised away.
void zero(std::string& s) noexcept {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

void zero(std::optional<std::string>& s) noexcept {
  if (s) zero(*s);
}

void zero_messages(std::vector<Message>& messages) noexcept {
  for (auto& m : messages)
    for (auto& c : m.content) c.text = kelo::SecretString();
  messages.clear();
}

void zero_note(ProposedNote& n) noexcept {
  zero(n.title);
  zero(n.body);
  zero(n.folder);
}

// Turns positions such as {2, 0, 2} into {0, 2}; unique removes only neighbouring equals, so the
// sort has to come first.
std::vector<std::size_t> sorted_once(const std::vector<std::size_t>& positions) {
  std::vector<std::size_t> out = positions;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

Session::~Session() { wipe_session(*this); }

// Can run twice on the same session, first from drop and then from the destructor when the entry
// is erased; the second pass finds the strings already empty. It must not throw, since a
// destructor calls it.
void wipe_session(Session& s) noexcept {
  s.task = kelo::SecretString();
  zero_messages(s.transcript);
  zero_messages(s.documents);
  for (auto& e : s.proposal.edits) {
    zero(e.anchor);
    zero(e.replacement);
  }
  for (auto& n : s.proposal.new_notes) zero_note(n);
  for (auto& st : s.proposal.settings) {
    zero(st.value);
    zero(st.folder);
  }
  zero(s.proposal.summary);
}

// Appends, so earlier items keep their positions: two notes plus one from this step gives
// positions 0, 1 and 2. The positions used to approve new notes rely on this.
void accumulate_proposal(Proposal& accumulated, Proposal&& step) {
  for (auto& e : step.edits) accumulated.edits.push_back(std::move(e));
  for (auto& n : step.new_notes) accumulated.new_notes.push_back(std::move(n));
  for (auto& s : step.settings) accumulated.settings.push_back(std::move(s));
  // A step without a summary leaves the earlier one standing. The old text is zeroed first, as the
  // assignment may release its buffer as it is.
  if (!step.summary.empty()) {
    zero(accumulated.summary);
    accumulated.summary = std::move(step.summary);
  }
  step = Proposal{};
}

void AgentSessionState::prune_to(const std::set<std::string>& live_runs) {
  std::lock_guard lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (live_runs.contains(it->first)) {
      ++it;
    } else {
      // Wiped while the entry still exists; erase then returns the next iterator, as the old one
      // is no longer valid.
      drop(it->second);
      it = sessions_.erase(it);
    }
  }
}

void AgentSessionState::open(OpenRequest request, const std::set<std::string>& live_runs) {
  // prune_to takes the mutex itself, so the lock below is taken only after it returns.
  prune_to(live_runs);
  Session s;
  s.task = std::move(request.task);
  s.history = std::move(request.history);
  s.documents = std::move(request.documents);
  s.settings = std::move(request.settings);
  s.language = std::move(request.language);
  s.seed_controls = std::move(request.seed_controls);
  s.grants = std::move(request.grants);
  std::lock_guard lock(mutex_);
  sessions_.insert_or_assign(std::move(request.run_id), std::move(s));
}

// Callers hold the mutex, so the observer runs under it too. It is called after the wipe and sees
// the session already emptied.
void AgentSessionState::drop(Session& s) {
  wipe_session(s);
  if (wipe_observer_) wipe_observer_(s);
}

void AgentSessionState::clear() {
  std::lock_guard lock(mutex_);
  for (auto& [id, s] : sessions_) drop(s);
  sessions_.clear();
}

void AgentSessionState::remove(std::string_view run_id) {
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(run_id); it != sessions_.end()) {
    drop(it->second);
    sessions_.erase(it);
  }
}

void AgentSessionState::set_wipe_observer(std::function<void(const Session&)> observer) {
  std::lock_guard lock(mutex_);
  wipe_observer_ = std::move(observer);
}

std::size_t AgentSessionState::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// Splits the approvals: kept holds the edits themselves, refused holds positions in the approved
// list. With one proposed edit A and the approvals A, A, the first is kept and position 1 is
// refused. Without a session every approval is refused.
RetainedEdits AgentSessionState::retain_proposed_edits(std::string_view run_id,
                                                       const std::vector<ProposedEdit>& approved) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(run_id);
  RetainedEdits out;
  // Each proposed edit answers one approval: the same append approved twice
  // would otherwise be written twice.
  std::vector<bool> taken(it == sessions_.end() ? 0 : it->second.proposal.edits.size(), false);
  for (std::size_t i = 0; i < approved.size(); ++i) {
    bool proposed = false;
    // With no session taken is empty, so the loop body is not entered and the end iterator is
    // never dereferenced.
    for (std::size_t p = 0; p < taken.size() && !proposed; ++p) {
      if (!taken[p] && it->second.proposal.edits[p] == approved[i]) proposed = taken[p] = true;
    }
    if (proposed) {
      out.kept.push_back(approved[i]);
    } else {
      out.refused.push_back(i);
    }
  }
  return out;
}

// Matches by equality but uses nothing up, so equal approvals are all kept. Each kept setting
// carries its position in the approved list.
RetainedSettings AgentSessionState::retain_proposed_settings(std::string_view run_id,
                                                             const std::vector<ProposedSetting>& approved) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(run_id);
  RetainedSettings out;
  for (std::size_t i = 0; i < approved.size(); ++i) {
    const bool proposed = it != sessions_.end() && std::find(it->second.proposal.settings.begin(),
                                                             it->second.proposal.settings.end(),
                                                             approved[i]) != it->second.proposal.settings.end();
    if (proposed) {
      out.kept.emplace_back(i, approved[i]);
    } else {
      out.refused.push_back(i);
    }
  }
  return out;
}

// Returns copies and leaves the proposal untouched. Each note comes with its position, which is
// what consume_created_new_notes needs once the note is created. Positions past the end are
// skipped, and repeated ones are read once.
std::vector<std::pair<std::size_t, ProposedNote>> AgentSessionState::read_approved_new_notes(
    std::string_view run_id, const std::vector<std::size_t>& positions) const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::size_t, ProposedNote>> out;
  auto it = sessions_.find(run_id);
  if (it == sessions_.end()) return out;
  const auto& notes = it->second.proposal.new_notes;
  for (std::size_t p : sorted_once(positions))
    if (p < notes.size()) out.emplace_back(p, notes[p]);
  return out;
}

void AgentSessionState::consume_created_new_notes(std::string_view run_id, const std::vector<std::size_t>& positions) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(run_id);
  if (it == sessions_.end() || positions.empty()) return;
  auto& notes = it->second.proposal.new_notes;
  const auto sorted = sorted_once(positions);
  // From the highest down, so every position still names the note it named.
  for (auto p = sorted.rbegin(); p != sorted.rend(); ++p) {
    if (*p >= notes.size()) continue;
    // With notes a, b, c and positions 0 and 2, c goes first and then a, leaving b. Going upwards,
    // erasing a would move c to 1 and position 2 would be out of range.
    zero_note(notes[*p]);
    notes.erase(notes.begin() + static_cast<std::ptrdiff_t>(*p));
  }
}

// Each applied item removes the first equal one, so an edit proposed twice and applied once stays
// proposed once. Items no longer in the proposal are passed over.
void AgentSessionState::consume_applied(std::string_view run_id, const std::vector<ProposedEdit>& edits,
                                        const std::vector<ProposedSetting>& settings) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(run_id);
  if (it == sessions_.end()) return;
  auto& proposal = it->second.proposal;
  for (const auto& e : edits) {
    auto found = std::find(proposal.edits.begin(), proposal.edits.end(), e);
    if (found == proposal.edits.end()) continue;
    zero(found->anchor);
    zero(found->replacement);
    proposal.edits.erase(found);
  }
  for (const auto& st : settings) {
    auto found = std::find(proposal.settings.begin(), proposal.settings.end(), st);
    if (found == proposal.settings.end()) continue;
    zero(found->value);
    zero(found->folder);
    proposal.settings.erase(found);
  }
}

// Only Claimed gives the caller the session, and it has to be paired with release_apply: until
// then further applies get Busy and steps are refused.
ApplyClaim AgentSessionState::claim_apply(std::string_view run_id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(run_id);
  if (it == sessions_.end()) return ApplyClaim::NoSession;
  // A step holds the proposal outside the table and puts it back whole: an
  // apply meanwhile would see nothing proposed, and what it created would
  // come back with the step's proposal, to be created again.
  if (it->second.applying || it->second.stepping) return ApplyClaim::Busy;
  it->second.applying = true;
  return ApplyClaim::Claimed;
}

void AgentSessionState::release_apply(std::string_view run_id) {
  std::lock_guard lock(mutex_);
  // The session may have been cleared or removed during the apply, and then there is no flag left
  // to reset.
  if (auto it = sessions_.find(run_id); it != sessions_.end()) it->second.applying = false;
}

}  // namespace kelo_core::plugins::agent::sessions
