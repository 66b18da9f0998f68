/*
 * Keeps open sessions in one map and the splices waiting for a note in another, each behind its
 * own mutex. Adding or removing a session also discards that note's waiting splices while the
 * session lock is held, so sessions_mu_ comes before pending_mu_ and the order must not be
 * reversed. Each map has a broken flag that makes some operations answer empty while others still
 * use the map; clear() lifts both flags.
 */
#include "kelo_core/live.hpp"

#include "kelo/uuid.hpp"
#include "kelo_format/embed_span.hpp"

namespace kelo_core::plugins::live {

// The key holds the vault id first, so a lookup by note id alone has to walk the map; it returns
// the first match in whichever vault. The caller must hold sessions_mu_ for as long as it uses the
// iterator.
std::map<LiveSessionRegistry::Key, LiveSession>::iterator LiveSessionRegistry::find_locked(std::string_view note_id) {
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->first.second == note_id) return it;
  }
  return sessions_.end();
}

void LiveSessionRegistry::build_outside_lock(std::string_view note_id) {
  std::shared_ptr<DeferredDoc> pending;
  {
    std::lock_guard lock(sessions_mu_);
    if (sessions_broken_) return;
    const auto it = find_locked(note_id);
    if (it == sessions_.end()) return;
    // The shared pointer keeps the deferred document alive once the lock is released, so a build
    // does not make other users of the registry wait.
    pending = it->second.deferred();
  }
  // The session may be closed meanwhile: the build is then dropped.
  if (pending) LiveSession::build_deferred(*pending);
}

bool LiveSessionRegistry::insert(LiveSession session) {
  Key key{session.vault_id(), session.note_id()};
  std::lock_guard lock(sessions_mu_);
  if (sessions_.contains(key)) return false;
  // Must run before the key is moved from on the next line. A duplicate key has already returned,
  // so its waiting splices stay.
  drop_pending_splices(key.second);
  sessions_.emplace(std::move(key), std::move(session));
  return true;
}

std::optional<LiveSession> LiveSessionRegistry::remove_note(std::string_view note_id) {
  std::lock_guard lock(sessions_mu_);
  if (sessions_broken_) return std::nullopt;
  const auto it = find_locked(note_id);
  if (it == sessions_.end()) return std::nullopt;
  LiveSession out = std::move(it->second);
  sessions_.erase(it);
  drop_pending_splices(note_id);
  return out;
}

bool LiveSessionRegistry::is_note_open(std::string_view note_id) const {
  // Answered from the map even when it is marked broken: writers must keep
  // away from a note whose session may still hold unwritten edits.
  std::lock_guard lock(sessions_mu_);
  for (const auto& [key, session] : sessions_) {
    if (key.second == note_id) return true;
  }
  return false;
}

void LiveSessionRegistry::queue_splices(std::string_view note_id, std::vector<LocalSplice> splices) {
  if (splices.empty()) return;
  std::lock_guard lock(pending_mu_);
  if (pending_broken_) return;
  try {
    const auto it = pending_splices_.find(note_id);
    if (it == pending_splices_.end()) {
      pending_splices_.emplace(std::string(note_id), std::move(splices));
    } else {
      it->second = compose::compose_splices(it->second, splices);
    }
  } catch (...) {
    // A throw may leave the batch half changed, so from here queuing does nothing and taking
    // returns nothing until clear().
    pending_broken_ = true;
    throw;
  }
}

std::vector<LocalSplice> LiveSessionRegistry::take_pending_splices(std::string_view note_id) {
  std::lock_guard lock(pending_mu_);
  if (pending_broken_) return {};
  const auto it = pending_splices_.find(note_id);
  if (it == pending_splices_.end()) return {};
  std::vector<LocalSplice> out = std::move(it->second);
  pending_splices_.erase(it);
  return out;
}

void LiveSessionRegistry::drop_pending_splices(std::string_view note_id) {
  std::lock_guard lock(pending_mu_);
  if (const auto it = pending_splices_.find(note_id); it != pending_splices_.end()) pending_splices_.erase(it);
}

std::set<Id16> LiveSessionRegistry::live_note_blob_ids() const {
  std::lock_guard lock(sessions_mu_);
  std::set<Id16> out;
  for (const auto& [key, session] : sessions_) {
    // A note id that does not parse as a UUID is left out.
    if (auto id = kelo::Uuid::parse(key.second)) out.insert(id->bytes);
  }
  return out;
}

std::optional<std::set<std::string>> LiveSessionRegistry::open_session_attachment_ids(std::string_view vault_id) const {
  std::lock_guard lock(sessions_mu_);
  if (sessions_broken_) return std::nullopt;
  std::set<std::string> out;
  for (const auto& [key, session] : sessions_) {
    if (key.first != vault_id) continue;
    const auto text = session.current_text();
    // One session without text voids the whole answer, because a partial set would look complete.
    // An empty set instead means that no open session of this vault embeds an attachment.
    if (!text) return std::nullopt;
    for (const auto& span : kelo_format::embed_span::extract_att_embed_spans(text->view())) out.emplace(span.id);
  }
  return out;
}

std::vector<std::string> LiveSessionRegistry::unflushed_note_ids(std::string_view vault_id) const {
  std::lock_guard lock(sessions_mu_);
  std::vector<std::string> out;
  for (const auto& [key, session] : sessions_) {
    if (key.first == vault_id && session.has_unflushed_changes()) out.push_back(key.second);
  }
  return out;
}

void LiveSessionRegistry::mark_all_join_pending() {
  std::lock_guard lock(sessions_mu_);
  for (auto& [key, session] : sessions_) session.join_pending = true;
}

void LiveSessionRegistry::clear() {
  {
    std::lock_guard lock(sessions_mu_);
    sessions_.clear();
    sessions_broken_ = false;
  }
  // Taken only after the session lock is released, so the two maps are not emptied as one step.
  std::lock_guard lock(pending_mu_);
  pending_splices_.clear();
  pending_broken_ = false;
}

void teardown_on_lock(LiveSessionRegistry* registry, AwarenessSignal* signal) {
  if (registry) registry->clear();
  if (signal) {
    signal->set_local_label(std::nullopt);
    signal->forget_posted_frames();
  }
}

}  // namespace kelo_core::plugins::live
