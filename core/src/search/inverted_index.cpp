#include "kelo_core/search/inverted_index.hpp"

#include <algorithm>
#include <limits>

#include "kelo/zeroizing.hpp"
#include "kelo_core/text.hpp"

namespace kelo_core::search {
namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Keys of map nodes are const; their storage is wiped before it goes.
void wipe(std::string_view s) { kelo::secure_wipe(const_cast<char*>(s.data()), s.size()); }

}  // namespace

// ---------------------------------------------------------------------------

InvertedIndex::InvertedIndex(const InvertedIndex& other)
    : next_doc_(other.next_doc_),
      docs_(other.docs_),
      doc_numbers_(other.doc_numbers_),
      postings_(other.postings_),
      total_len_(other.total_len_) {
  rebuild_order();
}

InvertedIndex& InvertedIndex::operator=(const InvertedIndex& other) {
  if (this != &other) {
    InvertedIndex copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void InvertedIndex::rebuild_order() {
  order_.clear();
  for (const auto& [term, list] : postings_) order_.insert(term);
}

const PostingList* InvertedIndex::postings(std::string_view term) const {
  const auto it = postings_.find(term);
  return it == postings_.end() ? nullptr : &it->second;
}

PostingList& InvertedIndex::posting_for(std::string_view term) {
  auto it = postings_.find(term);
  if (it == postings_.end()) {
    it = postings_.emplace(std::string(term), PostingList{}).first;
    order_.insert(it->first);
  }
  return it->second;
}

void InvertedIndex::drop_term(std::string_view term) {
  const auto it = postings_.find(term);
  if (it == postings_.end()) return;
  order_.erase(std::string_view(it->first));
  // Out of the table first: erasing re-hashes the key, so it cannot be
  // wiped in place.
  auto node = postings_.extract(it);
  wipe(node.key());
}

void InvertedIndex::add(const Document& doc) { add_prepared(doc, document_terms(doc)); }

void InvertedIndex::add_prepared(const Document& doc, DocumentTerms t) {
  remove(doc.id);
  // The counter never wraps: at its top the documents held are numbered
  // afresh from 0, in their order, which leaves every posting list sorted.
  if (next_doc_ == std::numeric_limits<std::uint32_t>::max()) renumber();
  const std::uint32_t n = next_doc_++;
  for (const auto& [term, freq] : t.terms) posting_for(term).emplace_back(n, freq);
  for (const auto& [term, freq] : t.terms) wipe(term);
  docs_.emplace(n, DocEntry{doc.id, doc.title, t.len, std::move(t.lang)});
  doc_numbers_.emplace(doc.id, n);
  total_len_ += t.len;
}

void InvertedIndex::renumber() {
  std::vector<std::uint32_t> held;
  held.reserve(docs_.size());
  for (const auto& [n, entry] : docs_) held.push_back(n);
  std::sort(held.begin(), held.end());
  const auto fresh = [&held](std::uint32_t n) {
    return static_cast<std::uint32_t>(std::lower_bound(held.begin(), held.end(), n) - held.begin());
  };
  std::unordered_map<std::uint32_t, DocEntry> docs;
  docs.reserve(docs_.size());
  // Moved as nodes, so no id or title is copied and left behind.
  while (!docs_.empty()) {
    auto node = docs_.extract(docs_.begin());
    node.key() = fresh(node.key());
    docs.insert(std::move(node));
  }
  docs_ = std::move(docs);
  for (auto& [id, n] : doc_numbers_) n = fresh(n);
  for (auto& [term, list] : postings_) {
    for (auto& posting : list) posting.first = fresh(posting.first);
  }
  next_doc_ = static_cast<std::uint32_t>(held.size());
}

void InvertedIndex::remove(std::string_view id) {
  const auto num = doc_numbers_.find(id);
  if (num == doc_numbers_.end()) return;
  const std::uint32_t n = num->second;
  wipe(doc_numbers_.extract(num).key());
  if (const auto d = docs_.find(n); d != docs_.end()) {
    total_len_ -= d->second.len;
    wipe(d->second.id);
    wipe(d->second.title);
    docs_.erase(d);
  }
  std::vector<std::string_view> emptied;
  for (auto& [term, list] : postings_) {
    const auto it = std::lower_bound(list.begin(), list.end(), n,
                                     [](const auto& p, std::uint32_t v) { return p.first < v; });
    if (it == list.end() || it->first != n) continue;
    list.erase(it);
    if (list.empty()) emptied.push_back(term);
  }
  for (const std::string_view term : emptied) drop_term(term);
}

bool InvertedIndex::has_attachment_docs(std::string_view note_id) const {
  for (const auto& [id, n] : doc_numbers_) {
    const auto owner = attachment_note_id(id);
    if (owner && *owner == note_id) return true;
  }
  return false;
}

void InvertedIndex::remove_note_attachments(std::string_view note_id) {
  std::vector<std::string> ids;
  for (const auto& [id, n] : doc_numbers_) {
    const auto owner = attachment_note_id(id);
    if (owner && *owner == note_id) ids.push_back(id);
  }
  for (std::string& id : ids) {
    remove(id);
    wipe(id);
  }
}

void InvertedIndex::remove_many(const std::vector<std::string_view>& ids, bool with_attachments) {
  if (ids.empty()) return;
  std::vector<std::uint32_t> numbers;
  std::vector<std::string_view> gone_ids;
  for (const std::string_view id : ids) {
    const auto it = doc_numbers_.find(id);
    if (it == doc_numbers_.end()) continue;
    numbers.push_back(it->second);
    gone_ids.push_back(it->first);
  }
  if (with_attachments) {
    TextMap<bool> owners;
    for (const std::string_view id : ids) owners.emplace(std::string(id), true);
    for (const auto& [id, n] : doc_numbers_) {
      const auto owner = attachment_note_id(id);
      if (owner && owners.contains(*owner)) {
        numbers.push_back(n);
        gone_ids.push_back(id);
      }
    }
    for (const auto& [id, unused] : owners) wipe(id);
  }
  if (numbers.empty()) return;
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());

  // A bit per number up to the largest removed, unless the numbers are
  // spread so far that the sorted list is the smaller test.
  const std::uint32_t top = numbers.back();
  const bool use_bits = top / 64 <= docs_.size() + 1024;
  std::vector<bool> bits(use_bits ? std::size_t{top} + 1 : 0);
  for (const std::uint32_t n : numbers)
    if (use_bits) bits[n] = true;
  const auto removed = [&](std::uint32_t n) {
    if (use_bits) return n <= top && bits[n];
    return std::binary_search(numbers.begin(), numbers.end(), n);
  };

  std::vector<std::string_view> emptied;
  for (auto& [term, list] : postings_) {
    const auto end = std::remove_if(list.begin(), list.end(), [&](const auto& p) { return removed(p.first); });
    if (end == list.end()) continue;
    list.erase(end, list.end());
    if (list.empty()) emptied.push_back(term);
  }
  for (const std::string_view term : emptied) drop_term(term);

  // The id views point into the table's keys: copy them out before the
  // nodes go.
  std::vector<std::string> owned(gone_ids.begin(), gone_ids.end());
  for (std::string& id : owned) {
    const auto num = doc_numbers_.find(std::string_view(id));
    if (num != doc_numbers_.end()) {
      const std::uint32_t n = num->second;
      wipe(doc_numbers_.extract(num).key());
      if (const auto d = docs_.find(n); d != docs_.end()) {
        total_len_ -= d->second.len;
        wipe(d->second.id);
        wipe(d->second.title);
        docs_.erase(d);
      }
    }
    wipe(id);
  }
}

void InvertedIndex::set_note_attachments(std::string_view note_id, const std::vector<AttachmentDoc>& docs) {
  remove_note_attachments(note_id);
  add_note_attachments(note_id, docs);
}

void InvertedIndex::add_note_attachments(std::string_view note_id, const std::vector<AttachmentDoc>& docs) {
  for (const AttachmentDoc& a : docs) {
    Document d{"att:" + a.attachment_id + ":" + std::string(note_id), a.title, a.text};
    add(d);
    wipe(d.id);
    wipe(d.title);
    wipe(d.body);
  }
}

void InvertedIndex::rebuild_folded_postings() {
  std::vector<std::string_view> folded;
  for (auto it = order_.lower_bound("~"); it != order_.end() && it->starts_with('~'); ++it) folded.push_back(*it);
  for (const std::string_view k : folded) drop_term(k);

  std::map<std::string, std::map<std::uint32_t, FieldFreq>> sums;
  for (const auto& [term, list] : postings_) {
    if (is_ascii(term)) continue;
    const std::string f = fold_term(term);
    if (f.empty() || f == term) continue;
    auto& into = sums[folded_key(f)];
    for (const auto& [doc, freq] : list) {
      FieldFreq& s = into[doc];
      s.title += freq.title;
      s.body += freq.body;
    }
  }
  for (auto& [key, docs] : sums) {
    PostingList& list = posting_for(key);
    list.assign(docs.begin(), docs.end());
    wipe(key);
  }
}

void InvertedIndex::restore(std::uint32_t next_doc, std::unordered_map<std::uint32_t, DocEntry> docs,
                            TextMap<std::uint32_t> doc_numbers,
                            std::vector<std::pair<std::string, PostingList>> postings, std::uint64_t total_len) {
  clear();
  next_doc_ = next_doc;
  docs_ = std::move(docs);
  doc_numbers_ = std::move(doc_numbers);
  postings_.reserve(postings.size());
  for (auto& [term, list] : postings) {
    auto [it, fresh] = postings_.insert_or_assign(std::move(term), std::move(list));
    // Snapshots list their terms in order: appending at the end is then
    // constant time.
    if (fresh) order_.insert(order_.end(), it->first);
  }
  total_len_ = total_len;
}

void InvertedIndex::clear() {
  order_.clear();
  for (const auto& [term, list] : postings_) wipe(term);
  for (const auto& [id, n] : doc_numbers_) wipe(id);
  for (auto& [n, entry] : docs_) {
    wipe(entry.id);
    wipe(entry.title);
  }
  postings_ = TextMap<PostingList>();
  doc_numbers_ = TextMap<std::uint32_t>();
  docs_ = {};
  total_len_ = 0;
  next_doc_ = 0;
}

}  // namespace kelo_core::search
