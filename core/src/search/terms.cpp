// Text to terms: what one document contributes to the index, worked out
// without the index (on the runtime's pools, during a rebuild). Most of a
// rebuild's time is spent here, so a document's words are counted in a
// table of views into its text, each distinct word is lower-cased, stemmed
// and folded once, and only the terms handed on are copied out.
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "kelo/utf8.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/text.hpp"
#include "kelo_core/plugins/search/index_steps.hpp"
#include "search/language.hpp"
#include "siphash.hpp"

namespace kelo_core::search {
namespace {

using kelo_core::text::StemLanguage;

// A document shorter than this is not worth a language guess.
constexpr std::uint32_t kTermsMinDetectLen = 5;

std::string_view terms_lang_code(StemLanguage lang) {
  switch (lang) {
    case StemLanguage::English: return "en";
    case StemLanguage::German: return "de";
    case StemLanguage::Turkish: break;
  }
  return "tr";
}

// Texts made while preparing one document (lower-cased forms, stems,
// folds), in blocks that never move, so views into them hold until the
// arena is reset or goes; wiped then.
class TermArena {
 public:
  TermArena() = default;
  TermArena(const TermArena&) = delete;
  TermArena& operator=(const TermArena&) = delete;
  ~TermArena() { reset(); }

  // Wipes every text and keeps one block of the usual size for the next
  // document.
  void reset() noexcept {
    for (Block& b : blocks_) {
      kelo::secure_wipe(b.data.get(), b.used);
      b.used = 0;
    }
    const std::size_t keep = !blocks_.empty() && blocks_.front().size == kBlockBytes ? 1 : 0;
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(keep), blocks_.end());
  }

  __attribute__((noinline)) std::string_view keep(std::string_view s) {
    if (blocks_.empty() || blocks_.back().size - blocks_.back().used < s.size()) {
      const std::size_t size = std::max(kBlockBytes, s.size());
      blocks_.push_back({std::make_unique<char[]>(size), size, 0});
    }
    Block& b = blocks_.back();
    char* at = b.data.get() + b.used;
    if (!s.empty()) std::memcpy(at, s.data(), s.size());
    b.used += s.size();
    return {at, s.size()};
  }

 private:
  static constexpr std::size_t kBlockBytes = 8192;
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t used = 0;
  };
  std::vector<Block> blocks_;
};

// Counts per distinct text, over views the caller keeps alive: entries in
// the order first seen, found through an open-addressed table under a keyed
// hash of this table's own. A table of words, looked up once per
// occurrence, is placed instead by quick_hash under a random seed (a
// rebuild's memo's, so its stems are found without hashing a word again),
// which its entries then hold.
class ViewCounts {
 public:
  struct Entry {
    std::string_view text;
    std::uint64_t hash = 0;
    FieldFreq freq;
  };

  // The table's buffers, which a thread keeps from one document to the
  // next: `entries` is kept at least `used` long, so a new entry is a store
  // rather than a call that might grow the vector.
  struct Storage {
    std::vector<std::uint32_t> slots;  // entry index + 1; 0 is empty
    std::vector<Entry> entries;
    std::size_t used = 0;
    // Zeroes the entries a document used (the hashes of its words, which
    // with the key would give short words back) and lets go of what a long
    // document made the buffers grow to.
    void trim() noexcept {
      kelo::secure_wipe(entries.data(), used * sizeof(Entry));
      used = 0;
      if (slots.capacity() > kKeepSlots) std::vector<std::uint32_t>().swap(slots);
      if (entries.capacity() > kKeepSlots / 2) std::vector<Entry>().swap(entries);
    }
    static constexpr std::size_t kKeepSlots = std::size_t{1} << 12;
  };

  // A table under `key` (another table's, so a text both count is hashed
  // once) in `storage`, which it empties; with `seed`, placed by that.
  ViewCounts(std::size_t expected, const KeyedHash& key, Storage& storage,
             const std::optional<detail::QuickSeed>& seed = std::nullopt)
      : key_(key), seed_(seed ? *seed : detail::QuickSeed({})), quick_(seed.has_value()), st_(storage) {
    st_.slots.assign(std::bit_ceil(std::max<std::size_t>(16, expected * 2)), 0);
    kelo::secure_wipe(st_.entries.data(), st_.used * sizeof(Entry));
    st_.used = 0;
    if (st_.entries.size() < expected) st_.entries.resize(expected);
  }
  ViewCounts(const ViewCounts&) = delete;
  ViewCounts& operator=(const ViewCounts&) = delete;

  std::uint64_t hash(std::string_view s) const noexcept { return detail::siphash13(key_.key, s); }
  const KeyedHash& key() const noexcept { return key_; }

  // The counts of `s`; a new entry holds the view `keep()` returns, so a
  // text in a scratch buffer is copied only when it is new.
  template <class Keep>
  FieldFreq& at(std::string_view s, Keep&& keep) {
    return at_hashed(s, quick_ ? detail::quick_hash(seed_, s) : hash(s), std::forward<Keep>(keep));
  }
  // As at, for `s` whose hash under this table's key (a quick table's
  // quick_hash) is `h`.
  template <class Keep>
  __attribute__((always_inline)) FieldFreq& at_hashed(std::string_view s, std::uint64_t h, Keep&& keep) {
    std::vector<std::uint32_t>& slots = st_.slots;
    std::vector<Entry>& entries = st_.entries;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const std::uint32_t slot = slots[i];
      if (slot == 0) {
        if (st_.used == entries.size()) entries.resize(std::max<std::size_t>(16, 2 * st_.used));
        Entry& e = entries[st_.used++];
        e = {keep(), h, {}};
        slots[i] = static_cast<std::uint32_t>(st_.used);
        if (st_.used * 2 > slots.size()) grow();
        return e.freq;
      }
      Entry& e = entries[slot - 1];
      if (e.hash == h && detail::same_text(e.text, s)) return e.freq;
    }
  }

  // As at(s, keep) with the view itself kept, in a quick table: the look-up
  // made for every word of a document, kept in the caller's loop, a new
  // entry made out of it. `reads` are the readable starts of the text `s`
  // is a view into.
  __attribute__((always_inline)) FieldFreq& count(std::string_view s, const detail::Readable16& reads) {
    const std::size_t n = s.size();
    const std::uint32_t* slots = st_.slots.data();
    const std::size_t mask = st_.slots.size() - 1;
#if defined(__SSE2__)
    if (n <= 16 && reads.at(s.data())) {
      const __m128i v = detail::load_word16(s.data(), n);
      const std::uint64_t h = detail::quick_hash16(seed_, v, n);
      for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = slots[i];
        if (slot == 0) return add(i, s, h);
        Entry& e = st_.entries[slot - 1];
        if (e.hash != h || e.text.size() != n) continue;
        // A word before this one in the same text is readable too.
        if (reads.at(e.text.data()) ? detail::same_word16(v, e.text.data(), n) : detail::same_text(e.text, s))
          return e.freq;
      }
    }
#endif
    const std::uint64_t h = detail::quick_hash(seed_, s);
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const std::uint32_t slot = slots[i];
      if (slot == 0) return add(i, s, h);
      Entry& e = st_.entries[slot - 1];
      if (e.hash == h && detail::same_text(e.text, s)) return e.freq;
    }
  }

  std::span<const Entry> entries() const noexcept { return {st_.entries.data(), st_.used}; }

 private:
  // A new entry for `s` (hash `h`) in the empty slot `i`.
  __attribute__((noinline)) FieldFreq& add(std::size_t i, std::string_view s, std::uint64_t h) {
    std::vector<Entry>& entries = st_.entries;
    if (st_.used == entries.size()) entries.resize(std::max<std::size_t>(16, 2 * st_.used));
    Entry& e = entries[st_.used++];
    e = {s, h, {}};
    st_.slots[i] = static_cast<std::uint32_t>(st_.used);
    if (st_.used * 2 > st_.slots.size()) grow();
    return e.freq;
  }

  void grow() {
    std::vector<std::uint32_t>& slots = st_.slots;
    slots.assign(slots.size() * 2, 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t k = 0; k < st_.used; ++k) {
      std::size_t i = st_.entries[k].hash & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = static_cast<std::uint32_t>(k + 1);
    }
  }

  KeyedHash key_;
  detail::QuickSeed seed_;
  bool quick_;
  Storage& st_;
};

// The buffers one thread's tokenising passes each document through, kept
// from one document to the next (a rebuild tokenises thousands on each pool
// thread, and fresh buffers cost an allocation each, and page faults when
// the thread's heap has shrunk meanwhile). Whatever text they hold is
// wiped when the document is done, as a document's own buffers were when
// they went; the large buffers a long document needed are let go then.
struct TermsScratch {
  std::vector<kelo_core::text::WordSpan> title_spans;
  std::vector<kelo_core::text::WordSpan> body_spans;
  ViewCounts::Storage words;
  ViewCounts::Storage terms;
  TermArena arena;
  std::string lower;
  std::string stem;
  std::string scratch;
  std::string fold;
  std::string key;

  // About what a note of a dozen kilobytes needs: a thread keeps at most
  // some 250 KB from one document to the next.
  static constexpr std::size_t kKeepSpans = std::size_t{1} << 11;
  static constexpr std::size_t kKeepText = 4096;

  void done() noexcept {
    arena.reset();
    for (std::string* t : {&lower, &stem, &scratch, &fold, &key}) {
      kelo::wipe_string(*t);
      if (t->capacity() > kKeepText) std::string().swap(*t);
    }
    for (auto* spans : {&title_spans, &body_spans}) {
      spans->clear();
      if (spans->capacity() > kKeepSpans) std::vector<kelo_core::text::WordSpan>().swap(*spans);
    }
    words.trim();
    terms.trim();
  }
};

// The calling thread's scratch, handed out to one document at a time: a
// call made while it is out (none is, today) gets buffers of its own.
class ScratchLease {
 public:
  ScratchLease() : scratch_(take()) {}
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  ~ScratchLease() {
    scratch_.done();
    if (&scratch_ == &mine()) out() = false;
  }
  TermsScratch& get() noexcept { return scratch_; }

 private:
  static TermsScratch& mine() {
    thread_local TermsScratch s;
    return s;
  }
  static bool& out() {
    thread_local bool b = false;
    return b;
  }
  TermsScratch& take() {
    if (out()) return own_.emplace();
    out() = true;
    return mine();
  }
  std::optional<TermsScratch> own_;
  TermsScratch& scratch_;
};

void terms_add(FieldFreq& into, FieldFreq n) {
  into.title += n.title;
  into.body += n.body;
}

}  // namespace

// Words and their stems back to back in one wiping buffer, found through an
// open-addressed table placed by quick_hash under the table's own random
// seed (the hash a document's words are counted by, so a word found in
// the document is placed here without hashing it again), each slot holding
// what a look-up compares (so a look-up reads its slot, then the text) and
// the keyed hashes of the word and its stem under the table's key, which a
// document's terms then take without working them out. It stops
// taking entries at a bound, past which words are simply stemmed again;
// long words (a pasted key, a run of base64) are never kept.
//
// A shared table (a rebuild's, see StemMemo) is filled by many threads at
// once, so a word common to many notes is stemmed once for the whole
// rebuild: it has room for every entry from the start and never moves, a
// slot is claimed by a compare-and-swap and published, its text written,
// by a release store, and a look-up that meets a slot still being written
// goes past it (at worst a word is stemmed, and kept, twice). An entry, once
// published, never changes. A table of one thread grows as it fills.
struct StemTable {
  static constexpr std::size_t kMaxEntries = std::size_t{1} << 16;
  static constexpr std::size_t kMaxText = std::size_t{1} << 20;
  static constexpr std::size_t kMaxWord = 48;
  // Half full at most: a probe always ends at an empty slot.
  static constexpr std::size_t kSharedSlots = 2 * kMaxEntries;

  enum State : std::uint8_t { kEmpty = 0, kTaken = 1, kReady = 2 };
  struct Slot {
    std::uint64_t hash;       // where it is placed (slot_hash)
    std::uint64_t word_hash;  // the word's, under the table's key
    std::uint64_t stem_hash;  // the stem's, under the table's key
    std::uint32_t off;
    std::uint8_t word_len;
    std::uint8_t stem_len;
    StemLanguage lang;
    std::uint8_t state;  // a State, read and written atomically
  };

  StemTable(const std::optional<KeyedHash>& with, bool shared_by_threads = false)
      : seed(KeyedHash{}.key), keyed(with.has_value()), shared(shared_by_threads) {
    if (with) key = *with;
    slot_count = shared ? kSharedSlots : std::size_t{1} << 12;
    // A shared table on whole huge pages: its look-ups land anywhere in it.
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    static_assert(kSharedSlots * sizeof(Slot) % kHuge == 0);
    slots.reset(static_cast<Slot*>(shared ? std::aligned_alloc(kHuge, slot_count * sizeof(Slot))
                                          : std::malloc(slot_count * sizeof(Slot))));
    if (shared) fixed_text.reset(static_cast<char*>(std::malloc(kMaxText)));
    if (!slots || (shared && !fixed_text)) throw std::bad_alloc();
    // Zeroed here, on one thread: left to the first touch, the threads
    // would read pages of zeros and then each write fault them in, every
    // copy a flush of the page tables of all of them.
    if (shared) kelo::advise_huge_pages(slots.get(), slot_count * sizeof(Slot));
    std::memset(slots.get(), 0, slot_count * sizeof(Slot));
  }
  StemTable(const StemTable&) = delete;
  StemTable& operator=(const StemTable&) = delete;
  ~StemTable() {
    if (fixed_text) kelo::secure_wipe(fixed_text.get(), std::min<std::size_t>(text_used.load(), kMaxText));
    wipe_slots();
  }
  // The slots hold the keyed hashes of words, which with the key give short
  // words back: wiped before they are let go, as the texts are.
  void wipe_slots() noexcept {
    if (slots) kelo::secure_wipe(slots.get(), slot_count * sizeof(Slot));
  }

  static std::uint64_t slot_hash(StemLanguage lang, std::uint64_t place) {
    return place ^ (static_cast<std::uint64_t>(lang) + 1) * 0x9E3779B97F4A7C15ULL;
  }
  static std::uint8_t state_of(const Slot& e) {
    return std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t&>(e.state)).load(std::memory_order_acquire);
  }
  const char* text_at(std::uint32_t off) const { return (shared ? fixed_text.get() : text.data()) + off; }

  // The keyed hashes of a word and its stem, when the table holds them. A
  // shared table's stem, with them, is a view into its text, which holds
  // as long as the table does.
  struct Hashes {
    std::uint64_t word = 0;
    std::uint64_t stem = 0;
    bool known = false;
  };

  // The stem of the lower-cased `word` in `lang`: from the table, else
  // worked out into `scratch` (and kept). Valid until the next call.
  std::string_view stem(StemLanguage lang, std::string_view word, std::string& scratch) {
    return stem_placed(lang, word, detail::quick_hash(seed, word), scratch);
  }
  // As stem, for a word whose quick_hash under this table's seed is
  // `place`; with `hashes`, the keyed hashes of the word and the stem when
  // the table holds (or now keeps) them.
  // The look-up is inline in the caller's loop; a word it misses, rare
  // once a rebuild is under way, is stemmed out of line.
  // `word16`, when given, is the word as load_word16 reads it.
  __attribute__((always_inline)) std::string_view stem_placed(StemLanguage lang, std::string_view word,
                                                              std::uint64_t place, std::string& scratch,
                                                              Hashes* hashes = nullptr,
                                                              const detail::Word16* word16 = nullptr) {
    if (hashes) hashes->known = false;
    if (word.empty() || word.size() > kMaxWord) return stem_unkept(lang, word, scratch);
    const std::uint64_t h = slot_hash(lang, place);
    const std::size_t mask = slot_count - 1;
    std::size_t i = h & mask;
    for (;; i = (i + 1) & mask) {
      const Slot& e = slots[i];
      const std::uint8_t st = state_of(e);
      if (st == kEmpty) break;
      if (st != kReady) continue;
      if (e.hash == h && e.lang == lang && same_word(e, word, word16)) {
        if (hashes) *hashes = {e.word_hash, e.stem_hash, true};
        return {text_at(e.off) + e.word_len, e.stem_len};
      }
    }
    return stem_missed(lang, word, i, h, scratch, hashes);
  }

  // Whether slot `e` holds `word`: with `word16`, and sixteen bytes of the
  // table's text from the slot's (in a shared table, all the entry's own),
  // in one load.
  __attribute__((always_inline)) bool same_word(const Slot& e, std::string_view word,
                                                const detail::Word16* word16) const {
#if defined(__SSE2__)
    if (word16 && e.off + std::size_t{16} <= text_room())
      return e.word_len == word.size() && detail::same_word16(*word16, text_at(e.off), word.size());
#endif
    return detail::same_text(std::string_view(text_at(e.off), e.word_len), word);
  }
  // How far the table's text may be read.
  std::size_t text_room() const { return shared ? kMaxText : text.size(); }

  __attribute__((noinline)) static std::string_view stem_unkept(StemLanguage lang, std::string_view word,
                                                                std::string& scratch) {
    kelo_core::text::stem_to(lang, word, scratch);
    return scratch;
  }

  // The word stemmed into `scratch`, and kept in the empty slot `i` its
  // probe ended at (of hash `h`) while there is room.
  __attribute__((noinline)) std::string_view stem_missed(StemLanguage lang, std::string_view word, std::size_t i,
                                                         std::uint64_t h, std::string& scratch, Hashes* hashes) {
    kelo_core::text::stem_to(lang, word, scratch);
    if (scratch.size() <= kMaxWord && count.load(std::memory_order_relaxed) < kMaxEntries) {
      const Hashes made{detail::siphash13(key.key, word), detail::siphash13(key.key, scratch), true};
      if (const char* kept = keep(i, h, made, lang, word, scratch)) {
        if (hashes) *hashes = made;
        if (shared) return {kept + word.size(), scratch.size()};
      }
    }
    return scratch;
  }

  // Puts the entry in the empty slot `i` the probe ended at and gives where
  // its text went (a one-thread table's, valid until the next keep); null
  // when the text is full or, shared, another thread took the slot first.
  const char* keep(std::size_t i, std::uint64_t h, const Hashes& made, StemLanguage lang, std::string_view word,
            std::string_view stem) {
    const std::size_t bytes = word.size() + stem.size();
    Slot& e = slots[i];
    if (!shared) {
      if (text.size() + bytes > kMaxText) return nullptr;
      const auto off = static_cast<std::uint32_t>(text.size());
      text.insert(text.end(), word.begin(), word.end());
      text.insert(text.end(), stem.begin(), stem.end());
      e = {h, made.word, made.stem, off, static_cast<std::uint8_t>(word.size()),
           static_cast<std::uint8_t>(stem.size()), lang, kReady};
      if (count.fetch_add(1, std::memory_order_relaxed) * 2 + 2 > slot_count) grow();
      return text.data() + off;
    }
    // Checked before a slot is claimed, so only the few threads racing past
    // the bound together leave a slot taken and never written (a probe goes
    // past it as past one being written): the table stays about half empty.
    // An entry takes at least sixteen bytes of the text, so a look-up's
    // load of sixteen from its start reads no byte of another entry, which
    // another thread may be writing.
    const std::size_t claim = std::max<std::size_t>(bytes, 16);
    if (text_used.load(std::memory_order_relaxed) + claim > kMaxText) return nullptr;
    std::uint8_t empty = kEmpty;
    if (!std::atomic_ref<std::uint8_t>(e.state).compare_exchange_strong(empty, kTaken, std::memory_order_relaxed))
      return nullptr;
    const std::size_t off = text_used.fetch_add(claim, std::memory_order_relaxed);
    if (off + claim > kMaxText) return nullptr;
    char* at = fixed_text.get() + off;
    std::memcpy(at, word.data(), word.size());
    std::memcpy(at + word.size(), stem.data(), stem.size());
    e.hash = h;
    e.word_hash = made.word;
    e.stem_hash = made.stem;
    e.off = static_cast<std::uint32_t>(off);
    e.word_len = static_cast<std::uint8_t>(word.size());
    e.stem_len = static_cast<std::uint8_t>(stem.size());
    e.lang = lang;
    count.fetch_add(1, std::memory_order_relaxed);
    std::atomic_ref<std::uint8_t>(e.state).store(kReady, std::memory_order_release);
    return at;
  }

  // A hint that the slot of the word placed at `place` in `lang` is read
  // soon: look-ups of a document's words, one after another, are misses
  // that may overlap.
  void prefetch(StemLanguage lang, std::uint64_t place) const {
    __builtin_prefetch(&slots[slot_hash(lang, place) & (slot_count - 1)]);
  }
  // The same, a step later: its slot read, the text it points at.
  void prefetch_text(StemLanguage lang, std::uint64_t place) const {
    const Slot& e = slots[slot_hash(lang, place) & (slot_count - 1)];
    if (state_of(e) == kReady) __builtin_prefetch(text_at(e.off));
  }

  // Only a table of one thread grows.
  void grow() {
    const std::size_t size = slot_count * 2;
    std::unique_ptr<Slot[], Free> bigger(static_cast<Slot*>(std::calloc(size, sizeof(Slot))));
    if (!bigger) throw std::bad_alloc();
    const std::size_t mask = size - 1;
    for (std::size_t k = 0; k < slot_count; ++k) {
      const Slot& e = slots[k];
      if (e.state != kReady) continue;
      std::size_t i = e.hash & mask;
      while (bigger[i].state != kEmpty) i = (i + 1) & mask;
      bigger[i] = e;
    }
    wipe_slots();
    slots = std::move(bigger);
    slot_count = size;
  }

  struct Free {
    void operator()(void* p) const noexcept { std::free(p); }
  };

  KeyedHash key;
  detail::QuickSeed seed;  // drawn for this table
  bool keyed;  // `key` was given (an index's), not drawn
  bool shared;
  std::unique_ptr<Slot[], Free> slots;
  std::size_t slot_count = 0;
  // One thread's texts, growing; a shared table's, fixed (wiped as far as used).
  std::vector<char, kelo::ZeroizingAllocator<char>> text;
  std::unique_ptr<char[], Free> fixed_text;
  // Written by every thread that keeps an entry: on a line of their own, so
  // a keep does not take from every other thread the line a look-up reads.
  alignas(64) std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> text_used{0};
};

StemTable& InvertedIndex::AddStems::under(const KeyedHash& key) {
  if (!table_ || !table_->keyed || table_->key.key != key.key) table_.reset(new StemTable(key));
  return *table_;
}

void InvertedIndex::AddStems::Drop::operator()(StemTable* t) const noexcept { delete t; }

StemMemo::StemMemo() = default;
StemMemo::StemMemo(const KeyedHash& key) : key_(key) {}
StemMemo::~StemMemo() = default;

StemMemo::Table& StemMemo::table() {
  std::call_once(made_, [this] { table_ = std::make_unique<Table>(key_, true); });
  return *table_;
}

namespace {

// A term that is a view into the document's text (which outlives the
// builder), with its hash under the builder's key.
struct TermKnown {
  bool stable = false;  // a view that outlives the builder
  bool hashed = false;  // `hash` is the term's
  std::uint64_t hash = 0;
};

// One document's preparation: its terms and the buffers they pass through
// (the thread's scratch, wiped when the document is done).
class TermBuilder {
 public:
  // `key` is the key the terms are hashed under (the memo's, with one, so
  // the hashes the memo holds are the terms' own).
  // `ascii_text`: every word comes from ASCII text, so none needs a look
  // for non-ASCII letters. `reads` are the readable word starts of the
  // texts the words are views into.
  TermBuilder(std::size_t expected, const KeyedHash& key, bool plain_fold, StemMemo::Table* memo,
              TermsScratch& scratch, bool ascii_text, std::array<detail::Readable16, 2> reads)
      : reads_(reads),
        arena_(scratch.arena),
        terms_(expected, key, scratch.terms),
        plain_fold_(plain_fold),
        ascii_text_(ascii_text),
        memo_(memo),
        memo_keyed_(memo && memo->key.key == key.key),
        lower_(scratch.lower),
        stem_(scratch.stem),
        scratch_(scratch.scratch),
        fold_(scratch.fold),
        key_(scratch.key) {
    lower_.reserve(64);
    stem_.reserve(64);
  }
  TermBuilder(const TermBuilder&) = delete;
  TermBuilder& operator=(const TermBuilder&) = delete;

  // `word` is a view into the document's text, which outlives the builder,
  // and `place` its quick_hash under the memo's seed (with a memo).
  void add_word(std::string_view word, std::uint64_t place, FieldFreq n, std::optional<StemLanguage> lang) {
    bool ascii = false;
    // The lowered word as one vector, when it was read as one.
    detail::Word16 exact16{};
    bool has16 = false;
    const std::string_view exact = lower(word, ascii, exact16, has16);
    // A word with nothing to lower is its own term: its text needs no copy.
    const bool stable = exact.data() == word.data();
    TermKnown known{stable, false, 0};
    if (lang) {
      std::string_view input = exact;
      if (*lang == StemLanguage::Turkish) {
        replace(scratch_, kelo_core::text::turkish_lower(word));
        input = scratch_;
      }
      std::string_view stem;
      TermKnown stem_known;
      if (memo_keyed_ && input.data() == exact.data()) {
        // The memo hashes as the term table does: a word it holds comes
        // with the hashes of itself and its stem, worked out once for all
        // the documents it is in. A word lowered here is placed anew.
        StemTable::Hashes hashes;
        stem = memo_->stem_placed(*lang, exact, stable ? place : detail::quick_hash(memo_->seed, exact), stem_,
                                  &hashes, has16 ? &exact16 : nullptr);
        if (hashes.known) {
          known = {stable, true, hashes.word};
          // A shared memo's stem is a view that outlives the builder: kept
          // as it is, not copied for the document first.
          stem_known = {memo_->shared, true, hashes.stem};
        }
      } else if (memo_) {
        stem = memo_->stem(*lang, input, stem_);
      } else {
        kelo_core::text::stem_to(*lang, input, stem_);
        stem = stem_;
      }
      // The English and German stemmers only take letters off a word or
      // turn them into ASCII letters: an ASCII word's stem is ASCII.
      const bool stem_ascii = ascii && *lang != StemLanguage::Turkish;
      if (!stem.empty() && !detail::same_text(stem, exact)) add_term(stem, n, false, stem_known, stem_ascii);
    }
    if (!known.hashed) known = {stable, true, terms_.hash(exact)};
    // An ASCII word lowers to ASCII: no fold to look for.
    add_term(exact, n, plain_fold_, known, ascii);
  }

  void emit(DocumentTerms& out, bool with_hashes) {
    const auto& entries = terms_.entries();
    out.terms.append_all(entries.size(), [&entries](std::size_t i) {
      return std::pair<std::string_view, FieldFreq>(entries[i].text, entries[i].freq);
    });
    if (!with_hashes) return;
    // Each term was hashed to be counted: the index under the same key
    // need not hash it again.
    // Sized once and written once, not zeroed first.
    out.hashes.clear();
    out.hashes.reserve(entries.size());
    for (const auto& e : entries) out.hashes.push_back(e.hash);
    out.hashed_with = terms_.key().key;
  }

 private:
  static void make_room(std::string& buf, std::size_t bytes) {
    if (buf.capacity() >= bytes) return;
    kelo::wipe_string(buf);
    buf.reserve(bytes);
  }

  // A scratch buffer's old text is wiped before its storage may be freed.
  static void replace(std::string& into, std::string&& from) {
    kelo::wipe_string(into);
    into = std::move(from);
  }

  // The word's default lower-casing: the word itself when it has nothing to
  // lower, plain A-Z mapping for ASCII (`ascii` set), ICU for the rest.
  // With `exact16`, a word read in one load gives there its lowered form as
  // load_word16 reads it, and `has16` is set.
  std::string_view lower(std::string_view word, bool& ascii, detail::Word16& exact16, bool& has16) {
    has16 = false;
#if defined(__SSE2__)
    const std::size_t n = word.size();
    if (n <= 16 && (reads_[0].at(word.data()) || reads_[1].at(word.data()))) {
      // The word in one load: its high bits, then its capitals.
      const __m128i v = detail::load_word16(word.data(), n);
      ascii = ascii_text_ || _mm_movemask_epi8(v) == 0;
      if (ascii) {
        const __m128i upper =
            _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
        has16 = true;
        if (_mm_movemask_epi8(upper) == 0) {
          exact16 = v;
          return word;
        }
        // Stored whole (the bytes past the word are zeros), then cut.
        const __m128i lowered = _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
        exact16 = lowered;
        lower_.resize(16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lower_.data()), lowered);
        lower_.resize(n);
        return lower_;
      }
    } else {
      ascii = ascii_text_ || kelo_core::text::is_ascii(word);
    }
#else
    ascii = ascii_text_ || kelo_core::text::is_ascii(word);
#endif
    if (!ascii) {
      if (kelo_core::text::lowering_keeps(word)) return word;
      replace(lower_, kelo_core::text::default_lower(word));
      return lower_;
    }
    const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    const auto first = std::find_if(word.begin(), word.end(), upper);
    if (first == word.end()) return word;
    lower_.assign(word);
    for (std::size_t i = static_cast<std::size_t>(first - word.begin()); i < lower_.size(); ++i) {
      if (upper(lower_[i])) lower_[i] = static_cast<char>(lower_[i] + ('a' - 'A'));
    }
    return lower_;
  }

  __attribute__((always_inline)) void bump(std::string_view term, FieldFreq n, TermKnown known) {
    // A view that outlives the builder is kept as it is; any other text is
    // copied for the document.
    const auto keep = [&]() __attribute__((always_inline)) { return known.stable ? term : arena_.keep(term); };
    terms_add(known.hashed ? terms_.at_hashed(term, known.hash, keep) : terms_.at(term, keep), n);
  }

  // A term, and for one with non-ASCII letters its folded key (and with
  // `plain_fold` the fold itself).
  __attribute__((always_inline)) void add_term(std::string_view term, FieldFreq n, bool plain_fold, TermKnown known,
                                               bool ascii = false) {
    if (!ascii && !kelo_core::text::is_ascii(term)) add_folds(term, n, plain_fold);
    bump(term, n, known);
  }

  __attribute__((noinline)) void add_folds(std::string_view term, FieldFreq n, bool plain_fold) {
    // Folding decomposes (at most three times the bytes) and lowers: room
    // made ahead, so the buffers' old text is wiped before a larger one
    // replaces them.
    make_room(fold_, 4 * term.size() + 8);
    kelo_core::text::fold_text_to(term, fold_);
    if (!fold_.empty() && fold_ != term) {
      if (plain_fold) bump(fold_, n, {});
      make_room(key_, fold_.size() + 1);
      key_.assign(1, '~');
      key_.append(fold_);
      bump(key_, n, {});
    }
  }

  std::array<detail::Readable16, 2> reads_;
  TermArena& arena_;
  ViewCounts terms_;
  bool plain_fold_;
  bool ascii_text_;
  StemMemo::Table* memo_;
  bool memo_keyed_;  // the memo hashes as the term table does
  std::string& lower_;
  std::string& stem_;
  std::string& scratch_;
  std::string& fold_;
  std::string& key_;
};

// Normalised text whose storage, when a copy was needed, is wiped after.
// The raw text is checked once, for the normaliser and the detector both.
struct NormalText {
  explicit NormalText(std::string_view raw)
      : check(kelo_core::text::check_text(raw)),
        valid(check.valid),
        view(check.nfc ? raw : kelo_core::text::nfc_view(raw, storage, check.ascii, check.valid)) {}
  NormalText(const NormalText&) = delete;
  NormalText& operator=(const NormalText&) = delete;
  ~NormalText() { kelo::wipe_string(storage); }
  kelo_core::text::TextCheck check;
  bool valid;
  std::string storage;
  std::string_view view;
};

}  // namespace

// Each table gets its own key: a random per-thread base, drawn once, mixed
// with a counter, so the per-document tables of an add cost no system call.
KeyedHash::KeyedHash() {
  thread_local const auto base = [] {
    std::array<unsigned char, 16> k{};
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  thread_local std::uint64_t counter = 0;
  key = base;
  const std::uint64_t n = ++counter;
  for (std::size_t i = 0; i < sizeof n; ++i) key[i] ^= static_cast<unsigned char>(n >> (8 * i));
}

std::size_t KeyedHash::operator()(std::string_view s) const noexcept {
  return static_cast<std::size_t>(detail::siphash13(key, s));
}

std::string folded_key(std::string_view folded) {
  std::string k;
  k.reserve(folded.size() + 1);
  k.push_back('~');
  k.append(folded);
  return k;
}

std::string fold_term(std::string_view text) { return kelo_core::text::fold_text(text); }

namespace {

void terms_bump_n(TermCounts& map, const std::string& term, FieldFreq n) {
  auto it = map.find(std::string_view(term));
  if (it == map.end()) it = map.emplace(term, FieldFreq{}).first;
  terms_add(it->second, n);
}

void terms_bump_term_n(TermCounts& map, const std::string& term, FieldFreq n, bool plain_fold) {
  if (!kelo_core::text::is_ascii(term)) {
    const std::string f = fold_term(term);
    if (!f.empty() && f != term) {
      if (plain_fold) terms_bump_n(map, f, n);
      terms_bump_n(map, folded_key(f), n);
    }
  }
  terms_bump_n(map, term, n);
}

}  // namespace

void bump(TermCounts& map, const std::string& term, Field field) {
  terms_bump_n(map, term, field == Field::Title ? FieldFreq{1, 0} : FieldFreq{0, 1});
}

void bump_term(TermCounts& map, const std::string& term, Field field, bool plain_fold) {
  terms_bump_term_n(map, term, field == Field::Title ? FieldFreq{1, 0} : FieldFreq{0, 1}, plain_fold);
}

namespace {

DocumentTerms terms_of(const Document& doc, StemTable* table) {
  DocumentTerms out;
  const bool attachment = attachment_note_id(doc.id).has_value();
  // An attachment's title is stored but never indexed or counted.
  const NormalText title(attachment ? std::string_view{} : std::string_view(doc.title));
  const NormalText body(doc.body);
  ScratchLease lease;
  TermsScratch& scratch = lease.get();
  const auto& title_spans = kelo_core::text::word_spans_into(title.view, scratch.title_spans);
  const auto& body_spans = kelo_core::text::word_spans_into(body.view, scratch.body_spans);

  // Each distinct word is counted once per field; its terms then take its
  // counts, which equals bumping them once per occurrence.
  // With a memo, the words are placed by its seed and the terms hashed by
  // its key, so a word the memo holds is placed once, for counting and its
  // stem, and its term's and stem's hashes come from the memo.
  ViewCounts words(std::min<std::size_t>(title_spans.size() + body_spans.size(), 1u << 16),
                   table ? table->key : KeyedHash{}, scratch.words,
                   table ? table->seed : detail::QuickSeed(KeyedHash{}.key));
  const detail::Readable16 title_reads(title.view);
  const detail::Readable16 body_reads(body.view);
  for (const auto& s : title_spans) words.count({title.view.data() + s.start, s.end - s.start}, title_reads).title += 1;
  for (const auto& s : body_spans) words.count({body.view.data() + s.start, s.end - s.start}, body_reads).body += 1;
  out.len = static_cast<std::uint32_t>(title_spans.size() + body_spans.size());

  std::optional<StemLanguage> lang;
  if (out.len >= kTermsMinDetectLen) lang = detail::detect_language(doc.body, body.valid, body.view, body_spans);
  if (lang) out.lang = std::string(terms_lang_code(*lang));

  // Note documents create folded keys only; attachment text also creates
  // the plain fold, so the exact pass finds "café" from "cafe" in extracted
  // text.
  TermBuilder terms(words.entries().size() * 2, words.key(), attachment, lang ? table : nullptr, scratch,
                    title.check.ascii && body.check.ascii, {title_reads, body_reads});
  const auto& entries = words.entries();
  const StemTable* ahead = lang && table ? table : nullptr;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    // The stems of the words a few ahead, asked for before they are needed.
    if (ahead) {
      if (k + 8 < entries.size()) ahead->prefetch(*lang, entries[k + 8].hash);
      if (k + 4 < entries.size()) ahead->prefetch_text(*lang, entries[k + 4].hash);
    }
    const auto& w = entries[k];
    terms.add_word(w.text, w.hash, w.freq, lang);
  }
  terms.emit(out, table != nullptr && table->keyed);
  return out;
}

}  // namespace

DocumentTerms document_terms(const Document& doc, StemMemo* memo) {
  return terms_of(doc, memo ? &memo->table() : nullptr);
}

DocumentTerms document_terms_with(const Document& doc, StemTable& stems) { return terms_of(doc, &stems); }

}  // namespace kelo_core::search
