#include "kelo_core/search.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

#include "kelo/zeroizing.hpp"
#include "kelo_core/text.hpp"
#include "kelo_core/plugins/search/index_steps.hpp"
#include "siphash.hpp"

namespace kelo_core::search {
namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Keys of map nodes are const; their storage is wiped before it goes.
void wipe(std::string_view s) { kelo::secure_wipe(const_cast<char*>(s.data()), s.size()); }

}  // namespace

// ---------------------------------------------------------------------------

// Room for `size` postings, the array at least doubling when it moves. A
// new buffer of megabytes asks for huge pages before its first touch: a
// rebuild fills tens of megabytes once, which otherwise costs a page fault
// every 4 KiB and, appending to runs all over the array, a TLB miss nearly
// every posting.
void reserve_postings(std::vector<Posting>& arena, std::size_t size) {
  if (size <= arena.capacity()) return;
  std::vector<Posting> bigger;
  bigger.reserve(std::max(size, 2 * arena.capacity()));
  kelo::advise_huge_pages(bigger.data(), bigger.capacity() * sizeof(Posting));
  bigger.insert(bigger.end(), arena.begin(), arena.end());
  arena.swap(bigger);
}

void resize_postings(std::vector<Posting>& arena, std::size_t size) {
  reserve_postings(arena, size);
  arena.resize(size);
}

namespace {

// Postings runs grow by doubling; the array is repacked once runs left
// behind take more of it than the runs in use, and at least this much.
constexpr std::size_t kMinRepack = std::size_t{1} << 16;

std::uint32_t narrow32(std::size_t v) {
  if (v >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("search index too large");
  return static_cast<std::uint32_t>(v);
}

// The capacity a run of `len` postings moves to when `more` must fit: at
// least twice its length. Grown a posting at a time, runs go through the
// powers of two, so the run one leaves fits the next to reach its size.
std::size_t run_capacity(std::size_t len, std::size_t more) {
  return std::max<std::size_t>({2, 2 * len, len + more});
}

// A document's terms are looked up one after another at random places of
// the table, the slots, the texts and the postings: each a cache miss that
// the next term waits for. Asking for them a few terms ahead, in the order
// each address becomes known, lets the misses overlap. Only a hint: a probe
// that goes on past its first place is not followed.
template <class Slots, class Pool, class Arena>
void prefetch_ahead(const std::vector<std::uint32_t>& table, const Slots& slots, const Pool& pool,
                    const Arena& arena, const std::vector<std::uint64_t>& hashes, std::size_t k) {
  constexpr std::size_t kTable = 12;
  constexpr std::size_t kSlot = 6;
  constexpr std::size_t kData = 3;
  if (table.empty()) return;
  const std::size_t mask = table.size() - 1;
  if (k + kTable < hashes.size()) __builtin_prefetch(&table[hashes[k + kTable] & mask]);
  if (k + kSlot < hashes.size()) {
    const std::uint32_t id = table[hashes[k + kSlot] & mask];
    if (id < slots.size()) __builtin_prefetch(&slots[id]);
  }
  if (k + kData < hashes.size()) {
    const std::uint32_t id = table[hashes[k + kData] & mask];
    if (id < slots.size()) {
      const auto& slot = slots[id];
      if (slot.text_off < pool.size()) __builtin_prefetch(pool.data() + slot.text_off);
      if (std::size_t{slot.post_off} + slot.post_len < arena.size())
        __builtin_prefetch(arena.data() + slot.post_off + slot.post_len, 1);
    }
  }
}

}  // namespace

InvertedIndex& InvertedIndex::operator=(const InvertedIndex& other) {
  if (this != &other) {
    InvertedIndex copy(other);
    *this = std::move(copy);
  }
  return *this;
}

InvertedIndex& InvertedIndex::operator=(InvertedIndex&& other) noexcept {
  if (this != &other) {
    clear();
    next_doc_ = other.next_doc_;
    docs_ = std::move(other.docs_);
    doc_numbers_ = std::move(other.doc_numbers_);
    total_len_ = other.total_len_;
    slots_ = std::move(other.slots_);
    free_slots_ = std::move(other.free_slots_);
    live_terms_ = other.live_terms_;
    pool_ = std::move(other.pool_);
    pool_dead_ = other.pool_dead_;
    arena_ = std::move(other.arena_);
    free_runs_ = std::move(other.free_runs_);
    live_postings_ = other.live_postings_;
    run_room_ = other.run_room_;
    hasher_ = other.hasher_;
    table_ = std::move(other.table_);
    hashed_ = other.hashed_;
    order_ = std::move(other.order_);
    unsorted_ = std::move(other.unsorted_);
    doc_terms_ = std::move(other.doc_terms_);
    stems_ = std::move(other.stems_);
    other.next_doc_ = 0;
    other.total_len_ = 0;
    other.live_terms_ = 0;
    other.pool_dead_ = 0;
    other.live_postings_ = 0;
    other.run_room_ = 0;
    other.hashed_ = false;
  }
  return *this;
}

// --- Terms -----------------------------------------------------------------

void InvertedIndex::sort_order() const {
  if (unsorted_.empty()) return;
  const auto less = [this](std::uint32_t a, std::uint32_t b) { return text_of(a) < text_of(b); };
  std::sort(unsorted_.begin(), unsorted_.end(), less);
  if (unsorted_.size() < 8) {
    for (const std::uint32_t id : unsorted_)
      order_.insert(std::upper_bound(order_.begin(), order_.end(), id, less), id);
  } else {
    const std::size_t mid = order_.size();
    order_.insert(order_.end(), unsorted_.begin(), unsorted_.end());
    std::inplace_merge(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(mid), order_.end(), less);
  }
  unsorted_.clear();
}

std::size_t InvertedIndex::order_lower_bound(std::string_view text) const {
  sort_order();
  const auto it = std::lower_bound(order_.begin(), order_.end(), text,
                                   [this](std::uint32_t id, std::string_view t) { return text_of(id) < t; });
  return static_cast<std::size_t>(it - order_.begin());
}

InvertedIndex::TermRange InvertedIndex::terms() const {
  sort_order();
  return TermRange(this, order_);
}

std::uint32_t InvertedIndex::find_hashed(std::string_view term, std::uint64_t h) const {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const std::uint32_t id = table_[i];
    if (id == kNone) return kNone;
    if (slots_[id].hash == h && detail::same_text(text_of(id), term)) return id;
  }
}

std::uint32_t InvertedIndex::find_term(std::string_view term) const {
  if (hashed_) return find_hashed(term, hasher_(term));
  // Before the first write every term is in `order_`.
  const std::size_t at = order_lower_bound(term);
  if (at < order_.size() && text_of(order_[at]) == term) return order_[at];
  return kNone;
}

std::span<const Posting> InvertedIndex::postings(std::string_view term) const {
  const std::uint32_t id = find_term(term);
  if (id == kNone) return {};
  return list_of(id);
}

void InvertedIndex::hash_insert(std::uint32_t id) {
  const std::size_t mask = table_.size() - 1;
  std::size_t i = slots_[id].hash & mask;
  while (table_[i] != kNone) i = (i + 1) & mask;
  table_[i] = id;
}

// Backward-shift deletion keeps every probe run unbroken without markers.
void InvertedIndex::hash_erase(std::uint32_t id) {
  const std::size_t mask = table_.size() - 1;
  std::size_t i = slots_[id].hash & mask;
  while (table_[i] != id) i = (i + 1) & mask;
  for (std::size_t j = (i + 1) & mask; table_[j] != kNone; j = (j + 1) & mask) {
    const std::size_t home = slots_[table_[j]].hash & mask;
    // Move j's entry into the hole at i unless its home lies in (i, j].
    const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (stays) continue;
    table_[i] = table_[j];
    i = j;
  }
  table_[i] = kNone;
}

void InvertedIndex::build_hash() {
  std::size_t size = 16;
  while (size < 2 * (live_terms_ + 1)) size *= 2;
  table_.assign(size, kNone);
  if (!hashed_) {
    for (TermSlot& t : slots_) {
      if (t.live) t.hash = hasher_(std::string_view(pool_.data() + t.text_off, t.text_len));
    }
  }
  hashed_ = true;
  for (std::uint32_t id = 0; id < slots_.size(); ++id) {
    if (slots_[id].live) hash_insert(id);
  }
}

std::uint32_t InvertedIndex::claim_slot(std::string_view text) {
  std::uint32_t id;
  if (!free_slots_.empty()) {
    id = free_slots_.back();
    free_slots_.pop_back();
  } else {
    id = narrow32(slots_.size());
    slots_.emplace_back();
  }
  TermSlot& t = slots_[id];
  t = TermSlot{};
  t.text_off = narrow32(pool_.size());
  t.text_len = narrow32(text.size());
  pool_.insert(pool_.end(), text.begin(), text.end());
  return id;
}

std::uint32_t InvertedIndex::new_term(std::string_view term, std::uint64_t h) {
  if (!hashed_) build_hash();
  if (2 * (live_terms_ + 1) > table_.size()) build_hash();
  const std::uint32_t id = claim_slot(term);
  TermSlot& t = slots_[id];
  t.hash = h;
  t.live = true;
  ++live_terms_;
  hash_insert(id);
  unsorted_.push_back(id);
  return id;
}

std::uint32_t InvertedIndex::find_or_add_term(std::string_view term, std::uint64_t h) {
  if (!hashed_) build_hash();
  const std::uint32_t id = find_hashed(term, h);
  return id != kNone ? id : new_term(term, h);
}

void InvertedIndex::hash_terms(DocumentTerms& t) const {
  // A keyed memo's terms come hashed under this key already.
  if (t.hashes.size() == t.terms.size() && t.hashed_with == hasher_.key) return;
  t.hashes.clear();
  t.hashes.reserve(t.terms.size());
  for (const auto& [term, freq] : t.terms) t.hashes.push_back(hasher_(term));
  t.hashed_with = hasher_.key;
}

std::vector<std::uint64_t> InvertedIndex::term_hashes(DocumentTerms& t) const {
  if (t.hashes.size() != t.terms.size() || t.hashed_with != hasher_.key) hash_terms(t);
  return std::move(t.hashes);
}

// A dead term's text is wiped at once and its number reused.
void InvertedIndex::drop_terms(std::vector<std::uint32_t>& ids) {
  if (ids.empty()) return;
  for (const std::uint32_t id : ids) slots_[id].live = false;
  const auto dead = [this](std::uint32_t id) { return !slots_[id].live; };
  if (ids.size() < 8) {
    for (const std::uint32_t id : ids) {
      auto u = std::find(unsorted_.begin(), unsorted_.end(), id);
      if (u != unsorted_.end()) {
        unsorted_.erase(u);
        continue;
      }
      // Still in order: its text is intact until below.
      const std::string_view text = text_of(id);
      auto it = std::lower_bound(order_.begin(), order_.end(), text,
                                 [this](std::uint32_t o, std::string_view t) { return text_of(o) < t; });
      while (it != order_.end() && *it != id) ++it;
      if (it != order_.end()) order_.erase(it);
    }
  } else {
    order_.erase(std::remove_if(order_.begin(), order_.end(), dead), order_.end());
    unsorted_.erase(std::remove_if(unsorted_.begin(), unsorted_.end(), dead), unsorted_.end());
  }
  for (const std::uint32_t id : ids) {
    TermSlot& t = slots_[id];
    if (hashed_) hash_erase(id);
    kelo::secure_wipe(pool_.data() + t.text_off, t.text_len);
    pool_dead_ += t.text_len;
    live_postings_ -= t.post_len;
    run_room_ -= t.post_cap;
    release_run(t.post_off, t.post_cap);
    t.post_len = t.post_cap = 0;
    --live_terms_;
    free_slots_.push_back(id);
  }
  ids.clear();
  if (pool_dead_ > kMinRepack && pool_dead_ > pool_.size() / 2) compact_pool();
}

void InvertedIndex::compact_pool() {
  std::vector<char, kelo::ZeroizingAllocator<char>> pool;
  pool.reserve(pool_.size() - pool_dead_);
  for (TermSlot& t : slots_) {
    if (!t.live) continue;
    const std::size_t off = pool.size();
    pool.insert(pool.end(), pool_.data() + t.text_off, pool_.data() + t.text_off + t.text_len);
    t.text_off = static_cast<std::uint32_t>(off);
  }
  for (TermSlot& t : slots_) {
    if (!t.live) t.text_off = t.text_len = 0;
  }
  pool_ = std::move(pool);  // the old pool is wiped as it goes
  pool_dead_ = 0;
}

// --- Postings --------------------------------------------------------------

// Gives the term's run room for `more` postings, moving it to the end of
// the array (at twice its length at least) when it has too little.
void InvertedIndex::make_room(std::uint32_t id, std::size_t more) {
  TermSlot& t = slots_[id];
  if (std::size_t{t.post_len} + more <= t.post_cap) return;
  const std::size_t cap = run_capacity(t.post_len, more);
  const auto klass = static_cast<std::size_t>(std::countr_zero(cap));
  if (t.post_off + std::size_t{t.post_cap} == arena_.size()) {
    resize_postings(arena_, t.post_off + cap);
  } else if (std::has_single_bit(cap) && klass < free_runs_.size() && !free_runs_[klass].empty()) {
    const std::uint32_t off = free_runs_[klass].back();
    free_runs_[klass].pop_back();
    std::copy_n(arena_.begin() + t.post_off, t.post_len, arena_.begin() + off);
    release_run(t.post_off, t.post_cap);
    t.post_off = off;
  } else {
    const std::size_t off = arena_.size();
    resize_postings(arena_, off + cap);
    std::copy_n(arena_.begin() + t.post_off, t.post_len, arena_.begin() + static_cast<std::ptrdiff_t>(off));
    release_run(t.post_off, t.post_cap);
    t.post_off = narrow32(off);
  }
  run_room_ += cap - t.post_cap;
  t.post_cap = narrow32(cap);
}

void InvertedIndex::release_run(std::uint32_t off, std::uint32_t cap) {
  if (cap < 2 || !std::has_single_bit(cap)) return;
  const auto klass = static_cast<std::size_t>(std::countr_zero(cap));
  if (klass >= free_runs_.size()) free_runs_.resize(klass + 1);
  free_runs_[klass].push_back(off);
}

void InvertedIndex::append_posting(std::uint32_t id, Posting p) {
  TermSlot& t = slots_[id];
  if (t.post_len == t.post_cap) make_room(id, 1);
  arena_[t.post_off + t.post_len] = p;
  ++t.post_len;
  ++live_postings_;
}

bool InvertedIndex::erase_posting(std::uint32_t id, std::uint32_t doc) {
  TermSlot& t = slots_[id];
  const auto first = arena_.begin() + t.post_off;
  const auto last = first + t.post_len;
  const auto it = std::lower_bound(first, last, doc, [](const Posting& p, std::uint32_t v) { return p.first < v; });
  if (it == last || it->first != doc) return false;
  std::move(it + 1, last, it);
  --t.post_len;
  --live_postings_;
  return true;
}

// Runs keep their room, so the next appends do not move them again.
void InvertedIndex::compact_arena() {
  std::vector<Posting> arena;
  reserve_postings(arena, run_room_ + run_room_ / 4);
  for (TermSlot& t : slots_) {
    if (!t.live) continue;
    const std::size_t off = arena.size();
    arena.insert(arena.end(), arena_.begin() + t.post_off, arena_.begin() + t.post_off + t.post_len);
    arena.resize(off + t.post_cap);
    t.post_off = static_cast<std::uint32_t>(off);
  }
  arena_ = std::move(arena);
  free_runs_.clear();
}

// --- Documents -------------------------------------------------------------

void InvertedIndex::add(const Document& doc) { add_prepared(doc, document_terms_with(doc, stems_.under(hasher_))); }

void InvertedIndex::add_prepared(const Document& doc, DocumentTerms t) {
  remove(doc.id);
  // The counter never wraps: at its top the documents held are numbered
  // afresh from 0, in their order, which leaves every posting list sorted.
  if (next_doc_ == std::numeric_limits<std::uint32_t>::max()) renumber();
  const std::uint32_t n = next_doc_++;
  const std::vector<std::uint64_t> hashes = term_hashes(t);
  std::vector<std::uint32_t> held;
  held.reserve(t.terms.size());
  if (!hashed_) build_hash();
  for (const auto& [term, freq] : t.terms) {
    prefetch_ahead(table_, slots_, pool_, arena_, hashes, held.size());
    const std::uint32_t id = find_or_add_term(term, hashes[held.size()]);
    append_posting(id, {n, freq});
    held.push_back(id);
  }
  t.terms.wipe();
  docs_.emplace(n, DocEntry{doc.id, doc.title, t.len, std::move(t.lang)});
  doc_numbers_.emplace(doc.id, n);
  doc_terms_.emplace(n, std::move(held));
  total_len_ += t.len;
  if (const std::size_t left = arena_.size() - run_room_; left > kMinRepack && left > run_room_) compact_arena();
}

void InvertedIndex::add_prepared_many(std::vector<PreparedDoc>& batch) {
  Batch b(*this);
  for (const PreparedDoc& d : batch) b.add(d);
  b.finish();
}

void InvertedIndex::Batch::add(const PreparedDoc& d) {
  InvertedIndex& ix = ix_;
  // An id held or staged, or a counter that would reach its top: what is
  // staged goes in, then this one alone, which handles each of them.
  if (ix.contains_doc(d.id) || ids_.contains(d.id) ||
      std::numeric_limits<std::uint32_t>::max() - ix.next_doc_ <= staged_.size() + 1) {
    finish();
    Document doc{std::string(d.id), std::string(d.title), {}};
    ix.add_prepared(doc, std::move(*d.terms));
    wipe(doc.id);
    wipe(doc.title);
    return;
  }
  if (!ix.hashed_) ix.build_hash();
  const std::vector<std::uint64_t> hashes = ix.term_hashes(*d.terms);
  Staged s{d, {}};
  s.held.reserve(hashes.size());
  for (const auto& [term, freq] : d.terms->terms) {
    prefetch_ahead(ix.table_, ix.slots_, ix.pool_, ix.arena_, hashes, s.held.size());
    const std::uint32_t id = ix.find_or_add_term(term, hashes[s.held.size()]);
    if (id >= more_.size()) more_.resize(ix.slots_.size(), 0);
    ++more_[id];
    s.held.push_back(id);
  }
  ids_.emplace(d.id, true);
  staged_.push_back(std::move(s));
}

void InvertedIndex::Batch::finish() {
  if (staged_.empty()) return;
  InvertedIndex& ix = ix_;
  // The runs that move go to the end of the array: room for all of them at
  // once, rather than a reallocation every time the array fills.
  std::size_t growth = 0;
  for (std::uint32_t id = 0; id < more_.size(); ++id) {
    const TermSlot& t = ix.slots_[id];
    if (more_[id] == 0 || std::size_t{t.post_len} + more_[id] <= t.post_cap) continue;
    growth += run_capacity(t.post_len, more_[id]);
  }
  reserve_postings(ix.arena_, ix.arena_.size() + growth);
  for (std::uint32_t id = 0; id < more_.size(); ++id) {
    if (more_[id] != 0) ix.make_room(id, more_[id]);
  }
  // Numbers ascend with the batch, so each run stays in order.
  for (Staged& s : staged_) {
    DocumentTerms& t = *s.doc.terms;
    const std::uint32_t n = ix.next_doc_++;
    std::size_t k = 0;
    for (const auto& [term, freq] : t.terms) {
      TermSlot& slot = ix.slots_[s.held[k++]];
      ix.arena_[slot.post_off + slot.post_len] = {n, freq};
      ++slot.post_len;
    }
    ix.live_postings_ += t.terms.size();
    t.terms.wipe();
    ix.docs_.emplace(n, DocEntry{std::string(s.doc.id), std::string(s.doc.title), t.len, std::move(t.lang)});
    ix.doc_numbers_.emplace(std::string(s.doc.id), n);
    ix.doc_terms_.emplace(n, std::move(s.held));
    ix.total_len_ += t.len;
  }
  staged_.clear();
  more_.clear();
  ids_.clear();
  if (const std::size_t left = ix.arena_.size() - ix.run_room_; left > kMinRepack && left > ix.run_room_)
    ix.compact_arena();
}

InvertedIndex InvertedIndex::empty_part() const {
  InvertedIndex part;
  part.hasher_ = hasher_;
  return part;
}

void InvertedIndex::absorb(InvertedIndex& part) {
  if (part.docs_.empty()) {
    part.clear();
    return;
  }
  if (std::numeric_limits<std::uint32_t>::max() - next_doc_ <= part.next_doc_) renumber();
  if (!hashed_) build_hash();
  const std::uint32_t base = next_doc_;
  const bool same_key = part.hasher_.key == hasher_.key;
  // The part's terms in the order they were first seen there, which is the
  // order one-at-a-time adds would have met them here.
  std::vector<std::uint32_t> to(part.slots_.size(), kNone);
  for (std::uint32_t pid = 0; pid < part.slots_.size(); ++pid) {
    const TermSlot& from = part.slots_[pid];
    if (!from.live) continue;
    const std::string_view text = part.text_of(pid);
    const std::uint32_t id = find_or_add_term(text, same_key ? from.hash : hasher_(text));
    to[pid] = id;
    make_room(id, from.post_len);
    TermSlot& t = slots_[id];
    const Posting* in = part.arena_.data() + from.post_off;
    Posting* out = arena_.data() + t.post_off + t.post_len;
    for (std::uint32_t k = 0; k < from.post_len; ++k) out[k] = {base + in[k].first, in[k].second};
    t.post_len += from.post_len;
    live_postings_ += from.post_len;
  }
  // Moved as nodes, so no id or title is copied and left behind.
  docs_.reserve(docs_.size() + part.docs_.size());
  while (!part.docs_.empty()) {
    auto node = part.docs_.extract(part.docs_.begin());
    node.key() += base;
    docs_.insert(std::move(node));
  }
  doc_numbers_.reserve(doc_numbers_.size() + part.doc_numbers_.size());
  while (!part.doc_numbers_.empty()) {
    auto node = part.doc_numbers_.extract(part.doc_numbers_.begin());
    node.mapped() += base;
    doc_numbers_.insert(std::move(node));
  }
  doc_terms_.reserve(doc_terms_.size() + part.doc_terms_.size());
  while (!part.doc_terms_.empty()) {
    auto node = part.doc_terms_.extract(part.doc_terms_.begin());
    node.key() += base;
    for (std::uint32_t& id : node.mapped()) id = to[id];
    doc_terms_.insert(std::move(node));
  }
  total_len_ += part.total_len_;
  next_doc_ = base + part.next_doc_;
  part.clear();
  if (const std::size_t left = arena_.size() - run_room_; left > kMinRepack && left > run_room_) compact_arena();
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
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> lists;
  lists.reserve(doc_terms_.size());
  for (auto& [n, list] : doc_terms_) lists.emplace(fresh(n), std::move(list));
  doc_terms_ = std::move(lists);
  for (auto& [id, n] : doc_numbers_) n = fresh(n);
  for (const TermSlot& t : slots_) {
    if (!t.live) continue;
    for (std::size_t i = 0; i < t.post_len; ++i) arena_[t.post_off + i].first = fresh(arena_[t.post_off + i].first);
  }
  next_doc_ = static_cast<std::uint32_t>(held.size());
}

// Gives every document without a term list its list, in one pass over the
// postings.
void InvertedIndex::list_every_doc() {
  if (doc_terms_.size() == docs_.size()) return;
  // The unlisted documents' numbers, sorted, and a dense index into them:
  // by a table over the numbers when they are not spread far beyond the
  // documents, else by binary search.
  std::vector<std::uint32_t> unlisted;
  unlisted.reserve(docs_.size() - doc_terms_.size());
  for (const auto& [n, e] : docs_) {
    if (!doc_terms_.contains(n)) unlisted.push_back(n);
  }
  std::sort(unlisted.begin(), unlisted.end());
  const bool dense = next_doc_ / 4 <= docs_.size() + 1024;
  std::vector<std::uint32_t> table(dense ? next_doc_ : 0, kNone);
  for (std::size_t i = 0; i < unlisted.size(); ++i)
    if (dense) table[unlisted[i]] = static_cast<std::uint32_t>(i);
  const auto index_of = [&](std::uint32_t n) -> std::uint32_t {
    if (dense) return n < table.size() ? table[n] : kNone;
    const auto it = std::lower_bound(unlisted.begin(), unlisted.end(), n);
    return it != unlisted.end() && *it == n ? static_cast<std::uint32_t>(it - unlisted.begin()) : kNone;
  };
  std::vector<std::vector<std::uint32_t>> lists(unlisted.size());
  std::vector<std::uint32_t> counts(unlisted.size(), 0);
  for (std::uint32_t id = 0; id < slots_.size(); ++id) {
    for (const Posting& p : list_of(id)) {
      if (const std::uint32_t i = index_of(p.first); i != kNone) ++counts[i];
    }
  }
  for (std::size_t i = 0; i < lists.size(); ++i) lists[i].reserve(counts[i]);
  for (std::uint32_t id = 0; id < slots_.size(); ++id) {
    for (const Posting& p : list_of(id)) {
      if (const std::uint32_t i = index_of(p.first); i != kNone) lists[i].push_back(id);
    }
  }
  for (std::size_t i = 0; i < lists.size(); ++i) doc_terms_.emplace(unlisted[i], std::move(lists[i]));
}

// Forgets a document's entry, id and length (not its postings).
void InvertedIndex::forget_doc(std::uint32_t n) {
  const auto d = docs_.find(n);
  if (d == docs_.end()) return;
  const auto num = doc_numbers_.find(std::string_view(d->second.id));
  if (num != doc_numbers_.end() && num->second == n) wipe(doc_numbers_.extract(num).key());
  total_len_ -= d->second.len;
  wipe(d->second.id);
  wipe(d->second.title);
  docs_.erase(d);
  doc_terms_.erase(n);
}

void InvertedIndex::remove(std::string_view id) {
  const auto num = doc_numbers_.find(id);
  if (num == doc_numbers_.end()) return;
  remove_numbers({num->second});
}

void InvertedIndex::remove_numbers(std::vector<std::uint32_t> numbers) {
  if (numbers.empty()) return;
  stems_.reset();
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());

  // Each document's own terms, while they are fewer than the postings a
  // pass would read; else one pass over every posting.
  std::size_t own = 0;
  bool listed = true;
  for (const std::uint32_t n : numbers) {
    const auto l = doc_terms_.find(n);
    if (l == doc_terms_.end()) {
      listed = false;
      break;
    }
    own += l->second.size();
  }
  // A lone removal lists every document once (the first edit of a session,
  // typically); a batch takes one pass over the postings instead.
  if (!listed && numbers.size() == 1 && docs_.size() > 64) {
    list_every_doc();
    listed = true;
    own = 0;
    for (const std::uint32_t n : numbers) own += doc_terms_.at(n).size();
  }
  std::vector<std::uint32_t> emptied;
  if (listed && own * 16 < live_postings_) {
    for (const std::uint32_t n : numbers) {
      for (const std::uint32_t term : doc_terms_.at(n)) {
        if (erase_posting(term, n) && slots_[term].post_len == 0) emptied.push_back(term);
      }
    }
  } else {
    // A bit per number up to the largest removed, unless the numbers are
    // spread so far that the sorted list is the smaller test.
    const std::uint32_t top = numbers.back();
    const bool use_bits = top / 64 <= docs_.size() + 1024;
    std::vector<bool> bits(use_bits ? std::size_t{top} + 1 : 0);
    for (const std::uint32_t n : numbers)
      if (use_bits) bits[n] = true;
    const auto removed = [&](const Posting& p) {
      if (use_bits) return p.first <= top && bits[p.first];
      return std::binary_search(numbers.begin(), numbers.end(), p.first);
    };
    for (std::uint32_t id = 0; id < slots_.size(); ++id) {
      TermSlot& t = slots_[id];
      if (!t.live || t.post_len == 0) continue;
      const auto first = arena_.begin() + t.post_off;
      const auto last = first + t.post_len;
      const auto end = std::remove_if(first, last, removed);
      if (end == last) continue;
      const auto gone = static_cast<std::uint32_t>(last - end);
      t.post_len -= gone;
      live_postings_ -= gone;
      if (t.post_len == 0) emptied.push_back(id);
    }
  }
  drop_terms(emptied);
  for (const std::uint32_t n : numbers) forget_doc(n);
}

bool InvertedIndex::has_attachment_docs(std::string_view note_id) const {
  for (const auto& [id, n] : doc_numbers_) {
    const auto owner = attachment_note_id(id);
    if (owner && *owner == note_id) return true;
  }
  return false;
}

void InvertedIndex::remove_note_attachments(std::string_view note_id) {
  std::vector<std::uint32_t> numbers;
  for (const auto& [id, n] : doc_numbers_) {
    const auto owner = attachment_note_id(id);
    if (owner && *owner == note_id) numbers.push_back(n);
  }
  remove_numbers(std::move(numbers));
}

void InvertedIndex::remove_many(const std::vector<std::string_view>& ids, bool with_attachments) {
  if (ids.empty()) return;
  std::vector<std::uint32_t> numbers;
  for (const std::string_view id : ids) {
    const auto it = doc_numbers_.find(id);
    if (it != doc_numbers_.end()) numbers.push_back(it->second);
  }
  if (with_attachments) {
    TextMap<bool> owners;
    for (const std::string_view id : ids) owners.emplace(std::string(id), true);
    for (const auto& [id, n] : doc_numbers_) {
      const auto owner = attachment_note_id(id);
      if (owner && owners.contains(*owner)) numbers.push_back(n);
    }
    for (const auto& [id, unused] : owners) wipe(id);
  }
  remove_numbers(std::move(numbers));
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

// --- Folded terms and restoring ---------------------------------------------

void InvertedIndex::rebuild_folded_postings() {
  // The "~" terms sit together in byte order: no plain term starts with "~".
  {
    const std::size_t from = order_lower_bound("~");
    std::size_t to = from;
    while (to < order_.size() && text_of(order_[to]).starts_with('~')) ++to;
    std::vector<std::uint32_t> folded(order_.begin() + static_cast<std::ptrdiff_t>(from),
                                      order_.begin() + static_cast<std::ptrdiff_t>(to));
    drop_terms(folded);
  }
  // The lists of documents named folded terms just dropped.
  doc_terms_.clear();

  // Every fold as (offset, length) in one wiping buffer, with the plain term
  // it comes from.
  std::vector<char, kelo::ZeroizingAllocator<char>> keys;
  struct Fold {
    std::uint32_t off, len, term;
  };
  std::vector<Fold> folds;
  for (const std::uint32_t id : order_) {
    const std::string_view term = text_of(id);
    if (is_ascii(term)) continue;
    std::string f = fold_term(term);
    if (!f.empty() && f != term) {
      const std::size_t off = keys.size();
      keys.push_back('~');
      keys.insert(keys.end(), f.begin(), f.end());
      folds.push_back({narrow32(off), narrow32(f.size() + 1), id});
    }
    kelo::wipe_string(f);
  }
  const auto key_of = [&keys](const Fold& f) { return std::string_view(keys.data() + f.off, f.len); };
  std::stable_sort(folds.begin(), folds.end(), [&](const Fold& a, const Fold& b) { return key_of(a) < key_of(b); });

  std::vector<std::uint32_t> block;
  std::vector<Posting> sum;
  for (std::size_t i = 0; i < folds.size();) {
    std::size_t j = i + 1;
    while (j < folds.size() && key_of(folds[j]) == key_of(folds[i])) ++j;
    sum.clear();
    for (std::size_t k = i; k < j; ++k) {
      const auto list = list_of(folds[k].term);
      sum.insert(sum.end(), list.begin(), list.end());
    }
    if (j - i > 1) {
      std::stable_sort(sum.begin(), sum.end(), [](const Posting& a, const Posting& b) { return a.first < b.first; });
      std::size_t out = 0;
      for (std::size_t k = 0; k < sum.size(); ++k) {
        if (out > 0 && sum[out - 1].first == sum[k].first) {
          sum[out - 1].second.title += sum[k].second.title;
          sum[out - 1].second.body += sum[k].second.body;
        } else {
          sum[out++] = sum[k];
        }
      }
      sum.resize(out);
    }
    // Added like any term, then taken back out of the unsorted list: the
    // block goes into the order at once, already sorted.
    const std::string_view key = key_of(folds[i]);
    const std::uint32_t id = claim_slot(key);
    TermSlot& t = slots_[id];
    t.post_off = narrow32(arena_.size());
    t.post_len = t.post_cap = narrow32(sum.size());
    arena_.insert(arena_.end(), sum.begin(), sum.end());
    live_postings_ += sum.size();
    run_room_ += sum.size();
    t.live = true;
    ++live_terms_;
    block.push_back(id);
    i = j;
  }
  if (hashed_) {
    for (const std::uint32_t id : block) slots_[id].hash = hasher_(text_of(id));
    if (2 * (live_terms_ + 1) > table_.size()) {
      build_hash();
    } else {
      for (const std::uint32_t id : block) hash_insert(id);
    }
  }
  const std::size_t at = order_lower_bound("~");
  order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
}

void InvertedIndex::restore(StoredIndex stored) {
  clear();
  next_doc_ = stored.next_doc;
  docs_ = std::move(stored.docs);
  doc_numbers_ = std::move(stored.doc_numbers);
  total_len_ = stored.total_len;
  pool_ = std::move(stored.text);
  arena_ = std::move(stored.postings);
  free_runs_.clear();
  const std::size_t count = stored.term_text.size();
  slots_.resize(count);
  std::uint32_t begin = 0;
  for (std::size_t i = 0; i < count; ++i) {
    TermSlot& t = slots_[i];
    t.text_off = stored.term_text[i].first;
    t.text_len = stored.term_text[i].second;
    t.post_off = begin;
    t.post_len = t.post_cap = stored.post_end[i] - begin;
    begin = stored.post_end[i];
    t.live = true;
  }
  order_.resize(count);
  for (std::size_t i = 0; i < count; ++i) order_[i] = static_cast<std::uint32_t>(i);
  const auto less = [this](std::uint32_t a, std::uint32_t b) { return text_of(a) < text_of(b); };
  bool strictly = true;
  for (std::size_t i = 1; i < count && strictly; ++i) strictly = less(order_[i - 1], order_[i]);
  if (!strictly) {
    // Equal texts keep their listed order, so the last of a run is the
    // later list.
    std::stable_sort(order_.begin(), order_.end(), less);
    std::vector<std::uint32_t> kept;
    kept.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (i + 1 < count && text_of(order_[i]) == text_of(order_[i + 1])) {
        TermSlot& t = slots_[order_[i]];
        t.live = false;
        kelo::secure_wipe(pool_.data() + t.text_off, t.text_len);
        pool_dead_ += t.text_len;
        t.post_len = t.post_cap = 0;
        free_slots_.push_back(order_[i]);
        continue;
      }
      kept.push_back(order_[i]);
    }
    order_ = std::move(kept);
  }
  live_terms_ = order_.size();
  for (const std::uint32_t id : order_) live_postings_ += slots_[id].post_len;
  run_room_ = live_postings_;
}

void InvertedIndex::clear() {
  for (auto& [id, n] : doc_numbers_) wipe(id);
  for (auto& [n, entry] : docs_) {
    wipe(entry.id);
    wipe(entry.title);
  }
  doc_numbers_ = TextMap<std::uint32_t>();
  docs_ = {};
  total_len_ = 0;
  next_doc_ = 0;
  // The pool's allocator wipes it as it goes.
  pool_ = {};
  pool_dead_ = 0;
  slots_ = {};
  free_slots_ = {};
  live_terms_ = 0;
  arena_ = {};
  free_runs_ = {};
  live_postings_ = 0;
  run_room_ = 0;
  table_ = {};
  hashed_ = false;
  order_ = {};
  unsorted_ = {};
  doc_terms_ = {};
  stems_.reset();
}

}  // namespace kelo_core::search
