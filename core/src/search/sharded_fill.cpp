// Filling the index with many prepared documents at once (an unlock's
// rebuild) on the blocking pool. Filling one table from many threads would
// need locks; merging tables filled apart costs a lookup of every term
// again and moves its postings. Instead the terms are split by the top bits
// of their keyed hash into shards that share nothing: each shard is filled
// by one call that reads every document's terms of that shard, in document
// order, so its postings come out ascending and are counted before they
// are placed, in the shard's own stretch of the index's postings (known
// once the terms are staged). The shards' terms and texts are then copied
// side by side into the index. Term numbers follow shard order, then first
// sight within the shard: they depend on the documents and the key, never
// on which thread ran what.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "kelo/runtime/beside.hpp"
#include "kelo/runtime/in_order.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/plugins/search/index_steps.hpp"

namespace kelo_core::search {
namespace {

constexpr unsigned kShardBits = 8;
constexpr std::size_t kShards = std::size_t{1} << kShardBits;
// Below this many documents the one-table batch is as quick.
constexpr std::size_t kMinShardedDocs = 64;
constexpr std::uint32_t kNoTerm = std::numeric_limits<std::uint32_t>::max();

std::uint32_t fill_narrow(std::size_t v) {
  if (v >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("search index too large");
  return static_cast<std::uint32_t>(v);
}

std::size_t shard_of(std::uint64_t hash) { return static_cast<std::size_t>(hash >> (64 - kShardBits)); }

// Nearly every term is eight bytes or shorter: such a text travels in the
// staged term itself, so a shard compares it in cache, where reading it
// from its document was a cache miss per posting.
constexpr std::size_t kWordBytes = 8;

// The text of at most eight bytes as one little-endian word, zero past its
// end: two texts of one length are equal exactly when their words are, and
// the word's first bytes in memory are the text.
static_assert(std::endian::native == std::endian::little);
std::uint64_t word_of(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    // The two loads overlap where the text is shorter than eight bytes:
    // the bytes they share are the same in both.
    return std::uint64_t{lo} | (std::uint64_t{hi} << (8 * (n - 4)));
  }
  if (n == 0) return 0;
  return std::uint64_t{p[0]} | (std::uint64_t{p[n / 2]} << (8 * (n / 2))) | (std::uint64_t{p[n - 1]} << (8 * (n - 1)));
}

// A document's term as its shard reads it: everything in one place, so
// the shard's walk reads memory in order (a longer text is read where its
// document holds it). Nothing is set at construction: each entry is
// written once, by the staging (counts as plain numbers, where FieldFreq's
// defaults would write every entry twice).
struct StagedTerm {
  std::uint64_t hash;
  union {
    std::uint64_t word;  // len <= kWordBytes
    const char* text;    // longer
  };
  std::uint32_t len;
  std::uint32_t doc;
  std::uint32_t title;
  std::uint32_t body;
};
static_assert(std::is_trivially_default_constructible_v<StagedTerm>);

// One shard's staged terms, in document order: read straight through by
// its fill. Its short texts are note words, wiped when it goes.
class Stretch {
 public:
  Stretch() = default;
  explicit Stretch(std::size_t n) : terms_(std::make_unique_for_overwrite<StagedTerm[]>(n)), size_(n) {}
  Stretch(Stretch&& o) noexcept
      : terms_(std::move(o.terms_)), size_(std::exchange(o.size_, 0)), wiped_(std::exchange(o.wiped_, false)) {}
  Stretch& operator=(Stretch&& o) noexcept {
    reset();
    terms_ = std::move(o.terms_);
    size_ = std::exchange(o.size_, 0);
    wiped_ = std::exchange(o.wiped_, false);
    return *this;
  }
  ~Stretch() { reset(); }
  // Overwrites its entries with zeros, once: what goes after is not wiped
  // again.
  void wipe() noexcept {
    if (terms_ && !wiped_) kelo::secure_wipe(terms_.get(), size_ * sizeof(StagedTerm));
    wiped_ = true;
  }
  void reset() noexcept {
    wipe();
    terms_.reset();
    size_ = 0;
    wiped_ = false;
  }
  StagedTerm* begin() const noexcept { return terms_.get(); }
  StagedTerm* end() const noexcept { return terms_.get() + size_; }

 private:
  std::unique_ptr<StagedTerm[]> terms_;
  std::size_t size_ = 0;
  bool wiped_ = false;
};

// One shard's terms in the order first met, their texts in a wiping pool,
// and where their postings start in the shard's stretch of the index's
// array (each term's run exactly its length), written there by its fill.
struct Shard {
  struct Term {
    std::uint64_t hash = 0;
    std::uint64_t word = 0;  // the text's, when it is that short
    std::uint32_t text_off = 0;
    std::uint32_t text_len = 0;
    std::uint32_t post_off = 0;
    std::uint32_t post_len = 0;
  };
  // Its words are note text too.
  std::vector<Term, kelo::ZeroizingAllocator<Term>> terms;
  std::vector<char, kelo::ZeroizingAllocator<char>> text;

  std::string_view text_of(std::uint32_t id) const { return {text.data() + terms[id].text_off, terms[id].text_len}; }
};

// How many of the run's terms fall in each shard: `at[s * runs]` for shard
// s, counted here first so that no two runs write one line.
void count_run(const std::vector<InvertedIndex::PreparedDoc>& docs, std::size_t first, std::size_t end,
               std::uint32_t* at, std::size_t runs) {
  std::array<std::uint32_t, kShards> count{};
  for (std::size_t d = first; d < end; ++d)
    for (const std::uint64_t h : docs[d].terms->hashes) ++count[shard_of(h)];
  for (std::size_t s = 0; s < kShards; ++s) at[s * runs] = count[s];
}

// The run's terms into their shards' stretches, from where the run's share
// of each begins (`at[s * runs]` for shard s).
void stage_run(const std::vector<InvertedIndex::PreparedDoc>& docs, std::size_t first, std::size_t end,
               const std::uint32_t* at, std::size_t runs, const std::vector<Stretch>& stretches) {
  std::array<StagedTerm*, kShards> next;
  for (std::size_t s = 0; s < kShards; ++s) next[s] = stretches[s].begin() + at[s * runs];
  for (std::size_t d = first; d < end; ++d) {
    const DocumentTerms& t = *docs[d].terms;
    std::size_t k = 0;
    for (const auto& [text, freq] : t.terms) {
      const std::uint64_t h = t.hashes[k++];
      StagedTerm& st = *next[shard_of(h)]++;
      st.hash = h;
      if (text.size() <= kWordBytes) {
        st.word = word_of(text);
      } else {
        st.text = text.data();
      }
      st.len = static_cast<std::uint32_t>(text.size());
      st.doc = static_cast<std::uint32_t>(d);
      st.title = freq.title;
      st.body = freq.body;
    }
  }
}

// The shard's postings go straight into its stretch of the index's array,
// `postings`, in term order.
void fill_shard(const StagedTerm* first, const StagedTerm* last, Shard& out, Posting* postings) {
  std::vector<std::uint32_t> table(16, kNoTerm);
  const auto place = [&table, &out](std::uint32_t id) {
    const std::size_t mask = table.size() - 1;
    std::size_t i = out.terms[id].hash & mask;
    while (table[i] != kNoTerm) i = (i + 1) & mask;
    table[i] = id;
  };
  // Each staged term's number, its posting placed once every term's count
  // is known.
  std::vector<std::uint32_t> ids(static_cast<std::size_t>(last - first));
  // A longer text a few terms ahead is asked for early: it is the one read
  // that does not follow the last.
  constexpr std::ptrdiff_t kAhead = 16;
  for (const StagedTerm* st = first; st < last; ++st) {
    if (last - st > kAhead && st[kAhead].len > kWordBytes) __builtin_prefetch(st[kAhead].text);
    const bool short_text = st->len <= kWordBytes;
    const std::size_t mask = table.size() - 1;
    std::size_t i = st->hash & mask;
    std::uint32_t id = kNoTerm;
    for (; table[i] != kNoTerm; i = (i + 1) & mask) {
      const std::uint32_t c = table[i];
      const Shard::Term& t = out.terms[c];
      if (t.hash != st->hash || t.text_len != st->len) continue;
      if (short_text ? t.word == st->word : std::memcmp(out.text.data() + t.text_off, st->text, st->len) == 0) {
        id = c;
        break;
      }
    }
    if (id == kNoTerm) {
      id = fill_narrow(out.terms.size());
      const std::size_t off = out.text.size();
      out.terms.push_back({st->hash, short_text ? st->word : 0, fill_narrow(off), st->len, 0, 0});
      out.text.resize(off + st->len);
      std::memcpy(out.text.data() + off, short_text ? static_cast<const void*>(&st->word) : st->text, st->len);
      if (2 * out.terms.size() > table.size()) {
        table.assign(table.size() * 2, kNoTerm);
        for (std::uint32_t t = 0; t < out.terms.size(); ++t) place(t);
      } else {
        table[i] = id;
      }
    }
    ++out.terms[id].post_len;
    ids[static_cast<std::size_t>(st - first)] = id;
  }
  std::uint32_t off = 0;
  for (Shard::Term& t : out.terms) {
    t.post_off = off;
    off += t.post_len;
    t.post_len = 0;
  }
  for (std::size_t k = 0; k < ids.size(); ++k) {
    Shard::Term& t = out.terms[ids[k]];
    postings[t.post_off + t.post_len++] = {first[k].doc, FieldFreq{first[k].title, first[k].body}};
  }
}

// The place of a text's first two bytes in byte order, a shorter text
// before every longer one it begins: texts of different keys compare as
// their keys do.
std::size_t lead_key(std::string_view text) {
  if (text.empty()) return 0;
  const std::size_t first = static_cast<unsigned char>(text[0]) + std::size_t{1};
  if (text.size() == 1) return first * 257;
  return first * 257 + static_cast<unsigned char>(text[1]) + 1;
}
constexpr std::size_t kLeadKeys = 257 * 257;

}  // namespace

void InvertedIndex::add_prepared_sharded(kelo::runtime::Runtime& rt, std::vector<PreparedDoc>& docs) {
  if (docs.empty()) return;
  // A repeated or held id, or a batch too small to spread, goes through the
  // batch, which handles each of them.
  bool distinct = docs.size() >= kMinShardedDocs;
  if (distinct) {
    // A rebuild's ids come ascending, so distinct as they stand: a look
    // along them spares a table of every id.
    const bool ascending =
        std::adjacent_find(docs.begin(), docs.end(), [](const PreparedDoc& a, const PreparedDoc& b) {
          return a.id >= b.id;
        }) == docs.end();
    if (!ascending) {
      std::unordered_set<std::string_view, KeyedHash, StringEq> ids;
      ids.reserve(docs.size());
      distinct = std::all_of(docs.begin(), docs.end(), [&](const PreparedDoc& d) { return ids.insert(d.id).second; });
    }
    if (distinct && !doc_numbers_.empty())
      distinct = std::none_of(docs.begin(), docs.end(), [&](const PreparedDoc& d) { return contains_doc(d.id); });
  }
  if (!distinct) {
    add_prepared_many(docs);
    return;
  }
  // Filled apart, so a call that throws leaves this index as it was.
  InvertedIndex part = empty_part();
  part.fill_sharded(rt, docs);
  if (docs_.empty() && slots_.empty() && next_doc_ == 0) {
    *this = std::move(part);
  } else {
    absorb(part);
  }
}

void InvertedIndex::fill_sharded(kelo::runtime::Runtime& rt, std::vector<PreparedDoc>& docs) {
  // Every term of every document is one posting.
  std::size_t postings = 0;
  for (const PreparedDoc& d : docs) postings += d.terms->terms.size();
  fill_narrow(postings);
  fill_narrow(docs.size());
  // Sizing the array touches each of its pages first, on one thread often
  // longer than staging and filling the shards (each page a fault, a huge
  // one sometimes waiting for memory to be compacted): its room is asked for
  // here, its pages faulted in by the counting calls a slice each, and it
  // is sized beside the staging; the shards, which write into it, wait for
  // it.
  reserve_postings(arena_, postings);
  auto* const room = reinterpret_cast<unsigned char*>(arena_.data());
  const std::size_t room_bytes = arena_.capacity() * sizeof(Posting);
  constexpr std::size_t kFaultSlice = std::size_t{2} << 20;
  const std::size_t slices = (room_bytes + kFaultSlice - 1) / kFaultSlice;
  // The documents are listed beside everything the shards do, which reads
  // only their terms: each list fills one table in order, the longest call
  // of the fill, which waited for every shard when it ran among them.
  kelo::runtime::Beside listed(rt, [this, &docs] {
    docs_.reserve(docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
      DocumentTerms& t = *docs[i].terms;
      docs_.emplace(static_cast<std::uint32_t>(i),
                    DocEntry{std::string(docs[i].id), std::string(docs[i].title), t.len, std::move(t.lang)});
      total_len_ += t.len;
    }
  });
  kelo::runtime::Beside numbered(rt, [this, &docs] {
    doc_numbers_.reserve(docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i)
      doc_numbers_.emplace(std::string(docs[i].id), static_cast<std::uint32_t>(i));
  });
  // Runs enough for every core to take a share (the pool hands out work
  // only past 16 calls per thread).
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t per_run = std::max<std::size_t>(8, docs.size() / (16 * cores));
  const std::size_t runs = (docs.size() + per_run - 1) / per_run;
  const auto run_end = [&](std::size_t r) { return std::min(docs.size(), (r + 1) * per_run); };
  // Each run's count of terms per shard, then where its share of each
  // shard begins: shard s's runs side by side from `at[s * runs]`.
  std::vector<std::uint32_t> at(runs * kShards, 0);
  kelo::runtime::for_each_in_order(
      rt, slices + runs,
      [&](std::size_t call) {
        if (call < slices) {
          const std::size_t from = call * kFaultSlice;
          kelo::fault_in_pages(room + from, std::min(kFaultSlice, room_bytes - from));
          return;
        }
        const std::size_t r = call - slices;
        // Hashing reads only the key, which nothing here replaces.
        for (std::size_t d = r * per_run; d < run_end(r); ++d) {
          DocumentTerms& t = *docs[d].terms;
          if (t.hashes.size() != t.terms.size() || t.hashed_with != hasher_.key) hash_terms(t);
        }
        count_run(docs, r * per_run, run_end(r), at.data() + r, runs);
      },
      [](std::size_t) {});
  kelo::runtime::Beside sized(rt, [this, postings] { arena_.resize(postings); });
  // Each run's share of a shard begins where the runs before it end. The
  // stretches are sized on the pool too: from each thread's own heap, as
  // the threads that fill and free them are.
  std::vector<Stretch> stretches(kShards);
  kelo::runtime::for_each_in_order(
      rt, kShards,
      [&](std::size_t s) {
        std::uint32_t off = 0;
        for (std::uint32_t& n : std::span(at).subspan(s * runs, runs)) off += std::exchange(n, off);
        stretches[s] = Stretch(off);
      },
      [](std::size_t) {});
  kelo::runtime::for_each_in_order(
      rt, runs,
      [&](std::size_t r) { stage_run(docs, r * per_run, run_end(r), at.data() + r, runs, stretches); },
      [](std::size_t) {});
  at = {};
  next_doc_ = static_cast<std::uint32_t>(docs.size());

  // Each shard's place in the postings, known from the staging; then, once
  // filled, in the slots and the texts.
  struct ShardBase {
    std::size_t term = 0, text = 0, post = 0;
  };
  std::vector<ShardBase> base(kShards + 1);
  for (std::size_t s = 0; s < kShards; ++s)
    base[s + 1].post = base[s].post + static_cast<std::size_t>(stretches[s].end() - stretches[s].begin());
  std::vector<Shard> shards(kShards);
  sized.finish();
  kelo::runtime::for_each_in_order(
      rt, kShards,
      [&](std::size_t s) {
        fill_shard(stretches[s].begin(), stretches[s].end(), shards[s], arena_.data() + base[s].post);
        // Its short texts are note words: wiped while still in cache, let
        // go once no shard is filling (a mapping handed back to the system
        // stops every thread of the process).
        stretches[s].wipe();
      },
      [](std::size_t) {});
  listed.finish();
  numbered.finish();
  // Wiped, they are let go on the pool, not waited for: handing hundreds of
  // mappings back to the system one by one held this thread for 1–6 ms.
  rt.blocking().post([wiped = std::move(stretches)]() mutable { wiped.clear(); });
  for (std::size_t s = 0; s < kShards; ++s) {
    base[s + 1].term = base[s].term + shards[s].terms.size();
    base[s + 1].text = base[s].text + shards[s].text.size();
  }
  const ShardBase& total = base[kShards];
  fill_narrow(total.term);
  fill_narrow(total.text);
  slots_.resize(total.term);
  pool_.resize(total.text);
  // Each term's first two bytes, and below how many terms begin so: of the
  // notes' words, so wiped when they go.
  using Keys = std::vector<std::uint32_t, kelo::ZeroizingAllocator<std::uint32_t>>;
  Keys lead(total.term);
  kelo::runtime::for_each_in_order(
      rt, kShards,
      [&](std::size_t s) {
        Shard& sh = shards[s];
        const ShardBase& b = base[s];
        for (std::size_t l = 0; l < sh.terms.size(); ++l) {
          const Shard::Term& t = sh.terms[l];
          TermSlot& slot = slots_[b.term + l];
          slot.hash = t.hash;
          slot.text_off = static_cast<std::uint32_t>(b.text + t.text_off);
          slot.text_len = t.text_len;
          slot.post_off = static_cast<std::uint32_t>(b.post + t.post_off);
          slot.post_len = slot.post_cap = t.post_len;
          slot.live = true;
        }
        if (!sh.text.empty()) std::memcpy(pool_.data() + b.text, sh.text.data(), sh.text.size());
        for (std::size_t l = 0; l < sh.terms.size(); ++l)
          lead[b.term + l] = static_cast<std::uint32_t>(lead_key(sh.text_of(static_cast<std::uint32_t>(l))));
        sh = Shard{};  // its texts are wiped as they go
        // No shard reads the documents' terms any more: they are wiped and
        // let go here, on the pool, rather than by the caller one by one.
        for (std::size_t d = s; d < docs.size(); d += kShards) {
          docs[d].terms->terms = TermList();  // its texts wiped as they go
          docs[d].terms->hashes = {};
        }
      },
      [](std::size_t) {});

  // The terms in byte order: placed by their first two bytes, then each
  // key's few sorted on the pool, the keys split into calls of about equal
  // terms. Every text is held once, so the order is the one byte order
  // whoever sorts what.
  Keys key_start(kLeadKeys + 1, 0);
  for (const std::uint32_t k : lead) ++key_start[k + 1];
  for (std::size_t k = 1; k <= kLeadKeys; ++k) key_start[k] += key_start[k - 1];
  std::vector<std::uint32_t> order(total.term);
  {
    Keys at(key_start.begin(), key_start.end() - 1);
    for (std::uint32_t t = 0; t < lead.size(); ++t) order[at[lead[t]]++] = t;
  }
  lead = {};
  const std::size_t per_call = std::max<std::size_t>(1, total.term / (16 * cores));
  std::vector<std::size_t> call_keys{0};
  for (std::size_t k = 0; k < kLeadKeys; ++k) {
    if (key_start[k + 1] - key_start[call_keys.back()] >= per_call) call_keys.push_back(k + 1);
  }
  if (call_keys.back() != kLeadKeys) call_keys.push_back(kLeadKeys);
  const auto less = [this](std::uint32_t a, std::uint32_t b) { return text_of(a) < text_of(b); };
  kelo::runtime::for_each_in_order(
      rt, call_keys.size() - 1,
      [&](std::size_t c) {
        for (std::size_t k = call_keys[c]; k < call_keys[c + 1]; ++k) {
          if (key_start[k + 1] - key_start[k] > 1)
            std::sort(order.begin() + key_start[k], order.begin() + key_start[k + 1], less);
        }
      },
      [](std::size_t) {});
  order_ = std::move(order);
  live_terms_ = total.term;
  live_postings_ = run_room_ = total.post;
  hashed_ = true;  // every slot holds its hash: the table needs no text read
  build_hash();
}

}  // namespace kelo_core::search
