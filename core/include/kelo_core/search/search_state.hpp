// The search index of the process: one value, created empty at start-up,
// filled at unlock by hydration, changed by every note write, queried by the
// search pass and the MCP tools, persisted while dirty and wiped at lock.
// Besides the index it tracks what a persist still has to write: up to 256
// changed notes (beyond that a full snapshot), a change revision and the
// revision known to be on disk, and the position in the delta log.
//
// Locks: the index lock, then the dirty lock (writers hold both, the index
// lock outermost); the cursor lock is never held with another. All three sit
// after every lock of the process-wide order (they guard in-memory state
// only) and none is held across a wait for anything else.
//
// A writer that leaves by an exception (out of memory half-way through an
// add) leaves its structure half-updated. C++ locks do not break, so each
// lock has an explicit failed flag that such a writer sets: a failed index
// answers no hits, ignores writes and refuses snapshots (so a persist never
// writes a damaged index over the stored one); a failed dirty map records
// nothing and reports overflow, forcing the next persist to write in full; a
// failed cursor reads as none.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelo_core/search/inverted_index.hpp"

namespace kelo_core::search {

// The persisted position in the delta log: the log with this generation
// continuing the snapshot of this base tag holds exactly `offset` good bytes
// (header included).
struct DeltaCursor {
  std::array<std::uint8_t, 16> base_tag{};
  std::uint64_t generation = 0;
  std::uint64_t offset = 0;
  friend bool operator==(const DeltaCursor&, const DeltaCursor&) = default;
};

struct NoteContent {
  std::string title;
  std::string body;
  friend bool operator==(const NoteContent&, const NoteContent&) = default;
};

// The pending change of one note.
struct DirtyNote {
  std::optional<NoteContent> content;
  std::optional<std::vector<AttachmentDoc>> attachments;
  bool removed = false;
  friend bool operator==(const DirtyNote&, const DirtyNote&) = default;
};

inline constexpr std::size_t kMaxDirtyNotes = 256;

struct DirtyNotes {
  std::map<std::string, DirtyNote> notes;
  bool overflowed = false;
  // The note's entry; a 257th distinct note first empties the map and sets
  // `overflowed`.
  DirtyNote& touch(std::string_view note_id);
};

struct DirtyInput {
  std::string note_id;
  DirtyNote note;
  friend bool operator==(const DirtyInput&, const DirtyInput&) = default;
};

struct DirtySnapshot {
  std::vector<DirtyInput> inputs;  // note-id order
  std::uint64_t revision = 0;
  bool overflowed = false;
};

class SearchIndexState {
 public:
  SearchIndexState() = default;
  SearchIndexState(const SearchIndexState&) = delete;
  SearchIndexState& operator=(const SearchIndexState&) = delete;

  // --- Queries ---
  std::vector<SearchHit> query_exact(std::string_view query,
                                     std::size_t limit = std::numeric_limits<std::size_t>::max()) const;
  std::vector<SearchHit> query_folded(std::string_view query,
                                      std::size_t limit = std::numeric_limits<std::size_t>::max()) const;
  // A copy of the index; none when a writer failed half-way, so nothing
  // damaged is ever persisted.
  std::optional<InvertedIndex> snapshot() const;
  DirtySnapshot dirty_snapshot() const;
  std::uint64_t revision() const noexcept { return revision_.load(); }
  bool is_clean() const noexcept { return revision_.load() == persisted_revision_.load(); }
  std::optional<DeltaCursor> delta_cursor() const;

  // --- Note writers ---
  void upsert(std::string_view note_id, std::string_view title, std::string_view body);
  void remove_note_and_attachments(std::string_view note_id);
  void set_note_attachments(std::string_view note_id, const std::vector<AttachmentDoc>& docs);

  // --- Hydration and persistence ---
  void replace(InvertedIndex index);
  void note_reindexed(std::string_view note_id, std::string_view title, std::string_view body,
                      const std::vector<AttachmentDoc>& docs);
  void note_removed(std::string_view note_id);
  void set_delta_cursor(std::optional<DeltaCursor> cursor);
  // Forgets the written notes when nothing changed since `revision` was read.
  void settle_persisted(std::uint64_t revision, const std::vector<std::string>& written);
  void mark_persisted(std::uint64_t revision) noexcept { persisted_revision_.store(revision); }

  // --- Lock ---
  // Wipes the index texts and forgets the dirty notes and the cursor; the
  // revisions keep their values.
  void clear();

  // Whether a writer left the index half-updated.
  bool index_failed() const;

  // Test seam: called inside every index and dirty-map writer at the point
  // where its structure is half-updated ("index" or "dirty"); a throwing
  // hook stands in for an allocation failure there.
  void set_fault_hook_for_testing(std::function<void(std::string_view)> hook) { fault_hook_ = std::move(hook); }

 private:
  template <class Fn>
  void write_dirty(Fn&& fn);
  void fault_point(std::string_view where) const {
    if (fault_hook_) fault_hook_(where);
  }

  mutable std::mutex index_mutex_;
  InvertedIndex index_;  // guarded by index_mutex_
  bool index_failed_ = false;

  mutable std::mutex dirty_mutex_;
  DirtyNotes dirty_;  // guarded by dirty_mutex_
  bool dirty_failed_ = false;

  mutable std::mutex cursor_mutex_;
  std::optional<DeltaCursor> cursor_;  // guarded by cursor_mutex_

  std::atomic<std::uint64_t> revision_{0};
  std::atomic<std::uint64_t> persisted_revision_{0};
  std::function<void(std::string_view)> fault_hook_;
};

}  // namespace kelo_core::search
