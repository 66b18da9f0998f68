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
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "automerge/document.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/live/apply_remote.hpp"
#include "kelo_core/plugins/live/compose.hpp"

namespace kelo_core::plugins::live {

using Id16 = std::array<std::uint8_t, 16>;
using ItemsKeySpan = std::span<const std::uint8_t, 32>;
using HeaderIdSpan = std::span<const std::uint8_t, 16>;

enum class LiveSessionError : std::uint8_t {
  CannotDecrypt,      // a sealed blob did not open
  Malformed,          // the document cannot be loaded, read, merged or updated
  PlaintextTooLarge,  // the document is too large to seal
  Csprng,             // the random source failed while sealing
};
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
  // `actor_id` is this device's id (or 16 random bytes); the document writes
  // with the device's current actor for the note.
  static kelo::Result<LiveSession, LiveSessionError> open_from_blob(std::span<const std::uint8_t> blob,
                                                                    std::string vault_id, std::string note_id,
                                                                    const Id16& note_id_bytes, const Id16& actor_id,
                                                                    ItemsKeySpan items_key, HeaderIdSpan header_id);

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
  // Puts a loaded document in place as it stands at open.
  kelo::Result<void, LiveSessionError> adopt(automerge::Document doc);

  std::optional<automerge::Document> doc_;
  // Until doc_ is built: what builds it, and the text it holds.
  std::shared_ptr<DeferredDoc> deferred_;
  std::optional<kelo::SecretString> opened_text_;
  std::string vault_id_;
  std::string note_id_;
  Id16 note_id_bytes_{};
  Id16 actor_id_{};
  std::vector<std::string> flushed_heads_;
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
