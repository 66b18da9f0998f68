#include <algorithm>
#include <optional>
#include <span>

#include "kelo_core/search.hpp"

namespace kelo_core::search {

DirtyNote& DirtyNotes::touch(std::string_view note_id) {
  if (const auto it = notes.find(std::string(note_id)); it != notes.end()) return it->second;
  if (notes.size() >= kMaxDirtyNotes) {
    notes.clear();
    overflowed = true;
  }
  return notes.emplace(std::string(note_id), DirtyNote{}).first->second;
}

namespace {

void mark_removed(DirtyNotes& d, std::string_view note_id) {
  DirtyNote& e = d.touch(note_id);
  e.content.reset();
  e.attachments.reset();
  e.removed = true;
}

}  // namespace

// Runs fn on the dirty map under its lock; an exception leaving fn marks the
// map failed and goes on to the caller.
template <class Fn>
void SearchIndexState::write_dirty(Fn&& fn) {
  std::lock_guard lock(dirty_mutex_);
  if (dirty_failed_) return;
  try {
    fn(dirty_);
    fault_point("dirty");
  } catch (...) {
    dirty_failed_ = true;
    throw;
  }
}

std::vector<SearchHit> SearchIndexState::query_exact(std::string_view query, std::size_t limit) const {
  std::lock_guard lock(index_mutex_);
  if (index_failed_) return {};
  return index_.query_exact(query, limit);
}

std::vector<SearchHit> SearchIndexState::query_folded(std::string_view query, std::size_t limit) const {
  std::lock_guard lock(index_mutex_);
  if (index_failed_) return {};
  return index_.query_folded(query, limit);
}

std::optional<InvertedIndex> SearchIndexState::snapshot() const {
  std::lock_guard lock(index_mutex_);
  if (index_failed_) return std::nullopt;
  return index_;
}

bool SearchIndexState::index_failed() const {
  std::lock_guard lock(index_mutex_);
  return index_failed_;
}

DirtySnapshot SearchIndexState::dirty_snapshot() const {
  DirtySnapshot snap;
  // Read before copying: every change bumps the revision after writing its
  // entry, so the copy is never older than the revision it carries.
  snap.revision = revision_.load();
  std::lock_guard lock(dirty_mutex_);
  if (dirty_failed_) {
    snap.overflowed = true;
    return snap;
  }
  snap.inputs.reserve(dirty_.notes.size());
  for (const auto& [id, note] : dirty_.notes) snap.inputs.push_back({id, note});
  snap.overflowed = dirty_.overflowed;
  return snap;
}

std::optional<DeltaCursor> SearchIndexState::delta_cursor() const {
  std::lock_guard lock(cursor_mutex_);
  return cursor_;
}

void SearchIndexState::upsert(std::string_view note_id, std::string_view title, std::string_view body) {
  std::lock_guard lock(index_mutex_);
  if (index_failed_) return;
  try {
    index_.add(Document{std::string(note_id), std::string(title), std::string(body)});
    fault_point("index");
  } catch (...) {
    index_failed_ = true;
    throw;
  }
  write_dirty([&](DirtyNotes& d) {
    DirtyNote& e = d.touch(note_id);
    e.content = NoteContent{std::string(title), std::string(body)};
    e.removed = false;
  });
  ++revision_;
}

void SearchIndexState::remove_note_and_attachments(std::string_view note_id) {
  std::lock_guard lock(index_mutex_);
  if (index_failed_) return;
  try {
    index_.remove(note_id);
    fault_point("index");
    index_.remove_note_attachments(note_id);
  } catch (...) {
    index_failed_ = true;
    throw;
  }
  write_dirty([&](DirtyNotes& d) { mark_removed(d, note_id); });
  ++revision_;
}

void SearchIndexState::set_note_attachments(std::string_view note_id, const std::vector<AttachmentDoc>& docs) {
  std::lock_guard lock(index_mutex_);
  if (index_failed_) return;
  try {
    index_.set_note_attachments(note_id, docs);
    fault_point("index");
  } catch (...) {
    index_failed_ = true;
    throw;
  }
  write_dirty([&](DirtyNotes& d) { d.touch(note_id).attachments = docs; });
  ++revision_;
}

void SearchIndexState::replace(InvertedIndex index) {
  {
    std::lock_guard lock(index_mutex_);
    index_ = std::move(index);
    // A whole new index is consistent whatever the old one was.
    index_failed_ = false;
  }
  {
    std::lock_guard lock(dirty_mutex_);
    dirty_.notes.clear();
    dirty_.overflowed = false;
  }
  ++revision_;
}

void SearchIndexState::note_reindexed(std::string_view note_id, std::string_view title, std::string_view body,
                                      const std::vector<AttachmentDoc>& docs) {
  write_dirty([&](DirtyNotes& d) {
    DirtyNote& e = d.touch(note_id);
    e.content = NoteContent{std::string(title), std::string(body)};
    e.attachments = docs;
    e.removed = false;
  });
  ++revision_;
}

std::vector<ReindexedNote> SearchIndexState::notes_reindexed(std::vector<ReindexedNote> notes) {
  if (notes.empty()) return notes;
  write_dirty([&](DirtyNotes& d) {
    // A batch past the cap keeps only the notes after the map's last
    // emptying: with the ids ascending (so each is new once the map has been
    // emptied) that point is found by counting, rather than by entering
    // every note of a whole vault only to drop it again.
    std::size_t from = 0;
    const bool ascending = std::adjacent_find(notes.begin(), notes.end(), [](const auto& a, const auto& b) {
                             return a.note_id >= b.note_id;
                           }) == notes.end();
    if (ascending && d.notes.size() + notes.size() > kMaxDirtyNotes) {
      std::size_t size = d.notes.size();
      std::optional<std::size_t> last_emptied;
      for (std::size_t i = 0; i < notes.size(); ++i) {
        if (!last_emptied && d.notes.contains(notes[i].note_id)) continue;
        if (size >= kMaxDirtyNotes) {
          // Past the first emptying every note is new: the rest empty the
          // map once per full map.
          const std::size_t left = notes.size() - i;
          last_emptied = i + (left - 1) / kMaxDirtyNotes * kMaxDirtyNotes;
          break;
        }
        ++size;
      }
      if (last_emptied) {
        d.notes.clear();
        d.overflowed = true;
        from = *last_emptied;
      }
    }
    for (ReindexedNote& n : std::span(notes).subspan(from)) {
      DirtyNote& e = d.touch(n.note_id);
      e.content = std::move(n.content);
      e.attachments = std::move(n.attachments);
      e.removed = false;
    }
  });
  ++revision_;
  return notes;
}

void SearchIndexState::note_removed(std::string_view note_id) {
  write_dirty([&](DirtyNotes& d) { mark_removed(d, note_id); });
  ++revision_;
}

void SearchIndexState::set_delta_cursor(std::optional<DeltaCursor> cursor) {
  std::lock_guard lock(cursor_mutex_);
  cursor_ = cursor;
}

void SearchIndexState::settle_persisted(std::uint64_t revision, const std::vector<std::string>& written) {
  if (revision == revision_.load()) {
    std::lock_guard lock(dirty_mutex_);
    if (!dirty_failed_) {
      for (const std::string& id : written) dirty_.notes.erase(id);
      dirty_.overflowed = false;
    }
  }
  persisted_revision_.store(revision);
}

void SearchIndexState::clear() {
  {
    std::lock_guard lock(index_mutex_);
    index_.clear();
  }
  {
    std::lock_guard lock(dirty_mutex_);
    dirty_.notes.clear();
    dirty_.overflowed = false;
  }
  set_delta_cursor(std::nullopt);
}

}  // namespace kelo_core::search
