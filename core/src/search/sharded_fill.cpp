// Filling the index with many prepared documents at once (an unlock's
// rebuild) on the blocking pool. Filling one table from many threads would
// need locks; merging tables filled apart costs a lookup of every term
// again and moves its postings. Instead the terms are split by the top bits
// of their keyed hash into shards that share nothing: each shard is filled
// by one call that reads every document's terms of that shard, in document
// order, so its postings come out ascending and are counted before they
// are placed in the shard's own array. The shards' terms, texts and
// postings are then copied side by side into the index (each shard's
// stretch of the postings is known once the terms are staged). Term numbers follow
// shard order, then first sight within the shard: they depend on the
// documents and the key, never on which thread ran what.
#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "kelo/runtime/beside.hpp"
#include "kelo/runtime/in_order.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/search.hpp"
#include "search/index_steps.hpp"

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

// A document's term as its shard reads it: everything in one place, so
// the shard's walk reads memory in order but for the text it compares.
struct StagedTerm {
  std::uint64_t hash;
  const char* text;
  std::uint32_t len;
  std::uint32_t doc;
  FieldFreq freq;
};

// One run of documents' terms grouped by shard, in document order within
// each shard: shard s owns `terms[start[s] .. start[s + 1])`.
struct StagedRun {
  std::vector<StagedTerm> terms;
  std::vector<std::uint32_t> start;
};

// One shard's terms in the order first met, their texts in a wiping pool,
// and where their postings start in the shard's stretch of the index's
// array (each term's run exactly its length).
struct Shard {
  struct Term {
    std::uint64_t hash = 0;
    std::uint32_t text_off = 0;
    std::uint32_t text_len = 0;
    std::uint32_t post_off = 0;
    std::uint32_t post_len = 0;
  };
  std::vector<Term> terms;
  std::vector<char, kelo::ZeroizingAllocator<char>> text;
  std::vector<Posting> postings;  // in term order, each term's run its length

  std::string_view text_of(std::uint32_t id) const { return {text.data() + terms[id].text_off, terms[id].text_len}; }
};

void stage_run(const std::vector<InvertedIndex::PreparedDoc>& docs, std::size_t first, std::size_t end,
               StagedRun& run) {
  std::vector<std::uint32_t> count(kShards + 1, 0);
  for (std::size_t d = first; d < end; ++d)
    for (const std::uint64_t h : docs[d].terms->hashes) ++count[shard_of(h) + 1];
  for (std::size_t s = 1; s <= kShards; ++s) count[s] += count[s - 1];
  run.start = count;
  run.terms.resize(count[kShards]);
  for (std::size_t d = first; d < end; ++d) {
    const DocumentTerms& t = *docs[d].terms;
    std::size_t k = 0;
    for (const auto& [text, freq] : t.terms) {
      const std::uint64_t h = t.hashes[k++];
      run.terms[count[shard_of(h)]++] = {h, text.data(), static_cast<std::uint32_t>(text.size()),
                                         static_cast<std::uint32_t>(d), freq};
    }
  }
}

void fill_shard(const std::vector<StagedRun>& runs, std::size_t s, Shard& out) {
  std::size_t staged = 0;
  for (const StagedRun& r : runs) staged += r.start[s + 1] - r.start[s];
  std::vector<std::uint32_t> table(16, kNoTerm);
  const auto place = [&table, &out](std::uint32_t id) {
    const std::size_t mask = table.size() - 1;
    std::size_t i = out.terms[id].hash & mask;
    while (table[i] != kNoTerm) i = (i + 1) & mask;
    table[i] = id;
  };
  // Each staged term's number and posting, in document order.
  struct ShardHit {
    std::uint32_t term;
    std::uint32_t doc;
    FieldFreq freq;
  };
  std::vector<ShardHit> hits;
  hits.reserve(staged);
  // The text a few terms ahead is asked for early: it is the one read
  // that does not follow the last.
  constexpr std::uint32_t kAhead = 8;
  // Each run's stretch of this shard starts where no read went before: the
  // next runs' are asked for early too, their bounds first.
  constexpr std::size_t kRunsAhead = 2;
  for (std::size_t n = 0; n < runs.size(); ++n) {
    if (n + 2 * kRunsAhead < runs.size()) __builtin_prefetch(runs[n + 2 * kRunsAhead].start.data() + s);
    if (n + kRunsAhead < runs.size()) {
      const StagedRun& next = runs[n + kRunsAhead];
      const StagedTerm* first = next.terms.data() + next.start[s];
      const StagedTerm* last = next.terms.data() + next.start[s + 1];
      for (const StagedTerm* p = first; p < last && p < first + kAhead; p += 2) __builtin_prefetch(p);
    }
    const StagedRun& r = runs[n];
    for (std::uint32_t k = r.start[s]; k < r.start[s + 1]; ++k) {
      if (k + kAhead < r.start[s + 1]) __builtin_prefetch(r.terms[k + kAhead].text);
      const StagedTerm& st = r.terms[k];
      const std::string_view text(st.text, st.len);
      const FieldFreq freq = st.freq;
      const std::size_t mask = table.size() - 1;
      std::size_t i = st.hash & mask;
      std::uint32_t id = kNoTerm;
      for (; table[i] != kNoTerm; i = (i + 1) & mask) {
        const std::uint32_t c = table[i];
        if (out.terms[c].hash == st.hash && out.text_of(c) == text) {
          id = c;
          break;
        }
      }
      if (id == kNoTerm) {
        id = fill_narrow(out.terms.size());
        out.terms.push_back({st.hash, fill_narrow(out.text.size()), fill_narrow(text.size()), 0, 0});
        out.text.insert(out.text.end(), text.begin(), text.end());
        if (2 * out.terms.size() > table.size()) {
          table.assign(table.size() * 2, kNoTerm);
          for (std::uint32_t t = 0; t < out.terms.size(); ++t) place(t);
        } else {
          table[i] = id;
        }
      }
      ++out.terms[id].post_len;
      hits.push_back({id, st.doc, freq});
    }
  }
  std::uint32_t off = 0;
  for (Shard::Term& t : out.terms) {
    t.post_off = off;
    off += t.post_len;
    t.post_len = 0;
  }
  out.postings.resize(off);
  for (const ShardHit& h : hits) {
    Shard::Term& t = out.terms[h.term];
    out.postings[t.post_off + t.post_len++] = {h.doc, h.freq};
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
    std::unordered_set<std::string_view, KeyedHash, StringEq> ids;
    ids.reserve(docs.size());
    for (const PreparedDoc& d : docs) {
      if (contains_doc(d.id) || !ids.insert(d.id).second) {
        distinct = false;
        break;
      }
    }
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
  // Sizing the array touches each of its pages first, longer on one thread
  // than staging and filling the shards: it runs beside both (each shard
  // fills a buffer of its own), and only the copy into it waits for it.
  // Backed by huge pages, it takes a page fault per 2 MiB, not per 4 KiB.
  kelo::runtime::Beside sized(rt, [this, postings] { resize_postings(arena_, postings); });
  // Runs enough for every core to take a share (the pool hands out work
  // only past 16 calls per thread).
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t per_run = std::max<std::size_t>(8, docs.size() / (16 * cores));
  std::vector<StagedRun> runs((docs.size() + per_run - 1) / per_run);
  kelo::runtime::for_each_in_order(
      rt, runs.size(),
      [&](std::size_t r) {
        const std::size_t end = std::min(docs.size(), (r + 1) * per_run);
        // Hashing reads only the key, which nothing here replaces.
        for (std::size_t d = r * per_run; d < end; ++d) {
          DocumentTerms& t = *docs[d].terms;
          if (t.hashes.size() != t.terms.size() || t.hashed_with != hasher_.key) hash_terms(t);
        }
        stage_run(docs, r * per_run, end, runs[r]);
      },
      [](std::size_t) {});
  next_doc_ = static_cast<std::uint32_t>(docs.size());

  // Each shard's place in the postings, known from the staging; then, once
  // filled, in the slots and the texts.
  struct ShardBase {
    std::size_t term = 0, text = 0, post = 0;
  };
  std::vector<ShardBase> base(kShards + 1);
  for (std::size_t s = 0; s < kShards; ++s) {
    std::size_t staged = 0;
    for (const StagedRun& r : runs) staged += r.start[s + 1] - r.start[s];
    base[s + 1].post = base[s].post + staged;
  }
  // The documents are listed beside the shards, which read only their
  // terms: each list is one call among the shards' (a list, one table
  // filled in order, is the longest call of all).
  constexpr std::size_t kListDocs = kShards;
  constexpr std::size_t kListNumbers = kShards + 1;
  std::vector<Shard> shards(kShards);
  kelo::runtime::for_each_in_order(
      rt, kShards + 2,
      [&](std::size_t c) {
        // The lists first, so that neither starts last.
        const std::size_t call = c < 2 ? kShards + c : c - 2;
        if (call == kListDocs) {
          docs_.reserve(docs.size());
          for (std::size_t i = 0; i < docs.size(); ++i) {
            DocumentTerms& t = *docs[i].terms;
            docs_.emplace(static_cast<std::uint32_t>(i),
                          DocEntry{std::string(docs[i].id), std::string(docs[i].title), t.len, std::move(t.lang)});
            total_len_ += t.len;
          }
        } else if (call == kListNumbers) {
          doc_numbers_.reserve(docs.size());
          for (std::size_t i = 0; i < docs.size(); ++i)
            doc_numbers_.emplace(std::string(docs[i].id), static_cast<std::uint32_t>(i));
        } else {
          fill_shard(runs, call, shards[call]);
        }
      },
      [](std::size_t) {});
  runs = {};
  sized.finish();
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
        std::copy(sh.postings.begin(), sh.postings.end(), arena_.begin() + static_cast<std::ptrdiff_t>(b.post));
        for (std::size_t l = 0; l < sh.terms.size(); ++l)
          lead[b.term + l] = static_cast<std::uint32_t>(lead_key(sh.text_of(static_cast<std::uint32_t>(l))));
        sh = Shard{};  // its texts are wiped as they go
        // No shard reads the documents' terms any more: they are wiped and
        // let go here, on the pool, rather than by the caller one by one.
        for (std::size_t d = s; d < docs.size(); d += kShards) {
          docs[d].terms->terms.wipe();
          docs[d].terms->terms = TermList();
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
