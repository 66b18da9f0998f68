// The live session registry: the one place that holds the notes open for
// live co-editing and, beside them, the remote changes waiting for the
// editor. Created empty at start-up, filled by the live open command,
// consulted by every other writer of note files (is_note_open), and emptied
// when the vault locks.
//
// Thread safety: every member may be called from any thread. Two plain
// locks, each held for one operation and never across a wait: `sessions`
// before `pending_splices`, never the other way round. All work on a session
// (CRDT merges, sealing, diffs) runs under the `sessions` lock, but for the
// building of a document a session opened without (LiveSession::deferred):
// the operations that need it build it first with no lock of the registry
// held, so that a read of any session never waits for it. A deferred
// document's own lock comes after `sessions` and holds no other. An operation
// that leaves by an exception while holding a lock marks that map broken:
// afterwards remove_note, with_note_mut and apply_and_queue find no session,
// take_pending_splices answers nothing and queue_splices discards, while
// insert, drop_pending_splices, mark_all_join_pending and clear still act,
// so the lock-time clear always empties the registry (and heals it).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelo_core/plugins/attachments/neighbours.hpp"
#include "kelo_core/plugins/live/compose.hpp"
#include "kelo_core/plugins/live/session.hpp"
#include "kelo_core/plugins/notes/live_session_check.hpp"

namespace kelo_core::plugins::live {

// The device-wide side of the awareness channel that the registry resets at
// lock: the label outgoing presence frames carry, and the record of frames
// already posted.
class AwarenessSignal {
 public:
  virtual ~AwarenessSignal() = default;
  // None clears the label.
  virtual void set_local_label(std::optional<std::string> label) = 0;
  virtual void forget_posted_frames() = 0;
};

// The note writers ask it through LiveSessionCheck whether a session owns a
// note; the attachment clean-up asks what the sessions' texts embed.
class LiveSessionRegistry : public notes::LiveSessionCheck, public attachments::OpenSessionEmbeds {
 public:
  LiveSessionRegistry() = default;
  LiveSessionRegistry(const LiveSessionRegistry&) = delete;
  LiveSessionRegistry& operator=(const LiveSessionRegistry&) = delete;

  // Adds the session unless its (vault id, note id) is present (the given
  // one is then dropped); a new session never inherits queued splices.
  bool insert(LiveSession session);
  // Removes the note's session and its queued splices; none without one.
  std::optional<LiveSession> remove_note(std::string_view note_id);
  bool is_note_open(std::string_view note_id) const override;

  // Runs `op` on the note's session under the `sessions` lock: its result,
  // or none when the note has no session (for an `op` without a result:
  // whether it ran).
  template <class Op>
  auto with_note_mut(std::string_view note_id, Op&& op);
  // The same for an `op` that needs the session's document: built first,
  // outside the lock, when the session was opened without it.
  template <class Op>
  auto with_built_note_mut(std::string_view note_id, Op&& op) {
    build_outside_lock(note_id);
    return with_note_mut(note_id, std::forward<Op>(op));
  }

  // Runs `merge` (answering a Result whose value is RemoteSplices or a
  // splice list) on the note's session and queues its splices for the
  // editor. Success carries the `changed` flag for a peer's change and
  // nothing more for a pulled merge; none without a session.
  template <class Merge>
  auto apply_and_queue(std::string_view note_id, Merge&& merge);

  // An empty list is dropped; otherwise composed after what is queued, so
  // the queue stays one list against the text the editor last fetched.
  void queue_splices(std::string_view note_id, std::vector<LocalSplice> splices);
  std::vector<LocalSplice> take_pending_splices(std::string_view note_id);
  void drop_pending_splices(std::string_view note_id);
  // The 16-byte ids of the notes with sessions (ids that do not parse are
  // left out).
  std::set<Id16> live_note_blob_ids() const;
  // Read under the `sessions` lock, without building a deferred document;
  // none while the map is marked broken.
  std::optional<std::set<std::string>> open_session_attachment_ids(std::string_view vault_id) const override;
  // The note ids of the sessions of one vault whose document moved on since
  // it was last written.
  std::vector<std::string> unflushed_note_ids(std::string_view vault_id) const;
  void mark_all_join_pending();
  // Drops every session and every queue. Nothing is flushed here.
  void clear();

  // Test seam: runs inside a flush between the seal and the note-write
  // lock, where another flush of the same session may overtake it.
  void set_flush_pause_for_testing(std::function<void()> hook) { flush_pause_ = std::move(hook); }
  void flush_pause_point() const {
    if (flush_pause_) flush_pause_();
  }

 private:
  using Key = std::pair<std::string, std::string>;  // (vault id, note id)
  // Under sessions_mu_.
  std::map<Key, LiveSession>::iterator find_locked(std::string_view note_id);
  // Builds the note's deferred document, if any, with no lock held here.
  void build_outside_lock(std::string_view note_id);

  // Lock order: after the note-write mutex (the live open holds it while it
  // registers a session; nothing holds this lock while waiting for that
  // one), before pending_mu_.
  mutable std::mutex sessions_mu_;
  std::map<Key, LiveSession> sessions_;
  bool sessions_broken_ = false;
  // Lock order: after sessions_mu_.
  mutable std::mutex pending_mu_;
  std::map<std::string, std::vector<LocalSplice>, std::less<>> pending_splices_;
  bool pending_broken_ = false;
  std::function<void()> flush_pause_;
};

// Lock-time teardown: clears the registry, then resets the device label and
// the record of posted frames. Either may be absent.
void teardown_on_lock(LiveSessionRegistry* registry, AwarenessSignal* signal);

// ---------------------------------------------------------------------------

template <class Op>
auto LiveSessionRegistry::with_note_mut(std::string_view note_id, Op&& op) {
  using R = std::invoke_result_t<Op, LiveSession&>;
  using Out = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  std::lock_guard lock(sessions_mu_);
  if (sessions_broken_) return Out();
  const auto it = find_locked(note_id);
  if (it == sessions_.end()) return Out();
  try {
    if constexpr (std::is_void_v<R>) {
      std::invoke(op, it->second);
      return true;
    } else {
      return Out(std::invoke(op, it->second));
    }
  } catch (...) {
    sessions_broken_ = true;
    throw;
  }
}

template <class Merge>
auto LiveSessionRegistry::apply_and_queue(std::string_view note_id, Merge&& merge) {
  using R = std::invoke_result_t<Merge, LiveSession&>;  // kelo::Result<V, E>
  using V = typename R::value_type;
  using E = typename R::error_type;
  constexpr bool kRemote = std::is_same_v<V, RemoteSplices>;
  using Out = std::conditional_t<kRemote, kelo::Result<bool, E>, kelo::Result<void, E>>;
  build_outside_lock(note_id);
  std::lock_guard lock(sessions_mu_);
  if (sessions_broken_) return std::optional<Out>();
  const auto it = find_locked(note_id);
  if (it == sessions_.end()) return std::optional<Out>();
  try {
    R merged = std::invoke(merge, it->second);
    if (!merged) return std::optional<Out>(Out(kelo::err(merged.error())));
    if constexpr (kRemote) {
      const bool changed = merged->changed;
      queue_splices(note_id, std::move(merged->splices));
      return std::optional<Out>(Out(changed));
    } else {
      queue_splices(note_id, std::move(*merged));
      return std::optional<Out>(Out());
    }
  } catch (...) {
    sessions_broken_ = true;
    throw;
  }
}

}  // namespace kelo_core::plugins::live
