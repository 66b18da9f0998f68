/*
 * Keeps one record per note in memory behind a single mutex and answers the tag, link, task,
 * heading, property and summary queries by scanning the records. Changes run through write(),
 * which sets failed_ when one throws; from then on changes are ignored and queries come back
 * empty, so a half-made change is not read. Text is wiped before a record is dropped or
 * overwritten, and the writers also wipe what they were given and did not keep. A process-wide set
 * of note ids, under its own mutex, names the notes whose pulled facts are still awaited;
 * restoring a saved copy merges it with the partial records.
 */
#include "kelo_core/vault_indices.hpp"

#include <algorithm>
#include <set>
#include <type_traits>

#include "kelo/zeroizing.hpp"

namespace kelo_core::plugins::vault_indices {
namespace {

// The whole buffer, spare capacity included (and the short-string buffer
// inside the object when the text never left it).
void wipe_text(std::string& s) noexcept { kelo::wipe_string(s); }
void wipe_text(std::optional<std::string>& s) noexcept {
  if (s) wipe_text(*s);
}

// The result is a view into the caller's text; "/a/b/" gives "a/b" and "///" gives an empty view.
std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// `wanted` must already be stripped of outer slashes. The character after the prefix has to be a
// slash: "work" takes "work" and "work/a" but not "workshop". An empty `wanted` means notes
// without a folder, not every note.
bool in_folder(const NoteRecord& r, std::string_view wanted) {
  const std::string_view have = strip_slashes(r.folder ? std::string_view(*r.folder) : std::string_view{});
  if (wanted.empty()) return have.empty();
  return have == wanted || (have.size() > wanted.size() && have.starts_with(wanted) && have[wanted.size()] == '/');
}

// Empty parts are skipped, so "a//b/" gives "a" and "b". The views point into `s` and live no
// longer than it does.
std::vector<std::string_view> segments(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const std::size_t slash = s.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? s.size() : slash;
    if (end > start) out.push_back(s.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// A tag covers itself and what is nested below it: "proj" takes "proj/x" but not "project".
bool under_tag(std::string_view folded, std::string_view tag) {
  return folded == tag || (folded.size() > tag.size() && folded.starts_with(tag) && folded[tag.size()] == '/');
}

}  // namespace

void wipe_records(RecordMap& records) {
  for (auto& [id, record] : records) record.zeroize_in_place();
  records.clear();
}

// Wipes the text in place, each string before its vector is cleared, since clear() alone would
// release the memory with the text still in it. Flags and numbers stay, and a set optional stays
// set, so the result is not a blank record: callers overwrite or erase it next. A new text field
// has to be added here too.
void NoteRecord::zeroize_in_place() {
  wipe_text(title);
  wipe_text(folder);
  wipe_text(title_key);
  wipe_text(trashed);
  wipe_text(deleted);
  wipe_text(archived);
  wipe_text(conflict_of);
  wipe_text(kind);
  wipe_text(done);
  for (WikilinkEdge& w : wikilinks) {
    wipe_text(w.target);
    wipe_text(w.title_key);
    wipe_text(w.anchor);
    wipe_text(w.block_id);
    wipe_text(w.alias);
  }
  for (TagEntry& t : tags) {
    wipe_text(t.folded);
    wipe_text(t.display);
  }
  for (PropertyEntry& p : properties) {
    wipe_text(p.key);
    wipe_text(p.value);
    if (p.elements) {
      for (PropertyScalar& e : *p.elements) wipe_text(e.value);
    }
  }
  for (BlockAnchor& b : block_anchors) {
    wipe_text(b.block_id);
    wipe_text(b.preview);
  }
  for (TaskRecord& t : tasks) {
    wipe_text(t.raw_line);
    wipe_text(t.due);
    wipe_text(t.repeat);
    wipe_text(t.done);
    wipe_text(t.priority);
    wipe_text(t.remind);
  }
  for (HeadingEntry& h : headings) wipe_text(h.text);
  wikilinks.clear();
  tags.clear();
  properties.clear();
  block_anchors.clear();
  tasks.clear();
  headings.clear();
}

// Takes no lock: nothing else may use the object once its destruction begins.
VaultIndicesState::~VaultIndicesState() { wipe_all_locked(); }

// Runs `fn` under mutex_ and passes an exception on after setting failed_, still under the lock,
// so no reader gets in between. `fn` has to look at failed_ itself and do nothing when it is set.
template <class Fn>
void VaultIndicesState::write(Fn&& fn) {
  std::lock_guard lock(mutex_);
  try {
    fn();
  } catch (...) {
    failed_ = true;
    throw;
  }
}

namespace {

// Wipes what a writer was given and did not keep, also when it throws.
template <class T>
struct WipeOnExit {
  // A reference, so the guarded object must be declared before the guard and outlive it.
  T& value;
  ~WipeOnExit() {
    // Runs after a successful move as well: a moved-from short string can still hold its
    // characters inside the object.
    if constexpr (std::is_same_v<T, NoteRecord>) {
      value.zeroize_in_place();
    } else {
      for (auto& [id, record] : value) record.zeroize_in_place();
    }
  }
};

}  // namespace

// The caller holds mutex_, the destructor excepted.
void VaultIndicesState::wipe_all_locked() {
  for (auto& [id, record] : records_) record.zeroize_in_place();
  records_.clear();
}

void VaultIndicesState::apply(std::string_view note_id, NoteRecord record) {
  // A partial record is the awaited set of pulled facts, so the id is no longer expected. This
  // takes and releases the other mutex before mutex_ is locked.
  if (record.partial) unexpect_pulled_facts(note_id);
  const WipeOnExit<NoteRecord> leftover{record};
  write([&] {
    if (!failed_) {
      auto it = records_.find(note_id);
      if (it == records_.end()) {
        // The slot is made empty first, so a failed insertion leaves the text in `record`, where
        // the guard wipes it. If fault_point() throws, the empty record stays behind and failed_
        // hides it.
        it = records_.emplace(std::string(note_id), NoteRecord{}).first;
        fault_point();
      } else {
        // The old text is wiped before the assignment, which may free its buffers.
        it->second.zeroize_in_place();
      }
      it->second = std::move(record);
    }
  });
}

void VaultIndicesState::remove(std::string_view note_id) {
  write([&] {
    if (failed_) return;
    const auto it = records_.find(note_id);
    if (it == records_.end()) return;
    it->second.zeroize_in_place();
    records_.erase(it);
  });
}

void VaultIndicesState::bulk_replace(RecordMap records) {
  const WipeOnExit<RecordMap> leftover{records};
  write([&] {
    if (failed_) return;
    // The old records go first, so an exception in the loop leaves only part of the new ones;
    // failed_ then keeps that part from being read.
    wipe_all_locked();
    for (auto& [id, record] : records) {
      records_.emplace(id, std::move(record));
      fault_point();
    }
  });
}

namespace {

// Process-wide: the pull that writes a note knows no vault's state, and one
// vault is unlocked at a time.
struct ExpectedPulls {
  std::mutex mu;
  // std::less<> lets find() take a string_view without building a string.
  std::set<std::string, std::less<>> ids;
};

ExpectedPulls& expected_pulls() {
  static ExpectedPulls* e = new ExpectedPulls;  // never destroyed: any thread, any time
  return *e;
}

}  // namespace

void expect_pulled_facts(std::string_view note_id) {
  auto& e = expected_pulls();
  std::lock_guard lock(e.mu);
  e.ids.emplace(note_id);
}

void unexpect_pulled_facts(std::string_view note_id) {
  auto& e = expected_pulls();
  std::lock_guard lock(e.mu);
  if (const auto it = e.ids.find(note_id); it != e.ids.end()) e.ids.erase(it);
}

// Puts a saved copy in place without losing newer pulled facts, and returns, sorted, the ids of
// the notes that must be read again. With A partial and B full in memory, B and C expected, and A,
// B and D saved, the records end as A (the pulled one), B and D (the saved ones), and the answer
// is A, B, C. Without a saved copy the records stay as they are and only the ids are returned.
std::vector<std::string> VaultIndicesState::restore_keeping_pulled(std::optional<RecordMap> records) {
  RecordMap none;
  // `none` gives the guard below something to refer to when no copy was passed.
  RecordMap& given = records ? *records : none;
  const WipeOnExit<RecordMap> leftover{given};
  std::vector<std::string> pulled;
  write([&] {
    if (failed_) return;
    for (const auto& [id, record] : records_)
      if (record.partial) pulled.push_back(id);
    // Ids before this mark have a partial record that outranks the saved one. Those added after it
    // are only expected, so their saved records are still used.
    const std::size_t held = pulled.size();
    {
      // Here the set's mutex is taken while mutex_ is held. Elsewhere it must be released before
      // mutex_ is locked, or two threads could wait for each other.
      auto& e = expected_pulls();
      std::lock_guard lock(e.mu);
      for (const auto& id : e.ids)
        if (const auto r = records_.find(id); r == records_.end() || !r->second.partial) pulled.push_back(id);
    }
    if (!records) return;
    for (std::size_t i = 0; i < held; ++i) {
      const std::string& id = pulled[i];
      const auto it = given.find(id);
      if (it != given.end()) {
        it->second.zeroize_in_place();
        given.erase(it);
      }
    }
    // Full records give way to the saved copy. They have to be gone before the loop below, because
    // emplace() leaves an existing entry untouched.
    for (auto it = records_.begin(); it != records_.end();) {
      if (it->second.partial) {
        ++it;
        continue;
      }
      it->second.zeroize_in_place();
      it = records_.erase(it);
    }
    for (auto& [id, record] : given) {
      records_.emplace(id, std::move(record));
      fault_point();
    }
  });
  std::sort(pulled.begin(), pulled.end());
  return pulled;
}

// The two mutexes are taken one after the other, never together. failed_ is left as it is, so a
// state that has failed stays empty to its readers.
void VaultIndicesState::clear() {
  {
    auto& e = expected_pulls();
    std::lock_guard lock(e.mu);
    e.ids.clear();
  }
  std::lock_guard lock(mutex_);
  wipe_all_locked();
}

bool VaultIndicesState::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

// The caller gets full copies of the text, which no later wipe in this class reaches.
RecordMap VaultIndicesState::snapshot() const {
  std::lock_guard lock(mutex_);
  RecordMap out;
  if (failed_) return out;
  for (const auto& [id, record] : records_) out.emplace(id, record);
  return out;
}

std::vector<std::string> VaultIndicesState::note_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  if (failed_) return out;
  out.reserve(records_.size());
  for (const auto& [id, record] : records_) out.push_back(id);
  return out;
}

// ---------------------------------------------------------------------------
// Queries

std::vector<TagTreeNode> VaultIndicesState::tag_tree(std::optional<std::string_view> folder) const {
  // What is gathered for one tag path. The sets hold note ids, so a note tagged "work/a" and
  // "work/b" counts once below "work". The views point into records_ and are good only while the
  // lock is held.
  struct Acc {
    std::set<std::string_view> below;
    std::set<std::string_view> exact;
    std::set<std::string_view> displays;
    std::uint32_t depth = 0;
    std::string_view last;
  };
  std::lock_guard lock(mutex_);
  if (failed_) return {};
  const bool filtered = folder.has_value();
  const std::string_view wanted = filtered ? strip_slashes(*folder) : std::string_view{};
  // Sorted by the bytes of the path, so a parent comes before its children but not always right
  // before them: "work", "work-x", "work/a".
  std::map<std::string, Acc> acc;
  for (const auto& [id, r] : records_) {
    // A note in the trash (or deleted) still carries its tags, but no longer counts under them.
    if (r.trashed || r.deleted) continue;
    if (filtered && !in_folder(r, wanted)) continue;
    for (const TagEntry& t : r.tags) {
      const auto f = segments(t.folded);
      const auto d = segments(t.display);
      std::string path;
      // Each prefix of the tag gets a node. With "work/a" on one note and "work" on another,
      // "work" has depth 1, one exact note and two below; "work/a" has depth 2 and one of each.
      for (std::size_t k = 0; k < f.size(); ++k) {
        if (k > 0) path += '/';
        path += f[k];
        Acc& a = acc[path];
        a.depth = static_cast<std::uint32_t>(k + 1);
        a.last = f[k];
        a.below.insert(id);
        if (k + 1 == f.size()) a.exact.insert(id);
        // The display form may have fewer parts than the folded one; a part without a counterpart
        // adds no spelling.
        if (k < d.size()) a.displays.insert(d[k]);
      }
    }
  }
  std::vector<TagTreeNode> out;
  out.reserve(acc.size());
  for (const auto& [path, a] : acc) {
    // Among several spellings the smallest in byte order wins, "Work" before "work", so the label
    // does not depend on the order of the notes. Without one, the folded part is shown.
    out.push_back({path, std::string(a.displays.empty() ? a.last : *a.displays.begin()), a.depth,
                   static_cast<std::uint32_t>(a.exact.size()), static_cast<std::uint32_t>(a.below.size())});
  }
  return out;
}

// `folded_tag` is compared as given, so the caller folds it. Unlike tag_tree, this also lists
// notes that are trashed or deleted.
std::vector<std::string> VaultIndicesState::by_tag(std::string_view folded_tag) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  if (failed_) return out;
  for (const auto& [id, r] : records_) {
    if (std::any_of(r.tags.begin(), r.tags.end(), [&](const TagEntry& t) { return under_tag(t.folded, folded_tag); }))
      out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One row per link: a note that links twice to the title appears twice. Keys are compared byte for
// byte, so `title_key` must have the form note_title_key gives.
std::vector<CandidateEdge> VaultIndicesState::backlink_candidates(std::string_view title_key) const {
  std::lock_guard lock(mutex_);
  std::vector<CandidateEdge> out;
  if (failed_) return out;
  for (const auto& [id, r] : records_) {
    for (const WikilinkEdge& w : r.wikilinks) {
      if (w.title_key == title_key) out.push_back({id, w});
    }
  }
  return out;
}

std::vector<WikilinkEdge> VaultIndicesState::forward(std::string_view note_id) const {
  std::lock_guard lock(mutex_);
  if (failed_) return {};
  const auto it = records_.find(note_id);
  return it == records_.end() ? std::vector<WikilinkEdge>{} : it->second.wikilinks;
}

// Takes two passes, since a link to a note may sit in a record visited later. An orphan has no
// wiki links of its own and no link to its title key; a note without a key cannot be linked to. A
// note that links only to itself is not an orphan.
std::vector<std::string> VaultIndicesState::orphans() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  if (failed_) return out;
  std::set<std::string_view> linked;
  for (const auto& [id, r] : records_) {
    for (const WikilinkEdge& w : r.wikilinks) linked.insert(w.title_key);
  }
  for (const auto& [id, r] : records_) {
    if (r.wikilinks.empty() && (!r.title_key || !linked.contains(*r.title_key))) out.push_back(id);
  }
  return out;
}

// `limit` counts links, not notes: with limit 5 and notes of 3, 4 and 2 links, the rows carry 3
// and 2, and the third note is left out. A note without links still gets an empty row while the
// limit is not reached.
std::vector<LinkListPair> VaultIndicesState::all_edges(std::uint64_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<LinkListPair> out;
  if (failed_) return out;
  std::uint64_t total = 0;
  for (const auto& [id, r] : records_) {
    if (total >= limit) break;
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(r.wikilinks.size(), limit - total));
    out.emplace_back(id, std::vector<WikilinkEdge>(r.wikilinks.begin(), r.wikilinks.begin() + static_cast<std::ptrdiff_t>(take)));
    total += take;
  }
  return out;
}

// `limit` counts tasks over all notes and is checked before each row, so 0 gives an empty list.
std::vector<VaultTask> VaultIndicesState::all_tasks(std::uint64_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<VaultTask> out;
  if (failed_) return out;
  for (const auto& [id, r] : records_) {
    for (const TaskRecord& t : r.tasks) {
      if (out.size() >= limit) return out;
      out.push_back({id, r.title, r.folder, t});
    }
  }
  return out;
}

std::vector<VaultHeadingRow> VaultIndicesState::all_headings(std::uint64_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<VaultHeadingRow> out;
  if (failed_) return out;
  for (const auto& [id, r] : records_) {
    for (const HeadingEntry& h : r.headings) {
      if (out.size() >= limit) return out;
      out.push_back({id, h.text, h.level});
    }
  }
  return out;
}

std::vector<VaultBlockAnchor> VaultIndicesState::all_block_anchors(std::uint64_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<VaultBlockAnchor> out;
  if (failed_) return out;
  for (const auto& [id, r] : records_) {
    for (const BlockAnchor& b : r.block_anchors) {
      if (out.size() >= limit) return out;
      out.push_back({id, r.title, r.folder, b.block_id, b.preview});
    }
  }
  return out;
}

// The set removes duplicates and sorts. The strings are copied out of its views before the lock is
// released.
std::vector<std::string> VaultIndicesState::property_keys() const {
  std::lock_guard lock(mutex_);
  if (failed_) return {};
  std::set<std::string_view> keys;
  for (const auto& [id, r] : records_) {
    for (const PropertyEntry& p : r.properties) keys.insert(p.key);
  }
  return std::vector<std::string>(keys.begin(), keys.end());
}

std::vector<PropertyValuePair> VaultIndicesState::property_values(std::string_view key) const {
  std::lock_guard lock(mutex_);
  std::vector<PropertyValuePair> out;
  if (failed_) return out;
  for (const auto& [id, r] : records_) {
    for (const PropertyEntry& p : r.properties) {
      if (p.key == key) out.emplace_back(id, p);
    }
  }
  return out;
}

std::vector<NoteSummary> VaultIndicesState::note_summaries() const {
  std::lock_guard lock(mutex_);
  std::vector<NoteSummary> out;
  if (failed_) return out;
  out.reserve(records_.size());
  for (const auto& [id, r] : records_) {
    // The values are matched by position, so their order must follow the fields of NoteSummary.
    out.push_back({id, r.title, r.folder, r.live, r.trashed, r.deleted, r.archived, r.template_, r.folder_index,
                   r.conflict, r.conflict_of, r.has_source, r.kind, r.done, r.updated, r.tags});
  }
  std::sort(out.begin(), out.end(), [](const NoteSummary& a, const NoteSummary& b) { return a.note_id < b.note_id; });
  return out;
}

}  // namespace kelo_core::plugins::vault_indices
