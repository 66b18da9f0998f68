// The front door of the core's "live" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "automerge/document.hpp"
#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/kind_error.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/plugins/attachments/neighbours.hpp"
#include "kelo_core/snapshots.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"

// The splice algebra of live co-editing. The web editor and the back end
// exchange text changes as splices, each replacing one range of the text;
// every position counts UTF-16 code units (the editor's string indices). A
// splice list is a batch: all its positions refer to the same base text.
//
// Pure functions over values: no locks, no I/O, nothing fails. Out-of-order
// or overlapping lists are normalised (compose, rebase) or clamped (apply);
// a position inside a surrogate pair leaves U+FFFD behind.

namespace kelo_core::plugins::live {

// Replace [from, to) of the base text by `insert` (UTF-8). JSON form:
// {"from","to","insert"} in that order.
struct LocalSplice {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::string insert;
  friend bool operator==(const LocalSplice&, const LocalSplice&) = default;
};

}  // namespace kelo_core::plugins::live

namespace kelo_core::plugins::live::compose {

// UTF-16 code units of note text, wiped when released.
using U16 = std::vector<char16_t, kelo::ZeroizingAllocator<char16_t>>;

// UTF-16 code units of a UTF-8 text (a character above U+FFFF counts 2; an
// ill-formed byte counts as one U+FFFD).
std::uint64_t utf16_length(std::string_view text);
U16 to_utf16(std::string_view text);
// An unpaired surrogate becomes U+FFFD.
kelo::SecretString from_utf16(std::span<const char16_t> units);

// One segment of a composed text: a kept range of the base text (no end:
// to the end of the base) or inserted units.
struct Keep {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;
};
using Seg = std::variant<Keep, U16>;

// Sorted stably by `from`; a splice that starts inside the one before it
// starts at that one's end instead (its text stays whole); `to` >= `from`.
std::vector<LocalSplice> normalized(std::span<const LocalSplice> splices);

// `mine` expressed against the text `theirs` produces; both lists are made
// against the same base. Where both insert at one position, theirs comes
// first; text theirs inserts inside a range mine deletes survives.
std::vector<LocalSplice> rebase_splices(std::span<const LocalSplice> mine, std::span<const LocalSplice> theirs);

// One list against first's base with the effect of `first` then `second`
// (second is made against the text first produces). In normal form.
std::vector<LocalSplice> compose_splices(std::span<const LocalSplice> first, std::span<const LocalSplice> second);

// Applies the list in the order given: a splice starting before the cursor
// starts at the cursor, positions past the end count as the end.
kelo::SecretString apply_splices_to_text(std::string_view text, std::span<const LocalSplice> splices);

// Appends to `out` the segments covering [from, end) of the composed text
// `segs` (no end: to its end).
void slice(std::span<const Seg> segs, std::uint64_t from, std::optional<std::uint64_t> end, std::vector<Seg>& out);

// `edited` (a save made against `base`) replayed on `current`; "updated"
// never goes backwards. None when a line diff would exceed its budget.
std::optional<kelo::SecretString> merge_stale_save(std::string_view base, std::string_view edited,
                                                   std::string_view current);

}  // namespace kelo_core::plugins::live::compose

// What the live editor is told when the session text changes for a reason
// other than the editor itself (a peer's change, a pulled blob, a stale
// save): a line diff of the old and new text, with a work budget, each
// changed region trimmed to the characters that really differ, positions in
// UTF-16 code units of the old text.
//
// Pure functions over the values they are given; one document per thread.

namespace kelo_core::plugins::live::apply_remote {

// Cells of the longest-common-subsequence table a diff may fill; a larger
// changed middle becomes one hunk (still exact, only coarser).
inline constexpr std::uint64_t kDiffBudgetCells = 4'000'000;

// One changed region, in lines of the middle left after the common leading
// and trailing lines are set aside.
struct Hunk {
  std::size_t old_start = 0, old_end = 0;
  std::size_t new_start = 0, new_end = 0;
};

// The minimal replacement inside a hunk: bytes [start, end) of the old text
// become `replacement`.
struct Trimmed {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string replacement;
};

#define KELO_REMOTE_CHANGE_ERROR_KINDS(X)                                      \
  X(ChangeNotApplied) /* not one encoded change, or the document refused it */ \
  X(TextUnreadable) /* no root "text" object, or its text cannot be read */
enum class RemoteChangeError : std::uint8_t { KELO_REMOTE_CHANGE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(RemoteChangeError e) noexcept;

// The splices that turn `old_text` into `new_text`, ascending, against the
// old text; empty when they are equal.
std::vector<LocalSplice> diff_splices(std::string_view old_text, std::string_view new_text);
// True when the texts are equal or their line diff fits the budget.
bool diff_within_budget(std::string_view old_text, std::string_view new_text);
Trimmed trim_hunk(std::size_t start_byte, std::string_view old_chunk, std::string_view new_chunk);

// Applies one peer change to `doc` and answers how its text changed. A new
// change that writes the root key "text" (a second root text) is refused. A
// failure to read the new text leaves the change applied.
kelo::Result<std::vector<LocalSplice>, RemoteChangeError> apply_remote_change(automerge::Document& doc,
                                                                              automerge::ByteView change);

}  // namespace kelo_core::plugins::live::apply_remote

// One note open for live co-editing: its CRDT document in memory, what was
// last written to the note file, the highest frontmatter "updated" seen, and
// which of this device's changes peers have not been sent yet. The editor
// sends whole markdown texts and receives splices; peers' changes, pulled
// copies and flushes go through the operations below.
//
// A note of typed text opens on its text alone: its document is built
// from the opened bytes when first needed (an edit, a peer's change, a
// merge), which the registry does outside its lock (build_deferred); what
// needs no document (reads, presence, an idle flush) never builds it.
//
// Not thread-safe by itself: the registry keeps every session behind its
// lock and runs each operation while holding it. No operation does I/O.
// Key material is passed in by the caller and never kept.

namespace kelo_core::plugins::live {

using Id16 = std::array<std::uint8_t, 16>;
using ItemsKeySpan = std::span<const std::uint8_t, 32>;
using HeaderIdSpan = std::span<const std::uint8_t, 16>;

#define KELO_LIVE_SESSION_ERROR_KINDS(X)                                    \
  X(CannotDecrypt) /* a sealed blob did not open */                         \
  X(Malformed) /* the document cannot be loaded, read, merged or updated */ \
  X(PlaintextTooLarge) /* the document is too large to seal */              \
  X(Csprng) /* the random source failed while sealing */
enum class LiveSessionError : std::uint8_t { KELO_LIVE_SESSION_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(LiveSessionError e) noexcept;

// Editor positions, passed through in the editor's own unit.
struct AwarenessSelection {
  std::uint32_t anchor = 0;
  std::uint32_t head = 0;
  friend bool operator==(const AwarenessSelection&, const AwarenessSelection&) = default;
};

// The local cursor and selection waiting for the next presence frame.
struct PendingPresence {
  std::optional<std::uint32_t> cursor;
  std::optional<AwarenessSelection> selection;
  friend bool operator==(const PendingPresence&, const PendingPresence&) = default;
};

// What a flush writes: the whole document sealed, the heads it holds, and
// its text (none when it cannot be read). `seal_seq` orders the seals of one
// session: a higher one holds the same or a newer state.
struct FlushSeal {
  std::vector<std::uint8_t> sealed_blob;
  std::vector<std::string> sealed_heads;
  std::optional<kelo::SecretString> sealed_text;
  std::uint64_t seal_seq = 0;
};

struct RemoteSplices {
  std::vector<LocalSplice> splices;  // for the editor, outside the frontmatter
  bool changed = false;              // whether the text changed at all
};

// One local change to send to peers.
struct OutgoingChange {
  automerge::ChangeHash hash{};
  std::vector<std::uint8_t> bytes;
};

// The opened bytes of a session's document until it is built (once).
class DeferredDoc;

class LiveSession {
 public:
  // Whose note a session opens and with which keys. `actor_id` is this
  // device's id (or 16 random bytes); the document writes with the device's
  // current actor for the note.
  struct Opening {
    std::string vault_id{};
    std::string note_id{};
    Id16 note_id_bytes{};
    Id16 actor_id{};
    ItemsKeySpan items_key;
    HeaderIdSpan header_id;
  };
  static kelo::Result<LiveSession, LiveSessionError> open_from_blob(std::span<const std::uint8_t> blob, Opening opening);

  LiveSession(LiveSession&&) noexcept;
  LiveSession& operator=(LiveSession&&) noexcept;
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;
  ~LiveSession();

  const std::string& vault_id() const noexcept { return vault_id_; }
  const std::string& note_id() const noexcept { return note_id_; }
  const Id16& note_id_bytes() const noexcept { return note_id_bytes_; }
  const Id16& actor_id() const noexcept { return actor_id_; }
  const std::optional<std::string>& updated_max() const noexcept { return updated_max_; }

  // The text of the root "text" object; Malformed when it cannot be read.
  kelo::Result<kelo::SecretString, LiveSessionError> current_text() const;
  // Makes the editor's markdown the document's text as one change at
  // `commit_ms`, its "updated" raised to the highest seen.
  // PlaintextTooLarge, with nothing applied, when the note's history has
  // no room for the change.
  kelo::Result<void, LiveSessionError> apply_body_markdown(std::string_view markdown, std::int64_t commit_ms);
  void observe_updated();
  // The splices leave out the frontmatter and count positions in the text
  // the editor shows, whose frontmatter may lag behind the session's.
  kelo::Result<RemoteSplices, apply_remote::RemoteChangeError> apply_remote_change(automerge::ByteView change);
  // Merges a copy of the note pulled by sync; the splices of the whole text
  // change (no frontmatter guard), in the editor's positions.
  kelo::Result<std::vector<LocalSplice>, LiveSessionError> merge_pulled(std::span<const std::uint8_t> pulled,
                                                                        ItemsKeySpan items_key,
                                                                        HeaderIdSpan header_id);
  // The splices that bring the editor from what it shows of `old_text` to
  // the whole of `new_text`, frontmatter included; afterwards the editor's
  // frontmatter is the session's again.
  std::vector<LocalSplice> whole_text_splices(std::string_view old_text, std::string_view new_text);
  // The editor has taken the session's whole text (a read, or the answer to
  // its own save).
  void editor_took_text() noexcept { editor_fm_lag_ = 0; }
  // None when the heads equal those last written or read.
  kelo::Result<std::optional<FlushSeal>, LiveSessionError> seal_for_flush(ItemsKeySpan items_key,
                                                                          HeaderIdSpan header_id);
  // Whether a later seal than `seal_seq` has been written already: writing
  // this one would put an older state over it.
  bool seal_is_stale(std::uint64_t seal_seq) const noexcept { return seal_seq < written_seq_; }
  // The heads now on disk, and the seal that put them there (0: unordered).
  void mark_flushed(std::vector<std::string> heads, std::uint64_t seal_seq = 0);
  // Whether the document moved on since it was last written or read.
  bool has_unflushed_changes() const;

  // This device's changes that no frame has carried yet, oldest first
  // (every one after its dependencies). Each needs its own frame: a peer
  // missing one holds back every later change.
  std::vector<OutgoingChange> unsent_changes() const;
  void mark_sent(std::span<const automerge::ChangeHash> hashes);

  // The document still to build, or null once built; build_deferred builds
  // it without the session (outside the registry's lock). Building waits
  // for a build of the same document already under way; it takes no other
  // lock.
  std::shared_ptr<DeferredDoc> deferred() const { return deferred_; }
  static void build_deferred(DeferredDoc& pending);

  // Read and cleared by the presence frames; set by the editor and on a
  // fresh join of the note's room.
  std::optional<PendingPresence> presence;
  bool join_pending = true;

 private:
  LiveSession(std::string vault_id, std::string note_id, const Id16& note_id_bytes, const Id16& actor_id);
  bool is_own_actor(automerge::ByteView actor) const;
  // The document, built now unless it was; null when it cannot be built.
  automerge::Document* doc();
  // Puts a loaded document in place as it stands at open, or as saved on
  // its runs (`unsent`: the changes those saves made).
  kelo::Result<void, LiveSessionError> adopt(automerge::Document doc, std::span<const OutgoingChange> unsent = {});

  std::optional<automerge::Document> doc_;
  // Until doc_ is built: what builds it, and the text it holds.
  std::shared_ptr<DeferredDoc> deferred_;
  std::optional<kelo::SecretString> opened_text_;
  std::string vault_id_;
  std::string note_id_;
  Id16 note_id_bytes_{};
  Id16 actor_id_{};
  std::vector<std::string> flushed_heads_;
  bool heads_known_ = false;  // flushed_heads_ set (else a build sets them as read)
  std::uint64_t sealed_seq_ = 0;   // the last seal handed out
  std::uint64_t written_seq_ = 0;  // the seal last written
  std::optional<std::string> updated_max_;
  // This device's changes already carried by a frame, or that the session
  // did not make (present at open, or pulled).
  std::set<automerge::ChangeHash> sent_;
  // Actors of this device that a pulled merge set aside: never written with
  // again.
  std::vector<automerge::ActorId> retired_;
  // How far, in UTF-16 units, a body position in the session's text lies
  // past the same position in the editor's: peers' frontmatter changes
  // never reach the editor, so its frontmatter may be shorter or longer.
  std::int64_t editor_fm_lag_ = 0;
};

}  // namespace kelo_core::plugins::live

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

// The live co-editing commands: opening a note into a live session,
// closing it, replacing its text from the editor (patch), reading its text,
// the editor's presence and its queue of remote splices, and the flush that
// writes a session's document back to its note file and re-indexes the note.
//
// A session's text reaches its note file only through a flush. A flush
// holds the slot read guard only while copying the key material and the
// note-write lock only around the write; sealing happens before, the
// re-index after. Under the lock a flush drops its seal when a later seal of
// the session has been written already (two flushes may overtake each other
// between seal and lock), finishes a transaction left committed, writes and
// records the heads written. Opening finishes such a transaction too, then
// reads the note and registers the session under the note-write lock, so no
// note write slips in between.
// Lock order: slot read guard, note-write lock, registry.
//
// Thread safety: free functions over the shared registry and vault state.

namespace kelo_core::plugins::live::commands {

// Declaration order is the order of the variants.
#define KELO_LIVE_SESSION_COMMAND_ERROR_KINDS(X)                                                          \
  X(VaultNotUnlocked) X(InvalidNoteId) X(NoteNotFound) X(CannotDecrypt) X(Malformed) X(PlaintextTooLarge) \
  X(NotOnCharBoundary) X(OutOfBounds) X(NotOpen) X(DrawingNotApplicable) X(BaseMismatch) X(Csprng) X(Io)
enum class LiveSessionCommandErrorKind : std::uint8_t { KELO_LIVE_SESSION_COMMAND_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(LiveSessionCommandErrorKind k) noexcept;

// {"kind": K}, and for Io {"kind": "Io", "detail": <IoFailureKind name>}.
using LiveSessionCommandError = KindError<LiveSessionCommandErrorKind>;
nlohmann::json to_json_value(const LiveSessionCommandError& e);
// A session failure under the command variant of the same name.
LiveSessionCommandError from_session_error(LiveSessionError e) noexcept;

template <class T>
using LiveResult = kelo::Result<T, LiveSessionCommandError>;

// [{"from","to","insert"}, ...] in that key order.
std::string local_splices_json(std::span<const LocalSplice> splices);

// --- Registry halves of the editor commands ---------------------------------

// The session's text (InvalidNoteId, NotOpen, Malformed).
LiveResult<kelo::SecretString> live_session_read_from_host(LiveSessionRegistry& registry, std::string_view note_id);
// The queued remote splices, possibly none (InvalidNoteId).
LiveResult<std::vector<LocalSplice>> live_session_take_remote_splices_from_host(LiveSessionRegistry& registry,
                                                                                std::string_view note_id);
// DrawingNotApplicable for a drawing note; success also when the text
// cannot be read.
LiveResult<void> live_session_applies(const LiveSession& session);
// Replaces the session's text by `markdown` as one edit. A well-formed
// expected hash (64 lower-case hex) guards the current text (BaseMismatch);
// any other value is logged and ignored. A `base` that differs from the
// current text is merged three-way (BaseMismatch when over budget).
// The editor takes the answer of its own save as its text; a change from
// anywhere else (a restore, an agent) is queued for it as splices.
enum class PatchSource : std::uint8_t { Editor, Other };
struct SessionPatch {
  std::string_view note_id{};
  std::string_view markdown{};
  std::optional<std::string_view> expected_base_hash_hex{};
  std::optional<std::string_view> base{};
  std::int64_t now_ms = 0;
  PatchSource source = PatchSource::Editor;
};
LiveResult<kelo::SecretString> patch_session(LiveSessionRegistry& registry, const SessionPatch& patch);

// --- Commands with files --------------------------------------------------------

// The active vault's notes directory, its root, and the unlocked key
// material (the slot guard is released before this returns).
struct LiveVaultContext {
  std::filesystem::path notes_dir;
  std::filesystem::path vault_root;
  Key32 items_key;
  Id16 binding_id{};
};
LiveResult<LiveVaultContext> resolve(const HostCtx& host, const kelo_format::VaultIo& io,
                                     const VaultRuntimeState& state);

// The live road of a snapshot restore: a patch of the whole text, then a
// flush.
class LiveRegistryRestoreRoad : public snapshots::commands::LiveRestoreRoad {
 public:
  LiveRegistryRestoreRoad(const HostCtx& host, const kelo_format::VaultIo& io, VaultRuntimeState& state,
                          VaultLifecycleHooks& hooks, LiveSessionRegistry& registry)
      : host_(host), io_(io), state_(state), hooks_(hooks), registry_(registry) {}
  bool is_note_open(std::string_view note_id) const override;
  bool patch_and_flush(std::string_view note_id, std::string_view markdown) override;

 private:
  const HostCtx& host_;
  const kelo_format::VaultIo& io_;
  VaultRuntimeState& state_;
  VaultLifecycleHooks& hooks_;
  LiveSessionRegistry& registry_;
};

}  // namespace kelo_core::plugins::live::commands

// The frontmatter "updated" keeper of live sessions: a saved note's
// "updated" value never moves backwards. Values are strict RFC 3339 texts
// and are ordered by their bytes, not by time.
//
// Pure functions.

namespace kelo_core::plugins::live::frontmatter {

// The greater by byte comparison (the first on a tie); one present: that one.
std::optional<std::string> max_updated(const std::optional<std::string>& a, const std::optional<std::string>& b);
// The first "updated" line of the frontmatter (indentation and spaces before
// the colon allowed) becomes "updated: <value>"; without one the line is
// added before the closing fence. A text without frontmatter is unchanged.
kelo::SecretString set_updated(std::string_view text, std::string_view value);
// The strict "updated" value of the text's frontmatter, or none.
std::optional<std::string> observed_updated(std::string_view text);

}  // namespace kelo_core::plugins::live::frontmatter

// The live-session commands as the desktop calls them, over the registry of
// `env.states->live_sessions` (the caller checks it is there).

namespace kelo_core::plugins::live::commands {

struct FrontmatterPatchRequest {
  std::string note_id;
  kelo::SecretString markdown;
  std::optional<std::string> expected_base_hash_hex;
  // The text the caller edited, for a three-way merge; none: the current one.
  std::optional<kelo::SecretString> base;
};

struct PresenceRequest {
  std::string note_id;
  std::optional<std::uint32_t> cursor;
  std::optional<AwarenessSelection> selection;
  std::optional<std::string> label;
};

LiveResult<void> live_session_open(const CommandEnv& env, std::string_view note_id);
LiveResult<void> live_session_close(const CommandEnv& env, std::string_view note_id);
LiveResult<kelo::SecretString> live_session_patch_frontmatter(const CommandEnv& env,
                                                              const FrontmatterPatchRequest& request);
// `signal` may be null.
void live_session_set_presence(LiveSessionRegistry& registry, AwarenessSignal* signal, PresenceRequest request);

}  // namespace kelo_core::plugins::live::commands
