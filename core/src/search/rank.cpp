// BM25 over the inverted index. All arithmetic is in 32-bit floats in the
// stated order, so scores match to the last bit on every machine: this file
// is built without floating-point contraction (see core/CMakeLists.txt).
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "kelo_core/search.hpp"
#include "kelo_core/text.hpp"

namespace kelo_core::search {
namespace {

constexpr std::size_t kMaxTerms = 8;

struct Term {
  std::string_view key;
  std::span<const Posting> list;
};

// The best (score, term) pairs of one hit: score descending, then term
// ascending; duplicates kept, as the cut comes before they are dropped.
// Terms are held by their rank among the query's shown terms in byte order,
// which orders them as their texts do and keeps a hit's state small (a
// common prefix makes thousands of candidates).
struct TopTerms {
  std::array<std::pair<float, std::uint32_t>, kMaxTerms> items{};
  std::uint32_t size = 0;

  static bool before(const std::pair<float, std::uint32_t>& a, const std::pair<float, std::uint32_t>& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  }
  void offer(float score, std::uint32_t term) {
    const std::pair<float, std::uint32_t> p{score, term};
    if (size == kMaxTerms && !before(p, items[kMaxTerms - 1])) return;
    std::size_t i = size < kMaxTerms ? size++ : kMaxTerms - 1;
    while (i > 0 && before(p, items[i - 1])) {
      items[i] = items[i - 1];
      --i;
    }
    items[i] = p;
  }
};

std::string_view strip_fold_mark(std::string_view t) { return t.starts_with('~') ? t.substr(1) : t; }

float idf_of(float n, std::size_t df_count) {
  const float df = static_cast<float>(df_count);
  return std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
}

float bm25(FieldFreq f, float idf, float dl, float avgdl) {
  const float tf = 3.0f * static_cast<float>(f.title) + static_cast<float>(f.body);
  if (!(tf > 0.0f)) return 0.0f;
  const float num = 2.2f * tf * idf;
  const float den = (0.75f * dl / avgdl + 0.25f) * 1.2f + tf;
  return num / den;
}

// Scratch indexed by doc number is used only when the numbers read stay
// within a small multiple of the documents held: those are only bounded by
// the counter, which a stored index sets, while the documents held already
// cost far more than four bytes each.
bool dense_fits(std::size_t top_doc, std::size_t docs_held) { return top_doc <= 8 * docs_held + 4096; }

// The documents of a group's terms in ascending order. Without dense
// scratch (`top_doc` 0), scratch space is sized by the postings read.
std::vector<std::uint32_t> doc_union(const std::vector<Term>& terms, std::size_t top_doc) {
  std::vector<std::uint32_t> docs;
  if (terms.size() == 1) {
    docs.reserve(terms.front().list.size());
    for (const auto& [d, f] : terms.front().list) docs.push_back(d);
    return docs;  // a posting list is already in ascending order
  }
  if (top_doc != 0) {
    std::vector<std::uint64_t> seen((top_doc + 64) / 64, 0);
    for (const Term& t : terms) {
      for (const auto& [d, f] : t.list) seen[d / 64] |= std::uint64_t{1} << (d % 64);
    }
    for (std::size_t w = 0; w < seen.size(); ++w) {
      for (std::uint64_t bits = seen[w]; bits != 0; bits &= bits - 1)
        docs.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
    }
    return docs;
  }
  for (const Term& t : terms) {
    for (const auto& [d, f] : t.list) docs.push_back(d);
  }
  std::sort(docs.begin(), docs.end());
  docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
  return docs;
}

}  // namespace

std::vector<std::vector<std::string>> query_expansions(std::string_view query) {
  std::vector<std::vector<std::string>> groups;
  for (const std::string& token : kelo_core::text::split_nfc(query)) {
    groups.push_back(kelo_core::text::word_expansions(token));
  }
  return groups;
}

std::vector<SearchHit> InvertedIndex::query_exact(std::string_view query, std::size_t limit) const {
  return rank(query_expansions(query), limit);
}

std::vector<SearchHit> InvertedIndex::query_folded(std::string_view query, std::size_t limit) const {
  std::vector<std::vector<std::string>> groups;
  for (const auto& group : query_expansions(query)) {
    std::vector<std::string> folded;
    const auto add = [&](std::string t) {
      if (std::find(folded.begin(), folded.end(), t) == folded.end()) folded.push_back(std::move(t));
    };
    for (const std::string& e : group) {
      std::string f = fold_term(e);
      if (f.empty()) continue;
      std::string key = folded_key(f);
      add(std::move(f));
      add(std::move(key));
    }
    groups.push_back(std::move(folded));
  }
  return rank(groups, limit);
}

float InvertedIndex::score_term(std::string_view term, std::uint32_t doc, MatchedIn& matched, float dl,
                                float avgdl, float n) const {
  const auto list = postings(term);
  const auto it = std::lower_bound(list.begin(), list.end(), doc,
                                   [](const auto& p, std::uint32_t v) { return p.first < v; });
  if (it == list.end() || it->first != doc) return 0.0f;
  if (it->second.title != 0) matched.title = true;
  if (it->second.body != 0) matched.body = true;
  return bm25(it->second, idf_of(n, list.size()), dl, avgdl);
}

std::vector<SearchHit> InvertedIndex::rank(const std::vector<std::vector<std::string>>& groups,
                                           std::size_t limit) const {
  if (groups.empty() || docs_.empty()) return {};
  const float n = static_cast<float>(docs_.size());
  const float avgdl = total_len_ == 0 ? 1.0f : static_cast<float>(total_len_) / n;

  // The terms of each group: exact lookups, and for the last group every
  // term starting with one of its expansions (one range of `order_` each).
  std::vector<std::vector<Term>> terms(groups.size());
  for (std::size_t g = 0; g + 1 < groups.size(); ++g) {
    for (const std::string& e : groups[g]) {
      if (const std::uint32_t id = find_term(e); id != kNone) terms[g].push_back({text_of(id), list_of(id)});
    }
  }
  {
    std::vector<std::uint32_t> prefix_terms;
    for (const std::string& e : groups.back()) {
      if (e.empty()) continue;
      for (std::size_t i = order_lower_bound(e); i < order_.size() && text_of(order_[i]).starts_with(e); ++i) {
        prefix_terms.push_back(order_[i]);
      }
    }
    std::sort(prefix_terms.begin(), prefix_terms.end(),
              [this](std::uint32_t a, std::uint32_t b) { return text_of(a) < text_of(b); });
    prefix_terms.erase(std::unique(prefix_terms.begin(), prefix_terms.end()), prefix_terms.end());
    for (const std::uint32_t id : prefix_terms) terms.back().push_back({text_of(id), list_of(id)});
  }

  // The highest doc number read (a list's last), for dense scratch.
  std::size_t top_doc = 0;
  for (const auto& group_terms : terms)
    for (const Term& t : group_terms)
      if (!t.list.empty()) top_doc = std::max<std::size_t>(top_doc, t.list.back().first);
  if (!dense_fits(top_doc, docs_.size())) top_doc = 0;

  // Candidates: intersect the groups' document sets, smallest first.
  std::vector<std::vector<std::uint32_t>> sets;
  for (const auto& group_terms : terms) {
    sets.push_back(doc_union(group_terms, top_doc));
    if (sets.back().empty()) return {};
  }
  std::sort(sets.begin(), sets.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<std::uint32_t> cands = std::move(sets.front());
  for (std::size_t s = 1; s < sets.size() && !cands.empty(); ++s) {
    std::vector<std::uint32_t> kept;
    std::set_intersection(cands.begin(), cands.end(), sets[s].begin(), sets[s].end(), std::back_inserter(kept));
    cands = std::move(kept);
  }
  if (cands.empty()) return {};

  std::vector<const DocEntry*> entry(cands.size());
  std::vector<float> dl(cands.size());
  for (std::size_t i = 0; i < cands.size(); ++i) {
    entry[i] = &docs_.at(cands[i]);
    dl[i] = static_cast<float>(entry[i]->len);
  }

  // The shown terms in byte order: a term's rank there stands for its text.
  std::vector<std::string_view> shown;
  for (const auto& group_terms : terms)
    for (const Term& t : group_terms) shown.push_back(strip_fold_mark(t.key));
  std::sort(shown.begin(), shown.end());
  shown.erase(std::unique(shown.begin(), shown.end()), shown.end());

  // Where each candidate sits, by doc number, when that fits (see
  // dense_fits); else found by search from where the last one was.
  std::vector<std::uint32_t> at;
  if (top_doc != 0) {
    at.assign(top_doc + 1, kNone);
    for (std::size_t i = 0; i < cands.size(); ++i) at[cands[i]] = static_cast<std::uint32_t>(i);
  }

  std::vector<float> score(cands.size(), 0.0f);
  std::vector<MatchedIn> matched(cands.size());
  std::vector<TopTerms> top(cands.size());
  std::vector<float> best(cands.size());
  for (const auto& group_terms : terms) {
    std::fill(best.begin(), best.end(), 0.0f);
    for (const Term& t : group_terms) {
      const float idf = idf_of(n, t.list.size());
      const auto rank_of = static_cast<std::uint32_t>(
          std::lower_bound(shown.begin(), shown.end(), strip_fold_mark(t.key)) - shown.begin());
      const auto take = [&](std::size_t i, FieldFreq f) {
        if (f.title != 0) matched[i].title = true;
        if (f.body != 0) matched[i].body = true;
        const float s = bm25(f, idf, dl[i], avgdl);
        if (s > best[i]) best[i] = s;
        if (s > 0.0f) top[i].offer(s, rank_of);
      };
      if (top_doc != 0) {
        for (const auto& [d, f] : t.list) {
          if (const std::uint32_t i = at[d]; i != kNone) take(i, f);
        }
        continue;
      }
      // Both the posting list and the candidates ascend: each posting is
      // looked up from where the last one was found.
      auto c = cands.begin();
      for (const auto& [d, f] : t.list) {
        c = std::lower_bound(c, cands.end(), d);
        if (c == cands.end()) break;
        if (*c != d) continue;
        take(static_cast<std::size_t>(c - cands.begin()), f);
      }
    }
    for (std::size_t i = 0; i < cands.size(); ++i) score[i] += best[i];
  }

  // Order candidates first and build hits only for those kept: the
  // documents' ids and titles are copied once per returned hit.
  std::vector<std::size_t> order(cands.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto better = [&](std::size_t a, std::size_t b) {
    if (score[a] != score[b]) return score[a] > score[b];
    return entry[a]->id < entry[b]->id;
  };
  const std::size_t kept = std::min(limit, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(), better);

  std::vector<SearchHit> hits;
  hits.reserve(kept);
  for (std::size_t k = 0; k < kept; ++k) {
    const std::size_t i = order[k];
    SearchHit h{entry[i]->id, entry[i]->title, {}, score[i], matched[i]};
    for (std::size_t t = 0; t < top[i].size; ++t) {
      const std::string_view term = shown[top[i].items[t].second];
      if (std::find(h.terms.begin(), h.terms.end(), term) == h.terms.end()) h.terms.emplace_back(term);
    }
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace kelo_core::search
