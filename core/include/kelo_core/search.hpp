// The front door of the core's "search" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/note_nonce.hpp"
#include "protocol/crypto/types.hpp"

namespace kelo::runtime {
class Runtime;
}

// The full-text index of the open vault, held in memory: one document per
// note (title and body) and one per attachment whose text was extracted.
// Texts become terms by NFC word splitting, lower-casing, Snowball stemming
// in the language the detector reads in the body (English, German or
// Turkish), and accent/case folding; every term keeps the documents holding
// it with their title and body counts. Queries rank with BM25 (title
// occurrences weigh three times); every query word must match and the last
// one matches as a prefix, so results follow the user's typing.
//
// Thread safety: none, not even between const calls (an ordered read sorts
// the terms added since the last one). SearchIndexState (search_state.hpp)
// owns the index of the process and serialises every call; a copy may be
// used freely by the thread that owns it.

namespace kelo_core::search {

// Hash tables keyed by note text use a hash with a per-table random key, so
// crafted ids or words cannot force collisions.
struct KeyedHash {
  KeyedHash();
  std::size_t operator()(std::string_view s) const noexcept;
  std::array<unsigned char, 16> key{};
  using is_transparent = void;
};
struct StringEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, KeyedHash, StringEq>;

// ---------------------------------------------------------------------------
// Document ids

// A note document's id is its note id; an attachment document's is
// "att:" + 64 lower-case hex + ":" + note id.
struct NoteDoc {
  std::string note_id;
  friend bool operator==(const NoteDoc&, const NoteDoc&) = default;
};
struct AttachmentDocId {
  std::string attachment_id;
  std::string note_id;
  friend bool operator==(const AttachmentDocId&, const AttachmentDocId&) = default;
};
using SearchDocId = std::variant<NoteDoc, AttachmentDocId>;

// Anything that is not exactly an attachment id (upper-case hex, a wrong
// length, nothing after the second ":") is a note document id.
SearchDocId parse_search_doc_id(std::string_view id);
// The note id an attachment document id names; none for a note document.
std::optional<std::string_view> attachment_note_id(std::string_view id);

// ---------------------------------------------------------------------------
// Documents and the index

struct Document {
  std::string id;
  std::string title;
  std::string body;
};

struct AttachmentDoc {
  std::string attachment_id;  // 64 lower-case hex
  std::string title;
  std::string text;
  friend bool operator==(const AttachmentDoc&, const AttachmentDoc&) = default;
};

struct DocEntry {
  std::string id;
  std::string title;
  std::uint32_t len = 0;            // tokens
  std::optional<std::string> lang;  // "en", "de", "tr" when stemmed
  friend bool operator==(const DocEntry&, const DocEntry&) = default;
};

struct FieldFreq {
  std::uint32_t title = 0;
  std::uint32_t body = 0;
  friend bool operator==(const FieldFreq&, const FieldFreq&) = default;
};

// One term's documents, ascending by doc number (numbers only grow, so an
// add appends).
using PostingList = std::vector<std::pair<std::uint32_t, FieldFreq>>;

struct MatchedIn {
  bool title = false;
  bool body = false;
  friend bool operator==(const MatchedIn&, const MatchedIn&) = default;
};

struct SearchHit {
  std::string doc_id;
  std::string title;
  std::vector<std::string> terms;  // at most 8, best first, no "~"
  float score = 0;
  MatchedIn matched_in;
};

// The folded key of a text: "~" and the text.
std::string folded_key(std::string_view folded);
// Case, accent and dotted/dotless-i folding (kelo_core::text::fold_text).
std::string fold_term(std::string_view text);

// One expansion group per query token: its lower-case form, its English,
// German and Turkish stems and its fold, distinct and non-empty.
std::vector<std::vector<std::string>> query_expansions(std::string_view query);

struct DocumentTerms;
// Words and their stems as a rebuild or an index worked them out (see
// StemMemo); defined with the tokeniser.
struct StemTable;

// One posting: a doc number and the term's counts in that document.
using Posting = std::pair<std::uint32_t, FieldFreq>;

// A stored index as the snapshot decoder reads it: the documents, and the
// terms' texts back to back in one pool with their postings back to back in
// one array (term i owns `postings[post_end[i-1] .. post_end[i])`).
struct StoredIndex {
  std::uint32_t next_doc = 0;
  std::unordered_map<std::uint32_t, DocEntry> docs;
  TextMap<std::uint32_t> doc_numbers;
  std::uint64_t total_len = 0;
  std::vector<char, kelo::ZeroizingAllocator<char>> text;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> term_text;  // offset, length in `text`
  std::vector<std::uint32_t> post_end;
  std::vector<Posting> postings;
};

class InvertedIndex {
  struct TermSlot;

 public:
  InvertedIndex() = default;

  // The terms in ascending byte order, as views valid until the next write.
  class TermRange {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = std::string_view;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = std::string_view;
      iterator() = default;
      iterator(const InvertedIndex* ix, const std::uint32_t* at) : ix_(ix), at_(at) {}
      std::string_view operator*() const { return ix_->text_of(*at_); }
      iterator& operator++() {
        ++at_;
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++at_;
        return old;
      }
      friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

     private:
      const InvertedIndex* ix_ = nullptr;
      const std::uint32_t* at_ = nullptr;
    };
    iterator begin() const { return {ix_, ids_.data()}; }
    iterator end() const { return {ix_, ids_.data() + ids_.size()}; }
    std::size_t size() const { return ids_.size(); }

   private:
    friend class InvertedIndex;
    TermRange(const InvertedIndex* ix, std::span<const std::uint32_t> ids) : ix_(ix), ids_(ids) {}
    const InvertedIndex* ix_;
    std::span<const std::uint32_t> ids_;
  };

  // --- Queries (read only) ---
  // With a limit, only the first `limit` hits of the full ranking are
  // built (the same hits, in the same order).
  std::vector<SearchHit> query_exact(std::string_view query,
                                     std::size_t limit = std::numeric_limits<std::size_t>::max()) const;
  std::vector<SearchHit> query_folded(std::string_view query,
                                      std::size_t limit = std::numeric_limits<std::size_t>::max()) const;
  // Every document matching every group (the last as a prefix), best first.
  std::vector<SearchHit> rank(const std::vector<std::vector<std::string>>& groups,
                              std::size_t limit = std::numeric_limits<std::size_t>::max()) const;
  // BM25 of one term in one document (0 when the term does not hold it);
  // sets the flags of `matched` for the fields the term occurs in.
  float score_term(std::string_view term, std::uint32_t doc, MatchedIn& matched, float dl, float avgdl,
                   float n) const;

  // --- Writes ---
  // Indexes the document, replacing one with the same id.
  void add(const Document& doc);
  // As add, with `terms` = document_terms(doc) worked out beforehand (on
  // another thread, say); the term texts are wiped.
  void add_prepared(const Document& doc, DocumentTerms terms);
  // A document to add with its terms worked out beforehand; the views must
  // outlive the add.
  struct PreparedDoc {
    std::string_view id;
    std::string_view title;
    DocumentTerms* terms;
  };
  // As add_prepared for each in turn (the same numbers, postings and
  // order), each term's postings placed in one go; the term texts are wiped.
  void add_prepared_many(std::vector<PreparedDoc>& docs);
  // Takes prepared documents one at a time as add_prepared_many takes a
  // batch: each one's terms are looked up as it comes (while later ones
  // are still being tokenised, say), the postings placed together at
  // finish() or at the end of the Batch. Until then nothing else may use
  // the index but hash_terms.
  class Batch {
   public:
    explicit Batch(InvertedIndex& ix) : ix_(ix) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() { finish(); }
    void add(const PreparedDoc& doc);
    void finish();

   private:
    struct Staged {
      PreparedDoc doc;
      std::vector<std::uint32_t> held;
    };
    InvertedIndex& ix_;
    std::vector<Staged> staged_;
    std::vector<std::uint32_t> more_;  // postings to place, by term number
    std::unordered_map<std::string_view, bool, KeyedHash, StringEq> ids_;
  };
  // As add_prepared_many, the work spread over the runtime's blocking pool:
  // the terms are split by hash into shards, each filled by one call over
  // every document, so no table is merged into another and no posting
  // moves once placed. The documents are numbered after those held, in
  // their order, with the same terms and postings; their term lists are
  // wiped. A batch small enough, or naming an id twice or one held, goes
  // through add_prepared_many. Spread, the term lists are also let go and,
  // as after a restore, each document's list of terms is made at the first
  // lone removal. The terms may already be hashed (hash_terms).
  void add_prepared_sharded(kelo::runtime::Runtime& rt, std::vector<PreparedDoc>& docs);
  // An empty index hashing as this one does, to be filled on another thread
  // and handed to absorb().
  InvertedIndex empty_part() const;
  // Takes every document of `part` (none of whose ids this index holds),
  // numbered after those held in the part's order: the same numbers,
  // terms and postings as adding them here one at a time. Leaves `part`
  // empty.
  void absorb(InvertedIndex& part);
  // Hashes the terms under this index's key, so the add that takes them
  // does not; terms already hashed under it are left as they are. Reads
  // nothing the writes change but the key, which only an assignment
  // replaces: safe from other threads while no assignment runs.
  void hash_terms(DocumentTerms& terms) const;
  // The key of hash_terms, for a StemMemo whose terms come hashed under it.
  const KeyedHash& term_key() const noexcept { return hasher_; }
  // No-op for an id not in the index. Costs the document's own terms (the
  // first one after a restore lists every document's terms once).
  void remove(std::string_view id);
  // Removes every document named (ids not in the index are skipped) and,
  // with `with_attachments`, the attachment documents of each named note;
  // many at once cost one pass over the postings.
  void remove_many(const std::vector<std::string_view>& ids, bool with_attachments);
  // Adds the note's attachment documents without looking for earlier ones.
  void add_note_attachments(std::string_view note_id, const std::vector<AttachmentDoc>& docs);
  // Replaces every attachment document of the note.
  void set_note_attachments(std::string_view note_id, const std::vector<AttachmentDoc>& docs);
  void remove_note_attachments(std::string_view note_id);
  // Recomputes every "~" term from the plain terms (after decoding).
  void rebuild_folded_postings();
  // Overwrites every held text with zeros, then empties the index.
  void clear();

  bool contains_doc(std::string_view id) const { return doc_numbers_.contains(id); }
  bool has_attachment_docs(std::string_view note_id) const;

  // --- Fields, for the snapshot codec and tests ---
  std::uint32_t next_doc() const noexcept { return next_doc_; }
  const std::unordered_map<std::uint32_t, DocEntry>& docs() const noexcept { return docs_; }
  const TextMap<std::uint32_t>& doc_numbers() const noexcept { return doc_numbers_; }
  std::uint64_t total_len() const noexcept { return total_len_; }
  TermRange terms() const;
  // The posting list of a term, ascending by doc number; empty when the
  // term is absent.
  std::span<const Posting> postings(std::string_view term) const;
  std::size_t term_count() const noexcept { return live_terms_; }
  // Calls f(term, postings) for every term, in ascending byte order.
  template <class F>
  void for_each_term(F&& f) const {
    sort_order();
    for (const std::uint32_t id : order_) f(text_of(id), list_of(id));
  }

  // Installs a decoded index; the caller has checked the invariants it
  // relies on (see the snapshot decoder): every posting list non-empty, in
  // strictly ascending doc order, naming held documents. Terms listed out
  // of order are put in order, a repeated term keeping its later list.
  void restore(StoredIndex stored);

  InvertedIndex(const InvertedIndex& other) = default;
  InvertedIndex& operator=(const InvertedIndex& other);
  InvertedIndex(InvertedIndex&& other) noexcept { *this = std::move(other); }
  InvertedIndex& operator=(InvertedIndex&& other) noexcept;
  ~InvertedIndex() { clear(); }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  struct TermSlot {
    std::uint64_t hash = 0;  // of the text, under `hasher_`, once hashed
    std::uint32_t text_off = 0;
    std::uint32_t text_len = 0;
    std::uint32_t post_off = 0;
    std::uint32_t post_len = 0;
    std::uint32_t post_cap = 0;
    bool live = false;
  };

  std::string_view text_of(std::uint32_t id) const {
    const TermSlot& t = slots_[id];
    return {pool_.data() + t.text_off, t.text_len};
  }
  std::span<const Posting> list_of(std::uint32_t id) const {
    const TermSlot& t = slots_[id];
    return {arena_.data() + t.post_off, t.post_len};
  }
  std::uint32_t find_term(std::string_view term) const;
  std::uint32_t find_hashed(std::string_view term, std::uint64_t h) const;
  std::uint32_t find_or_add_term(std::string_view term, std::uint64_t h);
  std::uint32_t new_term(std::string_view term, std::uint64_t h);
  // A fresh slot (a freed number first) holding `text` in the pool; live and
  // hashed are left to the caller.
  std::uint32_t claim_slot(std::string_view text);
  // The hashes of `t`'s terms in their order, taken from `t` when it was
  // hashed under this index's key, else worked out here.
  std::vector<std::uint64_t> term_hashes(DocumentTerms& t) const;
  void append_posting(std::uint32_t id, Posting p);
  void make_room(std::uint32_t id, std::size_t more);
  // Hands a run no term holds any more to the free runs (a run of another
  // capacity stays dead until the array is repacked).
  void release_run(std::uint32_t off, std::uint32_t cap);
  bool erase_posting(std::uint32_t id, std::uint32_t doc);
  void drop_terms(std::vector<std::uint32_t>& ids);
  void build_hash();
  void hash_insert(std::uint32_t id);
  void hash_erase(std::uint32_t id);
  void sort_order() const;
  std::size_t order_lower_bound(std::string_view text) const;
  void compact_arena();
  void compact_pool();
  void list_every_doc();
  void forget_doc(std::uint32_t n);
  void remove_numbers(std::vector<std::uint32_t> numbers);
  // Numbers the documents held 0, 1, ... in their present order.
  void renumber();
  // add_prepared_sharded into this empty index, the ids distinct.
  void fill_sharded(kelo::runtime::Runtime& rt, std::vector<PreparedDoc>& docs);

  // The stems add has worked out, kept for the adds after it: a note's
  // words are mostly words other notes hold too. Under the index's key, so
  // the terms come hashed as the index hashes them. Only a cache: a copy
  // starts without one, and it goes (wiped) at clear and at any removal,
  // so no word of a removed document outlives it here.
  class AddStems {
   public:
    AddStems() noexcept = default;
    AddStems(const AddStems&) noexcept {}
    AddStems& operator=(const AddStems&) noexcept {
      reset();
      return *this;
    }
    AddStems(AddStems&&) noexcept = default;
    AddStems& operator=(AddStems&&) noexcept = default;
    ~AddStems() = default;
    // The table under `key`, made at the first call (or when the key changed).
    StemTable& under(const KeyedHash& key);
    void reset() noexcept { table_.reset(); }

   private:
    struct Drop {
      void operator()(StemTable* t) const noexcept;
    };
    std::unique_ptr<StemTable, Drop> table_;
  };

  std::uint32_t next_doc_ = 0;
  std::unordered_map<std::uint32_t, DocEntry> docs_;
  TextMap<std::uint32_t> doc_numbers_;
  std::uint64_t total_len_ = 0;

  // Terms by number: texts in one wiping pool, postings in one array where
  // each term owns a run with room to grow; a full run moves to the end.
  std::vector<TermSlot> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::size_t live_terms_ = 0;
  std::vector<char, kelo::ZeroizingAllocator<char>> pool_;
  std::size_t pool_dead_ = 0;
  std::vector<Posting> arena_;
  std::size_t live_postings_ = 0;
  std::size_t run_room_ = 0;  // the capacity of the live terms' runs
  // Runs left behind by a move or a dropped term, by the power of two of
  // their capacity: a run growing into that capacity takes one before the
  // array grows. Emptied whenever the array is repacked or replaced.
  std::vector<std::vector<std::uint32_t>> free_runs_;
  // Open addressing over term numbers, built on the first write after a
  // restore (a decoded index is looked up by binary search until then).
  KeyedHash hasher_;
  std::vector<std::uint32_t> table_;
  bool hashed_ = false;
  // Term numbers in byte order of their texts; terms added since the last
  // query wait unsorted in `unsorted_` and are merged on the next ordered
  // read (queries are serialised by the owner, see the top of this file).
  mutable std::vector<std::uint32_t> order_;
  mutable std::vector<std::uint32_t> unsorted_;
  // The term numbers of each document, so a removal costs its own terms;
  // a restored index lists its documents at its first lone removal.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> doc_terms_;
  AddStems stems_;
};

// Statically dispatched: what a search backend offers.
template <class T>
concept SearchIndex = requires(T& t, const T& c, std::string_view s, const Document& d) {
  { c.query_exact(s) } -> std::same_as<std::vector<SearchHit>>;
  { c.query_folded(s) } -> std::same_as<std::vector<SearchHit>>;
  t.add(d);
  t.remove(s);
};
static_assert(SearchIndex<InvertedIndex>);

// The per-document tokenising steps, exposed for tests of the term rules.
using TermCounts = TextMap<FieldFreq>;
enum class Field : std::uint8_t { Title, Body };
void bump(TermCounts& map, const std::string& term, Field field);
void bump_term(TermCounts& map, const std::string& term, Field field, bool plain_fold);
// A document's distinct terms with their counts, in the order first seen:
// the entries and, after them, the texts back to back, in one block whose
// texts are wiped before it goes, so that handing a document's terms from
// the thread that made them to the index costs one allocation (and one
// free, often on another thread), not one per term, and reading them is a
// walk through memory. The block is not zeroed first: every byte of it that
// is read, and every text byte that is wiped, was written.
class TermList {
  struct Entry {
    std::uint32_t off = 0;
    std::uint32_t len = 0;
    FieldFreq freq;
  };

 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<std::string_view, FieldFreq>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;
    iterator() = default;
    iterator(const TermList* list, std::size_t at) : list_(list), at_(at) {}
    value_type operator*() const {
      const Entry& e = list_->entries()[at_];
      return {std::string_view(list_->text() + e.off, e.len), e.freq};
    }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++at_;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

   private:
    const TermList* list_ = nullptr;
    std::size_t at_ = 0;
  };

  TermList() = default;
  TermList(const TermList& o) : TermList() {
    reserve(o.count_, o.text_size_);
    append_from(o);
  }
  TermList(TermList&& o) noexcept
      : block_(std::exchange(o.block_, nullptr)),
        count_(std::exchange(o.count_, 0)),
        entry_cap_(std::exchange(o.entry_cap_, 0)),
        text_size_(std::exchange(o.text_size_, 0)),
        text_cap_(std::exchange(o.text_cap_, 0)) {}
  TermList& operator=(const TermList& o) {
    if (this != &o) *this = TermList(o);
    return *this;
  }
  TermList& operator=(TermList&& o) noexcept {
    if (this != &o) {
      release();
      block_ = std::exchange(o.block_, nullptr);
      count_ = std::exchange(o.count_, 0);
      entry_cap_ = std::exchange(o.entry_cap_, 0);
      text_size_ = std::exchange(o.text_size_, 0);
      text_cap_ = std::exchange(o.text_cap_, 0);
    }
    return *this;
  }
  ~TermList() { release(); }

  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, count_}; }
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  void reserve(std::size_t terms, std::size_t bytes) {
    if (terms > entry_cap_ || bytes > text_cap_) regrow(std::max<std::size_t>(terms, entry_cap_), std::max(bytes, text_cap_));
  }
  // Appends a term the list does not hold yet.
  void append(std::string_view term, FieldFreq freq) {
    if (text_size_ + term.size() > std::numeric_limits<std::uint32_t>::max())
      throw std::length_error("document terms too large");
    const bool entries_full = count_ == entry_cap_;
    const bool text_full = text_cap_ - text_size_ < term.size();
    if (entries_full || text_full)
      regrow(entries_full ? std::max<std::size_t>(8, 2 * std::size_t{entry_cap_}) : entry_cap_,
             text_full ? std::max(text_size_ + term.size(), 2 * text_cap_) : text_cap_);
    put(term, freq);
  }
  // Appends the `n` terms `term_at(i)` gives (a text and its counts), none
  // of which the list holds yet: their texts sized for once and copied in,
  // rather than the buffer grown term by term.
  template <class TermAt>
  void append_all(std::size_t n, TermAt&& term_at) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) bytes += term_at(i).first.size();
    if (text_size_ + bytes > std::numeric_limits<std::uint32_t>::max())
      throw std::length_error("document terms too large");
    reserve(count_ + n, text_size_ + bytes);
    // Through locals: a store of text could be a store to the list itself,
    // which would have every member read again after each.
    Entry* const to = entries() + count_;
    char* const text_at = text();
    std::size_t off = text_size_;
    for (std::size_t i = 0; i < n; ++i) {
      const auto [term, freq] = term_at(i);
      copy_text(text_at + off, term);
      to[i] = {static_cast<std::uint32_t>(off), static_cast<std::uint32_t>(term.size()), freq};
      off += term.size();
    }
    count_ += static_cast<std::uint32_t>(n);
    text_size_ = off;
  }
  // A scan: for tests and small lists.
  bool contains(std::string_view term) const {
    for (const auto& [t, f] : *this)
      if (t == term) return true;
    return false;
  }
  // Overwrites the texts with zeros (they are wiped again when the block goes).
  void wipe() noexcept {
    if (block_) kelo::secure_wipe(text(), text_size_);
  }

 private:
  Entry* entries() const noexcept { return reinterpret_cast<Entry*>(block_); }
  char* text() const noexcept { return reinterpret_cast<char*>(block_) + entry_cap_ * sizeof(Entry); }

  // A term stored where there is room for it.
  void put(std::string_view term, FieldFreq freq) noexcept {
    copy_text(text() + text_size_, term);
    entries()[count_++] = {static_cast<std::uint32_t>(text_size_), static_cast<std::uint32_t>(term.size()), freq};
    text_size_ += term.size();
  }
  void append_from(const TermList& o) {
    for (const auto& [t, f] : o) put(t, f);
  }

  // A block of room for `terms` entries and `bytes` of text, holding what
  // this one held; the old one's texts wiped.
  void regrow(std::size_t terms, std::size_t bytes) {
    if (terms > std::numeric_limits<std::uint32_t>::max() || bytes > std::numeric_limits<std::uint32_t>::max())
      throw std::length_error("document terms too large");
    const std::size_t size = terms * sizeof(Entry) + bytes;
    auto* block = static_cast<unsigned char*>(::operator new(std::max<std::size_t>(size, 1)));
    if (size >= kelo::kHugeAdviceFrom) kelo::advise_huge_pages(block, size);
    if (block_) {
      std::memcpy(block, block_, count_ * sizeof(Entry));
      std::memcpy(block + terms * sizeof(Entry), text(), text_size_);
    }
    release();
    block_ = block;
    entry_cap_ = static_cast<std::uint32_t>(terms);
    text_cap_ = bytes;
  }
  // Wipes the texts written and lets the block go; the counts stay.
  void release() noexcept {
    if (!block_) return;
    wipe();
    ::operator delete(block_);
    block_ = nullptr;
  }

  // A term's text into place: nearly every term is sixteen bytes or
  // shorter, copied by two loads and two stores that overlap where it is
  // shorter, where a call to memcpy costs more than the copy.
  static void copy_text(char* to, std::string_view term) noexcept {
    const char* from = term.data();
    const std::size_t n = term.size();
    if (n > 16) {
      std::memcpy(to, from, n);
    } else if (n >= 8) {
      copy_both_ends<std::uint64_t>(to, from, n);
    } else if (n >= 4) {
      copy_both_ends<std::uint32_t>(to, from, n);
    } else {
      for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    }
  }
  // The first and the last word of a text of one to two words.
  template <class Word>
  static void copy_both_ends(char* to, const char* from, std::size_t n) noexcept {
    Word a, b;
    std::memcpy(&a, from, sizeof a);
    std::memcpy(&b, from + n - sizeof b, sizeof b);
    std::memcpy(to, &a, sizeof a);
    std::memcpy(to + n - sizeof b, &b, sizeof b);
  }

  unsigned char* block_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint32_t entry_cap_ = 0;
  std::size_t text_size_ = 0;
  std::size_t text_cap_ = 0;
};

// The terms and language a document contributes (no index needed).
struct DocumentTerms {
  std::uint32_t len = 0;
  std::optional<std::string> lang;
  TermList terms;
  // Set by InvertedIndex::hash_terms, or by document_terms with a keyed
  // StemMemo: the terms' hashes in iteration order and the key they were
  // taken under.
  std::vector<std::uint64_t> hashes;
  std::array<unsigned char, 16> hashed_with{};
};

// The stems a rebuild has worked out, in one table its threads fill
// together, so that a word common to many notes is stemmed once for the
// whole rebuild instead of once per note (or once per thread). Its texts are
// note words: wiped when it goes, once the rebuild that made it is done with
// it. Any number of threads may tokenise with it at once.
class StemMemo {
 public:
  using Table = StemTable;
  StemMemo();
  // A memo whose table hashes under `key` (an index's term_key): the terms
  // worked out with it come with their hashes under that key, which the
  // index (and its parts) then take as they are.
  explicit StemMemo(const KeyedHash& key);
  ~StemMemo();
  StemMemo(const StemMemo&) = delete;
  StemMemo& operator=(const StemMemo&) = delete;
  // The table, made at the first call.
  Table& table();

 private:
  std::optional<KeyedHash> key_;
  std::once_flag made_;
  std::unique_ptr<Table> table_;
};

// With a memo, the same terms as without, the stems looked up first.
DocumentTerms document_terms(const Document& doc, StemMemo* memo = nullptr);

}  // namespace kelo_core::search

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

// A note's text waiting for the index: wiped when it goes, and before it is
// overwritten (an assignment may keep the old buffer, or free it).
struct NoteContent {
  std::string title;
  std::string body;
  NoteContent() = default;
  NoteContent(std::string t, std::string b) noexcept : title(std::move(t)), body(std::move(b)) {}
  NoteContent(const NoteContent&) = default;
  NoteContent(NoteContent&&) noexcept = default;
  NoteContent& operator=(const NoteContent& o) {
    if (this != &o) {
      wipe();
      title = o.title;
      body = o.body;
    }
    return *this;
  }
  NoteContent& operator=(NoteContent&& o) noexcept {
    if (this != &o) {
      wipe();
      title = std::move(o.title);
      body = std::move(o.body);
    }
    return *this;
  }
  ~NoteContent() { wipe(); }
  friend bool operator==(const NoteContent&, const NoteContent&) = default;

 private:
  void wipe() noexcept {
    kelo::wipe_string(title);
    kelo::wipe_string(body);
  }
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

// A note an unlock's rebuild indexed afresh, handed to the state whole.
struct ReindexedNote {
  std::string note_id;
  NoteContent content;
  std::vector<AttachmentDoc> attachments;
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
  // As note_reindexed for each note in turn, their texts moved in under one
  // lock. Gives the batch back: the notes kept moved out, those a batch past
  // the cap would only drop again left whole, for the caller to let go where
  // it likes (a rebuild wipes them on the pool rather than under the lock).
  std::vector<ReindexedNote> notes_reindexed(std::vector<ReindexedNote> notes);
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

// What the sealed search files hold: "vault.search" is one snapshot of the
// whole index with the covered manifest (which version of each note it
// reflects), "vault.search.delta" a log of records, each the note changes of
// one persist after that snapshot. This module encodes and decodes both
// plaintexts and holds the pure steps around them: planning a record from
// the dirty notes, applying one, and reconciling a loaded index with the
// note files on disk. No file access here (see search_sync_core).
//
// Thread safety: pure functions.

namespace kelo::runtime {
class Runtime;
}

namespace kelo_core::search {

using ContentNonce = kelo_core::note_nonce::ContentNonce;
// Note id -> content nonce of the indexed version, ascending by id.
using CoveredManifest = std::map<std::string, ContentNonce>;

struct DeltaUpsert {
  std::string note_id;
  ContentNonce nonce{};
  std::string title;
  std::string body;
  std::vector<AttachmentDoc> attachments;
  friend bool operator==(const DeltaUpsert&, const DeltaUpsert&) = default;
};
struct DeltaRemove {
  std::string note_id;
  friend bool operator==(const DeltaRemove&, const DeltaRemove&) = default;
};
using DeltaOp = std::variant<DeltaUpsert, DeltaRemove>;

enum class SnapshotEncodeError : std::uint8_t {
  // A text of the index is not UTF-8, which the reader would refuse.
  Encode = 0,
  // The sealing failed (payload over 256 MiB, no randomness).
  Seal = 1,
};

struct LoadedSnapshot {
  CoveredManifest covered;
  InvertedIndex index;
};

// The plaintext of "vault.search", in the wiping buffer; none when a text is
// not UTF-8.
std::optional<kelo::SecretBytes> encode_snapshot_payload(const CoveredManifest& covered, const InvertedIndex& index);
// Folded terms are recomputed; none for anything malformed, for version
// bytes other than 0x03 0x02, and for an index whose doc numbers do not
// agree between its maps.
std::optional<LoadedSnapshot> decode_snapshot_payload(std::span<const std::uint8_t> payload);

kelo::Result<std::vector<std::uint8_t>, SnapshotEncodeError> encode_snapshot(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& account_number_hash,
    const CoveredManifest& covered, const InvertedIndex& index);
// The decrypted plaintext is wiped on every path.
std::optional<LoadedSnapshot> decode_snapshot(std::span<const std::uint8_t, 32> key,
                                              const protocol::types::AccountNumberHash& account_number_hash,
                                              std::span<const std::uint8_t> blob);

// None when a text is not UTF-8.
std::optional<kelo::SecretBytes> encode_delta_record(const std::vector<DeltaOp>& ops);
std::optional<std::vector<DeltaOp>> decode_delta_record(std::span<const std::uint8_t> payload);

// The record for the dirty notes; none when a record cannot say it (a note
// with no recorded content, or no recorded attachments while the index
// holds some), and the caller writes a full snapshot.
std::optional<std::vector<DeltaOp>> plan_delta_ops(const std::vector<DirtyInput>& inputs,
                                                   const CoveredManifest& covered, const InvertedIndex& index);
void apply_delta_ops(InvertedIndex& index, CoveredManifest& covered, const std::vector<DeltaOp>& ops);
// The records of a delta log in order, as one batch: the index ends as
// applying each record in turn leaves it, at the cost of one scan.
void apply_delta_records(InvertedIndex& index, CoveredManifest& covered,
                         const std::vector<std::vector<DeltaOp>>& records);
// As above, the upserted notes tokenised on the runtime's blocking pool; the
// index ends the same.
void apply_delta_records(InvertedIndex& index, CoveredManifest& covered,
                         const std::vector<std::vector<DeltaOp>>& records, kelo::runtime::Runtime& rt);
// Zeroes the note and attachment texts the operations carry and empties them.
void wipe_delta_ops(std::vector<DeltaOp>& ops) noexcept;

using FreshDocuments = std::map<std::string, NoteContent>;
// The terms of fresh documents, worked out beforehand, by note id.
using FreshTerms = std::map<std::string, DocumentTerms>;

}  // namespace kelo_core::search
